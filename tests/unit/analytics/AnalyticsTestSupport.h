// Helpers of the analytics tests: shapes in percent of the frame, crafted detection results, and
// a binding loaded with the scripted module.
#pragma once

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedModule.h"
#include "analytics/AnalyticsStore.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "support/SettingsBuilders.h"

namespace at {

using Behaviours = std::initializer_list<BEHAVIOR_ENUM>;
constexpr auto ENTER = BEHAVIOR_ENUM::ENTER_AREA;
constexpr auto LEAVE = BEHAVIOR_ENUM::LEAVE_AREA;
constexpr auto PASSING = BEHAVIOR_ENUM::PASSING_AREA;
constexpr auto STAND = BEHAVIOR_ENUM::STAND_IN_AREA;
constexpr auto CROWD = BEHAVIOR_ENUM::CROWD;
constexpr auto FACE = BEHAVIOR_ENUM::FACE_DETECTOR;
constexpr auto PARKING = BEHAVIOR_ENUM::PARKING_LOT;

inline SharedList<BEHAVIOR_ENUM> List(Behaviours b) { return std::make_shared<std::vector<BEHAVIOR_ENUM>>(b); }

// Percent geometry; every filter wide open unless a test narrows it.
inline VAShapeRef Open(VAShapeRef s) {
    s->AccuracyPercent = 10;
    s->MinObjWidth = s->MinObjHeight = 0;
    s->MaxObjWidth = s->MaxObjHeight = 100;
    return s;
}

inline VAShapeRef Rectangle(double x, double y, double w, double h, Behaviours b) {
    auto s = Open(zt::Shape(VA_SHAPE_TYPE_ENUM::RECTANGLE, true, List(b)));
    s->XPercent = x;
    s->YPercent = y;
    s->WidthPercent = w;
    s->HeightPercent = h;
    return s;
}

inline VAShapeRef Polygon(std::initializer_list<std::pair<double, double>> points, Behaviours b) {
    auto s = Open(zt::Shape(VA_SHAPE_TYPE_ENUM::POLYGON, true, List(b)));
    s->Points = std::make_shared<std::vector<PointRef>>();
    for (auto [x, y] : points) s->Points->push_back(zt::Pt(x, y));
    return s;
}

// A counting line counts only with a behaviour of some kind.
inline VAShapeRef Line(std::pair<double, double> p1, std::pair<double, double> p2, Behaviours b = {PASSING}) {
    auto s = Open(zt::Shape(VA_SHAPE_TYPE_ENUM::CROSS_LINE, true, List(b)));
    s->P1 = zt::Pt(p1.first, p1.second);
    s->P2 = zt::Pt(p2.first, p2.second);
    s->Arrow1 = zt::Pt((p1.first + p2.first) / 2, (p1.second + p2.second) / 2);
    s->Arrow2 = zt::Pt((p1.first + p2.first) / 2 + 5, (p1.second + p2.second) / 2);
    return s;
}

inline std::shared_ptr<VAShapeList> Shapes(std::initializer_list<VAShapeRef> shapes) {
    return std::make_shared<VAShapeList>(shapes);
}

// A result centred on (cx, cy).
inline YoloDetectResult Centred(int cx, int cy, int classId = 2, int trackId = 0, int w = 40, int h = 40,
                                float confidence = 0.9f) {
    YoloDetectResult r;
    r.x = static_cast<int16_t>(cx - w / 2);
    r.y = static_cast<int16_t>(cy - h / 2);
    r.width = static_cast<int16_t>(w);
    r.height = static_cast<int16_t>(h);
    r.class_id = classId;
    r.confidence = confidence;
    r.track_id = trackId;
    return r;
}

inline YoloDetectResult Box(int x, int y, int w, int h, int classId) {
    YoloDetectResult r;
    r.x = static_cast<int16_t>(x);
    r.y = static_cast<int16_t>(y);
    r.width = static_cast<int16_t>(w);
    r.height = static_cast<int16_t>(h);
    r.class_id = classId;
    r.confidence = 0.9f;
    return r;
}

inline const std::string& ScriptedFolder() {
    static const std::string folder = std::string(ZELMOR_TEST_MODULES_DIR) + "complete/";
    return folder;
}

// The scripted module's control, reset; the module is loaded into api first.
inline zelmor_scripted_module::Control* LoadScripted(ImageProcessing_API& api, const std::string& variant = "complete") {
    if (!api.initialize(std::string(ZELMOR_TEST_MODULES_DIR) + variant + "/")) return nullptr;
    auto control = api.find_function<zelmor_scripted_module::ControlFunction>(ZELMOR_SCRIPTED_MODULE_CONTROL_EXPORT);
    if (!control) return nullptr;
    control()->reset();
    return control();
}

// A raw block of the module.
inline zelmor_scripted_module::Box Raw(int x, int y, int w, int h, int scoreMilli, int classId, int trackId) {
    return {x, y, w, h, scoreMilli, classId, trackId};
}

// The store as the parking binding sees it: one camera's settings, and shapes a test may hide
// from it. The answers installed before are put back afterwards.
struct ParkingStore {
    explicit ParkingStore(int32_t camera) : cam(camera) {
        before = AnalyticsStore::Installed();
        AnalyticsStore::Install({nullptr, nullptr,
                                 [this](int32_t c) { return c == cam ? setting : nullptr; },
                                 [this](int32_t c, int64_t id) -> std::shared_ptr<VAShape> {
                                     if (c != cam || !setting || !setting->VaShapes) return nullptr;
                                     for (const auto& s : *setting->VaShapes)
                                         if (s && s->Id == id && !hidden.count(id)) return s;
                                     return nullptr;
                                 }});
    }
    ~ParkingStore() { AnalyticsStore::Install(before); }
    ParkingStore(const ParkingStore&) = delete;
    ParkingStore& operator=(const ParkingStore&) = delete;

    const int32_t cam;
    AnalyticsStore::Hooks before;
    std::shared_ptr<VASetting> setting = std::make_shared<VASetting>();
    std::set<int64_t> hidden;
};

}  // namespace at
