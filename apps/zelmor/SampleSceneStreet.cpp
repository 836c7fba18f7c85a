#include "SampleSceneStreet.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "SampleScenePipe.h"

namespace {

// Marker colours are the six pure colours; the scene detectors' colour detectors are built on them.
const StreetClass kClasses[] = {
    {0, "person", "red", 0, 0, 255, 60, 150},
    {1, "bicycle", "green", 0, 255, 0, 150, 100},
    {2, "car", "blue", 255, 0, 0, 260, 130},
    {3, "motorbike", "yellow", 0, 255, 255, 160, 100},
    {5, "bus", "magenta", 255, 0, 255, 440, 200},
    {7, "truck", "cyan", 255, 255, 0, 380, 180},
};

// One-way lanes at 1280 x 720: centre line, direction (+1 to the right), speed in pixels a second.
// Lane centres sit in the middle of a grid row, and rows of different lanes (and a rider's row)
// differ, so markers of different lanes never meet.
struct Lane {
    int y;
    int direction;
    double speed;
};
const Lane kPavement{100, +1, 150};
const Lane kNearLane{260, +1, 280};
const Lane kFarLane{460, -1, 240};
const Lane kCycleLane{620, +1, 200};
// A rider's centre above its motorbike's: in the grid row above the motorbike's, so that a box of a
// rider's size, centred there, reaches well into the motorbike's box as a seated rider's does.
const int kRiderRaise = 50;

const Lane& LaneOf(int classId, std::mt19937& g) {
    switch (classId) {
    case 0: return kPavement;
    case 1:
    case 3: return kCycleLane;
    default: return std::uniform_int_distribution<int>(0, 1)(g) ? kFarLane : kNearLane;
    }
}
int LaneIndex(const Lane& l) { return &l == &kPavement ? 0 : &l == &kNearLane ? 1 : &l == &kFarLane ? 2 : 3; }

double Millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Muted colours for bodies and clothes: far from every marker colour.
const cv::Scalar kPalette[] = {{190, 190, 190}, {70, 70, 74},   {220, 222, 218}, {140, 160, 175},
                               {105, 120, 110}, {135, 115, 100}, {85, 95, 115},   {160, 150, 140}};
const cv::Scalar kSkin{150, 172, 200};
const cv::Scalar kTyre{40, 40, 42};
const cv::Scalar kGlass{95, 85, 75};

void DrawStreet(cv::Mat& frame, double s) {
    int w = frame.cols;
    auto Y = [&](int ref) { return static_cast<int>(std::lround(ref * s)); };
    frame.setTo(cv::Scalar(150, 152, 150));                                                    // pavement
    cv::rectangle(frame, cv::Rect(0, Y(185), w, Y(375)), cv::Scalar(86, 86, 90), -1);          // carriageway
    cv::rectangle(frame, cv::Rect(0, Y(560), w, Y(140)), cv::Scalar(104, 100, 100), -1);       // cycle lane
    for (int x = 0; x < w; x += Y(80)) cv::line(frame, {x, Y(20)}, {x, Y(180)}, cv::Scalar(136, 138, 136), 1);
    cv::line(frame, {0, Y(185)}, {w, Y(185)}, cv::Scalar(200, 200, 200), std::max(2, Y(6)));  // kerb
    cv::line(frame, {0, Y(560)}, {w, Y(560)}, cv::Scalar(225, 225, 225), std::max(2, Y(4)));
    cv::line(frame, {0, Y(700)}, {w, Y(700)}, cv::Scalar(200, 200, 200), std::max(2, Y(6)));
    for (int x = 0; x < w; x += Y(120))
        cv::line(frame, {x, Y(362)}, {x + Y(60), Y(362)}, cv::Scalar(215, 218, 218), std::max(2, Y(5)));
    for (int x = Y(90); x < w; x += Y(360)) cv::rectangle(frame, cv::Rect(x, Y(8), Y(10), Y(170)), cv::Scalar(95, 98, 100), -1);
}

void Wheel(cv::Mat& f, cv::Point c, int r, bool spoked, int thick) {
    if (spoked) {
        cv::circle(f, c, r, kTyre, thick, cv::LINE_AA);
        cv::line(f, {c.x - r, c.y}, {c.x + r, c.y}, cv::Scalar(120, 120, 120), 1, cv::LINE_AA);
        cv::line(f, {c.x, c.y - r}, {c.x, c.y + r}, cv::Scalar(120, 120, 120), 1, cv::LINE_AA);
    } else {
        cv::circle(f, c, r, kTyre, -1, cv::LINE_AA);
        cv::circle(f, c, r / 2, cv::Scalar(150, 150, 150), -1, cv::LINE_AA);
    }
}

}  // namespace

