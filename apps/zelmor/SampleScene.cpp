/*
 * Plans, draws and writes a gate video in which vehicles with generated plates pass one at a time,
 * then writes a manifest of what was shown. WriteSampleVideo runs the steps in order: plan the
 * passes, render each plate once, paint the road once, work out when each plate is first whole in
 * the picture, then stream the frames. For each frame the pose at that time gives centre and
 * scale, from which both the body and the plate's corners follow. The plate helpers outside the
 * unnamed namespaces can also be used by other scenes.
 */
#include "SampleScene.h"

#include <fmt/format.h>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "SampleScenePipe.h"

namespace {

// In order of preference: the condensed face is tried first.
const char* kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
};

// An empty string means that no listed font is readable; LoadPlateFont then returns an empty
// pointer.
std::string FontPath() {
    for (const char* f : kFonts)
        if (access(f, R_OK) == 0) return f;
    return {};
}

// The default set leaves out I, J, O, Q and W. The distribution includes both of its ends, hence n
// - 1.
char Letter(std::mt19937& g, const char* set = "ABCDEFGHKLMNPRSTUVXYZ") {
    size_t n = std::strlen(set);
    return set[std::uniform_int_distribution<size_t>(0, n - 1)(g)];
}
// Starting from '1' keeps a number from beginning with zero. The draw is made in int because the
// standard distribution is not defined for char.
char Digit(std::mt19937& g, char from = '0') { return static_cast<char>(std::uniform_int_distribution<int>(from, '9')(g)); }

std::string VietnamPlate(std::mt19937& g, int i) {
    // Provinces 11..99; series letter; five digits split "123.45". Every third is a motorbike
    // plate of two lines.
    std::string prov = {Digit(g, '1'), Digit(g)};
    if (i % 3 == 2) return prov + "-" + Letter(g) + Digit(g, '1') + "\n" + Digit(g) + Digit(g) + Digit(g) + "." + Digit(g) + Digit(g);
    return prov + Letter(g) + "-" + Digit(g) + Digit(g) + Digit(g) + "." + Digit(g) + Digit(g);
}

std::string PhilippinePlate(std::mt19937& g) {
    return std::string{Letter(g, "ABCDEFGHJKLMNPRSTUVWXYZ"), Letter(g, "ABCDEFGHJKLMNPRSTUVWXYZ"),
                       Letter(g, "ABCDEFGHJKLMNPRSTUVWXYZ")} +
           " " + Digit(g, '1') + Digit(g) + Digit(g) + Digit(g);
}

std::string JapanPlate(std::mt19937& g) {
    // Class number over the serial number.
    return std::string{Digit(g, '1'), Digit(g), Digit(g)} + "\n" + Digit(g, '1') + Digit(g) + "-" + Digit(g) + Digit(g);
}

}  // namespace

// Any country other than "ph" and "jp" gets a Vietnamese plate, the only kind that looks at index.
// Each call advances the generator, so a plate depends on the ones drawn before it.
std::string SamplePlateText(const std::string& country, std::mt19937& g, int index) {
    return country == "ph" ? PhilippinePlate(g) : country == "jp" ? JapanPlate(g) : VietnamPlate(g, index);
}

cv::Ptr<cv::freetype::FreeType2> LoadPlateFont() {
    cv::Ptr<cv::freetype::FreeType2> ft;
    const std::string font = FontPath();
    if (font.empty()) return ft;
    try {
        ft = cv::freetype::createFreeType2();
        ft->loadFontData(font, 0);
    } catch (const cv::Exception&) {
        // Creating the object may succeed and loading the font still throw; releasing it keeps
        // callers from drawing with a font object that holds no font.
        ft.release();
    }
    return ft;
}

