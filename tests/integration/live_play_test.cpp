// Live view end to end through the client operations: files, RTSP, HTTP, failures, stop, windows,
// a second play, many cameras, and the fall-back from the graphics adapter to the processor.
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "client/CameraWrapper.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "live/AdapterManagement.h"
#include "platform/FakeGpuPlatform.h"
#include "platform/Platform.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;
using GlobalVedi::VediFunctions;

namespace {

// Base of the fixtures below. A test body runs between SetUp and TearDown, and the members are
// destroyed after TearDown, so the recorder and the temporary directory outlast the library's
// shut-down.
class LivePlay : public ::testing::Test {
protected:
    // If an assertion here fails, googletest skips the test body but still runs TearDown.
    void SetUp() override {
        zt::UseTestSettings(tmp.path(), false);
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    }
    // A test that installs a fake adapter layer leaves it to this method to take it out, so the
    // next test does not inherit it.
    void TearDown() override {
        CameraWrapper::Exit();
        platform::UseGpuPlatform(nullptr);
    }
    // Plays on its own thread as a client does; the future ends when Play returns.
    std::future<void> PlayAsync(int id, const std::string& url, uint64_t window = 0, bool render = true) {
        // The launch policy forces a thread of its own, and the copying capture keeps the address
        // alive after the caller's string is gone. The future of std::async waits in its
        // destructor, so a test left early by a failed assertion still waits for Play to return.
        return std::async(std::launch::async, [=] {
            // After the address come one flag that stays false here, then plate detection, sound
            // and drawing, then the window. The name built from the id is what the tests look for
            // in the log.
            CameraWrapper::Play(id, "cam" + std::to_string(id), url, false, false, false, render, window, 1);
        });
    }
    // Waits for a limited time and gives false when the time runs out. The future is not consumed,
    // so the same one can be asked again; an exception out of Play would not be rethrown here.
    static bool Returns(std::future<void>& f, int seconds = 30) {
        return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }
    zt::TempDir tmp;
    // Counts add up over all plays in one test, which is why a test that plays a camera again
    // waits for the second connection, not the first.
    zt::EventRecorder events;
};

// The encoder's name also becomes the test's name, so it may hold only letters, digits and
// underscores.
struct FileCase {
    const char* encoder;
};

// LivePlay is already a googletest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LiveFile : public LivePlay, public ::testing::WithParamInterface<FileCase> {};

TEST_P(LiveFile, ConnectsOnceThenLosesConnectionAtTheEnd) {
    std::string file = zt::MakeVideo(GetParam().encoder, 320, 240, 1.0);
    ASSERT_FALSE(file.empty());
    // Called on the test's own thread: Play returns when the file has ended, so the events can be
    // checked without waiting.
    CameraWrapper::Play(3, "cam3", file, false, false, false, true, 0, 1);
    auto ev = events.events_of(3);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 3), 1);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 3), 1);
    EXPECT_EQ(ev.front().msg, CAMERA_CONNECTED);
    EXPECT_EQ(ev.back().msg, CAMERA_LOST_CONNECTION);
    EXPECT_EQ(ev.back().v2, 1);
    // Reaching the end of the file is a normal end and must not be logged as a failed read.
    EXPECT_EQ(zt::ReadLog().find("av_read_frame result error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveFile,
                         ::testing::Values(FileCase{"libx264"}, FileCase{"libx265"}, FileCase{"mpeg4"}),
                         [](const auto& i) { return std::string(i.param.encoder); });

TEST_F(LivePlay, BadSourcesEndWithLostConnectionAndNeverHang) {
    zt::SilentServer silent;
    std::string random = tmp.file("random.mp4");
    {
        std::ofstream f(random, std::ios::binary);
        // A fixed seed gives the same 200000 bytes in each run, so a failure can be repeated.
        std::mt19937 g(7);
        for (int i = 0; i < 200000; ++i) f.put(static_cast<char>(g()));
    }
    std::string good = zt::MakeVideo("libx264", 320, 240, 2.0);
    ASSERT_FALSE(good.empty());
    std::string truncated = tmp.file("truncated.mp4");
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream out(truncated, std::ios::binary);
        // Keeps the first third of a valid file: 90000 bytes would become 30000. The start looks
        // like a video, unlike the random file, but the rest of the data is missing.
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
    }
    const std::vector<std::string> sources = {
        "rtsp://127.0.0.1:" + std::to_string(zt::FreePort()) + "/refused",
        "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/silent",
        "http://127.0.0.1:" + std::to_string(silent.port()) + "/silent.ts",
        tmp.file("missing.mp4"),
        random,
        truncated,
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i]);
        int id = 10 + static_cast<int>(i);
        auto f = PlayAsync(id, sources[i]);
        // Nobody calls Stop here, so a source that never answers has to be given up by the player
        // itself within the 40 seconds.
        ASSERT_TRUE(Returns(f, 40));
        EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, id), 1);
        // The cut file may still hold enough to connect once, so 0 and 1 are both accepted for it;
        // the other sources must not connect at all.
        EXPECT_LE(events.count(CAMERA_CONNECTED, id), sources[i] == truncated ? 1 : 0);
    }
    std::string log = zt::ReadLog();
    EXPECT_NE(log.find("open_video_stream invalid data input"), std::string::npos);
}