void DrawStreetBody(cv::Mat& f, int classId, cv::Rect b, int dir, const cv::Scalar& colour, const cv::Scalar& second) {
    const int x0 = b.x, y0 = b.y, w = b.width, h = b.height;
    auto X = [&](double fx) { return x0 + static_cast<int>(std::lround((dir > 0 ? fx : 1.0 - fx) * w)); };
    auto Y = [&](double fy) { return y0 + static_cast<int>(std::lround(fy * h)); };
    auto R = [&](double fx0, double fy0, double fx1, double fy1) {
        int a = X(fx0), c = X(fx1);
        return cv::Rect(cv::Point(std::min(a, c), Y(fy0)), cv::Point(std::max(a, c), Y(fy1)));
    };
    const int thick = std::max(2, w / 40);
    switch (classId) {
    case 0: {  // person: head, coat, legs, arms
        cv::circle(f, {X(0.5), Y(0.12)}, std::max(3, w / 5), kSkin, -1, cv::LINE_AA);
        cv::rectangle(f, R(0.2, 0.24, 0.8, 0.62), colour, -1, cv::LINE_AA);
        cv::line(f, {X(0.4), Y(0.62)}, {X(0.3), Y(1.0)}, second, thick * 2, cv::LINE_AA);
        cv::line(f, {X(0.6), Y(0.62)}, {X(0.72), Y(1.0)}, second, thick * 2, cv::LINE_AA);
        cv::line(f, {X(0.22), Y(0.28)}, {X(0.05), Y(0.58)}, colour, thick, cv::LINE_AA);
        cv::line(f, {X(0.78), Y(0.28)}, {X(0.95), Y(0.58)}, colour, thick, cv::LINE_AA);
        break;
    }
    case 1: {  // bicycle: spoked wheels and a frame
        int r = static_cast<int>(h * 0.3);
        cv::Point rear{X(0.2), Y(0.7)}, front{X(0.8), Y(0.7)}, seat{X(0.38), Y(0.2)}, bar{X(0.72), Y(0.12)};
        Wheel(f, rear, r, true, thick);
        Wheel(f, front, r, true, thick);
        cv::Point crank{X(0.48), Y(0.7)};
        for (auto [p, q] : {std::pair{rear, seat}, {seat, crank}, {rear, crank}, {crank, bar}, {seat, bar}, {bar, front}})
            cv::line(f, p, q, colour, thick, cv::LINE_AA);
        break;
    }
    case 3: {  // motorbike: solid wheels, tank and seat, fork
        int r = static_cast<int>(h * 0.3);
        Wheel(f, {X(0.19), Y(0.7)}, r, false, thick);
        Wheel(f, {X(0.81), Y(0.7)}, r, false, thick);
        std::vector<cv::Point> body = {{X(0.12), Y(0.42)}, {X(0.7), Y(0.3)}, {X(0.78), Y(0.5)}, {X(0.55), Y(0.68)}, {X(0.25), Y(0.66)}};
        cv::fillPoly(f, std::vector<std::vector<cv::Point>>{body}, colour, cv::LINE_AA);
        cv::line(f, {X(0.72), Y(0.08)}, {X(0.81), Y(0.7)}, second, thick, cv::LINE_AA);
        cv::rectangle(f, R(0.2, 0.28, 0.5, 0.36), kTyre, -1);
        break;
    }
    case 2: {  // car: body, cabin with glass, wheels
        cv::rectangle(f, R(0.0, 0.38, 1.0, 0.85), colour, -1, cv::LINE_AA);
        std::vector<cv::Point> cabin = {{X(0.2), Y(0.4)}, {X(0.3), Y(0.02)}, {X(0.68), Y(0.02)}, {X(0.82), Y(0.4)}};
        cv::fillPoly(f, std::vector<std::vector<cv::Point>>{cabin}, colour, cv::LINE_AA);
        cv::rectangle(f, R(0.32, 0.08, 0.48, 0.36), kGlass, -1);
        cv::rectangle(f, R(0.51, 0.08, 0.7, 0.36), kGlass, -1);
        int r = static_cast<int>(h * 0.15);
        Wheel(f, {X(0.2), Y(0.85)}, r, false, thick);
        Wheel(f, {X(0.8), Y(0.85)}, r, false, thick);
        break;
    }
    case 5: {  // bus: long body, a row of windows, wheels
        cv::rectangle(f, R(0.0, 0.0, 1.0, 0.88), colour, -1, cv::LINE_AA);
        for (double x = 0.04; x < 0.9; x += 0.13) cv::rectangle(f, R(x, 0.1, x + 0.1, 0.45), kGlass, -1);
        cv::rectangle(f, R(0.0, 0.6, 1.0, 0.66), second, -1);
        int r = static_cast<int>(h * 0.12);
        Wheel(f, {X(0.15), Y(0.88)}, r, false, thick);
        Wheel(f, {X(0.82), Y(0.88)}, r, false, thick);
        break;
    }
    case 7: {  // truck: cargo box behind, cab in front, wheels
        cv::rectangle(f, R(0.0, 0.0, 0.72, 0.8), second, -1, cv::LINE_AA);
        cv::rectangle(f, R(0.74, 0.22, 1.0, 0.85), colour, -1, cv::LINE_AA);
        cv::rectangle(f, R(0.8, 0.28, 0.96, 0.5), kGlass, -1);
        int r = static_cast<int>(h * 0.13);
        Wheel(f, {X(0.12), Y(0.87)}, r, false, thick);
        Wheel(f, {X(0.3), Y(0.87)}, r, false, thick);
        Wheel(f, {X(0.86), Y(0.87)}, r, false, thick);
        break;
    }
    default: break;
    }
}


