// Cameras played with their sound through the client operations, on SDL's disk output (what
// would be heard, captured in a file) or its dummy output: files and RTSP sound against the
// ffmpeg command's decoding, a live G.711 camera, no output device, a device that stops playing,
// many cameras at once, and zelmor watch's WAV capture.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/Callback.h"
#include "base/Console.h"
#include "base/GlobalProvider.h"
#include "client/CameraWrapper.h"
#include "support/AudioSupport.h"
#include "support/LiveSupport.h"

using Zelmor_ALPR_Core::CameraWrapper;

namespace {

class SoundPlay : public ::testing::Test {
protected:
    // The output driver is chosen before the library starts SDL.
    void Start(const char* driver) {
        setenv("SDL_AUDIODRIVER", driver, 1);
        setenv("SDL_DISKAUDIOFILE", capture().c_str(), 1);
        zt::UseTestSettings(tmp.path(), false);
        console = std::fopen(tmp.file("console.txt").c_str(), "w+");
        console::SetConsoleStream(console);
        ASSERT_TRUE(CameraWrapper::InitializeLib(false, false));
    }
    void TearDown() override {
        CameraWrapper::Exit();
        console::SetConsoleStream(nullptr);
        if (console) std::fclose(console);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    std::string capture() const { return tmp.file("heard.s16"); }
    std::string Console() {
        std::fflush(console);
        return zt::ReadText(tmp.file("console.txt"));
    }
    std::future<void> PlayAsync(int id, const std::string& url) {
        return std::async(std::launch::async, [=] {
            CameraWrapper::Play(id, "cam" + std::to_string(id), url, false, false, true, true, 0, 1);
        });
    }
    // The yes/no payload of the camera's last CAMERA_SUPPORT_AUDIO, -1 without one.
    int SupportAudio(int id) const {
        int flag = -1;
        for (const zt::Event& e : events.events_of(id))
            if (e.msg == CAMERA_SUPPORT_AUDIO) flag = e.flag;
        return flag;
    }
    // The output devices that are playing now.
    static std::vector<SDL_AudioDeviceID> PlayingDevices() {
        std::vector<SDL_AudioDeviceID> out;
        for (SDL_AudioDeviceID id = 2; id < 32; ++id)
            if (SDL_GetAudioDeviceStatus(id) == SDL_AUDIO_PLAYING) out.push_back(id);
        return out;
    }
    zt::TempDir tmp;
    zt::EventRecorder events;
    FILE* console = nullptr;
};

// H.264 pictures with 4 s of sweeping tones (one per channel) of the given rate, layout and codec.
std::string SweepMedia(const std::string& name, int rate, bool stereo, const std::string& codec) {
    std::string sweep = "aevalsrc='0.4*sin(2*PI*(200+300*t)*t)";
    if (stereo) sweep += "|0.3*sin(2*PI*(500+100*t)*t)";
    sweep += ":s=" + std::to_string(rate) + ":d=4'";
    return zt::MakeMedia(name, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i " + sweep +
                                   " -t 4 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a " + codec + " -shortest");
}

struct HeardCase {
    const char* name;
    const char* file;
    int rate;
    bool stereo;
    const char* codec;
    bool rtsp;
};

class SoundHeard : public SoundPlay, public ::testing::WithParamInterface<HeardCase> {};

// What the output plays, without its runs of silence, is the ffmpeg command's decoding of the
// source at 44100 Hz stereo: the same length within one device buffer, at 60 dB or better.
TEST_P(SoundHeard, TheOutputPlaysTheSourcesSound) {
    const HeardCase& c = GetParam();
    std::string file = SweepMedia(c.file, c.rate, c.stereo, c.codec);
    ASSERT_FALSE(file.empty());
    ASSERT_NO_FATAL_FAILURE(Start("disk"));
    std::unique_ptr<zt::RtspServer> server;
    std::string url = file;
    if (c.rtsp) {
        server = std::make_unique<zt::RtspServer>();
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(server->serveFile("/sweep", file));
        url = server->url("/sweep");
    }
    auto play = PlayAsync(5, url);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 5), 1);
    EXPECT_EQ(SupportAudio(5), 1);
    const std::string out = Console();
    EXPECT_NE(out.find("audioCodecCtx->sample_fmt: "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("audioCodecCtx->codecID: ") + (std::string(c.codec) == "aac" ? "aac" : "pcm_mulaw")),
              std::string::npos) << out;

