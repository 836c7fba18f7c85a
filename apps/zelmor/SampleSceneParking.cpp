/*
 * Plans and draws a parking scene, then writes its video, areas file and manifest. The plan is a
 * chain of times, each worked out from earlier ones, and the drawing code turns a time back into
 * positions, so picture and manifest rest on the same numbers. WriteParkingVideo checks its input,
 * plans, prepares plates, colours and background, and hands a draw callback to WriteSampleFrames.
 * Geometry supplies positions to the plan, the drawing and the slot polygons alike. The manifest
 * is written last, after the video and the areas.
 */
#include "SampleSceneParking.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "SampleScenePipe.h"
#include "SampleSceneStreet.h"

namespace {

// Class ids from the street scene's table; DrawStreetMarker looks them up there and draws nothing
// for an id it does not find.
constexpr int kCarClass = 2;
constexpr int kBusClass = 5;
// Rows of the street's grid: the parked cars' centres, the bus's lane just in front of them (its
// body hides the parked cars' plates), and the lane the passing car takes.
constexpr double kCarRow = 5.5, kBusRow = 7.5, kLaneRow = 12.5;
constexpr int kSlotColumns = 8;  // a slot is eight grid cells wide

// Sizes at 1280 x 720 (they scale with the frame): the car body is the scene detectors' car box.
constexpr double kCarWidth = 260, kCarHeight = 130;
// The plate spans 12 to 52 below the centre, so it ends above the bumper, which starts at 56, and
// inside the body, which ends at 65.
constexpr double kPlateWidth = 190, kPlateHeight = 40, kPlateTop = 12;  // plate top below the car's centre
// The bus must stay wider than the plate: the cover times in PlanParkingScene come from half the
// difference of the two widths.
constexpr double kBusWidth = 440, kBusHeight = 200;
// Speeds in pixels a second at 1280 wide, and the times of the plan in seconds.
constexpr double kDriveSeconds = 2.0;  // driving up into a slot or backing out of it
constexpr double kPassSpeed = 500, kBusSpeed = 400;
// A car stays long enough after the passing car for a checkout, an entry anew and a leave.
constexpr double kLead = 0.5, kArrivalGap = 1.0, kStayAfterPass = 9.0, kBusHalt = 6.0, kStayAfterCover = 7.0, kTail = 3.5;

// Blue, green, red order. None is a pure colour like those of the markers, so a body cannot pass
// for a marker.
const cv::Scalar kBodies[] = {{190, 190, 190}, {70, 70, 74}, {140, 160, 175}, {105, 120, 110},
                              {135, 115, 100}, {85, 95, 115}, {160, 150, 140}, {220, 222, 218}};
const cv::Scalar kGlass{95, 85, 75};

// Rounds to whole milliseconds, the precision the manifest prints, so the times drawn and the
// times written agree.
double Millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Turns grid rows, slot numbers and 1280-wide sizes into pixels of the real frame. The positions
// it returns are centres of vehicles, not corners.
struct Geometry {
    int width, height;
    // s scales sizes given for a width of 1280 (0.5 at 640); cell is the side of a grid cell in
    // pixels.
    double s, cell;
    explicit Geometry(const SampleOptions& opt)
        : width(opt.width), height(opt.height), s(opt.width / 1280.0), cell(opt.width / double(kStreetGridColumns)) {}
    // Centres the block of slots in the grid and returns the middle of a cell, hence the 0.5. On a
    // 32-column grid two slots start at column 8, so their centres lie at 12.5 and 20.5 cells.
    double slotX(int slots, int k) const {
        const int first = (kStreetGridColumns - kSlotColumns * slots) / 2;
        return (first + kSlotColumns * k + kSlotColumns / 2 + 0.5) * cell;
    }
    double carY() const { return kCarRow * cell; }
    double busY() const { return kBusRow * cell; }
    double laneY() const { return kLaneRow * cell; }
    // 0.55 of the car's height is a little more than half (71.5 against 65), so a car centred here
    // is wholly below the bottom edge.
    double belowPicture() const { return height + kCarHeight * s * 0.55; }
};

// The clamp holds a vehicle at its end point when rounding takes the fraction slightly outside 0
// to 1.
double Lerp(double a, double b, double f) { return a + (b - a) * std::clamp(f, 0.0, 1.0); }

// A car seen from the front: body, windscreen, lamps, bumper and the plate low in the middle.
void DrawCar(cv::Mat& frame, const cv::Mat& plate, double cx, double cy, double s, const cv::Scalar& colour) {
    // Takes a rectangle as an offset from the car's centre in 1280-wide pixels, then scales and
    // rounds it.
    auto R = [&](double x, double y, double w, double h) {
        return cv::Rect(int(std::lround(cx + x * s)), int(std::lround(cy + y * s)), int(std::lround(w * s)), int(std::lround(h * s)));
    };
    cv::rectangle(frame, R(-kCarWidth / 2, -kCarHeight / 2, kCarWidth, kCarHeight), colour, -1, cv::LINE_AA);
    cv::rectangle(frame, R(-100, -58, 200, 50), kGlass, -1, cv::LINE_AA);
    // The lamps reach from 103 to 127 on either side, clear of the plate's edge at 95 and inside
    // the body's at 130.
    for (double side : {-1.0, 1.0})
        cv::ellipse(frame, cv::Point(int(std::lround(cx + side * 115 * s)), int(std::lround(cy + 24 * s))),
                    cv::Size(int(std::lround(12 * s)), int(std::lround(8 * s))), 0, 0, 360, cv::Scalar(200, 212, 218), -1,
                    cv::LINE_AA);
    cv::rectangle(frame, R(-kCarWidth / 2, 56, kCarWidth, 9), colour * 0.6, -1);
    // The corners stay unrounded, so the plate moves smoothly with the car. They run clockwise
    // from the top left.
    const float x0 = float(cx - kPlateWidth / 2 * s), y0 = float(cy + kPlateTop * s);
    const float x1 = float(x0 + kPlateWidth * s), y1 = float(y0 + kPlateHeight * s);
    DrawPlate(frame, plate, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// Paints the still background. WriteParkingVideo calls it once and copies the result into every
// frame.
void DrawLot(cv::Mat& frame, const Geometry& g, int slots) {
    const double s = g.s;
    for (int y = 0; y < frame.rows; ++y) {
        // Grey that brightens from 84 at the top to 119 in the last row of a 720-row frame.
        const int v = 84 + 36 * y / frame.rows;
        cv::line(frame, {0, y}, {frame.cols, y}, cv::Scalar(v, v, v + 3));
    }
    // Kerb and a hedge behind the slots, the slots' lines, the lane's dashes.
    cv::rectangle(frame, cv::Rect(0, 0, frame.cols, int(std::lround(105 * s))), cv::Scalar(96, 118, 104), -1);
    cv::line(frame, {0, int(std::lround(110 * s))}, {frame.cols, int(std::lround(110 * s))}, cv::Scalar(190, 190, 190),
             std::max(2, int(std::lround(8 * s))));
    const int top = int(std::lround(120 * s)), bottom = int(std::lround(310 * s));
    // One line more than there are slots, so that the last slot is closed on its right too.
    for (int k = 0; k <= slots; ++k) {
        // Line k lies half a slot to the left of slot k's centre, which puts the parked cars
        // midway between two lines.
        const int x = int(std::lround(g.slotX(slots, 0) + (k - 0.5) * kSlotColumns * g.cell));
        cv::line(frame, {x, top}, {x + int(std::lround(12 * s)), bottom}, cv::Scalar(215, 215, 212), std::max(2, int(std::lround(5 * s))));
    }
    const int dash = int(std::lround(420 * s));
    // The step must stay above zero or the loop would not end; the smallest supported width, 640,
    // gives 60.
    for (int x = 0; x < frame.cols; x += int(std::lround(120 * s)))
        cv::line(frame, {x, dash}, {x + int(std::lround(60 * s)), dash}, cv::Scalar(200, 204, 204), std::max(2, int(std::lround(4 * s))));
}

// Where a stay's car is at t; false when it is out of the scene.
bool CarAt(const ParkingStay& st, const Geometry& g, int slots, double t, cv::Point2d& c) {
    // c is left untouched when the car is out of the scene, so callers must look at the result
    // first.
    if (t < st.arrive || t > st.gone) return false;
    // Up, still, then down, in a fixed column. A car with arrive 0.5 and stop 2.5 is halfway up at
    // 1.5 s.
    const double y = t < st.stop    ? Lerp(g.belowPicture(), g.carY(), (t - st.arrive) / (st.stop - st.arrive))
                     : t < st.leave ? g.carY()
                                    : Lerp(g.carY(), g.belowPicture(), (t - st.leave) / (st.gone - st.leave));
    c = {g.slotX(slots, st.slot), y};
    return true;
}

// Runs from half a car left of the picture to half a car right of it. That is the distance
// PlanParkingScene divides by the speed, so the two must change together.
bool PassingCarAt(const ParkingPass& p, const Geometry& g, double t, cv::Point2d& c) {
    if (t < p.start || t > p.end) return false;
    const double half = kCarWidth / 2 * g.s;
    c = {Lerp(-half, g.width + half, (t - p.start) / (p.end - p.start)), g.laneY()};
    return true;
}

// Enters from the right, stands in front of the last slot from stop to depart, and leaves on the
// left, starting and ending wholly outside the picture.
bool BusAt(const ParkingBus& b, const Geometry& g, int slots, double t, cv::Point2d& c) {
    if (t < b.start || t > b.end) return false;
    const double half = kBusWidth / 2 * g.s, halt = g.slotX(slots, slots - 1);
    const double x = t < b.stop     ? Lerp(g.width + half, halt, (t - b.start) / (b.stop - b.start))
                     : t < b.depart ? halt
                                    : Lerp(halt, -half, (t - b.depart) / (b.end - b.depart));
    c = {x, g.busY()};
    return true;
}

}  // namespace

// Needs at least one slot, because the last stay anchors both the passing car and the bus. The
// same options and slot count give the same plan. With two slots at 1280 wide, the cars stop at
// 2.5 and 3.5 s, the passing car drives from 4.0 to 7.08 s, the first car is gone at 18.08 s and
// the bus starts at 18.58 s.
ParkingSceneResult PlanParkingScene(const SampleOptions& opt, int slots) {
    ParkingSceneResult r;
    const Geometry g(opt);
    std::mt19937 gen(opt.seed);
    std::vector<std::string> plates;
    // One-line plates only (index 0): the plates of parked cars, then the passing car's, all different.
    while (static_cast<int>(plates.size()) < slots + 1) {
        const std::string p = SamplePlateText(opt.country, gen, 0);
        // A repeated plate is dropped and another drawn, so that a plate's text tells which car
        // was read.
        if (std::find(plates.begin(), plates.end(), p) == plates.end()) plates.push_back(p);
    }
    for (int k = 0; k < slots; ++k) {
        ParkingStay st;
        st.slot = k;
        // ParkingAreasJson numbers its polygons the same way, which ties a stay to its area.
        st.area = kParkingFirstAreaId + k;
        st.plate = plates[k];
        st.text = SamplePlateReading(st.plate, opt.country);
        // Arrivals are one second apart and driving up takes two, so neighbouring cars move at the
        // same time, each in its own column.
        st.arrive = Millis(kLead + kArrivalGap * k);
        st.stop = Millis(st.arrive + kDriveSeconds);
        r.stays.push_back(st);
    }
    // The passing car once every car stands; then every car but the last backs out, one a second.
    r.driveThrough.plate = plates[slots];
    r.driveThrough.text = SamplePlateReading(plates[slots], opt.country);
    // The last car to arrive is also the last to stop, so every slot is filled by now.
    r.driveThrough.start = Millis(r.stays.back().stop + 0.5);
    // Distance over speed, the scale cancelling out: (1280 + 260) / 500 = 3.08 s at any supported
    // width.
    r.driveThrough.end = Millis(r.driveThrough.start + (g.width + kCarWidth * g.s) / (kPassSpeed * g.s));
    // The time from which the lane in front of the slots is empty. With a single slot the loop
    // below does not run and this stays the passing car's end.
    double free = r.driveThrough.end;
    // Stops before the last slot, whose car has to stay for the bus.
    for (int k = 0; k + 1 < slots; ++k) {
        ParkingStay& st = r.stays[k];
        st.leave = Millis(r.driveThrough.end + kStayAfterPass + kArrivalGap * k);
        st.gone = Millis(st.leave + kDriveSeconds);
        free = st.gone;
    }
    // The bus comes in from the right once the lane in front of the slots is empty, halts in front of
    // the last slot, and drives on to the left.
    const double halt = g.slotX(slots, slots - 1), half = kBusWidth / 2 * g.s;
    ParkingBus& b = r.bus;
    b.start = Millis(free + 0.5);
    // The bus's centre travels from half a bus outside the right edge to the halt, as BusAt draws
    // it.
    b.stop = Millis(b.start + (g.width + half - halt) / (kBusSpeed * g.s));
    b.depart = Millis(b.stop + kBusHalt);
    b.end = Millis(b.depart + (halt + half) / (kBusSpeed * g.s));
    // The whole plate is hidden while the bus's body spans it.
    const double spans = ((kBusWidth - kPlateWidth) / 2) / kBusSpeed;
    ParkingStay& last = r.stays.back();
    // Set for the last stay alone; the others keep -1, which the manifest prints as null.
    last.coverFrom = Millis(b.stop - spans);
    last.coverTo = Millis(b.depart + spans);
    last.leave = Millis(b.depart + kStayAfterCover);
    last.gone = Millis(last.leave + kDriveSeconds);
    // The last car's exit is the latest event of the plan, so the tail shows an empty lot.
    r.durationSeconds = Millis(last.gone + kTail);
    // Rounds down: 10.19 s at 25 frames a second would give 254 frames, not 255.
    r.frames = static_cast<int>(r.durationSeconds * opt.fps);
    return r;
}

// A trapezoid slightly wider at the bottom, its corners clockwise from the top left. It leaves 10
// pixels beside the car's body at the top edge, 25 above it and 15 below, at 1280 wide.
std::vector<std::pair<double, double>> ParkingSlotPolygon(const SampleOptions& opt, int slots, int k) {
    const Geometry g(opt);
    const double cx = g.slotX(slots, k), s = g.s;
    const double top = g.carY() - 90 * s, bottom = g.carY() + 80 * s;
    std::vector<std::pair<double, double>> out;
    for (auto [x, y] : {std::pair{cx - 140 * s, top}, {cx + 140 * s, top}, {cx + 150 * s, bottom}, {cx - 150 * s, bottom}})
        out.emplace_back(x * 100.0 / g.width, y * 100.0 / g.height);
    return out;
}

// Checks the input before it writes anything. A failure returns with ok false and error set, and
// files written up to then stay on disk.
ParkingSceneResult WriteParkingVideo(const std::string& outPath, const SampleOptions& opt, int slots) {
    ParkingSceneResult r;
    if (!StreetSizeSupported(opt.width, opt.height)) {
        r.error = fmt::format("the parking lot needs a 16:9 frame whose width is a multiple of {} and at least 640 (not {}x{})",
                              kStreetGridColumns, opt.width, opt.height);
        return r;
    }
    // PlanParkingScene relies on this check for its last stay.
    if (slots < 1 || slots > kParkingMaxSlots) {
        r.error = fmt::format("the parking lot has 1 to {} slots (not {})", kParkingMaxSlots, slots);
        return r;
    }
    if (opt.country != "vn" && opt.country != "ph") {
        r.error = "the parking lot's plates are vn or ph (not " + opt.country + ")";
        return r;
    }
    // Replaces the whole result; ok is still false and error empty after it.
    r = PlanParkingScene(opt, slots);
    const Geometry g(opt);
    cv::Ptr<cv::freetype::FreeType2> ft = LoadPlateFont();
    std::vector<cv::Mat> plates;
    // Same order as r.stays, so index i means the same car in plates, colours and stays.
    for (const auto& st : r.stays) plates.push_back(RenderPlate(ft.get(), st.plate));
    const cv::Mat passingPlate = RenderPlate(ft.get(), r.driveThrough.plate);
    // A generator apart from the plan's, so a change in how colours are picked leaves the plates
    // as they are.
    std::mt19937 gen(opt.seed * 31 + 5);
    std::vector<cv::Scalar> colours;
    // Goes one past the stays: the extra colour, the last, belongs to the passing car.
    for (size_t i = 0; i <= r.stays.size(); ++i)
        colours.push_back(kBodies[std::uniform_int_distribution<size_t>(0, std::size(kBodies) - 1)(gen)]);
    cv::Mat lot(opt.height, opt.width, CV_8UC3);
    DrawLot(lot, g, slots);

    // Paints the whole scene for time t from the plan alone, keeping nothing from one frame to the
    // next.
    auto draw = [&](cv::Mat& frame, double t) {
        // Also wipes the previous frame, which WriteSampleFrames hands back in the same picture.
        lot.copyTo(frame);
        struct Body {
            int classId;
            cv::Point2d c;
            // Points into plates or at passingPlate, both of which outlive the call; null for the
            // bus.
            const cv::Mat* plate;
            cv::Scalar colour;
        };
        std::vector<Body> bodies;
        cv::Point2d c;
        for (size_t i = 0; i < r.stays.size(); ++i)
            if (CarAt(r.stays[i], g, slots, t, c)) bodies.push_back({kCarClass, c, &plates[i], colours[i]});
        if (PassingCarAt(r.driveThrough, g, t, c)) bodies.push_back({kCarClass, c, &passingPlate, colours.back()});
        if (BusAt(r.bus, g, slots, t, c)) bodies.push_back({kBusClass, c, nullptr, cv::Scalar(120, 150, 170)});
        // Far to near, so that what stands nearer the camera hides what stands behind it.
        std::stable_sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) { return a.c.y < b.c.y; });
        for (const Body& b : bodies) {
            // The class must be tested before the plate is used, since the bus has none.
            if (b.classId == kBusClass) {
                const cv::Rect box(int(std::lround(b.c.x - kBusWidth / 2 * g.s)), int(std::lround(b.c.y - kBusHeight / 2 * g.s)),
                                   int(std::lround(kBusWidth * g.s)), int(std::lround(kBusHeight * g.s)));
                // Direction -1 mirrors the bus to face left, the way it drives.
                DrawStreetBody(frame, kBusClass, box, -1, b.colour, cv::Scalar(80, 90, 100));
            } else {
                DrawCar(frame, *b.plate, b.c.x, b.c.y, g.s, b.colour);
            }
        }
        // A second pass, so that the bus's body cannot paint over the marker of the car behind it:
        // the car is still detected while its plate is hidden.
        for (const Body& b : bodies) DrawStreetMarker(frame, b.classId, b.c.x, b.c.y);
    };
    if (!WriteSampleFrames(outPath, opt, r.frames, r.durationSeconds, draw, r.error)) return r;
    {
        std::ofstream areas(outPath + ".areas.json");
        areas << ParkingAreasJson(opt, slots);
        if (!areas) {
            r.error = "cannot write " + outPath + ".areas.json";
            return r;
        }
    }
    // ok comes from this last step, so every earlier return leaves it false.
    r.ok = WriteSampleManifest(outPath, ParkingManifestJson(r, opt, slots), r.error);
    return r;
}

