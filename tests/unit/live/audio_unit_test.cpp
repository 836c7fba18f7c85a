// The stream's sound with real decoders on SDL's dummy output: the set-up, the output device's
// life, packets that give no sound yet, the wait for room on the device, and the pause that
// drains the decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <SDL2/SDL.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "base/Console.h"
#include "live/DecoderStreamInfo.h"
#include "platform/Platform.h"
#include "support/AudioSupport.h"
#include "support/LiveSupport.h"

namespace {

class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
        zt::UseTestSettings(tmp.path(), false);
        console = std::fopen(tmp.file("console.txt").c_str(), "w+");
        console::SetConsoleStream(console);
    }
    void TearDown() override {
        d.reset();
        console::SetConsoleStream(nullptr);
        std::fclose(console);
        platform::UseManualClock(nullptr);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    // A stream with the file's pictures and its sound (or the given sound parameters), built.
    void Build(const zt::AudioPackets& media, const AVCodecParameters* audio = nullptr) {
        d = std::make_unique<DecoderStreamInfo>();
        d->isUseGPU = false;
        d->isMainStream = true;
        std::snprintf(d->camName, sizeof d->camName, "cam1");
        d->videoStreamInfo = std::make_unique<RTSPStreamInfo>();
        d->audioStreamInfo = std::make_unique<RTSPStreamInfo>();
        d->videoStreamInfo->UpdateAVCodecParameters(media.video, 1);
        d->audioStreamInfo->UpdateAVCodecParameters(audio ? audio : media.audio, 1);
        d->hasAudio = true;
        ASSERT_EQ(d->UpdateDecoder(d->videoStreamInfo.get(), ChannelHandle{}), DECODER_OK);
    }
    std::string Console() {
        std::fflush(console);
        return zt::ReadText(tmp.file("console.txt"));
    }
    DXVA2_Decoder& decoder() { return *d->decoder; }
    static uint32_t Queued(const DXVA2_Decoder& dec) { return SDL_GetQueuedAudioSize(dec.audioDeviceId); }

    zt::TempDir tmp;
    FILE* console = nullptr;
    std::unique_ptr<DecoderStreamInfo> d;
};

// H.264 pictures with 3 s of sound of the given codec and layout.
std::string Media(const std::string& name, const std::string& audio) {
    return zt::MakeMedia(name, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i " + audio +
                                   " -t 3 -c:v libx264 -pix_fmt yuv420p -g 25 -shortest");
}

TEST_F(Sound, ACodecFfmpegDoesNotKnowLeavesTheStreamSilent) {
    zt::AudioPackets media(Media("sound_aac.mp4", "sine=frequency=440:sample_rate=44100 -c:a aac"));
    ASSERT_NE(media.audio, nullptr);
    AVCodecParameters* unknown = avcodec_parameters_alloc();
    avcodec_parameters_copy(unknown, media.audio);
    unknown->codec_id = static_cast<AVCodecID>(99999);
    Build(media, unknown);
    avcodec_parameters_free(&unknown);
    EXPECT_FALSE(d->hasAudio);
    EXPECT_TRUE(d->IsDecoderInit());
    EXPECT_NE(zt::ReadLog().find("audio avcodec_find_decoder() return NULL; codecID = 99999; camName = cam1; isMainStream = True"),
              std::string::npos);
    EXPECT_EQ(Console().find("audioCodecCtx"), std::string::npos);
    EXPECT_FALSE(decoder().PushAudioPacket(media.packets.at(0)));
}

struct CodecRow {
    const char* file;
    const char* audio;
    const char* name;
};
class SoundCodecs : public Sound, public ::testing::WithParamInterface<CodecRow> {};

