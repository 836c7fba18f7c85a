// The face worker and the parking slots end to end: the faces sample played as a camera with the
// real module (and through `zelmor watch --save-images`), and a camera with two named parking
// polygons whose settings the client changes while it plays.
//
// The faces cases skip without the default face model or the OpenCV sample photo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "AreasFile.h"
#include "ScriptedModule.h"
#include "analytics/AnalyticsEventRecords.h"
#include "analytics/DetectResultCameraData.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Base64.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"
#include "store/CameraProvider.h"
#include "support/LiveSupport.h"
#include "support/RecordingCallback.h"
#include "support/SettingsBuilders.h"

namespace {

using Zelmor_ALPR_Core::CameraWrapper;
using Zelmor_ALPR_Core::CSharpWrapper;

const std::string kBin = ZELMOR_TEST_BIN_DIR;
const std::string kPhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

struct FacePass {
    double enter, leave;
};

// The sample's passes from its manifest.
std::vector<FacePass> Passes(const std::string& manifest) {
    std::vector<FacePass> out;
    std::regex pass(R"re("enter": ([0-9.]+), "leave": ([0-9.]+))re");
    for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), pass); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str())});
    return out;
}

cv::Mat Decoded(const std::string& base64) {
    return cv::imdecode(base64_decode(base64).value_or(std::vector<uint8_t>{}), cv::IMREAD_COLOR);
}

// The rectangle's size in pixels of the sample's 1280 x 720 picture.
cv::Size AreaSize(const std::string& manifest) {
    std::smatch m;
    if (!std::regex_search(manifest, m, std::regex(R"re("area": \{"id": \d+, "x": [0-9.]+, "y": [0-9.]+, "width": ([0-9.]+), "height": ([0-9.]+))re")))
        return {};
    return cv::Size(int(std::lround(std::stod(m[1].str()) * 1280 / 100)), int(std::lround(std::stod(m[2].str()) * 720 / 100)));
}

bool HaveFaceModel() {
    return std::filesystem::exists(kPhoto) && std::filesystem::exists(kBin + "/models/scrfd_2.5g_bnkps_shape640x640.onnx");
}

std::string WriteFacesSample(const std::string& video) {
    // Only test data: the generator is not what is checked here, also under a sanitizer.
    return zt::Run("TSAN_OPTIONS=exitcode=0 " + kBin + "/zelmor sample " + video +
                   " --scene faces --no-audio >/dev/null 2>&1") == 0
               ? zt::ReadText(video + ".json")
               : "";
}

