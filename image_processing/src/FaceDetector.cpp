/*
 * Runs a face network on a frame and turns its raw outputs into face boxes in frame pixels. The
 * constructor settles the input size, channel order and layout once, and later calls depend on
 * them. A detection then goes through forward, assign, one of the two decoders and overlap
 * suppression. The Letterbox filled by forward carries the scale and padding that the decoders
 * need to map points back. Output entries only point into the matrices forward returned, so those
 * must outlive the decoding.
 */
#include "FaceDetector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "OnnxInputShape.h"
#include "Suppression.h"

namespace zelmor_image_processing {

namespace {

constexpr int kScrfdStrides[] = {8, 16, 32};
constexpr int kScrfdAnchors = 2;
constexpr int kScrfdWidths[] = {1, 4, 10};  // scores, boxes, landmarks
constexpr int kBlazeGrids[] = {16, 32};     // pixels of input a cell covers ...
constexpr int kBlazeAnchors[] = {2, 6};     // ... and the anchors of each cell
constexpr int kBlazeWidths[] = {1, 16};     // score logits, regressors
constexpr float kBlazeOverlap = 0.3f;

FaceBox face_box(cv::Point2f top_left, cv::Point2f bottom_right, float score, const cv::Point2f (&marks)[5]) {
    FaceBox f;
    f.x1 = top_left.x;
    f.y1 = top_left.y;
    f.x2 = bottom_right.x;
    f.y2 = bottom_right.y;
    f.score = score;
    // face_crop refuses a face whose flag is not set.
    f.flag = true;
    std::copy(std::begin(marks), std::end(marks), std::begin(f.landmarks));
    return f;
}

// The clamp keeps exp finite: exp(80) still fits a float, while exp(100) would not.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-std::clamp(x, -80.0f, 80.0f))); }

}  // namespace

FaceDetector::FaceDetector(const std::string& onnx_path) : path_(onnx_path) {
    const std::vector<int64_t> shape = onnx_input_shape(onnx_path);  // also: the file is readable
    if (shape.size() != 4) throw std::runtime_error(onnx_path + ": the input is not an image");
    // A shape with 3 in both places counts as channels first.
    channels_last_ = shape[3] == 3 && shape[1] != 3;
    const int64_t h = channels_last_ ? shape[1] : shape[2], w = channels_last_ ? shape[2] : shape[3];
    // A file that leaves its height or width open gives no positive size here, and input_ keeps
    // its 640 x 640 default.
    if (h > 0 && w > 0) input_ = cv::Size(static_cast<int>(w), static_cast<int>(h));
    net_ = cv::dnn::readNetFromONNX(onnx_path);
    if (net_.empty()) throw std::runtime_error("no network in " + onnx_path);
    names_ = net_.getUnconnectedOutLayersNames();
    // One run on a black picture shows the outputs, and so the layout.
    Letterbox lb;
    // layout_ still has its default here, so forward scales pixels the SCRFD way. That does no
    // harm, since only the number and shapes of the outputs are used.
    const std::vector<cv::Mat> outs = forward(cv::Mat(input_, CV_8UC3, cv::Scalar::all(0)), lb);
    if (outs.size() == 9) layout_ = Layout::Scrfd;
    else if (outs.size() == 4) layout_ = Layout::BlazeFace;
    else throw std::runtime_error("not a face detector: " + std::to_string(outs.size()) + " outputs");
    std::vector<Output> ordered;
    // assign matches shapes against layout_ and input_, so both must be set before this call. The
    // ordered list itself is dropped; only the success counts.
    if (!assign(outs, ordered))
        throw std::runtime_error("not a face detector: " + std::to_string(outs.size()) + " outputs of other shapes");
}

std::vector<cv::Mat> FaceDetector::forward(const cv::Mat& bgr, Letterbox& lb) {
    // The smaller ratio makes the whole frame fit. A 1280 x 720 frame in a 640 x 640 input gets
    // scale 0.5, becomes 640 x 360 and sits 140 pixels from the top.
    lb.scale = std::min(float(input_.width) / float(bgr.cols), float(input_.height) / float(bgr.rows));
    // The lower bound of 1 keeps a very thin frame from shrinking to an empty picture, which
    // resize refuses.
    const int w = std::clamp(static_cast<int>(float(bgr.cols) * lb.scale), 1, input_.width);
    const int h = std::clamp(static_cast<int>(float(bgr.rows) * lb.scale), 1, input_.height);
    const int left = (input_.width - w) / 2, top = (input_.height - h) / 2;
    lb.pad_x = float(left);
    lb.pad_y = float(top);
    cv::Mat canvas(input_, CV_8UC3, cv::Scalar::all(0));
    // The target region already has the size and type of the result, so resize writes into the
    // canvas instead of allocating a new matrix.
    cv::resize(bgr, canvas(cv::Rect(left, top, w, h)), cv::Size(w, h));
    const double scale = layout_ == Layout::Scrfd ? 1.0 / 128.0 : 1.0 / 127.5;
    if (channels_last_) {
        cv::Mat rgb, pixels;
        cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
        // Multiplying by scale and then adding -127.5 * scale equals (p - 127.5) * scale, the same
        // formula blobFromImage applies in the other branch.
        rgb.convertTo(pixels, CV_32F, scale, -127.5 * scale);
        const int dims[] = {1, input_.height, input_.width, 3};
        // The four-dimensional header only borrows the memory of pixels, a local matrix; the clone
        // gives the network input a buffer of its own.
        net_.setInput(cv::Mat(4, dims, CV_32F, pixels.data).clone());
    } else {
        // The empty size keeps the canvas as it is, and the first flag swaps blue and red.
        net_.setInput(cv::dnn::blobFromImage(canvas, scale, cv::Size(), cv::Scalar::all(127.5), true, false));
    }
    std::vector<cv::Mat> outs;
    net_.forward(outs, names_);
    return outs;
}

cv::Point2f FaceDetector::Letterbox::to_frame(float x, float y, cv::Size frame) const {
    // Undoes forward: first the padding, then the scale. With scale 0.5 and pad_y 140, the input
    // point (320, 240) becomes (640, 200) in the frame.
    return {std::clamp((x - pad_x) / scale, 0.0f, float(frame.width)), std::clamp((y - pad_y) / scale, 0.0f, float(frame.height))};
}

// Sorts the outputs into the fixed order the decoders index. The caller must have checked that
// outs has as many entries as the layout has slots: then, as no slot may be filled twice, success
// means that none is left empty.
bool FaceDetector::assign(const std::vector<cv::Mat>& outs, std::vector<Output>& ordered) const {
    // Which slot an output of `rows` rows of `width` floats fills, or -1.
    auto slot = [&](int rows, int width) {
        if (layout_ == Layout::Scrfd) {
            // For a 640 x 640 input the strides give 12800, 3200 and 800 rows, so an output of
            // 3200 rows of 4 floats holds the boxes of stride 16 and takes slot 1 * 3 + 1 = 4.
            for (int s = 0; s < 3; ++s)
                for (int k = 0; k < 3; ++k)
                    if (width == kScrfdWidths[k] &&
                        rows == (input_.width / kScrfdStrides[s]) * (input_.height / kScrfdStrides[s]) * kScrfdAnchors)
                        return s * 3 + k;
        } else {
            // For a 128 x 128 input the grids give 8 * 8 * 2 = 128 and 4 * 4 * 6 = 96 rows, so 96
            // rows of 16 floats take slot 3.
            for (int g = 0; g < 2; ++g)
                for (int k = 0; k < 2; ++k)
                    if (width == kBlazeWidths[k] &&
                        rows == (input_.width / kBlazeGrids[g]) * (input_.height / kBlazeGrids[g]) * kBlazeAnchors[g])
                        return g * 2 + k;
        }
        return -1;
    };
    ordered.assign(outs.size(), Output{});
    for (const cv::Mat& out : outs) {
        // The decoders walk the data through a plain float pointer, which needs 32-bit floats
        // without gaps between rows.
        if (out.type() != CV_32F || out.dims < 2 || !out.isContinuous()) return false;
        const int width = out.size[out.dims - 1];
        // Dividing the total by the last dimension folds leading dimensions, so [1, n, 16] and [n,
        // 16] both give n rows.
        const int rows = width > 0 ? static_cast<int>(out.total()) / width : 0;
        const int at = slot(rows, width);
        if (at < 0 || ordered[at].data != nullptr) return false;
        ordered[at] = Output{out.ptr<float>(), rows, width};
    }
    return true;
}

void FaceDetector::decode_scrfd(const std::vector<Output>& o, const Letterbox& lb, float threshold, cv::Size frame,
                                std::vector<FaceBox>& faces) const {
    for (int s = 0; s < 3; ++s) {
        const Output &scores = o[s * 3], &boxes = o[s * 3 + 1], &marks = o[s * 3 + 2];
        const int stride = kScrfdStrides[s], columns = input_.width / stride;
        for (int i = 0; i < scores.rows; ++i) {
            const float score = scores.data[i];
            // Written as a negation so that a NaN score is dropped too.
            if (!(score >= threshold)) continue;
            // Both anchors of a cell share its centre. At stride 8 with 80 columns, row 325
            // belongs to cell 162, which is column 2, row 2, so the centre is (16, 16).
            const int cell = i / kScrfdAnchors;
            const float cx = float((cell % columns) * stride), cy = float((cell / columns) * stride);
            const float* d = boxes.data + std::size_t(i) * 4;
            const float* k = marks.data + std::size_t(i) * 10;
            cv::Point2f marks[5];
            for (int m = 0; m < 5; ++m) marks[m] = lb.to_frame(cx + k[2 * m] * stride, cy + k[2 * m + 1] * stride, frame);
            // The four distances run left, top, right and bottom from the centre, in strides: 1.5
            // at stride 8 puts the left edge 12 pixels left of it.
            faces.push_back(face_box(lb.to_frame(cx - d[0] * stride, cy - d[1] * stride, frame),
                                     lb.to_frame(cx + d[2] * stride, cy + d[3] * stride, frame), score, marks));
        }
    }
}

void FaceDetector::decode_blazeface(const std::vector<Output>& o, const Letterbox& lb, float threshold, cv::Size frame,
                                    std::vector<FaceBox>& faces) const {
    for (int g = 0; g < 2; ++g) {
        const Output &logits = o[g * 2], &regs = o[g * 2 + 1];
        const int columns = input_.width / kBlazeGrids[g], rows = input_.height / kBlazeGrids[g];
        for (int i = 0; i < logits.rows; ++i) {
            const float score = sigmoid(logits.data[i]);
            if (!(score >= threshold)) continue;
            const int cell = i / kBlazeAnchors[g];
            // The half moves the anchor to the middle of its cell: column 2 of 8 in a 128-pixel
            // input gives 2.5 / 8 * 128 = 40.
            const float ax = (float(cell % columns) + 0.5f) / float(columns) * float(input_.width);
            const float ay = (float(cell / columns) + 0.5f) / float(rows) * float(input_.height);
            const float* r = regs.data + std::size_t(i) * 16;
            const float cx = ax + r[0], cy = ay + r[1];
            // Eyes and nose, then the mouth's centre for both of its corners.
            const int keypoint[5] = {0, 1, 2, 3, 3};
            cv::Point2f marks[5];
            // Keypoint pairs start at the fifth regressor and are offsets from the anchor, not
            // from the box centre. Keypoint 3 is read from r[10] and r[11], twice.
            for (int m = 0; m < 5; ++m) marks[m] = lb.to_frame(ax + r[4 + 2 * keypoint[m]], ay + r[5 + 2 * keypoint[m]], frame);
            faces.push_back(face_box(lb.to_frame(cx - r[2] / 2, cy - r[3] / 2, frame),
                                     lb.to_frame(cx + r[2] / 2, cy + r[3] / 2, frame), score, marks));
        }
    }
}

std::vector<FaceBox> FaceDetector::detect(const cv::Mat& frame, float score_threshold, float iou_threshold,
                                          unsigned top_k) {
    require_pixels(frame);
    // forward resizes straight into an 8-bit, three-channel canvas, which a frame of another type
    // would not match.
    if (frame.type() != CV_8UC3) throw std::runtime_error("the frame is not 8-bit BGR");
    Letterbox lb;
    const std::vector<cv::Mat> outs = forward(frame, lb);
    std::vector<Output> ordered;
    // The decoders index fixed slots without checking them, so a run whose shapes differ from the
    // constructor's must stop here.
    if (outs.size() != names_.size() || !assign(outs, ordered))
        throw std::runtime_error(path_ + ": the outputs changed their shapes");
    std::vector<FaceBox> found;
    if (layout_ == Layout::Scrfd) decode_scrfd(ordered, lb, score_threshold, frame.size(), found);
    else decode_blazeface(ordered, lb, score_threshold, frame.size(), found);

    std::vector<Candidate> candidates;  // all faces are of one class
    candidates.reserve(found.size());
    // Candidates are in the order of found, so the indices that come back from the suppression
    // pick the matching faces.
    for (const FaceBox& f : found) candidates.push_back({cv::Rect2f(f.x1, f.y1, f.x2 - f.x1, f.y2 - f.y1), f.score, 0});
    // For BlazeFace a caller's 0.45 becomes 0.3, while a stricter 0.2 is kept.
    const float overlap = layout_ == Layout::Scrfd ? iou_threshold : std::min(iou_threshold, kBlazeOverlap);
    std::vector<FaceBox> faces;
    for (std::size_t i : surviving_candidates(candidates, overlap, top_k)) faces.push_back(found[i]);
    return faces;
}

}  // namespace zelmor_image_processing
