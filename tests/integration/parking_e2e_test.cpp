// The parking pass end to end: the parking sample played as cameras through CameraWrapper::Play,
// from the file and over the local RTSP server at once, with the real module (the scene
// detectors see the vehicles' markers) and the real plate engine; then `zelmor watch` on the
// sample with each of the client's answers, a checkout, the local stand-in for the outside
// service, and the comparison with the manifest.
//
// Every case plays the sample in real time. Skips without the scene detectors; not run under the
// thread sanitizer (real-time play).
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AreasFile.h"
#include "JsonReader.h"
#include "SampleManifest.h"
#include "analytics/AnalyticsEventRecords.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Base64.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"

namespace {

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;

const std::string kModels = ZELMOR_SCENE_MODEL_DIR;
const std::string kBin = ZELMOR_TEST_BIN_DIR;

// The waits of the sample's areas and its pass period, in seconds.
constexpr double kWait = 2.0, kPeriod = 1.0;
// How late an event may come besides its waits and two passes: the first picture shown after the
// camera connected, and a loaded machine.
constexpr double kLate = 3.0;

// Empty when the cases can run here.
std::string WhyNotRun() {
#if defined(__SANITIZE_THREAD__)
    return "real-time play: not run under the thread sanitizer";
#endif
    if (!std::filesystem::exists(kModels + "parking_lot.onnx")) return "no scene detectors in " + kModels;
    return "";
}

struct Sample {
    std::string video;
    std::vector<ManifestStay> stays;
    double duration = 0;
    int width = 0, height = 0;
    std::map<long long, double> slotX;  // the slot's centre in pixels, by area id
};

// One sample per country for every case of the run: writing one takes a while.
const Sample& ParkingSample(const std::string& country) {
    static zt::TempDir dir;
    static std::map<std::string, Sample> samples;
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    auto it = samples.find(country);
    if (it != samples.end()) return it->second;
    Sample s;
    s.video = dir.file("parking-" + country + ".mp4");
    // Only test data: the generator is not what is checked here, also under a sanitizer.
    if (zt::Run("ASAN_OPTIONS=detect_leaks=0 " + kBin + "/zelmor sample " + s.video + " --scene parking --no-audio --fps 12 --country " +
                country + " >/dev/null 2>&1") == 0) {
        const std::string text = zt::ReadText(s.video + ".json");
        std::string error;
        JsonValue root;
        if (ParseParkingManifest(text, s.stays, error) && ParseJson(text, root, error)) {
            s.duration = std::stod(root.member("duration")->text);
            s.width = std::stoi(root.member("width")->text);
            s.height = std::stoi(root.member("height")->text);
            for (const JsonValue& slot : root.member("slots")->items) {
                double x = 0;
                for (const JsonValue& p : slot.member("points")->items) x += std::stod(p.items[0].text);
                s.slotX[std::stoll(slot.member("area")->text)] = x / slot.member("points")->items.size() * s.width / 100.0;
            }
        }
    }
    return samples[country] = s;
}

// A parking event as the client saw it, its time in seconds after the camera connected.
struct ParkingEvent {
    int status;  // 1 ENTER, 2 LEAVE, 4 the vehicle dropped (event 22 mode 4)
    long long area;
    std::optional<std::string> plate;
    std::string extra;
    float confidence;
    uint64_t entry;
    double at;
    std::string image;
};

// What one camera gave: its parking events in order, and its pass's log lines with their times.
struct CameraLog {
    std::vector<ParkingEvent> events;
    std::vector<std::pair<double, std::string>> lines;
    uint64_t connected = 0;
    double since(uint64_t tick) const { return connected && tick >= connected ? (tick - connected) / 1000.0 : -1; }
};

// The client: accepts every reading, keeps each camera's parking events and the pass's log lines.
class ParkingClient {
public:
    ParkingClient() {
        recorder_.set_responder([this](uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
            on_event(msg, d1, d2, v1, v2);
        });
        recorder_.install();
        GlobalVedi::VediFunctions::SetLogTap([this](const std::string& line) { on_line(line); });
    }
    ~ParkingClient() {
        GlobalVedi::VediFunctions::SetLogTap(nullptr);
        RecordingCallback::uninstall();
    }
    CameraLog log(int cam) {
        std::lock_guard<std::mutex> g(m_);
        return logs_[cam];
    }

private:
    void on_event(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t cam, int32_t v2) {
        const uint64_t now = platform::GetTickCount64();
        std::lock_guard<std::mutex> g(m_);
        CameraLog& log = logs_[cam];
        if (msg == CAMERA_CONNECTED && !log.connected) log.connected = now;
        if (msg == PARKING_LOT_LISTEN_CHECKOUT_CAMERA && v2 == 4 && d2.get<int64_t>())
            log.events.push_back({4, *d2.get<int64_t>(), std::nullopt, "", 0, 0, log.since(now), ""});
        if (msg != PARKING_LOT) return;
        const auto* r = d1.get<ParkingLotEventRecord>();
        if (!r) return;
        if (auto* answer = d2.get<CSWrapperReturnResult>()) answer->boolValue = true;
        log.events.push_back({v2, static_cast<long long>(r->area_id), r->plate, r->extra, r->confidence, r->entry_time,
                              log.since(r->tick), r->image});
    }
    void on_line(const std::string& line) {
        static const std::regex pass(R"(\[PARKING LOT\] .*, cam = (\d+))");
        std::smatch m;
        if (!std::regex_search(line, m, pass)) return;
        const uint64_t now = platform::GetTickCount64();
        std::lock_guard<std::mutex> g(m_);
        CameraLog& log = logs_[std::stoi(m[1].str())];
        log.lines.emplace_back(log.since(now), line.substr(static_cast<size_t>(m.position(0))));
    }