void DrawStreetMarker(cv::Mat& frame, int classId, double x, double y) {
    const StreetClass* c = FindStreetClass(classId);
    const int cell = frame.cols / kStreetGridColumns;
    if (!c || cell <= 0 || x < 0 || y < 0 || x >= frame.cols || y >= frame.rows) return;
    const int col = static_cast<int>(x) / cell, row = static_cast<int>(y) / cell;
    cv::rectangle(frame, cv::Rect(col * cell + cell / 4, row * cell + cell / 4, cell / 2, cell / 2), cv::Scalar(c->b, c->g, c->r), -1);
}

const StreetClass* FindStreetClass(int id) {
    for (const auto& c : kClasses)
        if (c.id == id) return &c;
    return nullptr;
}

bool StreetSizeSupported(int width, int height) {
    return width >= 640 && width % kStreetGridColumns == 0 && height * 16 == width * 9;
}

std::vector<StreetObject> PlanStreetObjects(const SampleOptions& opt) {
    std::mt19937 g(opt.seed);
    const double s = opt.width / 1280.0;
    // Every class once, in an order of the seed, a second motorbike (the first has a rider, the
    // second none), then a mix weighted towards persons and cars.
    std::vector<int> order = {0, 1, 2, 3, 5, 7};
    std::shuffle(order.begin(), order.end(), g);
    order.push_back(3);
    const int mix[] = {0, 0, 0, 2, 2, 2, 3, 3, 1, 5, 7};
    while (static_cast<int>(order.size()) < opt.objects)
        order.push_back(mix[std::uniform_int_distribution<size_t>(0, std::size(mix) - 1)(g)]);
    order.resize(static_cast<size_t>(std::max(0, opt.objects)));

    std::vector<StreetObject> out;
    double laneFree[4] = {0, 0, 0, 0};
    double t = opt.leadSeconds * 0.5;
    int motorbikes = 0;
    for (int classId : order) {
        const StreetClass& c = *FindStreetClass(classId);
        const Lane& lane = LaneOf(classId, g);
        double& free = laneFree[LaneIndex(lane)];
        StreetObject o;
        o.id = static_cast<int>(out.size()) + 1;
        o.classId = classId;
        o.width = static_cast<int>(std::lround(c.width * s));
        o.height = static_cast<int>(std::lround(c.height * s));
        double speed = lane.speed * s;
        o.startSeconds = Millis(std::max(t, free));
        o.endSeconds = Millis(o.startSeconds + (opt.width + o.width) / speed);
        o.startX = lane.direction > 0 ? -o.width / 2.0 : opt.width + o.width / 2.0;
        o.endX = lane.direction > 0 ? opt.width + o.width / 2.0 : -o.width / 2.0;
        o.startY = o.endY = std::lround(lane.y * s);
        // The lane's next object enters once this one is a gap ahead (one speed per lane, so the
        // gap stays).
        double gap = std::uniform_real_distribution<double>(60, 240)(g) * s;
        free = o.startSeconds + (o.width + gap) / speed;
        t = o.startSeconds + std::uniform_real_distribution<double>(0.2, 0.9)(g);
        out.push_back(o);
        // The first motorbike has a rider, the second none, later ones by chance.
        bool ridden = classId == 3 && (motorbikes == 0 || (motorbikes > 1 && std::uniform_int_distribution<int>(0, 1)(g)));
        if (classId == 3) ++motorbikes;
        if (ridden) {
            const StreetClass& p = *FindStreetClass(0);
            StreetObject rider = o;
            rider.id = o.id + 1;
            rider.classId = 0;
            rider.width = static_cast<int>(std::lround(p.width * s));
            rider.height = static_cast<int>(std::lround(p.height * s));
            rider.startY = rider.endY = o.startY - std::lround(kRiderRaise * s);
            rider.riderOf = o.id;
            out.push_back(rider);
        }
    }
    return out;
}