// The plate as a picture: black characters on white with a dark frame.
cv::Mat RenderPlate(cv::freetype::FreeType2* ft, const std::string& text) {
    // The shape matters later too: PlateCorners tells the two kinds apart by their ratio, as 760
    // is more than twice 160 but 380 is not more than twice 280.
    bool twoLine = text.find('\n') != std::string::npos;
    cv::Size size = twoLine ? cv::Size(380, 280) : cv::Size(760, 160);
    cv::Mat plate(size, CV_8UC3, cv::Scalar(235, 238, 240));
    cv::rectangle(plate, {6, 6, size.width - 12, size.height - 12}, cv::Scalar(20, 20, 20), 6);
    std::vector<std::string> lines;
    size_t start = 0;
    // At least one line is pushed, even for an empty text, so the division by the number of lines
    // below is never by zero.
    while (true) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // The 30 pixels are the 15 left free above and below. One line gets 130 pixels and a character
    // height of 101; each of two lines gets 125 and a height of 97.
    int lineH = (size.height - 30) / static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        int h = static_cast<int>(lineH * 0.78);
        int baseline = 0;
        cv::Size ts = ft ? ft->getTextSize(lines[i], h, -1, &baseline)
                         : cv::getTextSize(lines[i], cv::FONT_HERSHEY_DUPLEX, h / 30.0, 3, &baseline);
        // Shrink to fit the width.
        if (ts.width > size.width - 40) {
            // Width is taken to grow in proportion to height: a text 900 wide on the 760 plate
            // goes from 101 to 101 * 720 / 900 = 80. It is measured again because the centring
            // below needs the new size.
            h = h * (size.width - 40) / ts.width;
            ts = ft ? ft->getTextSize(lines[i], h, -1, &baseline)
                    : cv::getTextSize(lines[i], cv::FONT_HERSHEY_DUPLEX, h / 30.0, 3, &baseline);
        }
        // The origin is the text's bottom left corner, so half the text height is added to the
        // middle of the row. A text 75 high in the single 130 row sits at 15 + (130 + 75) / 2 =
        // 117.
        cv::Point org((size.width - ts.width) / 2, 15 + lineH * static_cast<int>(i) + (lineH + ts.height) / 2);
        if (ft) ft->putText(plate, lines[i], org, h, cv::Scalar(15, 15, 15), -1, cv::LINE_AA, true);
        else cv::putText(plate, lines[i], org, cv::FONT_HERSHEY_DUPLEX, h / 30.0, cv::Scalar(15, 15, 15), 3, cv::LINE_AA);
    }
    return plate;
}

namespace {

void DrawRoad(cv::Mat& frame, cv::freetype::FreeType2* ft) {
    int w = frame.cols, h = frame.rows;
    for (int y = 0; y < h; ++y) {
        // The grey rises from 70 at the top to just under 120 at the bottom row.
        int v = 70 + 50 * y / h;
        cv::line(frame, {0, y}, {w, y}, cv::Scalar(v, v, v + 4));
    }
    // Kerbs, lane marks, a barrier post and a shop sign with text that is not a plate.
    cv::line(frame, {w / 5, 0}, {0, h}, cv::Scalar(180, 180, 180), 8);
    cv::line(frame, {w * 4 / 5, 0}, {w, h}, cv::Scalar(180, 180, 180), 8);
    for (int y = 0; y < h; y += 90) cv::line(frame, {w / 2, y}, {w / 2, y + 45}, cv::Scalar(200, 210, 210), 6);
    cv::rectangle(frame, {w - 170, 40, 120, 260}, cv::Scalar(40, 90, 160), -1);
    cv::rectangle(frame, {30, 30, 300, 70}, cv::Scalar(30, 30, 160), -1);
    if (ft) ft->putText(frame, "PHO 24h OPEN", {45, 82}, 40, cv::Scalar(240, 240, 255), -1, cv::LINE_AA, true);
}

// The plate's corners on a vehicle of that centre and scale, with a slight perspective.
std::vector<cv::Point2f> PlateCorners(cv::Size plate, cv::Point2f center, float scale) {
    // The same truncations to whole pixels as in DrawVehicle. Change both together, or the plate
    // will jitter against the body as the vehicle moves.
    const int bh = static_cast<int>(300 * scale);
    const float bodyY = static_cast<float>(static_cast<int>(center.y - bh / 2.0f));
    // At scale 1 a one-line plate is 250 wide and about 53 high, a two-line plate 125 wide and
    // about 92 high.
    float pw = (plate.width > plate.height * 2 ? 250.0f : 125.0f) * scale;
    float ph = pw * plate.height / plate.width;
    cv::Point2f c(center.x, bodyY + bh * 0.78f);
    // Only the left corners are lowered, by 3% of the width: 7.5 pixels for a plate 250 wide.
    float skew = pw * 0.03f;
    return {{c.x - pw / 2, c.y - ph / 2 + skew}, {c.x + pw / 2, c.y - ph / 2}, {c.x + pw / 2, c.y + ph / 2},
            {c.x - pw / 2, c.y + ph / 2 + skew}};
}

// Where a vehicle is at time t of its pass: its centre and scale (0 far away at the top, 1 close).
void VehiclePose(const SampleVehicle& v, double t, const SampleOptions& opt, cv::Point2f& center, float& scale) {
    // Runs from 0 to 1 over the pass, and needs an end later than the start. A leaving vehicle
    // uses the same path backwards.
    double p = (t - v.startSeconds) / (v.endSeconds - v.startSeconds);
    double q = v.in ? p : 1.0 - p;
    // For a picture 720 high the scale goes from 0.6 to 1.15 while the centre moves from about y =
    // 130 to y = 648. Other heights scale in proportion.
    scale = static_cast<float>(0.6 + 0.55 * q) * opt.height / 720.0f;
    center = cv::Point2f(opt.width * 0.5f, static_cast<float>(opt.height * (0.18 + 0.72 * q)));
}

void DrawVehicle(cv::Mat& frame, const cv::Mat& plate, cv::Point2f center, float scale, bool front,
                 const cv::Scalar& color) {
    int bw = static_cast<int>(430 * scale), bh = static_cast<int>(300 * scale);
    cv::Rect body(static_cast<int>(center.x - bw / 2.0f), static_cast<int>(center.y - bh / 2.0f), bw, bh);
    cv::rectangle(frame, body, color, -1, cv::LINE_AA);
    cv::Rect glass(body.x + bw / 8, body.y + bh / 10, bw * 3 / 4, bh * 35 / 100);
    cv::rectangle(frame, glass, front ? cv::Scalar(60, 50, 40) : cv::Scalar(80, 70, 60), -1, cv::LINE_AA);
    // Colours are in blue, green, red order: pale headlamps in front, red lamps at the back.
    cv::Scalar lamp = front ? cv::Scalar(220, 240, 250) : cv::Scalar(40, 40, 200);
    cv::ellipse(frame, {body.x + bw / 8, body.y + bh * 62 / 100}, {bw / 14, bh / 16}, 0, 0, 360, lamp, -1);
    cv::ellipse(frame, {body.x + bw * 7 / 8, body.y + bh * 62 / 100}, {bw / 14, bh / 16}, 0, 0, 360, lamp, -1);
    // Plate on the lower middle.
    DrawPlate(frame, plate, PlateCorners(plate.size(), center, scale));
}

}  // namespace