    RecordingCallback recorder_;
    std::mutex m_;
    std::map<int, CameraLog> logs_;
};

// Whether the picture shows the pass's blue box (2 px, (255, 0, 0) in BGR) around the parked car
// of the slot centred at x: on the car box's top and bottom edges above and below the centre, and
// on its left and right edges.
bool HasBlueBoxAround(const cv::Mat& image, double x, double carY, double scale) {
    auto blueNear = [&](int px, int py) {
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int u = px + dx, v = py + dy;
                if (u < 0 || v < 0 || u >= image.cols || v >= image.rows) continue;
                const cv::Vec3b c = image.at<cv::Vec3b>(v, u);
                if (c[0] > 180 && c[1] < 90 && c[2] < 90) return true;
            }
        return false;
    };
    const int cx = static_cast<int>(x), cy = static_cast<int>(carY);
    const int hw = static_cast<int>(130 * scale), hh = static_cast<int>(65 * scale);
    return blueNear(cx + hw / 2, cy - hh) && blueNear(cx - hw / 2, cy + hh) && blueNear(cx - hw, cy + hh / 2) &&
           blueNear(cx + hw, cy + hh / 2);
}

// Checks one camera's events and lines against the sample: failures as text, empty when all hold.
std::string CheckStays(const CameraLog& log, const Sample& s) {
    std::ostringstream out;
    const double scale = s.width / 1280.0, carY = 5.5 * s.width / 32.0;
    for (const ManifestStay& st : s.stays) {
        std::vector<const ParkingEvent*> of;
        for (const ParkingEvent& e : log.events)
            if (e.area == st.area) of.push_back(&e);
        const std::string name = "slot " + std::to_string(st.slot + 1) + ": ";
        const auto firstEnter = std::find_if(of.begin(), of.end(), [](const ParkingEvent* e) { return e->status == 1; });
        if (firstEnter == of.end()) {
            out << name << "no ENTER\n";
            continue;
        }
        const ParkingEvent& enter = **firstEnter;
        if (enter.plate.value_or("") != st.text) out << name << "entered as " << enter.plate.value_or("(none)") << ", not " << st.text << "\n";
        if (enter.at < st.stop || enter.at > st.stop + kWait + 2 * kPeriod + kLate)
            out << name << "entered at " << enter.at << " s, stopping at " << st.stop << " s\n";
        int leaves = 0;
        for (const ParkingEvent* e : of) {
            if (e->status == 1 && e->entry != enter.entry) out << name << "an ENTER of another entry time at " << e->at << " s\n";
            if (e->status == 2) {
                ++leaves;
                if (e->plate || e->confidence != 0 || e->entry != enter.entry) out << name << "a LEAVE with a plate, a confidence or another entry\n";
                if (e->at < st.leave || e->at > st.leave + kWait + 2 * kPeriod + kLate)
                    out << name << "left at " << e->at << " s, driving off at " << st.leave << " s\n";
                if (st.coverFrom >= 0 && e->at >= st.coverFrom && e->at <= st.coverTo) out << name << "a LEAVE while covered\n";
            }
            if (e->status == 1) {
                const cv::Mat image = cv::imdecode(base64_decode(e->image).value_or(std::vector<uint8_t>{}), cv::IMREAD_COLOR);
                if (image.cols != s.width || image.rows != s.height) out << name << "an ENTER image of " << image.cols << "x" << image.rows << "\n";
                else if (!HasBlueBoxAround(image, s.slotX.at(st.area), carY, scale)) out << name << "an ENTER image without the blue box\n";
            }
        }
        if (leaves != 1) out << name << leaves << " LEAVEs\n";
        if (st.coverFrom >= 0) {
            const std::string area = "area = " + std::to_string(st.area) + ",";
            double enterOverlap = -1, leaveOverlap = -1;
            for (const auto& [at, line] : log.lines) {
                if (line.find(area) == std::string::npos) continue;
                if (line.find("enter overlap") != std::string::npos && enterOverlap < 0) enterOverlap = at;
                if (line.find("leave overlap") != std::string::npos && enterOverlap >= 0 && leaveOverlap < 0) leaveOverlap = at;
            }
            if (enterOverlap < st.coverFrom || enterOverlap > st.coverTo)
                out << name << "enter overlap at " << enterOverlap << " s, covered from " << st.coverFrom << " to " << st.coverTo << " s\n";
            // The plate reads again once the bus has gone far enough: a moment after it starts to show.
            if (leaveOverlap < st.coverTo - 0.5 || leaveOverlap > st.coverTo + 2 * kPeriod + kLate)
                out << name << "leave overlap at " << leaveOverlap << " s, uncovered at " << st.coverTo << " s\n";
        }
    }
    // The car that only drives through, and nothing else, gives no event.
    for (const ParkingEvent& e : log.events)
        if (std::none_of(s.stays.begin(), s.stays.end(), [&](const ManifestStay& st) { return st.area == e.area; }))
            out << "an event of area " << e.area << "\n";
    return out.str();
}

