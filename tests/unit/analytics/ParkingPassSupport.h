// The parking pass driven pass by pass: the scripted plate engine gives the plates of the whole
// frame, the scripted module the vehicles, the driven clock the time between passes, and the
// recording callback stands in for the client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "AnalyticsTestSupport.h"
#include "alpr/SimpleLPR_API.h"
#include "analytics/AnalyticsEventRecords.h"
#include "analytics/AnalyticsStore.h"
#include "base/Base64.h"
#include "base/ClientRecords.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"
#include "support/ScriptedEngineControl.h"
#include "support/TempDir.h"

namespace pp {

namespace S = SimpleLPR3_Scripted;
using zelmor_scripted_module::ParkedObject;

constexpr int kCam = 6;
constexpr int kWidth = 640, kHeight = 480;

inline S::Control& Engine() { return zt::ScriptedEngine(); }

// One plate the engine reads in the whole frame.
struct Plate {
    std::wstring text;
    float confidence;
    int x, y, width, height;
};

// What one pass sees.
struct Scene {
    std::vector<Plate> plates;
    std::vector<ParkedObject> objects;
    bool read_fails = false;  // the engine gives no list
};

struct Store : at::ParkingStore {
    Store() : at::ParkingStore(kCam) {}
};

// A parking polygon in percent of the frame, waits in seconds (VA_UNSET: the default 5 s).
inline VAShapeRef Lot(int64_t id, std::initializer_list<std::pair<double, double>> points, int enterS = VA_UNSET,
                      int leaveS = VA_UNSET, int overlapS = VA_UNSET) {
    auto s = at::Polygon(points, {at::PARKING});
    s->Id = id;
    s->IntVal1 = enterS;
    s->IntVal2 = leaveS;
    s->IntVal3 = overlapS;
    s->ScanTime = 1000;
    return s;
}
// The left half of the frame's upper half: (0, 0) to (320, 240).
inline VAShapeRef LeftLot(int64_t id = 1) { return Lot(id, {{0, 0}, {50, 0}, {50, 50}, {0, 50}}); }

// A parked car with its plate inside the left lot.
inline ParkedObject Car(int dx = 0, int dy = 0) { return {40 + dx, 60 + dy, 220, 160, 0}; }
inline Plate CarPlate(const wchar_t* text = L"51A12345", float conf = 0.9f, int dx = 0, int dy = 0) {
    return {text, conf, 110 + dx, 170 + dy, 80, 24};
}

struct ParkingEvent {
    uint32_t msg;
    int32_t value1, value2;
    std::shared_ptr<ParkingLotEventRecord> record;  // PARKING_LOT
    int64_t id = 0;                                 // PARKING_LOT_LISTEN_CHECKOUT_CAMERA
};

class ParkingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zt::UseTestSettings(dir.path(), false);
        control = at::LoadScripted(api);
        ASSERT_NE(control, nullptr) << api.last_load_error();
        platform::UseManualClock(&clock);
        ASSERT_TRUE(SimpleLPR_API::SetEngineLibraryName(SIMPLELPR_SCRIPTED_LIBRARY));
        Engine().reset();
        ASSERT_TRUE(simpleLPR->initialize(0.9f)) << simpleLPR->GetLastError();
        philippines = simpleLPR->isPhilipinCountryCode;
        simpleLPR->isPhilipinCountryCode = false;
        events.install();
        frame = cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 110, 130));
    }
    void TearDown() override {
        RecordingCallback::uninstall();
        simpleLPR->release();
        simpleLPR->isPhilipinCountryCode = philippines;
        SimpleLPR_API::SetEngineLibraryName("");
        platform::UseManualClock(nullptr);
        GlobalProvider::IsJapaneseCountryCode = false;
        GlobalProvider::DebugCamera = false;
        GlobalProvider::DebugCameraIds = "";
    }

    // The camera's shapes, in the store and set as its areas; the pass reads the frame set here.
    void Bind(std::initializer_list<VAShapeRef> shapes) {
        Rebind(shapes);
        cam().detect_parking_lot_entry =
            api.find_function<zelmor_image_processing::detect_parking_lot_fn>("detect_parking_lot");
        cam().parking_frame = frame;
    }
    // The camera's shapes changed as the client changes them, at any moment.
    void Rebind(std::initializer_list<VAShapeRef> shapes) {
        store.setting->VaShapes = std::make_shared<std::vector<VAShapeRef>>(shapes);
        api.set_camera_area_info(at::Shapes(shapes), kCam, kWidth, kHeight, 0);
    }
    // One pass over the scene, then the clock moves on by afterMs.
    void Pass(const Scene& scene, uint64_t afterMs = 1000) {
        {
            std::lock_guard<std::mutex> g(Engine().lock);
            S::Analysis a;
            a.returnNull = scene.read_fails;
            for (const Plate& p : scene.plates) {
                S::Candidate c;
                c.box = {p.x, p.y, p.width, p.height};
                S::Match m;
                m.text = p.text;
                m.confidence = p.confidence;
                c.matches.push_back(m);
                a.candidates.push_back(c);
            }
            Engine().script.push_back(a);
        }
        {
            std::lock_guard<std::mutex> g(control->lock);
            control->parking_script[kCam].push_back(scene.objects);
        }
        cam().detect_parking_lot_proc();
        clock.advance(afterMs);
    }
    void Passes(int count, const Scene& scene, uint64_t afterMs = 1000) {
        for (int i = 0; i < count; ++i) Pass(scene, afterMs);
    }

    DetectResultCameraData& cam() { return *api.camera_data(kCam); }
    DetectParkingLotAreaInfo* slot(int64_t id) {
        for (auto& s : cam().parking_slots)
            if (s.area_id == id) return &s;
        return nullptr;
    }
    ImageProcessingAreaInfo* area(int64_t id) {
        for (auto& a : cam().area_infos)
            if (a.area_id == id) return &a;
        return nullptr;
    }

    // The parking events (21 and 22) in order.
    std::vector<ParkingEvent> parking_events() const {
        std::vector<ParkingEvent> out;
        for (const auto& e : events.events()) {
            if (e.msg == PARKING_LOT) {
                out.push_back({e.msg, e.value1, e.value2, e.data1.share<ParkingLotEventRecord>()});
            } else if (e.msg == PARKING_LOT_LISTEN_CHECKOUT_CAMERA) {
                ParkingEvent p{e.msg, e.value1, e.value2, nullptr};
                if (auto* id = e.data2.get<int64_t>()) p.id = *id;
                out.push_back(p);
            }
        }
        return out;
    }
    // The statuses of the PARKING_LOT events, in order (1 enter, 2 leave).
    std::vector<int32_t> statuses() const {
        std::vector<int32_t> out;
        for (const auto& e : events.events_of(PARKING_LOT)) out.push_back(e.value2);
        return out;
    }
    // The log lines of the slots, from their "[PARKING LOT]" on.
    static std::vector<std::string> slot_lines() {
        std::vector<std::string> out;
        std::istringstream in(zt::ReadLog());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("[PARKING LOT]");
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }
    // Answers every PARKING_LOT ENTER the way answer says.
    void answer_entries(std::function<void(CSWrapperReturnResult&, const ParkingLotEventRecord&)> answer) {
        events.set_responder([answer](uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t, int32_t v2) {
            auto* a = d2.get<CSWrapperReturnResult>();
            auto* r = d1.get<ParkingLotEventRecord>();
            if (msg == PARKING_LOT && v2 == 1 && a && r) answer(*a, *r);
        });
    }

    static cv::Mat Decode(const std::string& text) {
        return cv::imdecode(base64_decode(text).value_or(std::vector<uint8_t>{}), cv::IMREAD_COLOR);
    }

    TempDir dir;
    Store store;
    platform::ManualClock clock;
    ImageProcessing_API api;
    zelmor_scripted_module::Control* control = nullptr;
    RecordingCallback events;
    cv::Mat frame;
    bool philippines = false;
};

}  // namespace pp
