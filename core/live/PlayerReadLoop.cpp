// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The live read loop: packets in, frames decoded, handed to analytics, plate recognition and the
// recorder, and drawn into the client's window.
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "alpr/ALPRCore.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "live/Player.h"
#include "live/PlayerLog.h"
#include "live/RecordHandOff.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;
using live::Out;
using live::TF;

namespace {
void FreeOverlay(AVFrame*& f) {
    if (!f) return;
    av_freep(&f->data[0]);
    av_frame_free(&f);
}
bool OutsideVAIndexes(int32_t vaIndex) { return vaIndex < 0 || vaIndex > 11; }
}  // namespace

// The state of one run of the read loop.
struct Player::ReadRun {
    ReadRun(DecoderStreamInfo& d, int width, int height) : ds(d), w(width), h(height) {}

    DecoderStreamInfo& ds;
    const int w, h;              // the stream's size as the loop began
    uint64_t failCount = 0;      // drawing failures, on either path; never reset during the run
    uint64_t lastPushTick = 0;   // tick of the last frame handed to plate recognition
    int32_t extraDelay = 100;    // written back by plate recognition at each hand-over
    int16_t hangCounter = -500;  // passes since the last decoded frame
    bool sdlFailed = false;      // the processor drawing lost its drawing objects
    AVFrame* overlay = nullptr;  // the analytics' picture of this pass, drawn instead of the frame
    bool paused = false;         // drawing paused by the client, read once per frame
    // Frames of the run: decoded, drawn into the window, handed to plate recognition (in the log
    // line at the stream's end).
    uint64_t decoded = 0, drawn = 0, toPlates = 0;
    bool decodedAny = false;     // a frame was decoded in this run

    // Idle pauses of one pass that follow one another with no work between them are slept as one
    // pause of their total: the same time between frames with one wake-up instead of several.
    // Whatever work comes next in the pass (drawing) sleeps what is owed first.
    void owe(uint32_t ms) { owedSleep += ms; }
    // A file's frame waits for its due tick instead of the pass's idle pauses: only what is left
    // of the time to it is slept, nothing when the frame is late already.
    void wait_until(uint64_t tick) { wakeAt = tick; }
    void sleep_owed() {
        uint64_t ms = owedSleep;
        if (wakeAt != 0) {
            const uint64_t now = platform::GetTickCount64();
            ms = wakeAt > now ? wakeAt - now : 0;
            wakeAt = 0;
        }
        if (ms > 0) platform::Sleep(static_cast<uint32_t>(ms));
        owedSleep = 0;
    }

    // The file clock: the tick at which the frame of presentation time clockPts (ms) was due.
    bool clockStarted = false;
    uint64_t clockTick = 0;
    int64_t clockPts = 0;
    int64_t framesPaced = 0;  // frames paced, for pictures without a presentation time
    AVRational timeBase{0, 1};

private:
    uint32_t owedSleep = 0;
    uint64_t wakeAt = 0;
};

void Player::raise_audio_support() {
    if (audioStreamIndex >= 0)
        RaiseClientEvent(CAMERA_SUPPORT_AUDIO, ClientObject::Box(isEnableAudio.load()), {}, cameraId, viewMode.load());
}

void Player::read_stream() {
    ReadRun run(decoderStreamInfo, video_width(), video_height());
    if (formatContext && videoStreamIndex >= 0 && videoStreamIndex < static_cast<int32_t>(formatContext->nb_streams))
        run.timeBase = formatContext->streams[videoStreamIndex]->time_base;
    live::StoreAccess::SetResolution(cameraId, run.w, run.h);
    if (!isRunning.load()) return;
    noWindowLogged = false;
    try {
        const bool proceed = begin_stream(run);
        while (proceed && isRunning.load()) {
            Flow flow = read_pass(run);
            if (flow == Flow::Continue) {
                run.sleep_owed();
                flow = check_hang(run);
            }
            if (flow == Flow::EndLoop) break;
        }
        // The stream's last sound is heard before it ends (unless it was stopped).
        if (isEnableAudio.load() && run.ds.decoder) run.ds.decoder->FinishAudio();
    } catch (const std::exception& e) {
        PLOG(e.what());
    } catch (...) {
    }
    end_stream(run);
}

