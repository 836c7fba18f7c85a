/*
 * Makes a numbered test video with ffmpeg, then plays its packets into a RecordCamera as though
 * they arrived during a camera's day. The constructor does the whole job: it moves a manual clock
 * by the packet times, drops what falls in a gap, and has the past minute written when a video
 * packet opens another. Meanwhile it notes which picture went with which second, and the lookups
 * answer from those maps. ReadStripe relies on the block layout that MakeSource draws, so the two
 * must change together.
 */
#include "support/RecordDay.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/Platform.h"
#include "record/RecordCamera.h"
#include "support/LiveSupport.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace zt {

namespace {

constexpr int kFrameMs = 40;
constexpr int kVideoSeconds = 243;  // 10:58:00 to past 11:02:00 even from a late start

// The generated video: numbered stripe over moving test pictures, with the audio asked for.
std::string MakeSource(const RecordDayOptions& o) {
    std::string folder = (std::filesystem::temp_directory_path() / "zelmor-test-media").string();
    std::filesystem::create_directories(folder);
    const char* audioName = o.audio == RecordDayOptions::Audio::Alaw  ? "alaw"
                            : o.audio == RecordDayOptions::Audio::Aac ? "aac"
                                                                      : "none";
    std::ostringstream name;
    name << folder << "/recordday_g" << o.gop << "_bf" << o.bFrames << "_" << audioName << ".mkv";
    std::string path = name.str();
    // The name carries the options that shape the video; startMs and gaps only matter when
    // pushing. A change to the command below needs a new name too, or an old cached file is used.
    if (std::filesystem::exists(path)) return path;
    // The process id keeps parallel test processes off each other's half-made files, and the
    // rename lets only a finished video take the cached name.
    std::string tmp = path + ".part" + std::to_string(getpid()) + ".mkv";
    std::ostringstream cmd;
    // Block k of the stripe is white when floor(N / 2^k) is odd. Picture 5 gives 5, 2, 1, 0 for
    // blocks 0 to 3: white, black, white, black.
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex \""
        << "testsrc2=s=320x240:r=25[bg];"
        << "color=c=black:s=320x24:r=25,format=gray,geq=lum='255*mod(floor(N/pow(2\\,floor(X/20)))\\,2)'[st];"
        << "[bg][st]overlay=0:0,format=yuv420p[v]";
    if (o.audio == RecordDayOptions::Audio::Alaw)
        cmd << ";sine=frequency=440:sample_rate=8000:samples_per_frame=160[a]";
    else if (o.audio == RecordDayOptions::Audio::Aac)
        cmd << ";sine=frequency=440:sample_rate=16000[a]";
    cmd << "\" -map '[v]'";
    if (o.audio != RecordDayOptions::Audio::None) cmd << " -map '[a]'";
    // With -g equal to -keyint_min and scene-cut detection off, key frames come exactly every gop
    // pictures.
    cmd << " -t " << kVideoSeconds << " -c:v libx264 -preset ultrafast -g " << o.gop << " -keyint_min " << o.gop
        << " -sc_threshold 0 -bf " << o.bFrames << " -pix_fmt yuv420p";
    if (o.audio == RecordDayOptions::Audio::Alaw) cmd << " -c:a pcm_alaw";
    if (o.audio == RecordDayOptions::Audio::Aac) cmd << " -c:a aac -b:a 32k";
    cmd << " '" << tmp << "' >/dev/null 2>&1";
    if (Run(cmd.str()) != 0) return {};
    std::filesystem::rename(tmp, path);
    return path;
}

int64_t Ms(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000}); }

bool InGap(const RecordDayOptions& o, int secondOfDay) {
    for (const auto& g : o.gaps)
        if (secondOfDay >= g.first && secondOfDay < g.second) return true;
    return false;
}

}  // namespace