// Every face that passes the rectangle is seen, only then, under one track id; the images are a
// face the model finds again and the whole rectangle.
TEST(FacesEndToEnd, EachPassOfAFaceIsSeenWithItsTrack) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    if (!HaveFaceModel()) GTEST_SKIP() << "no face model or sample photo";
    zt::TempDir tmp;
    zt::UseTestSettings(tmp.path(), false);
    const std::string video = tmp.file("faces.mp4");
    const std::string manifest = WriteFacesSample(video);
    ASSERT_FALSE(manifest.empty());
    const auto passes = Passes(manifest);
    ASSERT_EQ(passes.size(), 2u);
    std::vector<WatchArea> areas;
    std::string error;
    ASSERT_TRUE(ReadAreasFile(video + ".areas.json", areas, error)) << error;
    const int cam = 3;
    VASetting setting;
    setting.EnablePlateDetect = false;
    setting.VaShapes = AreasOfCamera(areas, cam);
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
    GlobalProvider::IsSupportImageProcessing = true;
    CSharpWrapper::InitAll(false, true);
    RecordingCallback events;
    events.install();
    const uint64_t start = platform::GetTickCount64();
    CameraWrapper::Play(cam, "faces", video, false, false, false, true, 0, 1);
    const auto faces = events.events_of(DETECT_FACE);
    ASSERT_FALSE(faces.empty());
    auto detect = imageProcessing->find_function<zelmor_image_processing::detect_face_fn>("detect_face");
    ASSERT_NE(detect, nullptr);
    // The camera's detectors went with its play: the images are looked at on a camera of their own.
    const int checker = 98;
    ASSERT_EQ(imageProcessing->updatecam(checker, false, false, true, false), 1);
    std::vector<int> seen(passes.size(), 0);
    std::vector<std::set<int32_t>> tracks(passes.size());
    for (const auto& e : faces) {
        const auto* r = e.data1.get<DetectFaceEventRecord>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(e.value1, cam);
        EXPECT_EQ(*e.data2.get<int64_t>(), 2001);
        // Seconds into the play; the frame it shows came at most a pass and the decoder's start earlier.
        const double t = (r->tick - start) / 1000.0;
        int in = -1;
        for (size_t p = 0; p < passes.size(); ++p)
            if (t >= passes[p].enter - 0.3 && t <= passes[p].leave + 2.0) in = int(p);
        EXPECT_NE(in, -1) << "a face at " << t << " s while the rectangle is empty";
        if (in >= 0) {
            ++seen[in];
            tracks[in].insert(r->track_id);
        }
        const cv::Mat area = Decoded(r->area_image);
        EXPECT_EQ(area.size(), AreaSize(manifest));
        const cv::Mat face = Decoded(r->face_image);
        ASSERT_FALSE(face.empty());
        // The crop on a plain ground: the model finds its face again.
        cv::Mat ground(360, 360, CV_8UC3, cv::Scalar(128, 128, 128));
        face.copyTo(ground(cv::Rect((360 - face.cols) / 2, (360 - face.rows) / 2, face.cols, face.rows)));
        std::vector<std::vector<char>> images(10, std::vector<char>(500000)), texts(10, std::vector<char>(48));
        char* ip[10];
        char* tp[10];
        for (int k = 0; k < 10; ++k) ip[k] = images[k].data(), tp[k] = texts[k].data();
        int32_t ids[10];
        EXPECT_GE(detect(ground, checker, 20, 20, false, ip, tp, ids), 1) << "no face in the face image";
    }
    for (size_t p = 0; p < passes.size(); ++p) {
        EXPECT_GE(seen[p], 1) << "pass " << p;
        EXPECT_EQ(tracks[p].size(), 1u) << "pass " << p;
    }
    RecordingCallback::uninstall();
    CameraWrapper::Exit();
}

TEST(FacesEndToEnd, WatchSavesTheSameImages) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time play: not run under the thread sanitizer";
#endif
    if (!HaveFaceModel()) GTEST_SKIP() << "no face model or sample photo";
    zt::TempDir tmp;
    const std::string video = tmp.file("faces.mp4");
    const std::string manifest = WriteFacesSample(video);
    ASSERT_FALSE(manifest.empty());
    const std::string out = tmp.file("events.jsonl"), images = tmp.file("images");
    ASSERT_EQ(zt::Run(kBin + "/zelmor watch --base " + tmp.path() + " --areas " + video + ".areas.json --save-images " +
                      images + " " + video + " >" + out + " 2>/dev/null"),
              0);
    const std::string text = zt::ReadText(out);
    std::regex face(R"re("faceImage": \{"bytes": (\d+), "file": "([^"]+)"\}, "areaImage": \{"bytes": (\d+), "file": "([^"]+)"\})re");
    int n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), face); it != std::sregex_iterator(); ++it, ++n) {
        const cv::Mat f = cv::imread((*it)[2].str()), a = cv::imread((*it)[4].str());
        EXPECT_FALSE(f.empty()) << (*it)[2].str();
        EXPECT_EQ(a.size(), AreaSize(manifest)) << (*it)[4].str();
        // The file holds the bytes of the base64 text: three for every four characters, less the padding.
        const auto bytes = std::filesystem::file_size((*it)[2].str()), full = std::stoul((*it)[1].str()) / 4 * 3;
        EXPECT_LE(bytes, full);
        EXPECT_GE(bytes + 2, full);
    }
    EXPECT_GE(n, 2) << text;
}

