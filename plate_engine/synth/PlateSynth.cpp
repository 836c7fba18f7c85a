/*
 * Draws number plates from text specs and builds street-like pictures around them, giving back
 * each plate's box as ground truth. The scene call without a plate list picks random specs and
 * hands them to the one with a list. That one paints the background and clutter, draws, warps and
 * pastes each plate, and ends with the camera effects over the whole picture. Specs, colours and
 * positions come from one shared random generator, so an added, removed or reordered draw changes
 * what follows it for a given seed.
 */
#include "PlateSynth.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace plate_synth {

// Either pointer is null when its font could not be loaded, and the drawing code tests for that.
// Defined here so that the header needs no freetype include.
struct Generator::Fonts {
    cv::Ptr<cv::freetype::FreeType2> bold, condensed;
};

namespace {

const char* kFontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char* kFontCondensed = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf";

// Returns null instead of throwing, so a machine without these fonts still gets plates, in
// OpenCV's built-in font. The error_code form of exists() does not throw on file system errors,
// and the catch covers a font that fails to load.
cv::Ptr<cv::freetype::FreeType2> LoadFont(const char* path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return nullptr;
    try {
        auto f = cv::freetype::createFreeType2();
        f->loadFontData(path, 0);
        return f;
    } catch (...) {
        return nullptr;
    }
}

const char* kWords[] = {"PHO", "SALE", "OPEN", "HOTEL", "CAFE", "BANK", "TAXI", "STOP", "SHOP", "NHA THUOC", "COM TAM",
                        "HOTLINE", "PARKING", "EXIT", "BAKERY", "MOTOR", "SERVICE", "WIFI", "FREE", "24H", "50%",
                        "TOYOTA", "HONDA", "YAMAHA", "SUZUKI", "MART", "VIVA", "GRAND", "DRINK", "COFFEE", "POLICE"};

}  // namespace

Generator::Generator(uint32_t seed) : rng_(seed), fonts_(new Fonts) {
    fonts_->bold = LoadFont(kFontBold);
    fonts_->condensed = LoadFont(kFontCondensed);
}

// The delete has to stand in this file, where Fonts is a complete type.
Generator::~Generator() { delete fonts_; }

// Builds the drawn lines and the expected text from patterns, in which L becomes a random letter,
// D a random digit and any other character stays. With province 51, "L-DDD.DD" can give
// "51F-123.45".
PlateSpec Generator::randomPlate(const std::string& iso, Layout layout) {
    auto pick = [&](const char* set) {
        const size_t n = std::char_traits<char>::length(set);
        // The distribution includes both ends, so without the -1 it could pick the string's
        // terminating zero.
        return set[std::uniform_int_distribution<size_t>(0, n - 1)(rng_)];
    };
    const char* L = "ABCDEFGHKLMNPRSTUVXYZ";
    const char* D = "0123456789";
    auto fill = [&](const std::string& pattern) {
        std::string s;
        for (char c : pattern) s += c == 'L' ? pick(L) : c == 'D' ? pick(D) : c;
        return s;
    };
    auto coin = [&](double p) { return std::bernoulli_distribution(p)(rng_); };
    PlateSpec p;
    p.iso = iso;
    p.layout = layout;
    if (iso == "VN") {
        const std::string prov = fill("DD");
        if (layout == Layout::OneLine) {
            p.top = coin(0.7) ? prov + fill("L-DDD.DD") : prov + fill("L-DDDD");
            p.text = p.top;
        } else {
            const std::string series = fill("LD");
            p.top = prov + "-" + series;
            p.bottom = coin(0.75) ? fill("DDD.DD") : fill("DDDD");
            // The dash moves between the drawn lines and the expected text: top "51-F1" over
            // bottom "123.45" is expected as "51F1-123.45".
            p.text = prov + series + "-" + p.bottom;
        }
    } else if (iso == "PH") {
        if (layout == Layout::OneLine) {
            p.top = coin(0.7) ? fill("LLL DDDD") : fill("LLL DDD");
            p.text = p.top;
        } else {
            p.top = fill("DDD");
            p.bottom = fill("LLL");
            p.text = p.top + " " + p.bottom;
        }
    } else {  // JP: class number over the serial number
        // Any iso other than VN and PH lands here, and the layout asked for is overridden because
        // this shape has two lines.
        p.layout = Layout::TwoLine;
        p.top = coin(0.7) ? fill("DDD") : fill("DD");
        p.bottom = fill("DD-DD");
        // Keeps the serial from starting with a zero: "05-12" becomes "15-12".
        if (p.bottom[0] == '0') p.bottom[0] = '1';
        p.text = p.top + " " + p.bottom;
    }
    return p;
}