// The set-up's two lines, one device per build, and every packet's sound queued at 44100 Hz.
TEST_P(SoundCodecs, OpensOneDevicePerBuildAndQueuesTheSound) {
    const CodecRow& c = GetParam();
    zt::AudioPackets media(Media(c.file, c.audio));
    ASSERT_NE(media.audio, nullptr);
    ASSERT_GE(media.packets.size(), 4u);
    Build(media);
    ASSERT_TRUE(d->hasAudio);
    const std::string out = Console();
    EXPECT_NE(out.find("audioCodecCtx->sample_fmt: " + std::to_string(decoder().audioCodecContext->sample_fmt)), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("audioCodecCtx->codecID: ") + c.name), std::string::npos) << out;
    EXPECT_FALSE(decoder().isAudioDeviceOpened);

    ASSERT_TRUE(decoder().PushAudioPacket(media.packets[0]));
    ASSERT_TRUE(decoder().isAudioDeviceOpened);
    const uint32_t first = decoder().audioDeviceId;
    EXPECT_EQ(SDL_GetAudioDeviceStatus(first), SDL_AUDIO_PLAYING);
    // Held still, the device keeps what is queued: the next packet's sound is all there, at 44100 Hz
    // stereo, 4 bytes a frame (the resampler may hold back a few frames).
    SDL_PauseAudioDevice(first, 1);
    SDL_ClearQueuedAudio(first);
    const AVCodecParameters* a = media.audio;
    ASSERT_TRUE(decoder().PushAudioPacket(media.packets[1]));
    EXPECT_EQ(decoder().audioDeviceId, first);
    const int bits = av_get_bits_per_sample(a->codec_id);
    const int samples = a->frame_size > 0 ? a->frame_size : media.packets[1]->size * 8 / (bits * a->ch_layout.nb_channels);
    EXPECT_NEAR(Queued(decoder()), static_cast<double>(samples) * 44100 / a->sample_rate * 4, 64 * 4);
    SDL_PauseAudioDevice(first, 0);
    ASSERT_TRUE(decoder().PushAudioPacket(media.packets[2]));
    EXPECT_EQ(decoder().audioDeviceId, first);

    d->DestroyDecoder();
    EXPECT_EQ(SDL_GetAudioDeviceStatus(first), SDL_AUDIO_STOPPED);  // closed
    ASSERT_EQ(d->UpdateDecoder(d->videoStreamInfo.get(), ChannelHandle{}), DECODER_OK);
    ASSERT_TRUE(d->hasAudio);
    EXPECT_FALSE(decoder().isAudioDeviceOpened);
    ASSERT_TRUE(decoder().PushAudioPacket(media.packets[3]));
    EXPECT_TRUE(decoder().isAudioDeviceOpened);
    EXPECT_EQ(SDL_GetAudioDeviceStatus(decoder().audioDeviceId), SDL_AUDIO_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SoundCodecs,
    ::testing::Values(CodecRow{"sound_aac.mp4", "sine=frequency=440:sample_rate=44100 -c:a aac", "aac"},
                      CodecRow{"sound_aac48.mp4", "sine=frequency=440:sample_rate=48000 -c:a aac", "aac"},
                      CodecRow{"sound_mulaw.mkv", "sine=frequency=440:sample_rate=8000 -ac 1 -c:a pcm_mulaw", "pcm_mulaw"},
                      CodecRow{"sound_s16.mkv", "sine=frequency=440:sample_rate=44100 -ac 1 -c:a pcm_s16le", "pcm_s16le"}),
    [](const auto& i) { return std::string(i.param.name) + "_" + std::to_string(i.index); });

// Vorbis gives no sound for its first packet: the push answers true and queues nothing.
TEST_F(Sound, APacketThatGivesNoSoundYetQueuesNothing) {
    zt::AudioPackets media(zt::MakeMedia("sound_vorbis.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                         "sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -pix_fmt yuv420p "
                                         "-c:a vorbis -strict experimental -ac 2 -shortest"));
    ASSERT_NE(media.audio, nullptr);
    Build(media);
    ASSERT_TRUE(d->hasAudio);
    uint32_t ret = 0;
    ASSERT_TRUE(decoder().PushAudioPacket(media.packets.at(0)));
    EXPECT_TRUE(decoder().isAudioDeviceOpened);
    EXPECT_EQ(Queued(decoder()), 0u);
    AVFrame* f = decoder().DecodeAudioFrame(media.packets.at(1), ret);
    EXPECT_EQ(ret, DECODER_OK);
    EXPECT_NE(f, nullptr);
    av_frame_free(&f);
}

