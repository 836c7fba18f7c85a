// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// Opening a camera stream or file, choosing its streams, and reading one packet at a time.
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "base/WrapperFunctions.h"
#include "live/Player.h"
#include "live/PlayerLog.h"
#include "live/StreamOptions.h"
#include "platform/Platform.h"

// Opens the camera's address or file into a fresh FFmpeg context, picks its streams and then hands
// out one packet at a time. The opening code probes the input, the stream search copies codec
// parameters into the decoder's stream records, and the read code filters packets by the indexes
// that search stored. The stream records must exist before the search, which locks the video
// record without a null check. Opening and reading share one interrupt state, whose tick is
// restarted for each new context and each read, so a blocked FFmpeg call gives up after 5000 ms or
// when play stops.
void Player::reinit_format_context() {
    release();
    formatContext = avformat_alloc_context();
    if (!formatContext) throw std::runtime_error("avformat_alloc_context failed");
    interrupt.readStartTick = platform::GetTickCount();
    formatContext->interrupt_callback.callback = FFInterruptCallback;
    formatContext->interrupt_callback.opaque = &interrupt;
    formatContext->max_analyze_duration = 0;
}

// Returns 0 when the input is open, 1 when connecting failed, 3 for invalid data, which is not
// retried, and 4 when an exception was thrown. Each return path frees the option dictionary.
int32_t Player::open_video_stream() {
    AVDictionary* options = nullptr;
    try {
        lastLine = STEP_OPEN_STREAM;
        reinit_format_context();
        const live::AddressKind kind = live::KindOfAddress(rtspStreamUrl, isFileStream);
        const bool selfSigned = GlobalProvider::AllowSelfSignedCertificates.load();
        auto build = [&] {
            // avformat_open_input takes the options it used out of the dictionary, so a second
            // attempt needs the full set built again.
            av_dict_free(&options);
            for (const auto& [k, v] : live::StreamOptionsFor(kind, selfSigned)) av_dict_set(&options, k.c_str(), v.c_str(), 0);
        };
        build();
        if (kind == live::AddressKind::Https && selfSigned)
            PLOG("HTTPS certificate check off: self-signed camera certificates are accepted");
        for (int attempt = 1;; ++attempt) {
            int r = avformat_open_input(&formatContext, rtspStreamUrl, nullptr, &options);
            if (r == 0) break;
            // A failed open frees the context.
            formatContext = nullptr;
            if (r == AVERROR_INVALIDDATA) {
                PLOG("open_video_stream invalid data input");
                av_dict_free(&options);
                return 3;
            }
            char buf[256];
            std::snprintf(buf, sizeof buf, "%s, error code = %d", "open_video_stream avformat_open_input error", r);
            PLOG(buf);
            // At most two attempts: the first failure waits up to a second and tries again with a
            // new context, the second returns 1.
            if (attempt >= 2 || !isRunning.load()) {
                av_dict_free(&options);
                return 1;
            }
            if (!sleep_while_running(1000)) {
                av_dict_free(&options);
                return 1;
            }
            reinit_format_context();
            build();
        }
        isInputOpened = true;
        // A failed probe is only logged; if it leaves no video stream, find_video_stream_index
        // reports the failure. The probe runs on the tick set before the open, so both share the
        // same 5000 ms.
        if (avformat_find_stream_info(formatContext, nullptr) < 0) PLOG("avformat_find_stream_info failed");
        // Set only after opening and probing. With the non-blocking flag av_read_frame may answer
        // EAGAIN, which read_video_frame waits out.
        formatContext->flags |= AVFMT_FLAG_NONBLOCK | AVFMT_FLAG_NOBUFFER | AVFMT_FLAG_DISCARD_CORRUPT;
        // The description names the address: print it with the password masked.
        const std::string masked = MaskStreamAddress(rtspStreamUrl);
        av_dump_format(formatContext, 0, masked.c_str(), 0);
        av_dict_free(&options);
        return 0;
    } catch (const std::exception& e) {
        av_dict_free(&options);
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s, %s", "open_video_stream exception throw", e.what());
        PLOG(buf);
        return 4;
    }
}

int32_t Player::init_decoder() {
    // Existing records are kept, so a repeated call does not discard their codec parameters.
    if (!decoderStreamInfo.videoStreamInfo) decoderStreamInfo.videoStreamInfo = std::make_unique<RTSPStreamInfo>();
    if (isEnableAudio.load() && !decoderStreamInfo.audioStreamInfo)
        decoderStreamInfo.audioStreamInfo = std::make_unique<RTSPStreamInfo>();
    return 0;
}