struct CountryCase {
    const char* country;
    bool philippines;
};
std::ostream& operator<<(std::ostream& os, const CountryCase& c) { return os << c.country; }

class ParkingEndToEnd : public ::testing::TestWithParam<CountryCase> {
protected:
    void SetUp() override {
        if (const std::string why = WhyNotRun(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        CameraWrapper::Exit();
        GlobalProvider::IsSupportImageProcessing = false;
        GlobalProvider::IsVietnamCountryCode = false;
        GlobalProvider::IsPhilipinCountryCode = false;
    }
    zt::TempDir tmp;
};

// The file and the same sample over RTSP, as two cameras at once: every stay enters once with its
// plate, is held while the bus hides its plate, and leaves once; the passing car gives nothing.
TEST_P(ParkingEndToEnd, EveryStayEntersOnceIsHeldWhileCoveredAndLeavesOnce) {
    const Sample& s = ParkingSample(GetParam().country);
    ASSERT_FALSE(s.stays.empty()) << "the sample could not be written";
    std::vector<WatchArea> areas;
    std::string error;
    ASSERT_TRUE(ReadAreasFile(s.video + ".areas.json", areas, error)) << error;
    zt::RtspServer rtsp;
    ASSERT_TRUE(rtsp.ok());
    ASSERT_TRUE(rtsp.serveFile("/parking", s.video));
    zt::UseTestSettings(tmp.path(), false);
    GlobalProvider::IsSupportImageProcessing = true;
    GlobalProvider::IsVietnamCountryCode = !GetParam().philippines;
    GlobalProvider::IsPhilipinCountryCode = GetParam().philippines;
    imageProcessing->set_model_folder(kModels);
    const int fileCam = 2, rtspCam = 7;
    for (int cam : {fileCam, rtspCam}) {
        VASetting setting;
        setting.EnablePlateDetect = false;
        setting.VaShapes = AreasOfCamera(areas, cam);
        GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    }
    ParkingClient client;
    CSharpWrapper::InitAll(true, true);
    ASSERT_TRUE(GlobalVedi::VediFunctions::IsInitLibSuccessful.load());
    auto file = std::async(std::launch::async, [&] { CameraWrapper::Play(fileCam, "lot", s.video, false, false, false, true, 0, 1); });
    auto stream = std::async(std::launch::async, [&] {
        CameraWrapper::Play(rtspCam, "lot over rtsp", rtsp.url("/parking"), false, false, false, true, 0, 1);
    });
    // Each camera's whole video from its connection, and the last passes after it.
    auto played = [&](int cam) {
        const CameraLog log = client.log(cam);
        return log.connected && platform::GetTickCount64() > log.connected + uint64_t((s.duration + 1.5) * 1000);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(s.duration * 1000)));
    zt::WaitUntil([&] { return played(fileCam) && played(rtspCam); }, 30000);
    const CameraLog fromFile = client.log(fileCam), overRtsp = client.log(rtspCam);
    CameraWrapper::Stop(fileCam);
    CameraWrapper::Stop(rtspCam);
    file.wait_for(std::chrono::seconds(20));
    stream.wait_for(std::chrono::seconds(20));
    ASSERT_NE(fromFile.connected, 0u);
    ASSERT_NE(overRtsp.connected, 0u);
    EXPECT_EQ(CheckStays(fromFile, s), "") << "from the file";
    EXPECT_EQ(CheckStays(overRtsp, s), "") << "over RTSP";
}

INSTANTIATE_TEST_SUITE_P(Countries, ParkingEndToEnd, ::testing::Values(CountryCase{"vn", false}, CountryCase{"ph", true}),
                         [](const auto& info) { return std::string(info.param.country); });

// `zelmor watch` on the sample: its event lines in order.
struct WatchLine {
    int code = 0, camera = 0, value2 = 0;
    const JsonValue* data1 = nullptr;
    const JsonValue* data2 = nullptr;
};

class ParkingWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WhyNotRun(); !why.empty()) GTEST_SKIP() << why;
    }
    // Runs watch on the Vietnamese sample with these flags; its exit status, its lines in `lines`.
    int watch(const std::string& flags) {
        sample = &ParkingSample("vn");
        if (sample->stays.empty()) return -1;
        const std::string out = tmp.file("events.jsonl"), err = tmp.file("stderr.txt");
        const int rc = zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + sample->video + ".areas.json --models " +
                               kModels + " " + flags + " " + sample->video + " >" + out + " 2>" + err);
        report = zt::ReadText(err);
        const std::string text = zt::ReadText(out);
        roots.clear();
        roots.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        std::istringstream in(text);
        std::string line, error;
        while (std::getline(in, line)) {
            roots.emplace_back();
            if (!ParseJson(line, roots.back(), error)) roots.pop_back();
        }
        lines.clear();
        for (const JsonValue& r : roots) {
            WatchLine l;
            l.code = std::stoi(r.member("code")->text);
            l.camera = std::stoi(r.member("value1")->text);
            l.value2 = std::stoi(r.member("value2")->text);
            l.data1 = r.member("data1");
            l.data2 = r.member("data2");
            if (l.code == 20 || l.code == 21 || (l.code == 22 && l.value2 == 4)) lines.push_back(l);
        }
        return rc;
    }
    // The parking events of one slot, in order.
    std::vector<WatchLine> of(long long area) const {
        std::vector<WatchLine> out;
        for (const WatchLine& l : lines) {
            const bool mine = l.code == 21 ? std::stoll(l.data1->member("areaId")->text) == area
                              : l.code == 22 ? std::stoll(l.data2->text) == area
                                             : false;
            if (mine) out.push_back(l);
        }
        return out;
    }
    static std::string Text(const JsonValue* v, const char* name) {
        const JsonValue* m = v ? v->member(name) : nullptr;
        return m && m->kind == JsonValue::String ? m->text : "";
    }
    static uint64_t Number(const JsonValue* v, const char* name) {
        const JsonValue* m = v ? v->member(name) : nullptr;
        return m && m->kind == JsonValue::Number ? std::stoull(m->text) : 0;
    }
    const ManifestStay& covered() const {
        return *std::find_if(sample->stays.begin(), sample->stays.end(), [](const ManifestStay& st) { return st.coverFrom >= 0; });
    }

    zt::TempDir tmp;
    const Sample* sample = nullptr;
    std::string report;
    std::vector<JsonValue> roots;
    std::vector<WatchLine> lines;
};