StreetResult WriteStreetVideo(const std::string& outPath, const SampleOptions& opt) {
    StreetResult r;
    if (!StreetSizeSupported(opt.width, opt.height)) {
        r.error = fmt::format("the street needs a 16:9 frame whose width is a multiple of {} and at least 640 (not {}x{})",
                              kStreetGridColumns, opt.width, opt.height);
        return r;
    }
    r.objects = PlanStreetObjects(opt);
    double last = 0;
    for (const auto& o : r.objects) last = std::max(last, o.endSeconds);
    r.durationSeconds = last + opt.leadSeconds * 0.5;
    r.frames = static_cast<int>(r.durationSeconds * opt.fps);

    const double s = opt.width / 1280.0;
    std::mt19937 g(opt.seed * 31 + 3);
    std::vector<std::pair<cv::Scalar, cv::Scalar>> colours;
    for (size_t i = 0; i < r.objects.size(); ++i) {
        std::uniform_int_distribution<size_t> pick(0, std::size(kPalette) - 1);
        colours.emplace_back(kPalette[pick(g)], kPalette[pick(g)]);
    }
    cv::Mat street(opt.height, opt.width, CV_8UC3);
    DrawStreet(street, s);
    auto draw = [&](cv::Mat& frame, double t) {
        street.copyTo(frame);
        // Bodies from the far side of the street to the near one, a rider over its motorbike.
        std::vector<size_t> drawOrder;
        for (size_t i = 0; i < r.objects.size(); ++i)
            if (r.objects[i].presentAt(t)) drawOrder.push_back(i);
        std::stable_sort(drawOrder.begin(), drawOrder.end(), [&](size_t a, size_t b) {
            const auto &oa = r.objects[a], &ob = r.objects[b];
            double ya = oa.riderOf ? oa.startY + kRiderRaise * s : oa.startY;
            double yb = ob.riderOf ? ob.startY + kRiderRaise * s : ob.startY;
            return ya < yb;
        });
        for (size_t i : drawOrder) {
            const auto& o = r.objects[i];
            double x = o.xAt(t), y = o.yAt(t);
            cv::Rect box(static_cast<int>(std::lround(x - o.width / 2.0)), static_cast<int>(std::lround(y - o.height / 2.0)),
                         o.width, o.height);
            DrawStreetBody(frame, o.classId, box, o.endX > o.startX ? 1 : -1, colours[i].first, colours[i].second);
        }
        // Markers last, over every body.
        for (size_t i : drawOrder) {
            const auto& o = r.objects[i];
            DrawStreetMarker(frame, o.classId, o.xAt(t), o.yAt(t));
        }
    };
    if (!WriteSampleFrames(outPath, opt, r.frames, r.durationSeconds, draw, r.error)) return r;
    {
        std::ofstream areas(outPath + ".areas.json");
        areas << StreetAreasJson();
        if (!areas) {
            r.error = "cannot write " + outPath + ".areas.json";
            return r;
        }
    }
    r.ok = WriteSampleManifest(outPath, StreetManifestJson(r, opt), r.error);
    return r;
}

