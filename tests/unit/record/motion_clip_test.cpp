// Motion clips cut from a ring filled with real encoded video under a manual clock: which slots a
// span chooses, what the file holds (checked with FFmpeg's own tools and by decoding every
// picture's frame number), and that every failure leaves no file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "RecordTestUtil.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "support/FrameStripe.h"
#include "support/LiveSupport.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr uint64_t kT0 = 60'000'000;  // tick of the first push
constexpr uint64_t kStep = 40;        // ms between pushes

// The packets of a video file's video stream, read once.
struct Source {
    AVCodecParameters* par = avcodec_parameters_alloc();
    std::vector<AVPacket*> packets;
    explicit Source(const std::string& path) {
        AVFormatContext* fmt = nullptr;
        if (path.empty() || avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return;
        if (avformat_find_stream_info(fmt, nullptr) >= 0) {
            int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (vs >= 0) {
                avcodec_parameters_copy(par, fmt->streams[vs]->codecpar);
                AVPacket* p = av_packet_alloc();
                while (av_read_frame(fmt, p) >= 0) {
                    if (p->stream_index == vs) packets.push_back(av_packet_clone(p));
                    av_packet_unref(p);
                }
                av_packet_free(&p);
            }
        }
        avformat_close_input(&fmt);
    }
    ~Source() {
        for (AVPacket*& p : packets) av_packet_free(&p);
        avcodec_parameters_free(&par);
    }
    bool ok() const { return !packets.empty(); }
};

// What a clip file holds, read back with libavformat and decoded picture by picture.
struct Clip {
    bool opened = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int packets = 0;
    bool firstKey = false;
    int64_t ptsStep = 0;  // in 1/fps units of a second * 1000 (ms), between the first two pictures shown
    std::vector<int> numbers;  // stripe numbers in display order
    std::vector<int64_t> shownMs;  // the decoded pictures' timestamps, ms
    int64_t lastDurationMs = -1;   // of the last packet
    int decodeErrors = 0;
};

Clip ReadClip(const std::string& path, bool decode = true) {
    Clip c;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return c;
    if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams != 1) {
        avformat_close_input(&fmt);
        return c;
    }
    c.opened = true;
    AVStream* st = fmt->streams[0];
    c.codec = st->codecpar->codec_id;
    const AVCodec* dec = decode ? avcodec_find_decoder(c.codec) : nullptr;
    AVCodecContext* ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    if (ctx) {
        avcodec_parameters_to_context(ctx, st->codecpar);
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, dec, nullptr) != 0) avcodec_free_context(&ctx);
    }
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<int64_t> pts;
    auto drain = [&] {
        while (ctx && avcodec_receive_frame(ctx, f) == 0) {
            if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) ++c.decodeErrors;
            c.numbers.push_back(zt::StripeNumber(f));
            c.shownMs.push_back(av_rescale_q(f->best_effort_timestamp, st->time_base, AVRational{1, 1000}));
            av_frame_unref(f);
        }
    };
    while (av_read_frame(fmt, p) >= 0) {
        if (c.packets == 0) c.firstKey = (p->flags & AV_PKT_FLAG_KEY) != 0;
        ++c.packets;
        pts.push_back(av_rescale_q(p->pts, st->time_base, AVRational{1, 1000}));
        c.lastDurationMs = av_rescale_q(p->duration, st->time_base, AVRational{1, 1000});
        if (ctx && avcodec_send_packet(ctx, p) < 0) ++c.decodeErrors;
        drain();
        av_packet_unref(p);
    }
    if (ctx) avcodec_send_packet(ctx, nullptr);
    drain();
    std::sort(pts.begin(), pts.end());
    if (pts.size() >= 2) c.ptsStep = pts[1] - pts[0];
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return c;
}

// The command's standard error (and output); "" when it printed nothing.
std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return "popen failed";
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    int rc = pclose(f);
    if (rc != 0) out += "\nexit " + std::to_string(rc);
    return out;
}

// A clip FFmpeg's own tools accept: the prober reads it and the decoder reports no error line.
void ExpectToolsAccept(const std::string& path) {
    EXPECT_EQ(Capture("ffprobe -v error -show_streams '" + path + "' >/dev/null"), "") << path;
    EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i '" + path + "' -f null -"), "") << path;
}

int CountIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class ClipTest : public ::testing::Test {
protected:
    platform::ManualClock clock{kT0, {2026, 12, 18, 10, 4, 0, 0}};
    RecordCamera rec;
    zt::TempDir dir;  // the log
    zt::TempDir out;  // the clips

    void SetUp() override {
        zt::UseTestSettings(dir.path(), false);
        platform::UseManualClock(&clock);
        rec.cameraId = 3;
        rec.enableMotionRecord = true;
        rec.isRecording = true;
    }
    void TearDown() override { platform::UseManualClock(nullptr); }

    // Pushes the source's packets (times times over), one every kStep ms from kT0; a new
    // parameter slot before packet paramChangeAt.
    void fill(const Source& s, int fps = 25, int paramChangeAt = -1, int times = 1) {
        rec.add_avcodec_param(s.par, nullptr, fps);
        for (int t = 0; t < times; ++t)
            for (size_t i = 0; i < s.packets.size(); ++i) {
                if (static_cast<int>(i) == paramChangeAt) rec.add_avcodec_param(s.par, nullptr, fps);
                rec.push_video_packet(s.packets[i]);
                clock.advance(kStep);
            }
    }
    static uint64_t tick(double slot) { return static_cast<uint64_t>(static_cast<double>(kT0) + slot * kStep); }
    int logged(const std::string& text) { return CountIn(zt::ReadLog(), text); }
};

const Source& H264() {
    static Source s(zt::MakeStripeVideo("libx264", 8, "mp4", "-bf 0 -sc_threshold 0"));
    return s;
}

// ---- Range choice and writing, on one libx264 recording of 200 pictures (key frames every 25).

struct RangeCase {
    const char* name;
    double start, end;  // in slots of kStep from kT0
    int fps = 25;
    int paramChangeAt = -1;
    int times = 1;
    bool ok = true;
    int first = -1, last = -1;  // stripe numbers of the first and last pictures
    const char* log = nullptr;
};

class ClipRange : public ClipTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ClipRange, ChoosesSlotsAndWritesThem) {
    const RangeCase& c = GetParam();
    const Source& src = H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    fill(src, c.fps, c.paramChangeAt, c.times);
    const std::string path = out.file(std::string(c.name) + ".mp4");
    const int before = c.log ? logged(c.log) : 0;