// The connection events and the stream's first settings; false when plate detection is on without
// a usable VA index, which ends the stream before its first packet.
bool Player::begin_stream(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    lastLine = STEP_READ_START;
    Out(std::string("start play camera - ") + cameraName);
    RaiseClientEvent(CAMERA_CONNECTED, {}, {}, cameraId, 1);
    live::StoreAccess::SetIsConnected(cameraId, true);
    if (!ds.isRenderFrame.load() && ds.enableDetectPlate.load() && ds.isUseGPU.load()) ds.isRenderFrame = true;
    isStreaming = true;
    lastFrameTick = platform::GetTickCount64();
    raise_audio_support();
    update_image_processing(run.w, run.h);
    bool proceed = true;
    if (ds.enableDetectPlate.load() && OutsideVAIndexes(vaIndex.load())) {
        RaiseClientEvent(UPDATE_CAMERA_VA_INDEX, {}, {}, cameraId, 0);
        proceed = false;
    }
    run.hangCounter = -500;
    playRequestCount = 1;
    return proceed;
}

// One packet: audio to the recorder and the speakers, video decoded and handed on.
Player::Flow Player::read_pass(ReadRun& run) {
    lastLine = STEP_READ_PACKET;
    AVPacket* packet = read_video_frame();
    if (!packet) {
        drain_decoder(run);
        return Flow::EndLoop;
    }
    if (isEnableAudio.load() && packet->stream_index == audioStreamIndex) {
        hand_audio_packet(packet);
        return Flow::Continue;
    }
    return video_pass(run, packet);
}

void Player::hand_audio_packet(AVPacket* packet) {
    DecoderStreamInfo& ds = decoderStreamInfo;
    if (recorder.isRecording.load()) live::RecordHandOff::push_audio_packet(recordCamera.get(), cameraId, packet);
    if (!VediFunctions::IsPauseRender.load() && !VediFunctions::IsPauseLiveViewRender.load() && ds.isRenderFrame.load())
        ds.decoder->PushAudioPacket(packet);
    av_packet_free(&packet);
}

Player::Flow Player::video_pass(ReadRun& run, AVPacket* packet) {
    const uint32_t result = decode_packet(packet);
    if (result == DECODER_FAIL) {
        // A stream the adapter took but cannot decode, or one that holds more pictures than the
        // adapter's decoder has surfaces, would reconnect on it for ever: the camera goes to the
        // processor, as when the adapter refuses the build.
        DXVA2_Decoder* decoder = run.ds.decoder.get();
        if (decoder->isHardwareDecoding && (!run.decodedAny || decoder->SurfacesRanOut())) {
            PLOG(std::string("Chuyen qua dung CPU cho camera ") + cameraName);
            run.ds.isUseGPU = false;
            isForceCPU = true;
        }
        return Flow::EndLoop;
    }
    return decoded_pass(run, result);
}

// The stream has no packet left: the frames still inside the decoder (as many as it decodes ahead)
// are shown and handed on as any other, each with its own pass and pause, unless play was stopped.
void Player::drain_decoder(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    if (!ds.decoder) return;
    while (isRunning.load()) {
        lastLine = STEP_DECODE;
        if (frame) av_frame_free(&frame);
        uint32_t result = 0;
        frame = ds.decoder->DrainFrame(result);
        if (result != DECODER_OK) return;
        if (decoded_pass(run, result) != Flow::Continue) return;
        run.sleep_owed();
    }
}

// The decoder's answer to one packet (or to the end of the stream): a frame goes to analytics,
// plates and drawing.
Player::Flow Player::decoded_pass(ReadRun& run, uint32_t result) {
    const bool haveFrame = result == DECODER_OK && frame && frame->width > 0 && frame->height > 0;
    if (haveFrame) {
        run.decodedAny = true;
        if (isNeedUpdateHandle.load()) return take_new_window(run);
        pace_file(run);
        if (frame_pass(run) == Flow::EndLoop) return Flow::EndLoop;
    }
    return Flow::Continue;
}

// Replaces the frame of the previous pass with the packet's picture, if it gives one yet.
uint32_t Player::decode_packet(AVPacket* packet) {
    DecoderStreamInfo& ds = decoderStreamInfo;
    lastLine = STEP_DECODE;
    if (frame) av_frame_free(&frame);
    uint32_t result = 0;
    frame = ds.decoder->DecodeFrame(&ds, packet, result);
    // Every packet the decoder took goes to the record, also those whose picture comes later, so a
    // record always starts with its key frame.
    if (recorder.isRecording.load() && (result == DECODER_OK || result == DECODER_NO_FRAME))
        live::RecordHandOff::push_video_packet(recordCamera.get(), cameraId, packet);
    av_packet_free(&packet);
    return result;
}

