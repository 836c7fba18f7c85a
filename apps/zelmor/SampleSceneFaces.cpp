/*
 * Makes a video of persons who walk, one after another, from left to right through a rectangle,
 * all with the head cut from one photo. WriteFaceVideo derives the whole layout from the frame
 * width and the size of the scaled head, and computes from it when each face enters and leaves the
 * rectangle. The same start times and speed drive the drawing, so the listed times agree with the
 * picture. Besides the video it writes a file with the rectangle as a detection area and a
 * manifest with the expected passes.
 */
#include "SampleSceneFaces.h"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "SampleScenePipe.h"

namespace {

constexpr int kFaceWidth = 80;           // at 1280 pixels wide; scales with the frame
// At 1280 pixels this is 153.6 pixels a second.
constexpr double kSpeedPerWidth = 0.12;  // walking speed, frame widths a second
constexpr double kMarginFaces = 4;       // a person starts and ends this many face widths beside the rectangle
constexpr const char* kFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

// The face of the photo with a margin around it, scaled so that the face is faceWidth wide; the
// photo's centre square when no face is found in it.
cv::Mat HeadOf(const cv::Mat& photo, int faceWidth) {
    cv::Rect face;
    cv::CascadeClassifier cascade;
    // A cascade file that cannot be loaded is not an error: face stays empty and the centre square
    // is used.
    if (cascade.load(kFaceCascade)) {
        cv::Mat grey;
        cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
        std::vector<cv::Rect> found;
        cascade.detectMultiScale(grey, found, 1.1, 5, 0, cv::Size(24, 24));
        for (const auto& f : found)
            if (f.area() > face.area()) face = f;
    }
    // Half the shorter side, centred: a 640 by 480 photo gives a square of 240 at (200, 120).
    if (face.empty()) {
        const int side = std::min(photo.cols, photo.rows) / 2;
        face = cv::Rect((photo.cols - side) / 2, (photo.rows - side) / 2, side, side);
    }
    // Forehead, hair and chin around the face: the detectors want some of them.
    const int mx = face.width * 3 / 10, my = face.height * 4 / 10;
    // Clipped to the photo, so a face near its border gets a smaller margin on that side.
    const cv::Rect head = cv::Rect(face.x - mx, face.y - my, face.width + 2 * mx, face.height + 2 * my) &
                          cv::Rect(0, 0, photo.cols, photo.rows);
    // Scaled by the face, not the head: a face 200 wide with margins of 60 has a head of 320,
    // which for a faceWidth of 80 shrinks to 128.
    const double scale = double(faceWidth) / face.width;
    cv::Mat out;
    cv::resize(photo(head), out, cv::Size(), scale, scale, cv::INTER_AREA);
    return out;
}

}  // namespace