    EXPECT_EQ(rec.motion_record(path.c_str(), tick(c.start), tick(c.end)), c.ok);
    if (c.log) {
        EXPECT_EQ(logged(c.log), before + 1) << c.log;
    }
    if (!c.ok) {
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    ExpectToolsAccept(path);
    Clip clip = ReadClip(path);
    ASSERT_TRUE(clip.opened);
    EXPECT_EQ(clip.codec, AV_CODEC_ID_H264);
    EXPECT_TRUE(clip.firstKey);
    EXPECT_EQ(clip.decodeErrors, 0);
    ASSERT_FALSE(clip.numbers.empty());
    EXPECT_EQ(clip.numbers.front(), c.first);
    EXPECT_EQ(clip.numbers.back(), c.last);
    EXPECT_EQ(clip.packets, c.last - c.first + 1);
    EXPECT_EQ(static_cast<int>(clip.numbers.size()), clip.packets);
    EXPECT_EQ(clip.ptsStep, 1000 / (c.fps > 0 ? c.fps : 25));
    // The last picture lasts a frame too.
    EXPECT_EQ(clip.lastDurationMs, 1000 / (c.fps > 0 ? c.fps : 25));
}

TEST_F(ClipTest, RangeLineOnlyWithDebugLog) {
    const Source& src = H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    fill(src);
    const std::string line = "Record startIndex = 0, endIndex = 60, camera=3";
    const int before = logged(line);
    GlobalVedi::VediFunctions::IsWriteDebugLog = false;
    EXPECT_TRUE(rec.motion_record(out.file("quiet.mp4").c_str(), tick(0), tick(60)));
    GlobalVedi::VediFunctions::IsWriteDebugLog = true;
    EXPECT_EQ(logged(line), before);
    EXPECT_TRUE(rec.motion_record(out.file("told.mp4").c_str(), tick(0), tick(60)));
    EXPECT_EQ(logged(line), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipRange,
    ::testing::Values(
        // The newest slot is never written, even when the end lies after it.
        RangeCase{"end_after_newest", 30, 400, 25, -1, 1, true, 50, 198, "Record startIndex = 30, endIndex = 199, camera=3"},
        // The end is the newest video slot at or before the end value, itself not written; the
        // clip starts at the first key frame from the start slot on.
        RangeCase{"end_before_newest", 25.5, 120.25, 25, -1, 1, true, 25, 119, "Record startIndex = 25, endIndex = 120, camera=3"},
        RangeCase{"fps_zero", 0, 60, 0, -1, 1, true, 0, 59},
        RangeCase{"fps_ten", 0, 60, 10, -1, 1, true, 0, 59},
        // A parameter change inside the span: the clip starts after it.
        RangeCase{"param_change", 0, 150, 25, 100, 1, true, 100, 149, "Record startIndex = 100, endIndex = 150, camera=3"},
        // A span that starts before the oldest packet: in a ring that is not full yet, and in one
        // that wrapped.
        RangeCase{"before_oldest", -5, 100, 25, -1, 1, false, -1, -1, "Record startIndex = -1, endIndex = 100, camera=3"},
        RangeCase{"before_oldest_wrapped", 10, 3100, 25, -1, 16, false, -1, -1, "Record startIndex = -1, endIndex = 100, camera=3"},
        // No key frame in the span: no file.
        RangeCase{"no_key_frame", 51, 60, 25, -1, 1, false, -1, -1, "save_record_file: no key frame in the range, cameraId = 3"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- Failures, each with its log line; none leaves a file (nor touches what was there).

enum class Under { Nothing, Folder, Fifo, Device };

struct FailCase {
    const char* name;
    std::string file;  // in the clip folder
    const char* log;
    bool widthZero = false;
    bool hevc = false;
    Under under = Under::Nothing;  // what the test puts under the name first
};

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> e;
    std::error_code ec;
    for (const auto& x : std::filesystem::recursive_directory_iterator(folder, ec)) e.insert(x.path().string());
    return e;
}

class ClipFailure : public ClipTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ClipFailure, LogsAndLeavesNoFile) {
    const FailCase& c = GetParam();
    static Source hevc(zt::MakeStripeVideo("libx265", 4, "mp4", "-x265-params bframes=0:open-gop=0:scenecut=0:log-level=error"));
    const Source& src = c.hevc ? hevc : H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with the encoder is not available";
    if (c.widthZero) {
        Source copy(""), &s = copy;
        avcodec_parameters_copy(s.par, src.par);
        s.par->width = 0;
        rec.add_avcodec_param(s.par, nullptr, 25);
        for (AVPacket* p : src.packets) {
            rec.push_video_packet(p);
            clock.advance(kStep);
        }
    } else {
        fill(src);
    }
    const std::string path = out.file(c.file);
    if (c.under == Under::Folder) std::filesystem::create_directory(path);
    if (c.under == Under::Fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (c.under == Under::Device) std::filesystem::create_symlink("/dev/full", path);
    const std::set<std::string> entries = Entries(out.path());
    const int before = logged(c.log);

    EXPECT_FALSE(rec.motion_record(path.c_str(), tick(0), tick(60)));
    EXPECT_EQ(logged(c.log), before + 1) << c.log;
    EXPECT_EQ(Entries(out.path()), entries);
    struct stat st {};
    if (c.under == Under::Device) {
        EXPECT_EQ(::stat("/dev/full", &st), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipFailure,
    ::testing::Values(
        FailCase{"width_zero", "w.mp4", "save_record_file not found avCodecParam, cameraId = 3", true},
        FailCase{"unknown_extension", "x.abc", "save_record_file:avformat_alloc_output_context2 error, cameraId = 3, ret = -22"},
        // Image sequences and formats without a file are no clip containers.
        FailCase{"image_sequence", "x%03d.jpg", "save_record_file:avformat_alloc_output_context2 error, cameraId = 3, ret = -22"},
        FailCase{"missing_folder", "missing/x.mp4", "save_record_file:avio_open error, cameraId = 3, ret = -2"},
        // A name is a path, never an address: this one is a file in a folder "tcp:" that does not exist.
        FailCase{"network_name", "tcp://127.0.0.1:9/x.mp4", "save_record_file:avio_open error, cameraId = 3, ret = -2"},
        // Only a regular file is written: a folder, a pipe or a device under the name is refused
        // and left as it was.
        FailCase{"folder", "folder.mp4", "save_record_file:avio_open error, cameraId = 3, ret = -21", false, false, Under::Folder},
        FailCase{"fifo", "pipe.mp4", "save_record_file:avio_open error, cameraId = 3, ret = -6", false, false, Under::Fifo},
        FailCase{"device", "full.mp4", "save_record_file:avio_open error, cameraId = 3, ret = -22", false, false, Under::Device},
        FailCase{"hevc_in_flv", "x.flv", "save_record_file:avformat_query_codec error, cameraId = 3", false, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---- Codecs and containers: every clip is read whole by FFmpeg's tools and shows the recorded
// pictures one after another, in display order, from a key frame on.

struct CodecCase {
    const char* name;
    const char* encoder;
    const char* sourceContainer;
    const char* extra;
    const char* clipExtension;
    AVCodecID codec;
};

class ClipCodec : public ClipTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(ClipCodec, ClipShowsTheRecordedPicturesInOrder) {
    const CodecCase& c = GetParam();
    Source src(zt::MakeStripeVideo(c.encoder, 4, c.sourceContainer, c.extra));
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with " << c.encoder << " is not available";
    fill(src);
    const std::string path = out.file(std::string("clip.") + c.clipExtension);
    ASSERT_TRUE(rec.motion_record(path.c_str(), tick(10), tick(85)));
    ExpectToolsAccept(path);
    Clip clip = ReadClip(path);
    ASSERT_TRUE(clip.opened);
    EXPECT_EQ(clip.codec, c.codec);
    EXPECT_TRUE(clip.firstKey);
    EXPECT_EQ(clip.decodeErrors, 0);
    int first = 10;  // the first key frame from the start slot on
    while (src.packets[static_cast<size_t>(first)]->flags != AV_PKT_FLAG_KEY) ++first;
    EXPECT_EQ(clip.packets, 85 - first);
    ASSERT_EQ(static_cast<int>(clip.numbers.size()), clip.packets);
    for (size_t i = 0; i < clip.numbers.size(); ++i) EXPECT_EQ(clip.numbers[i], first + static_cast<int>(i)) << i;
    EXPECT_EQ(clip.ptsStep, 40);
    // Each picture is shown one frame after the one before it.
    for (size_t i = 1; i < clip.shownMs.size(); ++i) EXPECT_EQ(clip.shownMs[i] - clip.shownMs[i - 1], 40) << i;
}

constexpr const char* kX265 = "-x265-params bframes=0:open-gop=0:scenecut=0:log-level=error";
constexpr const char* kMjpeg = "-pix_fmt yuvj420p -q:v 4";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipCodec,
    ::testing::Values(CodecCase{"h264_mp4", "libx264", "mp4", "-bf 0 -sc_threshold 0", "mp4", AV_CODEC_ID_H264},
                      CodecCase{"h264_mkv", "libx264", "mp4", "-bf 0 -sc_threshold 0", "mkv", AV_CODEC_ID_H264},
                      // B-frames: shown in their display order, not in the order they were sent.
                      CodecCase{"h264_bframes_mp4", "libx264", "mp4", "-bf 2 -sc_threshold 0", "mp4", AV_CODEC_ID_H264},
                      CodecCase{"h264_bframes_mkv", "libx264", "mkv", "-bf 2 -sc_threshold 0", "mkv", AV_CODEC_ID_H264},
                      CodecCase{"hevc_mp4", "libx265", "mp4", kX265, "mp4", AV_CODEC_ID_HEVC},
                      CodecCase{"hevc_mkv", "libx265", "mkv", kX265, "mkv", AV_CODEC_ID_HEVC},
                      // Motion JPEG has an encoder that refuses the camera's pictures; none is needed.
                      CodecCase{"mjpeg_mp4", "mjpeg", "avi", kMjpeg, "mp4", AV_CODEC_ID_MJPEG},
                      CodecCase{"mjpeg_mkv", "mjpeg", "avi", kMjpeg, "mkv", AV_CODEC_ID_MJPEG}),
    [](const auto& i) { return std::string(i.param.name); });

// A codec FFmpeg can decode but not encode is copied like any other.
TEST_F(ClipTest, CodecWithoutEncoderIsCopied) {
    rectest::Par par;
    par.p->codec_type = AVMEDIA_TYPE_VIDEO;
    par.p->codec_id = AV_CODEC_ID_VC1;
    par.p->width = 320;
    par.p->height = 240;
    ASSERT_EQ(avcodec_find_encoder(AV_CODEC_ID_VC1), nullptr);
    rec.add_avcodec_param(par.p, nullptr, 25);
    for (uint32_t i = 0; i < 100; ++i) {
        AVPacket* p = rectest::MakePacket(i, i % 25 == 0, 300);
        rec.push_video_packet(p);
        av_packet_free(&p);
        clock.advance(kStep);
    }
    const std::string path = out.file("vc1.mkv");
    ASSERT_TRUE(rec.motion_record(path.c_str(), tick(10), tick(85)));
    Clip clip = ReadClip(path, false);
    ASSERT_TRUE(clip.opened);
    EXPECT_EQ(clip.codec, AV_CODEC_ID_VC1);
    EXPECT_EQ(clip.packets, 60);
    EXPECT_TRUE(clip.firstKey);
    EXPECT_EQ(clip.ptsStep, 40);
}

TEST_F(ClipTest, MotionRecordingOffWritesNothingAndAnswersTrue) {
    fill(H264());
    rec.enableMotionRecord = false;
    const std::string path = out.file("off.mp4");
    EXPECT_TRUE(rec.motion_record(path.c_str(), tick(0), tick(60)));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClipTest, EmptyRingAnswersFalse) {
    const std::string path = out.file("empty.mp4");
    EXPECT_FALSE(rec.motion_record(path.c_str(), tick(0), tick(60)));  // no slots yet
    rec.add_avcodec_param(H264().par, nullptr, 25);
    EXPECT_FALSE(rec.motion_record(path.c_str(), tick(0), tick(60)));  // slots, no packet
    EXPECT_FALSE(rec.save_record_file_mp4(path.c_str(), 0, 10));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Writes that fail part way: the file is removed.
TEST_F(ClipTest, FailedWriteLeavesNoFile) {
    const Source& src = H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    fill(src);
    // A file that cannot grow beyond 4000 bytes.
    const std::string path = out.file("limit.mp4");
    EXPECT_FALSE(rectest::WithFileSizeLimit(4000, [&] { return rec.motion_record(path.c_str(), tick(0), tick(190)); }));
    EXPECT_FALSE(std::filesystem::exists(path));

    // A full file system, when this process may mount a small one.
    const std::string mnt = out.file("mnt");
    std::filesystem::create_directory(mnt);
    if (geteuid() == 0 && std::system(("mount -t tmpfs -o size=16k tmpfs " + mnt + " 2>/dev/null").c_str()) == 0) {
        EXPECT_FALSE(rec.motion_record((mnt + "/clip.mp4").c_str(), tick(0), tick(190)));
        EXPECT_FALSE(std::filesystem::exists(mnt + "/clip.mp4"));
        std::system(("umount " + mnt).c_str());
    }
    // The same span still writes where there is room.
    EXPECT_TRUE(rec.motion_record(path.c_str(), tick(0), tick(190)));
}

}  // namespace

namespace {

// ---- The live push goes on while a clip is cut.

// Pushes the source's packets round and round on its own thread, as a camera's player does, with
// a real pause of pauseUs between pushes.
class Pusher {
public:
    Pusher(RecordCamera& rec, const Source& src, platform::ManualClock& clock, int pauseUs = 0)
        : thread_([&rec, &src, &clock, pauseUs, this] {
              for (size_t i = 0; !stop_.load(); i = (i + 1) % src.packets.size()) {
                  rec.push_video_packet(src.packets[i]);
                  clock.advance(kStep);
                  pushed_.fetch_add(1);
                  if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
              }
          }) {}
    ~Pusher() {
        stop_ = true;
        thread_.join();
    }
    // Waits until n more packets than now have gone in.
    void wait_more(uint64_t n) const {
        const uint64_t target = pushed_.load() + n;
        while (pushed_.load() < target) std::this_thread::yield();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> pushed_{0};
    std::thread thread_;
};

TEST_F(ClipTest, RangeOverwrittenBeforeItWasTakenWritesNothing) {
    const Source& src = H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    fill(src);
    Pusher pusher(rec, src, clock);
    // Between choosing the range and taking its packets the ring goes once round.
    rec.clipBeforeTake = [&] { pusher.wait_more(RecordCamera::kRingSizeVideo); };
    const std::string path = out.file("wrapped.mp4");
    const std::string line = "save_record_file: range overwritten, cameraId = 3";
    const int before = logged(line);
    const uint64_t now = clock.tick();
    EXPECT_FALSE(rec.motion_record(path.c_str(), now - 6000, now - 1000));
    EXPECT_EQ(logged(line), before + 1);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClipTest, ClipIsWrittenWhileThePushGoesOn) {
    const Source& src = H264();
    if (!src.ok()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    fill(src);
    // Slow enough that the ring cannot come round to the span while it is cut.
    Pusher pusher(rec, src, clock, 1000);
    pusher.wait_more(100);
    const std::string path = out.file("live.mp4");
    const uint64_t now = clock.tick();
    ASSERT_TRUE(rec.motion_record(path.c_str(), now - 6000, now - 2000));
    Clip clip = ReadClip(path);
    EXPECT_TRUE(clip.firstKey);
    EXPECT_EQ(clip.decodeErrors, 0);
    // 4 s of slots, from the first key frame on: at most one key-frame interval less.
    EXPECT_LE(clip.packets, 100);
    EXPECT_GT(clip.packets, 100 - 25);
    for (size_t i = 1; i < clip.numbers.size(); ++i)
        EXPECT_EQ(clip.numbers[i], (clip.numbers[i - 1] + 1) % 200) << i;
}

}  // namespace