// The client gave a new window: the decoder is built again for it, and the frame, which came from
// the decoder that was replaced, is dropped.
Player::Flow Player::take_new_window(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    lastLine = STEP_NEW_WINDOW;
    update_handle_info();
    update_image_processing(run.w, run.h);
    if (ds.enableDetectPlate.load()) ds.isUseGPU = false;
    if (hasImageProcessing) ds.isUseGPU = false;
    ChannelHandle window;
    {
        SmartLocker l(playerLock);
        window = channelHandle;
    }
    if (ds.UpdateDecoder(ds.videoStreamInfo.get(), window) != 0) return Flow::EndLoop;
    raise_audio_support();
    if (ds.enableDetectPlate.load() && OutsideVAIndexes(vaIndex.load())) {
        RaiseClientEvent(UPDATE_CAMERA_VA_INDEX, {}, {}, cameraId, 0);
        return Flow::EndLoop;
    }
    live::StoreAccess::SetResolution(cameraId, run.w, run.h);
    PLOG(std::string("UpdateDecoder camera = ") + cameraName + ", gpu " + TF(ds.isUseGPU.load()) +
         ", isRenderFrame = " + TF(ds.isRenderFrame.load()) + ", isDetectPlate = " + TF(ds.enableDetectPlate.load()));
    RaiseClientEvent(CAMERA_CONNECTED, {}, {}, cameraId, 1);
    Out(std::string("isNeedUpdateHandle ") + cameraName);
    platform::Sleep(5);
    av_frame_free(&frame);
    return Flow::NextPass;
}

// A decoded frame: analytics, then plate recognition and drawing on the path the stream decodes on.
Player::Flow Player::frame_pass(ReadRun& run) {
    lastFrameTick = platform::GetTickCount64();
    ++run.decoded;
    framesDecoded.fetch_add(1, std::memory_order_relaxed);
    run.hangCounter = 0;
    run.overlay = nullptr;
    lastLine = STEP_FRAME;
    hand_to_analytics(run);
    run.paused = VediFunctions::IsPauseRender.load() || VediFunctions::IsPauseLiveViewRender.load();
    // A frame in a surface of the adapter is only ever drawn by the adapter.
    if (run.ds.isUseGPU.load() || run.ds.decoder->isHardwareDecoding) return draw_on_adapter(run);
    lastLine = STEP_PROCESSOR_FRAME;
    hand_to_plates(run);
    const Flow drawn = draw_with_processor(run);
    FreeOverlay(run.overlay);
    return drawn;
}

// The analytics gets a header on the player's own BGR picture; when it drew its boxes into it,
// that picture is shown instead of the decoded frame.
void Player::hand_to_analytics(ReadRun& run) {
    if (!hasImageProcessing || run.ds.isUseGPU.load() || run.ds.decoder->isHardwareDecoding) return;
    cv::Mat image = avframe_to_cvmat(frame);
    if (!image.empty() && imageProcessing->push_detect(image, cameraId)) run.overlay = cvmat_to_avframe(image, frame);
}

Player::Flow Player::draw_on_adapter(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    if (ds.enableDetectPlate.load()) {
        ds.isUseGPU = false;
        isForceCPU = true;
        PLOG(std::string("Bo dung gpu do da bat nhan dien bien so, camera = ") + cameraName + ", gpu " + TF(false) +
             ", isRenderFrame = " + TF(ds.isRenderFrame.load()));
        return Flow::EndLoop;
    }
    if (ds.isRenderFrame.load()) {
        run.sleep_owed();
        const bool drawn = ds.decoder->RenderFrame(&ds, frame) == 0;
        run.drawn += drawn;
        if (!drawn && ++run.failCount > 30) {
            ds.isUseGPU = false;
            isForceCPU = true;
            PLOG(std::string("Chuyen qua dung CPU do render loi, camera = ") + cameraName + ", gpu " + TF(false) +
                 ", isRenderFrame = " + TF(ds.isRenderFrame.load()));
            return Flow::EndLoop;
        }
    } else if (!hasImageProcessing) {
        run.owe(isEnableAudio.load() ? 5 : 10);
    }
    return Flow::Continue;
}