    const zt::Stereo heard = zt::WithoutSilence(zt::ReadSamples(capture()));
    const zt::Stereo reference = zt::WithoutSilence(zt::ReferenceSound(file, tmp.path()));
    ASSERT_GT(zt::Frames(reference), 44100u * 3);
    EXPECT_NEAR(static_cast<double>(zt::Frames(heard)), static_cast<double>(zt::Frames(reference)), 4096);
    // Over RTSP the sound's first frame does not arrive whole (the server's packetising of the
    // file's start): compared from the second frame on.
    int lag = 0;
    EXPECT_GE(zt::AlignedSnrDb(reference, heard, 8192, &lag, c.rtsp ? 2048 : 0), 60.0) << "lag " << lag;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SoundHeard,
    ::testing::Values(HeardCase{"Aac44", "sweep_aac44.mp4", 44100, true, "aac", false},
                      HeardCase{"Aac48", "sweep_aac48.mp4", 48000, true, "aac", false},
                      HeardCase{"Mulaw8Mono", "sweep_mulaw8.mkv", 8000, false, "pcm_mulaw", false},
                      HeardCase{"RtspAac44", "sweep_aac44.mp4", 44100, true, "aac", true}),
    [](const auto& i) { return std::string(i.param.name); });

// A live camera with G.711 sound, 8 kHz mono: once the first second has passed, the output never
// runs dry, the tone is 1 kHz, and both channels carry the same sound.
TEST_F(SoundPlay, ALiveMonoCameraPlaysWithoutGaps) {
    ASSERT_NO_FATAL_FAILURE(Start("disk"));
    zt::RtspServer server;
    ASSERT_TRUE(server.ok());
    auto play = PlayAsync(6, server.url("/pcmu"));
    ASSERT_TRUE(events.wait_for(CAMERA_CONNECTED, 6, 1, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    CameraWrapper::Stop(6);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(SupportAudio(6), 1);
#if defined(__SANITIZE_THREAD__)
    // The sound comes in real time; under this sanitizer the play thread may fall behind it.
    GTEST_SKIP() << "real-time sound: its gaps are not checked under the thread sanitizer";
#endif
    zt::Stereo heard = zt::ReadSamples(capture());
    ASSERT_GT(zt::Frames(heard), 44100u * 3);
    heard.erase(heard.begin(), heard.begin() + 2 * 44100);
    EXPECT_LT(zt::LongestInnerSilence(heard), 16u);
    EXPECT_NEAR(zt::ToneHz(heard, 0), 1000.0, 10.0);
    bool same = true;
    for (size_t i = 0; i + 1 < heard.size() && same; i += 2) same = heard[i] == heard[i + 1];
    EXPECT_TRUE(same);
}

// No output device opens (ALSA without a sound card): the camera plays its pictures, connected
// once, the failure is written once, and the play ends with the file.
TEST_F(SoundPlay, NoOutputDeviceLeavesThePicturesPlaying) {
    std::string file = SweepMedia("sweep_aac44.mp4", 44100, true, "aac");
    ASSERT_FALSE(file.empty());
    setenv("ALSA_CONFIG_PATH", tmp.file("no-alsa.conf").c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(Start("alsa"));
    auto play = PlayAsync(7, file);
    ASSERT_EQ(play.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    unsetenv("ALSA_CONFIG_PATH");
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 7), 1);
    EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, 7), 1);
    const std::string log = zt::ReadLog();
    const size_t first = log.find("SDL_OpenAudioDevice() fail");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("SDL_OpenAudioDevice() fail", first + 1), std::string::npos);
}

// A device that stops playing mid-stream: Stop still ends the play; left alone, the device is
// closed after 2 s and the sound goes on on a new one.
struct StallCase {
    const char* name;
    bool stop;
};
class SoundStall : public SoundPlay, public ::testing::WithParamInterface<StallCase> {};