// The client's comparison with the manifest: every stay entered with its plate and left.
TEST_F(ParkingWatch, ExpectingTheManifestExitsWithZero) {
    EXPECT_EQ(watch("--expect " + ParkingSample("vn").video + ".json"), 0) << report;
    EXPECT_NE(report.find("slot 3 (3003) stay 1 expected"), std::string::npos) << report;
    EXPECT_EQ(report.find("MISMATCH"), std::string::npos) << report;
}

// "Gone" to every better reading: the covered car's plate read again after the bus has gone is
// reported, the car is dropped (event 22 mode 4), and the car still standing there enters anew
// after the entry wait, to leave once.
TEST_F(ParkingWatch, TheClientSayingGoneDropsTheVehicleWhichEntersAnew) {
    ASSERT_EQ(watch("--parking-answer gone"), 0) << report;
    const std::vector<WatchLine> slot = of(covered().area);
    std::vector<std::string> kinds;
    for (const WatchLine& l : slot) kinds.push_back(l.code == 22 ? "dropped" : l.value2 == 1 ? "enter" : "leave");
    ASSERT_EQ(kinds, (std::vector<std::string>{"enter", "enter", "dropped", "enter", "leave"})) << report;
    EXPECT_EQ(Number(slot[0].data1, "entryTime"), Number(slot[1].data1, "entryTime"));
    EXPECT_NE(Number(slot[3].data1, "entryTime"), Number(slot[1].data1, "entryTime"));
    EXPECT_GE(Number(slot[3].data1, "tick"), Number(slot[1].data1, "tick") + uint64_t(kWait * 1000));
    for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(Text(slot[i].data1, "plate"), covered().text);
    // The answers as the client left them.
    EXPECT_EQ(slot[1].data2->member("boolValue2")->text, "true");
}