// At most one frame per processing time and the delay that plate recognition writes back; the
// decoded frame, never the overlay.
void Player::hand_to_plates(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    if (ds.enableDetectPlate.load()) {
        const uint64_t tick = lastFrameTick.load();
        if (tick - run.lastPushTick >= static_cast<uint64_t>(ds.vaProcessingTime.load() + run.extraDelay)) {
            run.lastPushTick = tick;
            const VAProcessingRect& vr = ds.vaProcessingShapeRect;
            alprCore->push_avframe(frame, vaIndex.load(), cv::Rect(vr.x, vr.y, vr.width, vr.height), &run.extraDelay);
            ++run.toPlates;
        }
    } else if (!hasImageProcessing) {
        run.owe(isEnableAudio.load() ? 2 : 5);
    }
}

Player::Flow Player::draw_with_processor(ReadRun& run) {
    DecoderStreamInfo& ds = run.ds;
    const bool canDraw = ds.decoder->Window() != nullptr;
    if (ds.isRenderFrame.load() && canDraw) {
        run.sleep_owed();
        const bool drawn = ds.decoder->RenderFrameCPU(run.overlay ? run.overlay : frame, run.paused, run.sdlFailed);
        run.drawn += drawn && !run.paused;
        if (!drawn) {
            if (run.failCount > (run.sdlFailed ? 10u : 30u)) {
                PLOG("drawing failed " + std::to_string(run.failCount + 1) + " times, stream ended");
                return Flow::EndLoop;
            }
            ++run.failCount;
        }
        return Flow::Continue;
    }
    if (ds.isRenderFrame.load() && !noWindowLogged) {
        noWindowLogged = true;
        PLOG("no window given: decoding without drawing");
    }
    if (!hasImageProcessing) run.owe(isEnableAudio.load() ? 5 : 10);
    return Flow::Continue;
}

// A local file plays at its frame rate: each frame is shown at its due tick on the file clock (the
// first frame's tick plus the frame's presentation time), so the time that decoding and drawing
// take is part of the frame's time rather than added to it. A late frame is shown at once and the
// clock keeps its pace; a stall or a jump of the timestamps of more than a second starts the clock
// again at the current frame. Network streams play as fast as they arrive.
void Player::pace_file(ReadRun& run) {
    if (!isFileStream) return;
    int64_t ptsMs;
    const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (ts != AV_NOPTS_VALUE && run.timeBase.num > 0 && run.timeBase.den > 0)
        ptsMs = av_rescale_q(ts, run.timeBase, AVRational{1, 1000});
    else
        ptsMs = run.framesPaced * 1000 / (fps > 0 ? fps : 30);
    ++run.framesPaced;
    const uint64_t now = platform::GetTickCount64();
    const int64_t due = static_cast<int64_t>(run.clockTick) + (ptsMs - run.clockPts);
    const int64_t ahead = due - static_cast<int64_t>(now);
    if (!run.clockStarted || ahead < -1000 || ahead > 1000) {
        run.clockStarted = true;
        run.clockTick = now;
        run.clockPts = ptsMs;
        run.wait_until(now);
        return;
    }
    run.wait_until(static_cast<uint64_t>(due));
}

// A stream that decodes no frame for more than 50 passes hangs.
Player::Flow Player::check_hang(ReadRun& run) {
    if (run.hangCounter > 50) {
        PLOG("Camera " + std::to_string(cameraId) + " hangs decode stream");
        return Flow::EndLoop;
    }
    ++run.hangCounter;
    return Flow::Continue;
}

void Player::end_stream(ReadRun& run) {
    FreeOverlay(run.overlay);
    live::StoreAccess::SetIsConnected(cameraId, false);
    isStreaming = false;
    PLOG(std::to_string(run.decoded) + " frames decoded, " + std::to_string(run.drawn) +
         " drawn, " + std::to_string(run.toPlates) + " to plate recognition");
    Out(std::string("end play camera - ") + cameraName);
}

cv::Mat Player::avframe_to_cvmat(AVFrame* f) { return bgrConverter.to_bgr(f); }

AVFrame* Player::cvmat_to_avframe(const cv::Mat& image, AVFrame* f) { return bgrConverter.from_bgr(image, f); }