PlateSpec Generator::randomPlate() {
    // Six equal cases: VN gets three (two one-line, one two-line), PH two and JP one. A two-line
    // PH plate comes up in 0.3 of one case, about 5% of plates.
    const int k = std::uniform_int_distribution<int>(0, 5)(rng_);
    switch (k) {
        case 0: case 1: return randomPlate("VN", Layout::OneLine);
        case 2: return randomPlate("VN", Layout::TwoLine);
        case 3: return randomPlate("PH", Layout::OneLine);
        case 4: return randomPlate("PH", std::bernoulli_distribution(0.3)(rng_) ? Layout::TwoLine : Layout::OneLine);
        default: return randomPlate("JP", Layout::TwoLine);
    }
}

// Falls back from condensed to bold, and from a missing bold to OpenCV's own font. The last
// putText argument makes org the lower left of the text, as in cv::putText, so callers pass the
// same point for either font.
void Generator::drawText(cv::Mat& img, const std::string& text, cv::Point org, int height, cv::Scalar colour, bool condensed) {
    auto& f = condensed && fonts_->condensed ? fonts_->condensed : fonts_->bold;
    if (f) {
        f->putText(img, text, org, height, colour, -1, cv::LINE_AA, true);
    } else {
        // Height 44 gives scale 2 and a stroke of 5. fitLine in drawPlate measures with the same
        // formulas, so change both together or the text will no longer fit its area.
        const double scale = height / 22.0;
        cv::putText(img, text, org, cv::FONT_HERSHEY_SIMPLEX, scale, colour, std::max(1, height / 8), cv::LINE_AA);
    }
}

cv::Mat Generator::drawPlate(const PlateSpec& p, int width) {
    const bool two = p.layout == Layout::TwoLine;
    double aspect = 4.5;
    if (p.iso == "PH") aspect = two ? 1.6 : 2.9;
    if (p.iso == "JP") aspect = 2.0;
    if (p.iso == "VN" && two) aspect = 1.36;
    // The height follows from the width: a one-line VN plate 180 wide is 40 high, a two-line one
    // 132. The minimums keep room for the frame and text at tiny widths.
    const int w = std::max(40, width), h = std::max(12, static_cast<int>(w / aspect));
    std::uniform_int_distribution<int> tint(200, 250);
    cv::Scalar bg, fg;
    // Bright text takes precedence: yellowGround is read in the other branch alone. Colours are in
    // BGR order, so this ground is a dark blue.
    if (p.brightText) {
        bg = cv::Scalar(std::uniform_int_distribution<int>(90, 160)(rng_), std::uniform_int_distribution<int>(30, 80)(rng_), 20);
        fg = cv::Scalar(235, 235, 235);
    } else {
        const bool yellow = std::bernoulli_distribution(0.2)(rng_) || p.yellowGround;
        bg = yellow ? cv::Scalar(40, 200, 230) : cv::Scalar(tint(rng_), tint(rng_), tint(rng_));
        fg = p.iso == "JP" && !yellow ? cv::Scalar(40, 90, 20) : cv::Scalar(25, 25, 25);
    }
    cv::Mat img(h, w, CV_8UC3, bg);
    const int frame = std::max(1, h / 28);
    cv::rectangle(img, cv::Rect(frame, frame, w - 2 * frame, h - 2 * frame), fg, frame, cv::LINE_AA);
    // Starts at the full height of the area and shrinks the text by about 7% a step (40, 37, 34)
    // until it fits both ways. It stops after 20 tries and does not go below height 6 when
    // shrinking, so a very long text can still be wider than its area.
    auto fitLine = [&](const std::string& s, cv::Rect area, bool condensed) {
        // Must choose the same font as drawText, or the measured size is not the drawn one.
        auto& f = condensed && fonts_->condensed ? fonts_->condensed : fonts_->bold;
        int fh = area.height;
        cv::Size sz;
        int base = 0;
        for (int it = 0; it < 20; ++it) {
            sz = f ? f->getTextSize(s, fh, -1, &base) : cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, fh / 22.0, std::max(1, fh / 8), &base);
            if (sz.width <= area.width && sz.height <= area.height) break;
            fh = std::max(6, static_cast<int>(fh * 0.93));
        }
        // Centres the text; org.y is its bottom. In an area from y 10 with height 40, text 30 high
        // gets 10 + 35 = 45, which leaves 5 above and 5 below.
        const cv::Point org(area.x + (area.width - sz.width) / 2, area.y + (area.height + sz.height) / 2);
        drawText(img, s, org, fh, fg, condensed);
    };
    cv::Rect inner(3 * frame + w / 30, 3 * frame, w - 6 * frame - w / 15, h - 6 * frame);
    if (!p.band.empty()) {
        // The band's words take the top sixth; the characters the rest.
        const int bh = std::max(4, inner.height / 6);
        fitLine(p.band, cv::Rect(inner.x + inner.width / 8, inner.y, inner.width * 3 / 4, bh), false);
        // Takes the band off the area, so the layouts below share what is left. With an inner
        // height of 60 and a frame of 2, the band gets 10 and the characters 48.
        inner.y += bh + frame;
        inner.height -= bh + frame;
    }
    if (!two) {
        fitLine(p.top, cv::Rect(inner.x, inner.y + inner.height / 10, inner.width, inner.height * 8 / 10), true);
    } else {
        const int lh = inner.height / 2;
        if (p.iso == "JP") {
            // The class number is drawn smaller than the serial, in a box that starts a third of
            // the way in and uses 80% of the upper half.
            fitLine(p.top, cv::Rect(inner.x + inner.width / 3, inner.y, inner.width / 2, lh * 8 / 10), true);
            fitLine(p.bottom, cv::Rect(inner.x + inner.width / 6, inner.y + lh, inner.width * 5 / 6, lh), true);
        } else {
            fitLine(p.top, cv::Rect(inner.x, inner.y + lh / 12, inner.width, lh * 5 / 6), true);
            fitLine(p.bottom, cv::Rect(inner.x, inner.y + lh + lh / 12, inner.width, lh * 5 / 6), true);
        }
    }
    return img;
}