int32_t Player::find_video_stream_index() {
    videoStreamIndex = -1;
    audioStreamIndex = -1;
    RTSPStreamInfo* video = decoderStreamInfo.videoStreamInfo.get();
    RTSPStreamInfo* audio = decoderStreamInfo.audioStreamInfo.get();
    // The loop does not stop at the first match: with video in streams 0 and 2, index 2 is kept.
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        AVStream* st = formatContext->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoStreamIndex = static_cast<int32_t>(i);
            SmartLocker l(video->lock);
            video->codecID = par->codec_id;
            // The fraction is cut off, so 30000/1001 gives 29. An unknown rate gives 0, which
            // pace_file replaces with 30.
            fps = st->avg_frame_rate.den > 0
                      ? static_cast<int32_t>(static_cast<double>(st->avg_frame_rate.num) / st->avg_frame_rate.den)
                      : 0;
            if (!video->codecParameters) video->codecParameters = avcodec_parameters_alloc();
            if (!video->codecParameters || avcodec_parameters_copy(video->codecParameters, par) < 0) {
                PLOG(std::string("avcodec_parameters_copy video fail for camera = ") + cameraName);
                return 1;
            }
            video->width = static_cast<int16_t>(par->width);
            video->height = static_cast<int16_t>(par->height);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            // Stored even with audio off, because raise_audio_support uses it to tell the client
            // that the stream has sound.
            audioStreamIndex = static_cast<int32_t>(i);
            if (isEnableAudio.load() && audio) {
                SmartLocker l(audio->lock);
                audio->codecID = par->codec_id;
                if (!audio->codecParameters) audio->codecParameters = avcodec_parameters_alloc();
                if (!audio->codecParameters || avcodec_parameters_copy(audio->codecParameters, par) < 0) {
                    PLOG(std::string("avcodec_parameters_copy audio fail for camera = ") + cameraName);
                    return 1;
                }
            }
        }
    }
    if (videoStreamIndex < 0) {
        PLOG(std::string("not found video stream fail for camera = ") + cameraName);
        return 1;
    }
    // Missing sound does not fail the stream: audio is switched off and the video plays alone.
    // This must come before hasAudio is copied below.
    if (isEnableAudio.load() && audioStreamIndex < 0) {
        PLOG(std::string("not found audio stream fail for camera = ") + cameraName);
        isEnableAudio = false;
    }
    decoderStreamInfo.isMainStream = true;
    {
        SmartLocker l(video->lock);
        video->streamID = 1;
    }
    decoderStreamInfo.hasAudio = isEnableAudio.load();
    return 0;
}

// Returns a packet that the caller must free, or null at the end of the stream, on an error or
// after a timeout; null makes the read loop drain the decoder and end.
AVPacket* Player::read_video_frame() {
    AVPacket* packet = nullptr;
    try {
        packet = av_packet_alloc();
        if (!packet) return nullptr;
        for (;;) {
            // Skipped packets restart the tick too, so the limit applies to each read, not to the
            // wait for a wanted packet.
            interrupt.readStartTick = platform::GetTickCount();
            int r;
            for (;;) {
                r = av_read_frame(formatContext, packet);
                if (r != AVERROR(EAGAIN)) break;
                // Nothing arrived yet: wait a little instead of spinning; the interrupt rule still
                // ends the wait after 5000 ms.
                if (FFInterruptCallback(&interrupt)) {
                    r = AVERROR_EXIT;
                    break;
                }
                platform::Sleep(1);
            }
            if (r < 0) {
                // The end of a file is a normal finish and is not logged.
                if (r != AVERROR_EOF) {
                    char buf[128];
                    std::snprintf(buf, sizeof buf, "%s, %d", "av_read_frame result error", r);
                    PLOG(buf);
                }
                av_packet_free(&packet);
                return nullptr;
            }
            const bool wanted = packet->stream_index == videoStreamIndex ||
                                (isEnableAudio.load() && packet->stream_index == audioStreamIndex);
            if (!wanted) {
                // Drops only the data; the same packet object is filled by the next read.
                av_packet_unref(packet);
                continue;
            }
            if (packet->size <= 0) {
                av_packet_free(&packet);
                PLOG("av_read_frame return size 0");
                return nullptr;
            }
            return packet;
        }
    } catch (...) {
        ZLOG_EXCEPTION(std::current_exception());
        if (packet) av_packet_free(&packet);
        return nullptr;
    }
}