TEST_P(SoundStall, ADeviceThatStopsPlayingHoldsNothingUp) {
    std::string file = zt::MakeMedia("sound_aac_20s.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                     "sine=frequency=440:sample_rate=44100 -t 20 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac");
    ASSERT_FALSE(file.empty());
    ASSERT_NO_FATAL_FAILURE(Start("dummy"));
    auto play = PlayAsync(8, file);
    std::vector<SDL_AudioDeviceID> devices;
    ASSERT_TRUE(zt::WaitUntil([&] { return (devices = PlayingDevices()).size() == 1; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SDL_PauseAudioDevice(devices[0], 1);
    if (GetParam().stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        CameraWrapper::Stop(8);
        EXPECT_EQ(play.wait_for(std::chrono::seconds(6)), std::future_status::ready);
    } else {
        EXPECT_TRUE(zt::WaitUntil([] { return zt::ReadLog().find("audio device stopped playing") != std::string::npos; }, 10000));
        EXPECT_TRUE(zt::WaitUntil([] { return PlayingDevices().size() == 1; }, 5000));
        EXPECT_NE(play.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        CameraWrapper::Stop(8);
    }
    ASSERT_EQ(play.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(events.count(CAMERA_CONNECTED, 8), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoundStall,
                         ::testing::Values(StallCase{"Stop", true}, StallCase{"LeftAlone", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Eight cameras with sound at once (run under the sanitizers too). SDL's dummy output opens one
// device at a time ("Audio device already open"): the cameras that find none play their pictures
// and try again at each packet.
TEST_F(SoundPlay, EightCamerasWithSoundAtOnce) {
    std::string file = SweepMedia("sweep_aac44.mp4", 44100, true, "aac");
    ASSERT_FALSE(file.empty());
    ASSERT_NO_FATAL_FAILURE(Start("dummy"));
    std::vector<std::future<void>> plays;
    for (int id = 20; id < 28; ++id) plays.push_back(PlayAsync(id, file));
    size_t mostPlaying = 0;
    for (auto& p : plays) {
        while (p.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            mostPlaying = std::max(mostPlaying, PlayingDevices().size());
    }
    EXPECT_GE(mostPlaying, 1u);
    for (int id = 20; id < 28; ++id) {
        EXPECT_EQ(events.count(CAMERA_CONNECTED, id), 1) << id;
        EXPECT_EQ(events.count(CAMERA_LOST_CONNECTION, id), 1) << id;
        EXPECT_EQ(SupportAudio(id), 1) << id;
    }
}

// zelmor watch --audio-file: the sound of `zelmor sample`'s video (its 440 Hz tone) as a WAV file
// of the sample's length; with two sources the flag is refused.
TEST(WatchSound, AudioFileWritesWhatWouldBeHeard) {
    zt::TempDir tmp;
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    const std::string video = tmp.file("gate.mp4"), wav = tmp.file("heard.wav");
    ASSERT_EQ(zt::Run(bin + "/zelmor sample " + video + " --vehicles 1 --seed 3 >/dev/null 2>&1"), 0);
    ASSERT_EQ(zt::Run("ZELMOR_BASE_DIR=" + tmp.path() + " " + bin + "/zelmor watch --audio-file " + wav + " " + video +
                      " >/dev/null 2>" + tmp.file("err.txt")), 0) << zt::ReadText(tmp.file("err.txt"));
    const std::string bytes = zt::ReadText(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    const zt::Stereo heard = zt::ReadSamples(wav, 44);
    const zt::Stereo reference = zt::ReferenceSound(video, tmp.path());
    EXPECT_NEAR(static_cast<double>(zt::Frames(heard)), static_cast<double>(zt::Frames(reference)), 44100);
    EXPECT_NEAR(zt::ToneHz(zt::WithoutSilence(heard), 0), 440.0, 5.0);

    const std::string err = tmp.file("err2.txt");
    EXPECT_EQ(zt::Run(bin + "/zelmor watch --audio-file " + wav + " " + video + " " + video + " >/dev/null 2>" + err), 2);
    EXPECT_NE(zt::ReadText(err).find("--audio-file takes one source"), std::string::npos);
}

// zelmor watch --audio where no output device opens: said once, and the pictures play to the end.
TEST(WatchSound, NoOutputDeviceIsSaidOnce) {
    zt::TempDir tmp;
    const std::string bin = ZELMOR_TEST_BIN_DIR;
    const std::string video = zt::MakeMedia("sound_aac_3s.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                            "sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(video.empty());
    const std::string out = tmp.file("out.txt"), err = tmp.file("err.txt");
    ASSERT_EQ(zt::Run("SDL_AUDIODRIVER=alsa ALSA_CONFIG_PATH=" + tmp.file("none.conf") + " ZELMOR_BASE_DIR=" + tmp.path() +
                      " " + bin + "/zelmor watch --audio " + video + " >" + out + " 2>" + err), 0);
    const std::string text = zt::ReadText(err);
    const size_t first = text.find("no audio output device opens");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("no audio output device opens", first + 1), std::string::npos) << text;
    EXPECT_NE(zt::ReadText(out).find("CAMERA_LOST_CONNECTION"), std::string::npos);
    EXPECT_EQ(zt::ReadText(out).find("audioCodecCtx"), std::string::npos);  // the event stream stays JSON
}

}  // namespace