void Generator::addClutter(cv::Mat& scene) {
    std::uniform_real_distribution<float> u(0, 1);
    const int W = scene.cols, H = scene.rows;
    const int signs = std::uniform_int_distribution<int>(2, 5)(rng_);
    for (int i = 0; i < signs; ++i) {
        // In a scene 1024 wide a sign is about 122 to 378 wide, and its height is 15 to 35% of
        // that.
        const int sw = static_cast<int>(W * (0.12f + 0.25f * u(rng_))), sh = static_cast<int>(sw * (0.15f + 0.2f * u(rng_)));
        const cv::Rect r(static_cast<int>(u(rng_) * (W - sw)), static_cast<int>(u(rng_) * (H - sh)), sw, sh);
        const cv::Scalar bg(u(rng_) * 255, u(rng_) * 255, u(rng_) * 255);
        cv::rectangle(scene, r, bg, cv::FILLED);
        // The Scalar is summed as a plain four-element matrix, so [0] is the total of the
        // channels. Above 380, about half of 765, the ground counts as light and gets dark text:
        // (200, 100, 100) sums to 400.
        const cv::Scalar fg = cv::sum(bg)[0] > 380 ? cv::Scalar(20, 20, 80) : cv::Scalar(240, 240, 240);
        std::string text = kWords[std::uniform_int_distribution<size_t>(0, std::size(kWords) - 1)(rng_)];
        if (u(rng_) < 0.4f) text += std::string(" ") + kWords[std::uniform_int_distribution<size_t>(0, std::size(kWords) - 1)(rng_)];
        // Replaces the words chosen above. The lower bound keeps eight digits after the 09, so the
        // number has ten.
        if (u(rng_) < 0.3f) text = "HOTLINE 09" + std::to_string(std::uniform_int_distribution<int>(10000000, 99999999)(rng_));
        // A view on the scene's own pixels: drawing on it changes the scene, and coordinates count
        // from the sign's corner.
        cv::Mat sign = scene(r & cv::Rect(0, 0, W, H));  // the text stays on its sign
        drawText(sign, text, cv::Point(sh / 6, sh * 3 / 4), sh / 2, fg, u(rng_) < 0.5f);
    }
}