// Addresses that would put a control character on the wire (an injected RTSP header line) are
// refused before anything is opened; a file's path may hold a blank.
TEST_F(LivePlay, AddressesWithControlCharactersAreRefusedBeforeOpening) {
    zt::RtspServer rtsp;
    ASSERT_TRUE(rtsp.ok());
    // This address works on the running server, so a case built from it fails because of what was
    // added to it and not for want of a server.
    const std::string live = rtsp.url("/h264");
    // Covers carriage return, line feed, tab, blank and the delete character in network addresses,
    // and a line feed in a file path. The blank is refused in the network address, while the
    // copied file further down shows that a path may have one.
    const std::vector<std::string> refused = {
        live + "\r\nX-Injected: 1",
        live + "\n",
        "rtsp://127.0.0.1:" + std::to_string(rtsp.port()) + "/h\t264",
        "rtsp://127.0.0.1:" + std::to_string(rtsp.port()) + "/h 264",
        live + "\x7f",
        "http://127.0.0.1:" + std::to_string(rtsp.port()) + "/a\r\nHost: other",
        std::string("/videos/gate\n.mp4"),
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        // Seven cases take ids 20 to 26, which leaves 30 free for the file that must play.
        const int id = 20 + static_cast<int>(i);
        auto f = PlayAsync(id, refused[i]);
        ASSERT_TRUE(Returns(f, 40));
        EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, id), 1);
        EXPECT_EQ(events.count(CAMERA_CONNECTED, id), 0);
    }
    const std::string log = zt::ReadLog();
    EXPECT_NE(log.find("stream address with a control character or a blank refused"), std::string::npos);
    EXPECT_EQ(log.find("\r\nX-Injected"), std::string::npos);  // the log line stays one line

    std::string good = zt::MakeVideo("libx264", 320, 240, 1.0);
    ASSERT_FALSE(good.empty());
    const std::string blank = tmp.file("gate camera.mp4");
    // copy_file throws if the target exists; the directory belongs to this test, so the name is
    // free.
    std::filesystem::copy_file(good, blank);
    CameraWrapper::Play(30, "cam30", blank, false, false, false, true, 0, 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 30), 1);
}

// A 25 fps file of 10 s plays in 10 s: on the test clock, which moves only by the play thread's
// own pauses, the file's frames are due on the file clock whatever the window and the sound add
// to the passes (the sound waits for its device in real time, the test clock standing still).
struct PaceCase {
    const char* name;
    bool window;
    bool sound;
};

// Replaces real time by a clock that the test holds. Each pause of the play thread is reported to
// Observe, which moves the clock by its length, so the time a play took can be read from the clock
// and does not depend on the machine's speed.
class LivePace : public LivePlay, public ::testing::WithParamInterface<PaceCase> {
protected:
    static void Observe(uint32_t ms) {
        // Pauses of other threads are left out. If two threads each paused 40 ms side by side,
        // counting both would move the clock by 80 ms for 40 ms of play.
        if (std::this_thread::get_id() == player) clock->advance(ms);
    }
    void TearDown() override {
        // The observer goes before the clock it moves, and both go before the base class shuts the
        // library down. This also covers a test body that was left early.
        platform::SetSleepObserver(nullptr);
        platform::UseManualClock(nullptr);
        LivePlay::TearDown();
    }
    // Observe is static and has no test object to look into, so the thread and the clock it needs
    // are static too.
    static inline std::thread::id player;
    static inline platform::ManualClock* clock = nullptr;
};