namespace {

// Gives the pairs without the outer brackets, which the callers' formats add. An empty list gives
// an empty string.
std::string PointsJson(const std::vector<std::pair<double, double>>& points) {
    std::string s;
    for (size_t i = 0; i < points.size(); ++i) s += fmt::format("{}[{}, {}]", i ? ", " : "", points[i].first, points[i].second);
    return s;
}

// Counts from 1, while slot numbers in the code and the manifest count from 0: k = 0 is "slot 1".
std::string SlotName(int k) { return "slot " + std::to_string(k + 1); }

}  // namespace

// Depends on opt and slots alone, not on the plan. Doubled braces in the format strings print as
// single ones.
std::string ParkingAreasJson(const SampleOptions& opt, int slots) {
    std::string s = "[";
    for (int k = 0; k < slots; ++k)
        s += fmt::format("{}\n  {{\"id\": {}, \"type\": \"polygon\", \"name\": \"{}\", \"points\": [{}], \"behaviors\": [\"PARKING_LOT\"], "
                         "\"intVal1\": 2, \"intVal2\": 2, \"intVal3\": 2, \"scanTime\": 1000, \"accuracy\": 80, \"strVal2\": \"{}\"}}",
                         k ? "," : "", kParkingFirstAreaId + k, SlotName(k), PointsJson(ParkingSlotPolygon(opt, slots, k)), SlotName(k));
    return s + "\n]\n";
}