VAShapeRef ParkingPolygon(int64_t id, const std::string& listen, double x) {
    auto s = zt::Shape(VA_SHAPE_TYPE_ENUM::POLYGON, true, MakeList<BEHAVIOR_ENUM>(BEHAVIOR_ENUM::PARKING_LOT));
    s->Id = id;
    s->StrVal2 = listen;
    s->ScanTime = 200;
    s->Points = std::make_shared<std::vector<PointRef>>();
    for (auto [px, py] : {std::pair{x, 10.0}, {x + 30, 10.0}, {x + 30, 60.0}, {x, 60.0}}) s->Points->push_back(zt::Pt(px, py));
    return s;
}

void SetShapes(int cam, std::vector<VAShapeRef> shapes) {
    VASetting setting;
    setting.EnablePlateDetect = false;
    setting.VaShapes = std::make_shared<VAShapeList>(std::move(shapes));
    GlobalProvider::cameraProvider->SetVASetting(cam, setting);
}

// The slots follow the client's settings while the camera plays: both polygons are announced, the
// one the client removes is reported removed, and removing every shape clears the camera. The
// parking thread meanwhile runs once a second (the polygons ask for less).
TEST(ParkingEndToEnd, TheSlotsFollowTheClientsSettings) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "the client's new settings come with a new window";
    zt::TempDir tmp;
    zt::UseTestSettings(tmp.path(), false);
    const std::string video = zt::MakeVideo("libx264", 320, 240, 30.0);
    ASSERT_FALSE(video.empty());
    ASSERT_TRUE(imageProcessing->initialize(std::string(ZELMOR_TEST_MODULES_DIR) + "complete/")) << imageProcessing->last_load_error();
    GlobalProvider::IsSupportImageProcessing = true;
    const int cam = 5;
    SetShapes(cam, {ParkingPolygon(101, "gate A", 5), ParkingPolygon(102, "gate B", 50)});
    RecordingCallback events;
    events.install();
    CSharpWrapper::InitAll(false, true);
    zt::XWindow first(160, 120), second(160, 120), third(160, 120);
    std::thread player([&] { CameraWrapper::Play(cam, "parking", video, false, false, false, true, first.id(), 1); });
    auto listens = [&](int32_t mode) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& e : events.events_of(PARKING_LOT_LISTEN_CHECKOUT_CAMERA))
            if (e.value1 == cam && e.value2 == mode)
                out.emplace_back(e.data1.get<std::string>() ? *e.data1.get<std::string>() : "",
                                 e.data2.get<int64_t>() ? *e.data2.get<int64_t>() : -1);
        return out;
    };
    using Pairs = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_TRUE(zt::WaitUntil([&] { return listens(1).size() >= 2; }, 20000));
    EXPECT_EQ(listens(1), (Pairs{{"gate A", 101}, {"gate B", 102}}));
    DetectResultCameraData& data = *imageProcessing->camera_data(cam);
    std::vector<uint64_t> passes;
    EXPECT_TRUE(zt::WaitUntil([&] {
        const uint64_t t = data.parking_pass_tick.load();
        if (t && (passes.empty() || passes.back() != t)) passes.push_back(t);
        return passes.size() >= 3;
    }, 20000));
    for (size_t i = 1; i < passes.size(); ++i) EXPECT_GE(passes[i] - passes[i - 1], 1000u);

    SetShapes(cam, {ParkingPolygon(101, "gate A", 5)});
    CameraWrapper::UpdateHandle(cam, false, false, true, second.id(), 1);
    EXPECT_TRUE(zt::WaitUntil([&] { return !listens(2).empty(); }, 20000));
    EXPECT_EQ(listens(2), (Pairs{{"", 102}}));

    SetShapes(cam, {});
    CameraWrapper::UpdateHandle(cam, false, false, true, third.id(), 1);
    EXPECT_TRUE(zt::WaitUntil([&] { return !listens(3).empty(); }, 20000));
    EXPECT_EQ(listens(2).size(), 1u) << "clearing the camera is one event of its own";
    CameraWrapper::Stop(cam);
    player.join();
    RecordingCallback::uninstall();
    CameraWrapper::Exit();
}

}  // namespace