// A checkout during the first stay: LEAVE with confidence 0 and no image at once; the car, still
// there, enters anew and leaves once when it drives off.
TEST_F(ParkingWatch, ACheckoutLeavesAndTheVehicleStillThereEntersAnew) {
    const ManifestStay& first = ParkingSample("vn").stays.front();
    ASSERT_FALSE(ParkingSample("vn").stays.empty());
    // Seconds of watch's run: after the entry, which comes within the entry wait and two passes of
    // the stop (and the camera's start), with time for the entry anew before the car drives off.
    const double at = first.stop + kWait + 2 * kPeriod + kLate;
    ASSERT_LT(at + kWait + 2 * kPeriod + kLate, first.leave);
    ASSERT_EQ(watch("--checkout 0:" + std::to_string(first.area) + "@" + std::to_string(at)), 0) << report;
    const std::vector<WatchLine> slot = of(first.area);
    std::vector<std::string> kinds;
    for (const WatchLine& l : slot) kinds.push_back(l.value2 == 1 ? "enter" : "leave");
    ASSERT_EQ(kinds, (std::vector<std::string>{"enter", "leave", "enter", "leave"})) << report;
    EXPECT_EQ(Number(slot[1].data1->member("image"), "bytes"), 0u) << "the checkout's LEAVE";
    EXPECT_EQ(slot[1].data1->member("confidence")->text, "0");
    EXPECT_EQ(Number(slot[1].data1, "entryTime"), Number(slot[0].data1, "entryTime"));
    EXPECT_NE(Number(slot[2].data1, "entryTime"), Number(slot[0].data1, "entryTime"));
    EXPECT_EQ(Text(slot[2].data1, "plate"), first.text);
    EXPECT_GT(Number(slot[3].data1->member("image"), "bytes"), 0u) << "the pass's LEAVE has the frame";
    EXPECT_GE(Number(slot[2].data1, "tick"), Number(slot[1].data1, "tick") + uint64_t(kWait * 1000));
}

