/*
 * Finds objects in a frame with a Darknet network run by OpenCV. The constructor reads the input
 * size from the configuration, loads the network and tries it with one pass. detect then scales
 * each frame to that size, reads the output rows into candidates in frame pixels and hands them to
 * suppress_per_class. The size, the network and its output names are set up in the constructor,
 * and detect relies on all three.
 */
#include "DarknetDetector.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "Suppression.h"

namespace zelmor_image_processing {

namespace {

constexpr float kOverlap = 0.4f;

// Strips the carriage return too, so a configuration with Windows line ends still matches [net]
// and its keys; a blank line gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

void require_readable(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
}

}  // namespace

cv::Size darknet_net_size(const std::string& cfg_path) {
    std::ifstream in(cfg_path);
    if (!in) throw std::runtime_error("cannot read " + cfg_path);
    std::string line;
    bool in_net = false;
    int width = 0, height = 0;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            // The next section ends the search, so a width or height key of a later layer cannot
            // replace the network's own.
            if (in_net) break;
            in_net = line == "[net]" || line == "[network]";
            continue;
        }
        if (!in_net) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // stoi throws on text with no leading number or one too large for an int; the handler
        // turns that into an error naming the file and the key.
        try {
            if (key == "width") width = std::stoi(value);
            if (key == "height") height = std::stoi(value);
        } catch (const std::exception&) {
            throw std::runtime_error(cfg_path + ": bad " + key + " in [net]");
        }
    }
    // Both start at 0, so an absent key fails here just as a zero or negative one does.
    if (width <= 0 || height <= 0) throw std::runtime_error(cfg_path + ": no width and height in [net]");
    return {width, height};
}

DarknetDetector::DarknetDetector(const std::string& cfg_path, const std::string& weights_path) {
    const cv::Size size = darknet_net_size(cfg_path);
    require_readable(weights_path);
    width_ = size.width;
    height_ = size.height;
    net_ = cv::dnn::readNetFromDarknet(cfg_path, weights_path);
    if (net_.empty()) throw std::runtime_error("no network in " + cfg_path);
    outputs_ = net_.getUnconnectedOutLayersNames();
    // One pass on a blank picture while loading: the network's layers are made here, under the
    // module's lock, instead of in two cameras' first detections at once (OpenCV's layer
    // registry is not safe for that), and a network whose outputs are no region rows fails to load.
    net_.setInput(cv::Mat(std::vector<int>{1, 3, height_, width_}, CV_32F, cv::Scalar(0)));
    std::vector<cv::Mat> outs;
    net_.forward(outs, outputs_);
    for (const cv::Mat& out : outs)
        if (out.dims != 2 || out.cols < 6) throw std::runtime_error(cfg_path + ": outputs of no known layout");
}

std::vector<ObjectBox> DarknetDetector::detect(const cv::Mat& frame, float threshold) {
    require_pixels(frame);
    const cv::Mat blob = cv::dnn::blobFromImage(frame, 1.0 / 255.0, cv::Size(width_, height_), cv::Scalar(), true, false);
    net_.setInput(blob);
    std::vector<cv::Mat> outs;
    net_.forward(outs, outputs_);

    // Rows of the region outputs: centre x, centre y, width, height (fractions of the image),
    // objectness, then per class objectness x class probability.
    const float fw = static_cast<float>(frame.cols), fh = static_cast<float>(frame.rows);
    std::vector<Candidate> found;
    for (const cv::Mat& out : outs) {
        if (out.dims != 2 || out.cols < 6) throw std::runtime_error("unexpected output of the Darknet network");
        for (int r = 0; r < out.rows; ++r) {
            const float* row = out.ptr<float>(r);
            // Written as a negated comparison, so a NaN objectness is skipped as well.
            if (!(row[4] > threshold)) continue;
            const float* best = std::max_element(row + 5, row + out.cols);
            if (!(*best > threshold)) continue;
            // Turns centre and fractions into a corner box in pixels: in a 640x480 frame, the row
            // 0.5, 0.5, 0.25, 0.5 gives w 160, h 240 and the corner (240, 120).
            const float w = row[2] * fw, h = row[3] * fh;
            found.push_back({cv::Rect2f(row[0] * fw - w / 2, row[1] * fh - h / 2, w, h), *best,
                             static_cast<int>(best - (row + 5))});
        }
    }
    std::vector<ObjectBox> boxes;
    for (const Candidate& c : suppress_per_class(std::move(found), kOverlap)) boxes.push_back(object_box(c.box, c.score, c.label));
    return boxes;
}

}  // namespace zelmor_image_processing