TEST_P(LivePace, AFilePlaysInItsDuration) {
    const PaceCase& c = GetParam();
    std::unique_ptr<zt::XWindow> window;
    if (c.window) {
        if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
        window = std::make_unique<zt::XWindow>(160, 120);
        ASSERT_NE(window->id(), 0u);
    }
    // The sound case needs its own ffmpeg options for a second, audio input; both files have the
    // same picture size, rate and length, so the same limits hold for them.
    std::string file = c.sound ? zt::MakeMedia("pace_sound_10s.mp4",
                                               "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:"
                                               "sample_rate=44100 -t 10 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac")
                               : zt::MakeVideo("libx264", 160, 120, 10.0);
    ASSERT_FALSE(file.empty());
    platform::ManualClock manual;
    // The clock and the thread must be set before the observer is installed, because it uses both
    // at the first pause.
    clock = &manual;
    player = std::this_thread::get_id();
    platform::UseManualClock(&manual);
    platform::SetSleepObserver(&Observe);
    const uint64_t start = manual.tick();
    // Gives the four cases ids 40 to 43: with window and sound it is 40 + 2 + 1 = 43.
    const int id = 40 + static_cast<int>(c.window) * 2 + static_cast<int>(c.sound);
    // Must run on this thread, since its id was stored as the player's; from another thread the
    // clock would stand still.
    CameraWrapper::Play(id, "cam" + std::to_string(id), file, false, false, c.sound, c.window, window ? window->id() : 0, 1);
    const uint64_t played = manual.tick() - start;
    platform::SetSleepObserver(nullptr);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, id), 1);
    // At 25 frames a second the 250 frames are 40 ms apart, so the last is due at 249 * 40 = 9960
    // ms. The limits allow 300 ms either way; an extra 2 ms on each frame would add up to 500 ms
    // and fail.
    EXPECT_GE(played, 9700u);
    EXPECT_LE(played, 10300u);
}

INSTANTIATE_TEST_SUITE_P(Paths, LivePace,
                         ::testing::Values(PaceCase{"NoWindow", false, false}, PaceCase{"Window", true, false},
                                           PaceCase{"NoWindowSound", false, true}, PaceCase{"WindowSound", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LivePlay, StopFromAnotherThreadEndsPlay) {
    // The file has 30 s to play and Play gets 10 s to return after Stop, so running to the end of
    // the file cannot pass for stopping.
    std::string file = zt::MakeVideo("libx264", 320, 240, 30.0);
    auto f = PlayAsync(4, file);
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 4, 1, 20000));
    CameraWrapper::Stop(4);
    ASSERT_TRUE(Returns(f, 10));
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 4), 1);
}

TEST_F(LivePlay, StopDuringASilentOpenEndsPlay) {
    zt::SilentServer silent;
    auto f = PlayAsync(5, "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x");
    // No event tells that the open is under way, so a short sleep lets the player get into it
    // before Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CameraWrapper::Stop(5);
    // The limit is well below the 40 s that a silent source is given when nobody stops it: Stop
    // has to break into the open itself.
    ASSERT_TRUE(Returns(f, 10));
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 5), 1);
}

TEST_F(LivePlay, RtspH264AndHevcConnectAndLoseTheServer) {
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    auto a = PlayAsync(20, server.url("/h264"));
    auto b = PlayAsync(21, server.url("/hevc"));
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 20, 1, 20000));
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 21, 1, 20000));
    server.shutdown();
    ASSERT_TRUE(Returns(a, 20));
    ASSERT_TRUE(Returns(b, 20));
    for (int id : {20, 21}) {
        auto ev = events.events_of(id);
        EXPECT_EQ(events.count(CAMERA_CONNECTED, id), 1);
        // back() on an empty list is undefined, so the test must leave here if nothing was
        // recorded.
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().msg, CAMERA_LOST_CONNECTION);
    }
}