void DrawPlate(cv::Mat& frame, const cv::Mat& plate, std::vector<cv::Point2f> dst) {
    // The corners run clockwise from the top left. dst must use the same order, or the plate comes
    // out turned or mirrored.
    std::vector<cv::Point2f> src = {{0, 0}, {float(plate.cols), 0}, {float(plate.cols), float(plate.rows)}, {0, float(plate.rows)}};
    // Warp only into the plate's bounding box: the rest of the frame is untouched.
    cv::Rect roi = cv::boundingRect(dst) & cv::Rect(0, 0, frame.cols, frame.rows);
    // Nothing of the plate is inside the frame, and there is no area to warp into.
    if (roi.empty()) return;
    // The warp writes a picture of the size of roi, so the corners have to be relative to its top
    // left.
    for (auto& p : dst) p -= cv::Point2f(static_cast<float>(roi.x), static_cast<float>(roi.y));
    cv::Mat m = cv::getPerspectiveTransform(src, dst);
    cv::Mat warped, mask;
    cv::warpPerspective(plate, warped, m, roi.size(), cv::INTER_AREA, cv::BORDER_CONSTANT);
    // A solid white plate sent through the same transform marks the pixels that the plate covers.
    // Nearest sampling keeps the mask at 0 or 255, and the black around the slanted plate is not
    // copied.
    cv::warpPerspective(cv::Mat(plate.size(), CV_8U, cv::Scalar(255)), mask, m, roi.size(), cv::INTER_NEAREST);
    // A view that shares the frame's pixels, so copying into it draws on the frame.
    cv::Mat target = frame(roi);
    warped.copyTo(target, mask);
}

std::vector<SampleVehicle> PlanSampleVehicles(const SampleOptions& opt) {
    std::mt19937 g(opt.seed);
    std::vector<SampleVehicle> out;
    // With the default lead of 1, pass of 4 and gap of 1.5 seconds the passes are 1 to 5, 6.5 to
    // 10.5, 12 to 16 and 17.5 to 21.5, with directions alternating from in. plateInViewSeconds is
    // not set here.
    double t = opt.leadSeconds;
    for (int i = 0; i < opt.vehicles; ++i) {
        SampleVehicle v;
        v.plate = SamplePlateText(opt.country, g, i);
        v.in = i % 2 == 0;
        v.startSeconds = t;
        v.endSeconds = t + opt.passSeconds;
        t = v.endSeconds + opt.gapSeconds;
        out.push_back(v);
    }
    return out;
}