namespace {

// The analytics areas of the street, in percent of the picture. The north zone has a notch over the
// pavement, so persons walking there leave it and enter it again.
std::vector<StreetArea> PlanStreetAreas() {
    return {
        {1001, "polygon", "north zone", {{30, 5}, {42, 5}, {42, 20}, {50, 20}, {50, 5}, {58, 5}, {58, 45}, {30, 45}},
         {"ENTER_AREA", "LEAVE_AREA"}, {}},
        {1002, "polygon", "south zone", {{38, 55}, {68, 55}, {68, 97}, {38, 97}}, {"ENTER_AREA"}, {}},
        {1003, "polygon", "cars only", {{62, 4}, {86, 4}, {86, 70}, {62, 70}}, {"ENTER_AREA"}, {2}},
        {1004, "polygon", "passing", {{5, 30}, {24, 30}, {24, 75}, {5, 75}}, {"PASSING_AREA"}, {}},
        {1005, "polygon", "no behaviours", {{88, 78}, {97, 78}, {97, 97}, {88, 97}}, {}, {}},
        // Counting lines: an object is counted when it passes from the left of P1 -> P2 (as seen
        // in the picture) to the right: the west line counts the westward traffic, the east line
        // the eastward.
        {1006, "line", "west line", {{20, 2}, {20, 98}}, {"PASSING_AREA"}, {}},
        {1007, "line", "east line", {{70, 98}, {70, 2}}, {"PASSING_AREA"}, {}},
    };
}

std::string Points(const std::vector<std::pair<double, double>>& points) {
    std::string s;
    for (size_t i = 0; i < points.size(); ++i) s += fmt::format("{}[{}, {}]", i ? ", " : "", points[i].first, points[i].second);
    return s;
}

template <class T>
std::string Items(const std::vector<T>& v, bool quote) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += quote ? fmt::format("{}\"{}\"", i ? ", " : "", v[i]) : fmt::format("{}{}", i ? ", " : "", v[i]);
    return s;
}

// Where a detector that answers to the markers puts an object's centre: the middle of its marker's cell.
cv::Point2d DetectedCentre(const StreetObject& o, double t, int cell) {
    return {std::floor(o.xAt(t) / cell) * cell + cell / 2.0, std::floor(o.yAt(t) / cell) * cell + cell / 2.0};
}

}  // namespace

std::vector<StreetArea> StreetAreas() { return PlanStreetAreas(); }

std::string StreetAreasJson() {
    std::string s = "[";
    const auto areas = PlanStreetAreas();
    for (size_t i = 0; i < areas.size(); ++i) {
        const auto& a = areas[i];
        s += fmt::format("{}\n  {{\"id\": {}, \"type\": \"{}\", \"name\": \"{}\", ", i ? "," : "", a.id, a.type, a.name);
        if (a.type == "line") s += fmt::format("\"p1\": [{}, {}], \"p2\": [{}, {}], ", a.points[0].first, a.points[0].second,
                                               a.points[1].first, a.points[1].second);
        else s += "\"points\": [" + Points(a.points) + "], ";
        s += "\"behaviors\": [" + Items(a.behaviours, true) + "]";
        if (!a.objects.empty()) s += ", \"objects\": [" + Items(a.objects, false) + "]";
        s += ", \"accuracy\": 50}";
    }
    return s + "\n]\n";
}