TEST_F(LivePlay, HttpSourcePlays) {
    std::string file = zt::MakeVideo("libx264", 320, 240, 3.0, "testsrc2", "ts");
    int port = zt::FreePort();
    // ffmpeg acts as the HTTP server for one client. It copies the stream without encoding it
    // again and, with -re, sends it at playing speed; when the 3 s file is through the server
    // ends, and with it the play.
    zt::ChildProcess server({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", file, "-c", "copy", "-f", "mpegts",
                             "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/live.ts"});
    // Gives ffmpeg time to open its port; a client that comes earlier would be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto f = PlayAsync(30, "http://127.0.0.1:" + std::to_string(port) + "/live.ts");
    EXPECT_TRUE(events.wait_for(CAMERA_CONNECTED, 30, 1, 20000));
    ASSERT_TRUE(Returns(f, 30));
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 30), 1);
}

TEST_F(LivePlay, DrawsIntoTheClientWindow) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    zt::XWindow window(160, 120);
    ASSERT_NE(window.id(), 0u);
    std::string red = zt::MakeVideo("libx264", 320, 240, 20.0, "color=c=red");
    auto f = PlayAsync(6, red, window.id());
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 6, 1, 20000));
    uint32_t rgb = 0;
    // The connection is announced before a frame need be on the screen, so the middle of the
    // 160x120 window is read until it turns red. The limits leave room for lossy coding and colour
    // conversion: 0xFE0000 gives 254, 0, 0 and passes.
    bool isRed = zt::WaitUntil([&] {
        if (!window.pixel(80, 60, rgb)) return false;
        return ((rgb >> 16) & 0xFF) > 200 && ((rgb >> 8) & 0xFF) < 60 && (rgb & 0xFF) < 60;
    }, 10000);
    EXPECT_TRUE(isRed) << std::hex << rgb;
    uint32_t corner = 0;
    // A point near the edge shows that the picture fills the window and not just its middle.
    EXPECT_TRUE(window.pixel(2, 2, corner));
    EXPECT_GT((corner >> 16) & 0xFF, 200u);
    // A second play of the healthy camera answers at once and the first play goes on.
    CameraWrapper::Play(6, "cam6", red, false, false, false, true, window.id(), 1);
    // The second call returned on this thread while the first play still runs, so there are two
    // connections and no loss. Had it taken over the camera, the first play would have reported a
    // loss.
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 6), 2);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 6), 0);
    EXPECT_TRUE(CameraWrapper::UpdateIsRender(6, true));
    EXPECT_FALSE(CameraWrapper::IsCameraHangs(6));
    CameraWrapper::Stop(6);
    ASSERT_TRUE(Returns(f, 10));
}