SampleResult WriteSampleVideo(const std::string& outPath, const SampleOptions& opt) {
    SampleResult r;
    r.vehicles = PlanSampleVehicles(opt);
    const double tail = opt.tailSeconds < 0 ? opt.gapSeconds : opt.tailSeconds;
    // The default plan ends at 21.5, and its tail falls back to the gap of 1.5: 23 seconds, or 575
    // frames at 25 a second.
    r.durationSeconds = r.vehicles.empty() ? opt.leadSeconds + tail : r.vehicles.back().endSeconds + tail;

    cv::Ptr<cv::freetype::FreeType2> ft = LoadPlateFont();

    std::vector<cv::Mat> plates;
    // The colours have a generator of their own, so drawing them cannot change the plates that
    // PlanSampleVehicles gives for a seed.
    std::mt19937 g(opt.seed * 31 + 1);
    std::vector<cv::Scalar> colors;
    for (const auto& v : r.vehicles) {
        plates.push_back(RenderPlate(ft.get(), v.plate));
        colors.emplace_back(std::uniform_int_distribution<int>(40, 200)(g), std::uniform_int_distribution<int>(40, 200)(g),
                            std::uniform_int_distribution<int>(40, 200)(g));
    }
    cv::Mat road(opt.height, opt.width, CV_8UC3);
    DrawRoad(road, ft.get());
    int frames = static_cast<int>(r.durationSeconds * opt.fps);
    // Refers to the locals of this function, so it must not be kept after the function returns.
    // The road copy also wipes the previous frame's vehicle.
    auto draw = [&](cv::Mat& frame, double t) {
        road.copyTo(frame);
        for (size_t i = 0; i < r.vehicles.size(); ++i) {
            const auto& v = r.vehicles[i];
            // The end is exclusive, matching the search below, which stops at the same time.
            if (t < v.startSeconds || t >= v.endSeconds) continue;
            cv::Point2f c;
            float scale;
            VehiclePose(v, t, opt, c, scale);
            DrawVehicle(frame, plates[i], c, scale, v.in, colors[i]);
        }
    };
    // The first frame of each pass whose plate lies wholly inside the picture.
    for (size_t i = 0; i < r.vehicles.size(); ++i) {
        SampleVehicle& v = r.vehicles[i];
        // Kept when no frame of the pass shows the whole plate.
        v.plateInViewSeconds = v.endSeconds;
        // The first frame at or after the start: 6.5 * 25 = 162.5 gives frame 163, at 6.52
        // seconds. The small subtraction stops a rounding error just above a whole number from
        // skipping a frame.
        for (int k = static_cast<int>(std::ceil(v.startSeconds * opt.fps - 1e-9)); k < frames; ++k) {
            const double t = static_cast<double>(k) / opt.fps;
            if (t >= v.endSeconds) break;
            cv::Point2f c;
            float scale;
            VehiclePose(v, t, opt, c, scale);
            const cv::Rect2f inside(0, 0, static_cast<float>(opt.width), static_cast<float>(opt.height));
            bool whole = true;
            // contains leaves out the right and bottom edges, so a corner exactly on the picture's
            // width or height does not count as inside.
            for (const cv::Point2f& p : PlateCorners(plates[i].size(), c, scale)) whole = whole && inside.contains(p);
            if (whole) {
                v.plateInViewSeconds = t;
                break;
            }
        }
    }
    // The manifest is written only after the frames succeed, and ok is set only if both do.
    if (!WriteSampleFrames(outPath, opt, frames, r.durationSeconds, draw, r.error)) return r;
    r.ok = WriteSampleManifest(outPath, SampleManifestJson(r, opt), r.error);
    return r;
}

// A Vietnamese "59-X1" over "123.45" becomes "59X1-123.45": the upper line loses its dash and a
// new one joins the lines. A Japanese "512" over "34-56" becomes "512 34-56". Plates of one line
// are returned unchanged.
std::string SamplePlateReading(const std::string& plate, const std::string& country) {
    const size_t nl = plate.find('\n');
    if (nl == std::string::npos || country == "jp") {
        std::string one = plate;
        for (auto& ch : one)
            if (ch == '\n') ch = ' ';
        return one;
    }
    std::string top = plate.substr(0, nl), bottom = plate.substr(nl + 1);
    top.erase(std::remove(top.begin(), top.end(), '-'), top.end());
    return top + "-" + bottom;
}

std::string SampleManifestJson(const SampleResult& r, const SampleOptions& opt) {
    std::string s = fmt::format("{{\"country\": \"{}\", \"fps\": {}, \"width\": {}, \"height\": {}, \"duration\": {:.2f}, \"vehicles\": [",
                                opt.country, opt.fps, opt.width, opt.height, r.durationSeconds);
    for (size_t i = 0; i < r.vehicles.size(); ++i) {
        const auto& v = r.vehicles[i];
        // A raw line break is not allowed inside a JSON string. "plate" therefore shows the
        // printed lines with a space between, while "text" carries the reading that
        // ParseSampleManifest takes.
        std::string plate = v.plate;
        for (auto& ch : plate)
            if (ch == '\n') ch = ' ';
        const std::string joined = SamplePlateReading(v.plate, opt.country);
        s += fmt::format("{}{{\"plate\": \"{}\", \"text\": \"{}\", \"direction\": \"{}\", \"start\": {:.2f}, \"end\": {:.2f}, "
                         "\"plate_in_view\": {:.2f}}}",
                         i ? ", " : "", plate, joined, v.in ? "in" : "out", v.startSeconds, v.endSeconds, v.plateInViewSeconds);
    }
    return s + "]}";
}