FaceSceneResult WriteFaceVideo(const std::string& outPath, const SampleOptions& opt, const std::string& facePhoto) {
    FaceSceneResult r;
    const std::string photoPath = facePhoto.empty() ? kDefaultFacePhoto : facePhoto;
    const cv::Mat photo = cv::imread(photoPath, cv::IMREAD_COLOR);
    if (photo.empty()) {
        r.error = "cannot read the face photo " + photoPath;
        return r;
    }
    const int W = opt.width, H = opt.height;
    // 80 at a width of 1280 and 40 at 640, but never below 24.
    r.faceWidth = std::max(24, kFaceWidth * W / 1280);
    const cv::Mat head = HeadOf(photo, r.faceWidth);
    // The rectangle: four face widths wide, centred, over the upper half where the heads go by.
    const int areaW = 4 * r.faceWidth, areaH = std::min(H / 2, 3 * head.rows);
    const int areaX = (W - areaW) / 2, areaY = H / 5;
    // The area is stored in percent of the frame: at 1280 by 720 the left edge 480 becomes 37.5,
    // the top 144 becomes 20 and the width 320 becomes 25.
    r.areaX = 100.0 * areaX / W;
    r.areaY = 100.0 * areaY / H;
    r.areaWidth = 100.0 * areaW / W;
    r.areaHeight = 100.0 * areaH / H;
    const double headY = areaY + (areaH - head.rows) / 2.0;
    const double speed = kSpeedPerWidth * W;
    // Both are positions of the head's left edge. With a head 128 wide at 1280 the walk runs from
    // 480 - 320 - 128 = 32 to 480 + 320 + 320 = 1120, which takes about 7.08 seconds.
    const double startX = areaX - kMarginFaces * r.faceWidth - head.cols, endX = areaX + areaW + kMarginFaces * r.faceWidth;
    const double walk = (endX - startX) / speed;
    // Takes the face to be centred in the head: (128 - 80) / 2 = 24.
    const double faceOffset = (head.cols - r.faceWidth) / 2.0;  // the face's left edge inside the head
    const int persons = std::max(1, opt.vehicles);
    const double lead = opt.leadSeconds, gap = opt.gapSeconds;
    std::vector<double> starts;
    for (int p = 0; p < persons; ++p) {
        const double t0 = lead + p * (walk + gap);
        starts.push_back(t0);
        // The face's left edge at areaX, then its right edge at areaX + areaW.
        const double enter = t0 + (areaX - startX - faceOffset) / speed;
        // In the same example the face enters 424 / 153.6 = 2.76 seconds after t0 and leaves 664 /
        // 153.6 = 4.32 seconds after it. Between the two it is wholly inside the rectangle.
        const double leave = t0 + (areaX + areaW - r.faceWidth - startX - faceOffset) / speed;
        r.passes.push_back({p + 1, enter, leave});
    }
    // Gaps lie only between persons, hence one fewer than there are persons.
    r.durationSeconds = lead + persons * walk + (persons - 1) * gap + (opt.tailSeconds < 0 ? gap : opt.tailSeconds);
    const int frames = int(std::lround(r.durationSeconds * opt.fps));
    const cv::Scalar coats[] = {{60, 90, 160}, {140, 80, 50}, {70, 130, 70}, {120, 60, 120}};
    auto draw = [&](cv::Mat& img, double t) {
        img.setTo(cv::Scalar(150, 150, 145));
        cv::rectangle(img, cv::Rect(0, H * 3 / 4, W, H - H * 3 / 4), cv::Scalar(110, 115, 120), -1);
        for (int p = 0; p < persons; ++p) {
            if (t < starts[p] || t > starts[p] + walk) continue;
            const int x = int(std::lround(startX + speed * (t - starts[p])));
            const int y = int(std::lround(headY));
            // One and a half heads wide and moved left by a quarter, which centres the body under
            // the head, down to the bottom of the frame.
            const cv::Rect body(x - head.cols / 4, y + head.rows, head.cols * 3 / 2, H - y - head.rows);
            cv::rectangle(img, body & cv::Rect(0, 0, W, H), coats[p % 4], -1);
            const cv::Rect at = cv::Rect(x, y, head.cols, head.rows) & cv::Rect(0, 0, W, H);
            if (at.empty()) continue;
            // Takes from the head just the part that is visible, shifted by what the frame's edge
            // cut off. Both regions must have the same size and lie inside their pictures.
            head(cv::Rect(at.x - x, at.y - y, at.width, at.height)).copyTo(img(at));
        }
    };
    if (!WriteSampleFrames(outPath, opt, frames, r.durationSeconds, draw, r.error)) return r;
    {
        // The inner block closes the file, and so flushes it, before the manifest is written.
        std::ofstream areas(outPath + ".areas.json");
        areas << fmt::format("[\n  {{\"id\": {}, \"type\": \"rectangle\", \"name\": \"faces\", \"x\": {:.4f}, \"y\": {:.4f}, "
                             "\"width\": {:.4f}, \"height\": {:.4f}, \"behaviors\": [\"FACE_DETECTOR\"], "
                             "\"scanTime\": 300, \"accuracy\": 50}}\n]\n",
                             kFaceAreaId, r.areaX, r.areaY, r.areaWidth, r.areaHeight);
        if (!areas) {
            r.error = "cannot write " + outPath + ".areas.json";
            return r;
        }
    }
    r.ok = WriteSampleManifest(outPath, FaceManifestJson(r, opt), r.error);
    return r;
}

// The rectangle is given in percent, as in the areas file and with the same id, while faceWidth is
// in pixels and the times are in seconds.
std::string FaceManifestJson(const FaceSceneResult& r, const SampleOptions& opt) {
    std::string s = fmt::format("{{\"scene\": \"faces\", \"width\": {}, \"height\": {}, \"fps\": {}, \"duration\": {:.3f}, "
                                "\"faceWidth\": {}, \"area\": {{\"id\": {}, \"x\": {:.4f}, \"y\": {:.4f}, \"width\": {:.4f}, "
                                "\"height\": {:.4f}}}, \"faces\": [",
                                opt.width, opt.height, opt.fps, r.durationSeconds, r.faceWidth, kFaceAreaId, r.areaX,
                                r.areaY, r.areaWidth, r.areaHeight);
    for (size_t i = 0; i < r.passes.size(); ++i)
        s += fmt::format("{}\n  {{\"person\": {}, \"enter\": {:.3f}, \"leave\": {:.3f}}}", i ? "," : "", r.passes[i].person,
                         r.passes[i].enterSeconds, r.passes[i].leaveSeconds);
    return s + "\n]}";
}