// The colour at the middle of a window, once it is drawn.
bool WindowShows(const zt::XWindow& w, const std::function<bool(int r, int g, int b)>& pred, uint32_t& rgb) {
    // A pixel that cannot be read counts as not yet drawn and is tried again. The last colour read
    // stays in rgb, so the caller can print it when the wait fails.
    return zt::WaitUntil([&] {
        if (!w.pixel(80, 60, rgb)) return false;
        return pred((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    }, 15000);
}

TEST_F(LivePlay, RtspHttpAndFileCamerasPlayAtOnceIntoTheirWindows) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    const std::string green = zt::MakeVideo("libx264", 320, 240, 20.0, "color=c=green");
    // The file has to be registered under its path before a camera asks for it.
    server.serveFile("/green", green);
    const std::string blueTs = zt::MakeVideo("libx264", 320, 240, 20.0, "color=c=blue", "ts");
    // With SHORT set in the environment the red file lasts 1 s instead of 20.
    const std::string red = zt::MakeVideo("libx264", 320, 240, getenv("SHORT") ? 1.0 : 20.0, "color=c=red");
    int port = zt::FreePort();
    zt::ChildProcess http({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", blueTs, "-c", "copy", "-f", "mpegts",
                           "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/live.ts"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // Declared before the futures, so the windows are destroyed after them: even when an assertion
    // leaves the test early, the plays have returned before their windows go.
    zt::XWindow wRtsp(160, 120), wHevc(160, 120), wHttp(160, 120), wFile(160, 120);
    auto a = PlayAsync(40, server.url("/green"), wRtsp.id());
    auto b = PlayAsync(41, server.url("/hevc"), wHevc.id());
    auto c = PlayAsync(42, "http://127.0.0.1:" + std::to_string(port) + "/live.ts", wHttp.id());
    auto d = PlayAsync(43, red, wFile.id());
    for (int id : {40, 41, 42, 43}) ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, id, 1, 20000)) << id;

    uint32_t rgb = 0;
    // The limit for green is lower than for the other colours because ffmpeg's "green" is
    // 0x008000, a level of 128 and not 255. The HEVC stream has no single colour, so for it
    // anything but black will do.
    EXPECT_TRUE(WindowShows(wRtsp, [](int r, int g, int b) { return g > 90 && r < 60 && b < 60; }, rgb)) << std::hex << rgb;
    EXPECT_TRUE(WindowShows(wHevc, [](int r, int g, int b) { return r + g + b > 0; }, rgb)) << std::hex << rgb;
    EXPECT_TRUE(WindowShows(wHttp, [](int r, int g, int b) { return b > 200 && r < 60 && g < 60; }, rgb)) << std::hex << rgb;
    EXPECT_TRUE(WindowShows(wFile, [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; }, rgb)) << std::hex << rgb;

    // All cameras are told to stop before the first is waited for, so they wind down at the same
    // time.
    for (int id : {40, 41, 42, 43}) CameraWrapper::Stop(id);
    for (auto* f : {&a, &b, &c, &d}) ASSERT_TRUE(Returns(*f, 20));
    for (int id : {40, 41, 42, 43}) {
        EXPECT_EQ(events.count(CAMERA_CONNECTED, id), 1) << id;
        EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, id), 1) << id;
    }
}

// The library is shut down, while a camera draws or after its file ended, and set up again in
// the same process: the camera played again, into the same window or a new one, draws its picture
// as before and stops when told.
struct AfterExitCase {
    const char* name;
    bool sameWindow;
    bool firstEnds;  // the first file ends before the shut-down
};
class LivePlayAfterExit : public LivePlay, public ::testing::WithParamInterface<AfterExitCase> {};

TEST_P(LivePlayAfterExit, DrawsItsPictureAndStops) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    const AfterExitCase& c = GetParam();
    const std::string red = zt::MakeVideo("libx264", 320, 240, c.firstEnds ? 1.0 : 20.0, "color=c=red");
    const std::string blue = zt::MakeVideo("libx264", 320, 240, 20.0, "color=c=blue");
    uint32_t rgb = 0;
    // Lives outside the block below because the same-window case draws into it again after the
    // library has been set up anew.
    zt::XWindow first(160, 120);
    {
        auto f = PlayAsync(9, red, first.id());
        ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 9, 1, 20000));
        EXPECT_TRUE(WindowShows(first, [](int r, int g, int b) { return r > 200 && g < 60 && b < 60; }, rgb))
            << std::hex << rgb;
        // When the file ends first, Play has returned before the shut-down. In the other cases the
        // wait after Exit is the first one, and it proves that Exit ended a play with most of its
        // 20 s still to go.
        if (c.firstEnds) ASSERT_TRUE(Returns(f, 20));
        CameraWrapper::Exit();
        ASSERT_TRUE(Returns(f, 20));
    }
    ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    zt::XWindow second(160, 120);
    const zt::XWindow& window = c.sameWindow ? first : second;
    // The second file is blue where the first was red, so a picture left in a reused window cannot
    // pass for a new one.
    auto f = PlayAsync(9, blue, window.id());
    // The recorder was not reset by the shut-down, so the new connection is the camera's second.
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 9, 2, 20000));
    EXPECT_TRUE(WindowShows(window, [](int r, int g, int b) { return b > 200 && r < 60 && g < 60; }, rgb))
        << std::hex << rgb;
    CameraWrapper::Stop(9);
    ASSERT_TRUE(Returns(f, 20));
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 9), 2);
}