RecordDay::RecordDay(const std::string& folder, RecordDayOptions o) {
    root_ = folder + "/records/18_12_2026/cam0";
    std::string src = MakeSource(o);
    if (src.empty()) {
        error_ = "the ffmpeg command with libx264 could not make the video";
        return;
    }
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, src.c_str(), nullptr, nullptr) != 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
        // A failed open leaves fmt null, which avformat_close_input accepts, so both failures can
        // share this path.
        avformat_close_input(&fmt);
        error_ = "cannot read " + src;
        return;
    }
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int as = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vs < 0 || (o.audio != RecordDayOptions::Audio::None && as < 0)) {
        avformat_close_input(&fmt);
        error_ = "no stream to record in " + src;
        return;
    }
    const AVStream* video = fmt->streams[vs];
    const int64_t origin = video->start_time == AV_NOPTS_VALUE ? 0 : Ms(video->start_time, video->time_base);

    platform::ManualClock clock{60'000'000, {2026, 12, 18, 10, 58, 0, 0}};
    // rec gets a block of its own below, so that it is released and destroyed while this clock is
    // still installed.
    platform::UseManualClock(&clock);
    {
        RecordCamera rec;
        rec.cameraId = 0;
        rec.isRecording = true;
        rec.set_enable_record_camera(true);
        rec.copyBreakMs = 0;
        rec.minuteWaitMs = 0;
        rec.add_avcodec_param(video->codecpar, as >= 0 ? fmt->streams[as]->codecpar : nullptr, 25);

        AVPacket* pkt = av_packet_alloc();
        int64_t now = 0;  // milliseconds since 10:58:00 on the clock
        int lastMinute = -1;
        bool done = false;
        while (!done && av_read_frame(fmt, pkt) >= 0) {
            const AVStream* st = fmt->streams[pkt->stream_index];
            const bool isVideo = pkt->stream_index == vs;
            if (!isVideo && pkt->stream_index != as) {
                av_packet_unref(pkt);
                continue;
            }
            // Packets come in decoding order, so dts rises steadily where pts would jump back and
            // forth with B-frames.
            const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            const int64_t at = o.startMs + Ms(ts, st->time_base) - origin;
            // With B-frames the first dts can lie before the origin; the clock then stands still,
            // as it only moves forward here.
            if (at > now) {
                clock.advance(static_cast<uint64_t>(at - now));
                now = at;
            }
            const int second = kFirstSecond + static_cast<int>(now / 1000);
            // The clock has moved already, so a gap leaves a hole in time, not a delay. A minute
            // wholly inside one gets no file, since lastMinute never holds it.
            if (InGap(o, second)) {
                av_packet_unref(pkt);
                continue;
            }
            if (!isVideo) {
                rec.push_audio_packet(pkt);
                av_packet_unref(pkt);
                continue;
            }
            const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? Ms(pkt->pts, st->time_base) - origin : at - o.startMs;
            // The stripe counts pictures in display order, hence pts: 200 ms is picture 5.
            const int picture = static_cast<int>(std::lround(static_cast<double>(pts) / kFrameMs));
            rec.push_video_packet(pkt);
            av_packet_unref(pkt);
            if (second < kEndSecond) {
                // emplace keeps the first picture pushed, which with B-frames need not be the
                // lowest number of that second.
                firstPicture_.emplace(second, picture);
                pictureSecond_[picture] = second;
            }
            const int minute = second / 60;
            // Minutes count from midnight: at 11:02:00 minute is 662 and lastMinute 661, so
            // 11/vid_1.zlm is written, without zero padding.
            if (lastMinute != -1 && minute != lastMinute) {
                const int hour = lastMinute / 60;
                std::filesystem::create_directories(root_ + "/" + std::to_string(hour));
                const std::string path = file(hour, lastMinute % 60);
                RecordCamInfoResult r;
                rec.record_camera(path.c_str(), &r);
                FreeRecordListTime(r);
                if (r.totalFileSize > 0) files_.push_back(path);
            }
            lastMinute = minute;
            // Set only after the write above, so the packet that reaches 11:02:00 still brings
            // about the file of 11:01.
            done = second >= kEndSecond;
        }
        av_packet_free(&pkt);
        rec.release();
    }
    platform::UseManualClock(nullptr);
    avformat_close_input(&fmt);
    if (files_.empty()) error_ = "the recorder wrote no minute file";
}

std::string RecordDay::file(int hour, int minute) const {
    return root_ + "/" + std::to_string(hour) + "/vid_" + std::to_string(minute) + ".zlm";
}

int RecordDay::first_picture_of(int secondOfDay) const {
    auto it = firstPicture_.find(secondOfDay);
    return it == firstPicture_.end() ? -1 : it->second;
}

int RecordDay::second_of_picture(int n) const {
    auto it = pictureSecond_.find(n);
    return it == pictureSecond_.end() ? -1 : it->second;
}

int RecordDay::ReadStripe(const AVFrame* frame) {
    if (!frame || !frame->data[0] || frame->width <= 0 || frame->height <= 0) return -1;
    return ReadStripe(frame->width, frame->height,
                      [frame](int x, int y) { return frame->data[0][y * frame->linesize[0] + x]; });
}

int RecordDay::ReadStripe(int width, int height, const std::function<int(int, int)>& luma) {
    if (width <= 0 || height <= 0) return -1;
    // The middle of each block, scaled to the picture (a window may show it larger or smaller).
    const int y = kStripeRows / 2 * height / kHeight;
    int n = 0;
    for (int k = 0; k < 16; ++k) {
        const int x = (20 * k + 10) * width / kWidth;
        const int v = luma(x, y);
        if (v > 192)
            n |= 1 << k;
        else if (v >= 64)
            return -1;
    }
    return n;
}

}  // namespace zt