// slots must be the count r was planned with: the polygons are worked out anew from it, while the
// stays come from r.
std::string ParkingManifestJson(const ParkingSceneResult& r, const SampleOptions& opt, int slots) {
    std::string s = fmt::format(
        "{{\"scene\": \"parking\", \"country\": \"{}\", \"fps\": {}, \"width\": {}, \"height\": {}, \"duration\": {:.3f}, "
        "\"frames\": {},\n \"slots\": [",
        opt.country, opt.fps, opt.width, opt.height, r.durationSeconds, r.frames);
    for (int k = 0; k < slots; ++k)
        s += fmt::format("{}\n  {{\"slot\": {}, \"area\": {}, \"name\": \"{}\", \"points\": [{}]}}", k ? "," : "", k,
                         kParkingFirstAreaId + k, SlotName(k), PointsJson(ParkingSlotPolygon(opt, slots, k)));
    s += "],\n \"stays\": [";
    for (size_t i = 0; i < r.stays.size(); ++i) {
        const ParkingStay& st = r.stays[i];
        // A negative coverFrom marks a plate the bus does not hide.
        const std::string cover =
            st.coverFrom < 0 ? "null" : fmt::format("{{\"from\": {:.3f}, \"to\": {:.3f}}}", st.coverFrom, st.coverTo);
        s += fmt::format("{}\n  {{\"slot\": {}, \"area\": {}, \"plate\": \"{}\", \"text\": \"{}\", \"arrive\": {:.3f}, "
                         "\"stop\": {:.3f}, \"cover\": {}, \"leave\": {:.3f}, \"gone\": {:.3f}}}",
                         i ? "," : "", st.slot, st.area, st.plate, st.text, st.arrive, st.stop, cover, st.leave, st.gone);
    }
    s += fmt::format("],\n \"drive_through\": {{\"plate\": \"{}\", \"text\": \"{}\", \"start\": {:.3f}, \"end\": {:.3f}}},\n"
                     " \"bus\": {{\"start\": {:.3f}, \"stop\": {:.3f}, \"depart\": {:.3f}, \"end\": {:.3f}}}}}",
                     r.driveThrough.plate, r.driveThrough.text, r.driveThrough.start, r.driveThrough.end, r.bus.start,
                     r.bus.stop, r.bus.depart, r.bus.end);
    return s;
}