INSTANTIATE_TEST_SUITE_P(Windows, LivePlayAfterExit,
                         ::testing::Values(AfterExitCase{"NewWindow", false, false},
                                           AfterExitCase{"SameWindow", true, false},
                                           AfterExitCase{"AfterTheFileEnded", false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LivePlay, ACameraWhoseServerCameBackConnectsAgain) {
    std::string url;
    {
        zt::RtspServer server;
        ASSERT_TRUE(server.ok());
        url = server.url("/h264");
        auto a = PlayAsync(44, url);
        ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 44, 1, 20000));
        server.shutdown();
        // Play does not wait for the server to return: it reports the loss and ends, and
        // connecting again takes a new call.
        ASSERT_TRUE(Returns(a, 20));
        EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 44), 1);
    }
    // The client plays the camera again once its server is back (here on a port of its own).
    zt::RtspServer back;
    ASSERT_TRUE(back.ok());
    auto b = PlayAsync(44, back.url("/h264"));
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 44, 2, 20000));
    CameraWrapper::Stop(44);
    ASSERT_TRUE(Returns(b, 20));
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 44), 2);
}

TEST_F(LivePlay, AWindowIdThatNamesNoWindowFailsWithoutEndingTheProcess) {
    if (!zt::HasDisplay()) GTEST_SKIP() << "no X display";
    std::string file = zt::MakeVideo("libx264", 320, 240, 10.0);
    auto f = PlayAsync(7, file, 0x1234567);
    // X answers a request on an unknown window with an error that Xlib's default handler turns
    // into an exit of the process, so getting as far as these checks is part of the test.
    ASSERT_TRUE(Returns(f, 30));
    // The connection is still announced once: the source is good, and the window fails the play
    // only afterwards.
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 7), 1);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 7), 1);
}

TEST_F(LivePlay, HundredCamerasWithoutDrawingConnectAndExitStopsThem) {
    // The file lasts 60 s, so cameras that started early are meant to be still playing when the
    // last of the hundred connects.
    std::string file = zt::MakeVideo("libx264", 160, 120, 60.0);
    std::vector<std::future<void>> plays;
    for (int id = 0; id < 100; ++id) plays.push_back(PlayAsync(id, file, 0, false));
    for (int id = 0; id < 100; ++id) EXPECT_TRUE(events.wait_for(CAMERA_CONNECTED, id, 1, 60000)) << id;
    CameraWrapper::Exit();
    // No camera was stopped by itself: Exit alone has to end all the plays.
    for (auto& f : plays) ASSERT_TRUE(Returns(f, 20));
    for (int id = 0; id < 100; ++id) EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, id), 1) << id;
    // Ids outside the table do nothing.
    CameraWrapper::Play(100, "x", file, false, false, false, false, 0, 1);
    CameraWrapper::Play(-1, "x", file, false, false, false, false, 0, 1);
    // For an id without a camera the answers are fixed: true for the drawing switch and false for
    // hanging.
    EXPECT_TRUE(CameraWrapper::UpdateIsRender(100, true));
    EXPECT_FALSE(CameraWrapper::IsCameraHangs(-1));
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 100) + events.count(CAMERA_CONNECTED, -1), 0);
}

// The Linux default finds no adapter: a camera sent to the hardware falls back to the processor.
TEST_F(LivePlay, NoAdapterFallsBackToTheProcessorOnTheNextPlay) {
    VediFunctions::UseGPU = true;
    std::string file = zt::MakeVideo("libx264", 320, 240, 1.0);
    // This play gives up before connecting, but it leaves the camera marked for the processor; the
    // same call further down then connects with gpu = 0.
    CameraWrapper::Play(8, "cam8", file, false, false, false, true, 0, 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 8), 0);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 8), 1);
    std::string log = zt::ReadLog();
    EXPECT_NE(log.find("GetAdapterIndexFromHandle() return -1; camName = cam8; isMainStream = True"), std::string::npos);
    EXPECT_NE(log.find("Chuyen qua dung CPU cho camera cam8"), std::string::npos);
    CameraWrapper::Play(8, "cam8", file, false, false, false, true, 0, 1);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 8), 1);
    EXPECT_NE(zt::ReadLog().find("camera cam8 connected, size = 320x240, gpu = 0"), std::string::npos);
}