Scene Generator::scene(const SceneOptions& o) {
    std::vector<PlateSpec> plates;
    for (int i = 0; i < o.plates; ++i) {
        PlateSpec p = randomPlate();
        // A two-line VN plate is kept with probability twoLineShare * 1.5, 0.525 by default, and
        // otherwise redrawn as one line. The share must stay at or below 2/3 to remain a valid
        // probability. PH plates use up a draw here but keep their layout.
        if (p.layout == Layout::TwoLine && p.iso != "JP" && !std::bernoulli_distribution(o.twoLineShare * 1.5)(rng_) && p.iso == "VN")
            p = randomPlate("VN", Layout::OneLine);
        p.brightText = std::bernoulli_distribution(o.brightTextShare)(rng_);
        plates.push_back(p);
    }
    return scene(o, plates);
}

// Places the given specs as they are and returns them in the same order. Clutter goes in before
// the plates so that its signs do not cover them.
Scene Generator::scene(const SceneOptions& o, const std::vector<PlateSpec>& plates) {
    std::uniform_real_distribution<float> u(0, 1);
    Scene s;
    cv::Mat img(o.height, o.width, CV_8UC3);
    // Background: a gradient with blocks (walls, windows, road).
    const cv::Vec3f c0(u(rng_) * 200, u(rng_) * 200, u(rng_) * 200), c1(u(rng_) * 255, u(rng_) * 255, u(rng_) * 255);
    for (int y = 0; y < o.height; ++y) {
        const float t = static_cast<float>(y) / o.height;
        const cv::Vec3f c = c0 * (1 - t) + c1 * t;
        img.row(y).setTo(cv::Scalar(c[0], c[1], c[2]));
    }
    for (int i = 0; i < 12; ++i) {
        const cv::Rect r(static_cast<int>(u(rng_) * o.width), static_cast<int>(u(rng_) * o.height),
                         static_cast<int>(u(rng_) * o.width / 3), static_cast<int>(u(rng_) * o.height / 3));
        cv::rectangle(img, r, cv::Scalar(u(rng_) * 255, u(rng_) * 255, u(rng_) * 255), u(rng_) < 0.5f ? cv::FILLED : 2);
    }
    if (o.clutter) addClutter(img);

    // Plates, each in its own cell so that they do not overlap.
    const int n = static_cast<int>(plates.size());
    const int cols = n <= 1 ? 1 : n <= 2 ? 2 : 3;
    // Rounds up: 5 plates in 3 columns need 2 rows. With no plates this is 0, hence the max(1,
    // rows) in the divisions below.
    const int rows = (n + cols - 1) / std::max(1, cols);
    for (int i = 0; i < n; ++i) {
        PlateSpec p = plates[i];
        const cv::Rect cell((i % cols) * o.width / cols, (i / cols) * o.height / std::max(1, rows), o.width / cols,
                            o.height / std::max(1, rows));
        float pw = o.minPlateWidth + u(rng_) * (o.maxPlateWidth - o.minPlateWidth);
        // Two-line plates are taller for their width, so they are made narrower: 200 becomes 110,
        // or 140 for JP.
        if (p.layout == Layout::TwoLine) pw = p.iso == "JP" ? std::max(90.f, pw * 0.7f) : std::max(64.f, pw * 0.55f);
        pw = std::min(pw, cell.width * 0.6f);
        cv::Mat plate = drawPlate(p, static_cast<int>(pw * 1.0f));
        // A car body around the plate.
        const float tilt = (u(rng_) * 2 - 1) * o.maxTiltDeg * static_cast<float>(CV_PI / 180);
        const float ph = static_cast<float>(plate.rows), pwf = static_cast<float>(plate.cols);
        const float diag = std::sqrt(pwf * pwf + ph * ph);
        // Half a diagonal from the cell's edges leaves room for the plate at any tilt. The max
        // keeps the random range positive when the cell is smaller than the diagonal.
        const cv::Point2f c(cell.x + diag / 2 + u(rng_) * std::max(1.f, cell.width - diag),
                            cell.y + diag / 2 + u(rng_) * std::max(1.f, cell.height - diag));
        const float ca = std::cos(tilt), sa = std::sin(tilt);
        std::vector<cv::Point2f> src{{0, 0}, {pwf, 0}, {pwf, ph}, {0, ph}}, dst;
        for (auto& q : src) {
            float x = q.x - pwf / 2, y = q.y - ph / 2;
            // Moves each corner on its own by up to 3% of the side, 6 pixels for a plate 200 wide,
            // which makes the outline slightly uneven.
            x += (u(rng_) - 0.5f) * 0.06f * pwf;  // perspective
            y += (u(rng_) - 0.5f) * 0.06f * ph;
            // Rotates the corner about the plate's centre and moves it to c. dst keeps the order
            // of src, which the transform below relies on to pair the corners.
            dst.emplace_back(c.x + ca * x - sa * y, c.y + sa * x + ca * y);
        }
        const cv::Rect body = cv::Rect(cv::Point(static_cast<int>(c.x - pwf * 1.3f), static_cast<int>(c.y - ph * 2.5f)),
                                       cv::Point(static_cast<int>(c.x + pwf * 1.3f), static_cast<int>(c.y + ph * 1.6f))) &
                              cv::Rect(0, 0, o.width, o.height);
        const cv::Scalar paint(u(rng_) * 255, u(rng_) * 255, u(rng_) * 255);
        cv::rectangle(img, body, paint, cv::FILLED);
        if (o.clutter && u(rng_) < 0.5f && body.width > 40) {
            // A dealer sticker or badge near the plate.
            const int th = std::max(8, plate.rows / 3);
            drawText(img, kWords[std::uniform_int_distribution<size_t>(0, std::size(kWords) - 1)(rng_)],
                     cv::Point(body.x + 4, std::max(th, static_cast<int>(c.y - ph * 1.4f))), th, cv::Scalar(200, 200, 200), true);
        }
        cv::Mat m = cv::getPerspectiveTransform(src, dst);
        cv::Mat warped, mask;
        cv::warpPerspective(plate, warped, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        // A white plate sent through the same warp marks the covered pixels. Interpolation greys
        // its edge, and the 128 threshold keeps the warp's black surroundings out of the scene.
        cv::warpPerspective(cv::Mat(plate.size(), CV_8UC1, cv::Scalar(255)), mask, m, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        warped.copyTo(img, mask > 128);
        PlacedPlate pp;
        pp.spec = p;
        std::vector<cv::Point> ip(dst.begin(), dst.end());
        // Taken from the warped corners and cut to the picture. The camera steps below do not move
        // pixels, so the box stays valid.
        pp.box = cv::boundingRect(ip) & cv::Rect(0, 0, o.width, o.height);
        s.plates.push_back(pp);
    }

    // Camera: uneven light, blur, noise, compression.
    cv::Mat f;
    // Floats let light, blur and noise add up without rounding or clipping between steps; the
    // conversion back to 8 bits clips once.
    img.convertTo(f, CV_32FC3);
    const float gx = 0.7f + 0.5f * u(rng_), gy = 0.7f + 0.5f * u(rng_);
    for (int y = 0; y < f.rows; ++y) {
        cv::Vec3f* row = f.ptr<cv::Vec3f>(y);
        for (int x = 0; x < f.cols; ++x) {
            // The factor runs from gx at the left to about 1 at the right, and changes by gy - 1
            // from top to bottom. With gx 0.7 and gy 1.2 the corners get 0.7 and 1.0 above, 0.9
            // and 1.2 below.
            const float k = gx + (1.f - gx) * x / f.cols + (gy - 1.f) * y / f.rows;
            row[x] *= std::clamp(k, 0.4f, 1.4f);
        }
    }
    const float blur = u(rng_) * o.maxBlur;
    if (blur > 0.3f) cv::GaussianBlur(f, f, cv::Size(), blur);
    if (o.maxNoise > 0) {
        cv::Mat noise(f.size(), CV_32FC3);
        // The strength comes from rng_, but cv::randn takes the noise values from OpenCV's own
        // default generator. Added after the blur, so the grain stays sharp.
        cv::randn(noise, 0, u(rng_) * o.maxNoise);
        f += noise;
    }
    f.convertTo(img, CV_8UC3);
    std::vector<uchar> jpg;
    cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_QUALITY, 60 + static_cast<int>(u(rng_) * 35)});
    // Decoded again so that the picture carries real JPEG artefacts, at a quality of about 60 to
    // 94.
    s.image = cv::imdecode(jpg, cv::IMREAD_COLOR);
    return s;
}

cv::Mat Generator::clutterOnly(int width, int height) {
    SceneOptions o;
    o.width = width;
    o.height = height;
    o.plates = 0;
    // The empty list selects the overload that takes plates, so no random ones are added.
    return scene(o, {}).image;
}

}  // namespace plate_synth