// With the device held still and `queued` bytes on it, a push waits exactly when more than one
// device buffer (16384 bytes) is queued, whatever the stream's channel count; it then queues its
// sound once the device has played enough.
struct WaitRow {
    const char* name;
    int channels;
    uint32_t queued;
    bool waits;
};
class SoundWait : public Sound, public ::testing::WithParamInterface<WaitRow> {};

TEST_P(SoundWait, PushWaitsForRoomOnTheDevice) {
    const WaitRow& w = GetParam();
    zt::AudioPackets media(Media(w.channels == 1 ? "sound_s16.mkv" : "sound_s16_stereo.mkv",
                                 std::string("sine=frequency=440:sample_rate=44100 -ac ") + std::to_string(w.channels) +
                                     " -c:a pcm_s16le"));
    ASSERT_GE(media.packets.size(), 2u);
    Build(media);
    ASSERT_TRUE(decoder().PushAudioPacket(media.packets[0]));
    const SDL_AudioDeviceID id = decoder().audioDeviceId;
    SDL_PauseAudioDevice(id, 1);
    SDL_ClearQueuedAudio(id);
    std::vector<uint8_t> bytes(w.queued, 1);
    ASSERT_EQ(SDL_QueueAudio(id, bytes.data(), w.queued), 0);
    auto push = std::async(std::launch::async, [&] { return decoder().PushAudioPacket(media.packets[1]); });
    const bool waited = push.wait_for(std::chrono::milliseconds(400)) == std::future_status::timeout;
    EXPECT_EQ(waited, w.waits);
    SDL_PauseAudioDevice(id, 0);
    ASSERT_EQ(push.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(push.get());
    const uint32_t packetBytes = static_cast<uint32_t>(media.packets[1]->size / w.channels * 2);
    SDL_PauseAudioDevice(id, 1);
    const uint32_t after = Queued(decoder());
    // Nothing dropped before the wait ended; the sound queued on top of at most one device buffer.
    EXPECT_GE(after, packetBytes);
    EXPECT_LE(after, DXVA2_Decoder::kAudioQueueBound + packetBytes);
    if (!w.waits) EXPECT_EQ(after, w.queued + packetBytes);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SoundWait,
                         ::testing::Values(WaitRow{"StereoBelow", 2, 16000, false}, WaitRow{"StereoAbove", 2, 20000, true},
                                           WaitRow{"MonoBelow", 1, 16000, false}, WaitRow{"MonoAbove", 1, 20000, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A pause of more than 2000 ms between packets (test clock) drains and flushes the decoder before
// the next packet is sent: Vorbis then takes that packet as its first one and gives no sound.
struct GapRow {
    uint32_t gapMs;
    uint32_t secondResult;
};
class SoundGap : public Sound, public ::testing::WithParamInterface<GapRow> {};

TEST_P(SoundGap, ALongPauseDrainsTheDecoder) {
    zt::AudioPackets media(zt::MakeMedia("sound_vorbis.mkv", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                         "sine=frequency=440:sample_rate=44100 -t 3 -c:v libx264 -pix_fmt yuv420p "
                                         "-c:a vorbis -strict experimental -ac 2 -shortest"));
    ASSERT_GE(media.packets.size(), 3u);
    Build(media);
    platform::ManualClock clock;
    platform::UseManualClock(&clock);
    uint32_t ret = 0;
    AVFrame* f = decoder().DecodeAudioFrame(media.packets[0], ret);
    EXPECT_EQ(ret, DECODER_NO_FRAME);
    f = decoder().DecodeAudioFrame(media.packets[1], ret);
    EXPECT_EQ(ret, DECODER_OK);
    av_frame_free(&f);
    clock.advance(GetParam().gapMs);
    f = decoder().DecodeAudioFrame(media.packets[2], ret);
    EXPECT_EQ(ret, GetParam().secondResult);
    av_frame_free(&f);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SoundGap,
                         ::testing::Values(GapRow{1000, DECODER_OK}, GapRow{2000, DECODER_OK}, GapRow{2001, DECODER_NO_FRAME},
                                           GapRow{3000, DECODER_NO_FRAME}),
                         [](const auto& i) { return "Gap" + std::to_string(i.param.gapMs); });

}  // namespace