struct FallbackCase {
    const char* name;
    platform::HRESULT present;  // answer of every presentation
    bool detectLater;      // plate detection switched on while streaming
    const char* logText;  // "%s" stands for the camera's name
    int camera;           // a camera of its own: a fall-back keeps a camera on the processor for good
};

class LiveFallback : public LivePlay, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(LiveFallback, HardwareFailuresMoveTheCameraToTheProcessor) {
    const int cam = GetParam().camera;
    const std::string name = "cam" + std::to_string(cam);
    auto withName = [&](std::string text) {
        // Replaces each "%s", so "camera %s connected" becomes "camera cam9 connected". The loop
        // ends because the name put in holds no "%s" itself.
        for (size_t p; (p = text.find("%s")) != std::string::npos;) text.replace(p, 2, name);
        return text;
    };
    if (!zt::HasDisplay()) GTEST_SKIP() << "the hardware path needs a window";
    platform::FakeGpuPlatform gpu;
    // The answer is set before the layer is installed and the camera played, so it holds from the
    // first presentation on.
    gpu.SetResult("Present", GetParam().present);
    platform::UseGpuPlatform(&gpu);
    AdapterManagement::Forget();
    VediFunctions::UseGPU = true;
    GlobalProvider::IsSupportLPR = true;
    events.plateDetect = false;
    zt::XWindow window(160, 120);
    std::string file = zt::MakeVideo("libx264", 320, 240, 20.0);
    auto f = PlayAsync(cam, file, window.id());
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 1, 20000));
    EXPECT_NE(zt::ReadLog().find(withName("camera %s connected, size = 320x240, gpu = 1")), std::string::npos);
    if (GetParam().detectLater) {
        // Switch detection on once the hardware path is presenting, not while it is still set up.
        ASSERT_TRUE(zt::WaitUntil([&] { return gpu.presents() > 2; }, 20000));
        // Drawing and window stay as they were, so the detection flag is the only change that can
        // end this play.
        CameraWrapper::UpdateHandle(cam, false, true, true, window.id(), 1);
    }
    ASSERT_TRUE(Returns(f, 30));
    EXPECT_NE(zt::ReadLog().find(withName(GetParam().logText)), std::string::npos);
    // Play has returned, so whatever it made through the layer must be gone by now, also on these
    // failure routes.
    EXPECT_EQ(gpu.liveObjects(), 0);
    EXPECT_EQ(gpu.loadedLibraries(), 0);
    EXPECT_EQ(gpu.violations(), 0);
    // The next play decodes on the processor, also with a new window.
    zt::XWindow other(160, 120);
    // The first play is already over; a Stop that comes late must not keep the next play from
    // starting.
    CameraWrapper::Stop(cam);
    // A different window shows that the move to the processor belongs to the camera and not to the
    // window it failed in.
    auto g = PlayAsync(cam, file, other.id());
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, cam, 2, 20000));
    EXPECT_NE(zt::ReadLog().find(withName("camera %s connected, size = 320x240, gpu = 0")), std::string::npos);
    CameraWrapper::Stop(cam);
    ASSERT_TRUE(Returns(g, 10));
}

// The log is searched for these texts as parts of a line, so an entry may stop early, as the one
// for the lost device does. Ids 9, 10 and 11 keep one route's fall-back from deciding another's
// first play.
INSTANTIATE_TEST_SUITE_P(
    Routes, LiveFallback,
    ::testing::Values(
        FallbackCase{"DrawingFails", platform::kE_FAIL, false, "Chuyen qua dung CPU do render loi, camera = %s, gpu False, isRenderFrame = True", 9},
        FallbackCase{"DeviceLost", platform::kD3DERR_DEVICELOST, false, "Chuyen qua dung CPU do render loi, camera = %s, gpu False", 10},
        FallbackCase{"PlateDetection", platform::kS_OK, true, "Bo dung gpu do da bat nhan dien bien so, camera = %s, gpu False, isRenderFrame = True", 11}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