StreetExpectation ExpectStreetAreas(const StreetResult& r, const SampleOptions& opt) {
    StreetExpectation e;
    const int cell = opt.width / kStreetGridColumns;
    const double step = 1.0 / opt.fps;
    for (const auto& a : PlanStreetAreas()) {
        std::vector<cv::Point2f> outline;
        for (auto [x, y] : a.points) outline.emplace_back(float(x * opt.width / 100.0), float(y * opt.height / 100.0));
        const bool line = a.type == "line";
        const bool enters = std::find(a.behaviours.begin(), a.behaviours.end(), "ENTER_AREA") != a.behaviours.end() ||
                            std::find(a.behaviours.begin(), a.behaviours.end(), "LEAVE_AREA") != a.behaviours.end();
        if (!line && !enters) continue;
        int crossings = 0;
        for (const auto& o : r.objects) {
            // A rider shares its motorbike's identity: the pair enters and crosses once.
            if (o.riderOf) continue;
            if (!a.objects.empty() && std::find(a.objects.begin(), a.objects.end(), o.classId) == a.objects.end()) continue;
            if (line) {
                // Counted when seen on the line's left (as the picture shows it), then on its right.
                const cv::Point2f d = outline[1] - outline[0];
                bool left = false, counted = false;
                for (double t = o.startSeconds; t <= o.endSeconds && !counted; t += step) {
                    if (o.xAt(t) < 0 || o.xAt(t) >= opt.width) continue;
                    const cv::Point2d c = DetectedCentre(o, t, cell);
                    const double side = d.x * (c.y - outline[0].y) - d.y * (c.x - outline[0].x);
                    if (side < 0) left = true;
                    else if (side > 0 && left) counted = true;
                }
                crossings += counted;
                continue;
            }
            for (double t = o.startSeconds; t <= o.endSeconds; t += step) {
                if (o.xAt(t) < 0 || o.xAt(t) >= opt.width) continue;
                const cv::Point2d c = DetectedCentre(o, t, cell);
                if (cv::pointPolygonTest(outline, cv::Point2f(float(c.x), float(c.y)), false) > 0) {
                    e.events.push_back({a.id, a.name, o.id, Millis(t)});
                    break;
                }
            }
        }
        if (line) e.counts.push_back({a.id, a.name, crossings});
    }
    std::stable_sort(e.events.begin(), e.events.end(), [](const auto& x, const auto& y) { return x.time < y.time; });
    return e;
}

std::string StreetManifestJson(const StreetResult& r, const SampleOptions& opt) {
    std::string s = fmt::format(
        "{{\"scene\": \"street\", \"fps\": {}, \"width\": {}, \"height\": {}, \"duration\": {:.3f}, \"frames\": {},\n"
        " \"grid\": {{\"columns\": {}, \"rows\": {}, \"cell\": {}}},\n \"objects\": [",
        opt.fps, opt.width, opt.height, r.durationSeconds, r.frames, kStreetGridColumns, kStreetGridRows,
        opt.width / kStreetGridColumns);
    for (size_t i = 0; i < r.objects.size(); ++i) {
        const auto& o = r.objects[i];
        const StreetClass& c = *FindStreetClass(o.classId);
        s += fmt::format(
            "{}\n  {{\"id\": {}, \"class_id\": {}, \"class\": \"{}\", \"marker\": \"{}\", \"width\": {}, \"height\": {}, "
            "\"start\": {{\"time\": {:.3f}, \"x\": {:.1f}, \"y\": {:.1f}}}, \"end\": {{\"time\": {:.3f}, \"x\": {:.1f}, \"y\": {:.1f}}}, "
            "\"rider_of\": {}}}",
            i ? "," : "", o.id, o.classId, c.name, c.colour, o.width, o.height, o.startSeconds, o.startX, o.startY,
            o.endSeconds, o.endX, o.endY, o.riderOf);
    }
    // What the analytics of the areas file give on this video: one event per object and entry
    // zone at the time its centre is first seen inside, and the crossings of each line.
    const StreetExpectation e = ExpectStreetAreas(r, opt);
    s += "],\n \"area_events\": [";
    for (size_t i = 0; i < e.events.size(); ++i)
        s += fmt::format("{}\n  {{\"area\": {}, \"name\": \"{}\", \"object\": {}, \"time\": {:.3f}}}", i ? "," : "",
                         e.events[i].area, e.events[i].name, e.events[i].object, e.events[i].time);
    s += "],\n \"line_counts\": [";
    for (size_t i = 0; i < e.counts.size(); ++i)
        s += fmt::format("{}\n  {{\"area\": {}, \"name\": \"{}\", \"count\": {}}}", i ? "," : "", e.counts[i].area,
                         e.counts[i].name, e.counts[i].count);
    return s + "]}";
}