// The local stand-in for the outside service: a plate request with the crop (event 20) comes
// before every ENTER, and the ENTER carries the plate text and the extra text of its answer.
TEST_F(ParkingWatch, TheLocalReaderAnswersEveryEntry) {
    ASSERT_EQ(watch("--outside-reader local --outside-extra VIP"), 0) << report;
    for (const ManifestStay& st : sample->stays) {
        int enters = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const WatchLine& l = lines[i];
            if (l.code != 21 || l.value2 != 1 || std::stoll(l.data1->member("areaId")->text) != st.area) continue;
            ++enters;
            EXPECT_EQ(Text(l.data1, "plate"), st.text);
            EXPECT_EQ(Text(l.data1, "extra"), "VIP");
            // The request of this reading: the camera's last line before it.
            auto request = std::find_if(lines.rbegin() + static_cast<long>(lines.size() - i), lines.rend(),
                                        [&](const WatchLine& o) { return o.camera == l.camera; });
            ASSERT_NE(request, lines.rend());
            EXPECT_EQ(request->code, 20) << "slot " << st.slot + 1;
            EXPECT_EQ(Text(request->data1, "licensePlateNumber"), st.text + "|VIP");
            EXPECT_GT(Number(request->data1, "cropBytes"), 0u);
        }
        EXPECT_GE(enters, 1) << "slot " << st.slot + 1 << "\n" << report;
    }
}

// A parking manifest whose stays never come (another video plays): each stay is named as a
// mismatch and watch exits with 1.
TEST(ParkingExpect, StaysThatNeverComeAreMismatches) {
    zt::TempDir tmp;
    const std::string video = zt::MakeVideo("libx264", 320, 240, 2.0);
    ASSERT_FALSE(video.empty());
    const std::string areas = tmp.file("areas.json"), manifest = tmp.file("lot.json"), err = tmp.file("stderr.txt");
    std::ofstream(areas) << R"([{"id": 3001, "type": "polygon", "points": [[0, 0], [50, 0], [50, 50], [0, 50]], "behaviors": ["PARKING_LOT"]}])";
    std::ofstream(manifest) << R"({"stays": [{"slot": 0, "area": 3001, "text": "51F-123.45", "stop": 1, "cover": null, "leave": 2}]})";
    EXPECT_EQ(zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + areas + " --expect " + manifest + " " + video +
                      " >/dev/null 2>" + err),
              1);
    const std::string report = zt::ReadText(err);
    EXPECT_NE(report.find("slot 1 (3001) stay 1 expected 51F-123.45"), std::string::npos) << report;
    EXPECT_NE(report.find("got no entry  MISMATCH"), std::string::npos) << report;
}

// The sample's arguments: a bad one gives the usage and no video.
struct RejectedCase {
    const char* name;
    const char* arguments;
};
std::ostream& operator<<(std::ostream& os, const RejectedCase& c) { return os << c.name; }
class ParkingSampleRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(ParkingSampleRejects, WithTheUsageAndNoVideo) {
    zt::TempDir tmp;
    const std::string video = tmp.file("lot.mp4");
    EXPECT_EQ(zt::Run(kBin + "/zelmor sample " + video + " --scene parking --no-audio " + GetParam().arguments + " >/dev/null 2>&1"), 2);
    EXPECT_FALSE(std::filesystem::exists(video));
    EXPECT_FALSE(std::filesystem::exists(video + ".areas.json"));
}

INSTANTIATE_TEST_SUITE_P(Parking, ParkingSampleRejects,
                         ::testing::Values(RejectedCase{"NoSlot", "--slots 0"}, RejectedCase{"TooManySlots", "--slots 5"},
                                           RejectedCase{"JapanesePlates", "--country jp"},
                                           RejectedCase{"NotSixteenByNine", "--size 1280x800"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
