// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The live read loop: packets in, frames decoded, handed to analytics, plate recognition and the
// recorder, and drawn into the client's window.
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "alpr/ALPRCore.h"
#include "analytics/ImageProcessing_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "live/Player.h"
#include "base/Console.h"
#include "live/RecordHandOff.h"
#include "platform/Platform.h"

using GlobalVedi::VediFunctions;

#define PLOG(msg) writeLog((msg), "Player", __LINE__)

namespace {
const char* TF(bool b) { return b ? "True" : "False"; }
void Out(const std::string& line) { console::ConsoleLine(line); }
void FreeOverlay(AVFrame*& f) {
    if (!f) return;
    av_freep(&f->data[0]);
    av_frame_free(&f);
}
}  // namespace

void Player::raise_audio_support() {
    if (audioStreamIndex >= 0)
        RaiseClientEvent(CAMERA_SUPPORT_AUDIO, ClientObject::Box(isEnableAudio.load()), {}, cameraId, viewMode.load());
}

void Player::read_stream() {
    const int w = video_width(), h = video_height();
    live::StoreAccess::SetResolution(cameraId, w, h);
    if (!isRunning.load()) return;

    uint64_t failCount = 0;
    uint64_t lastPushTick = 0;
    int32_t extraDelay = 100;
    int16_t hangCounter = -500;
    bool sdlFailed = false;
    DecoderStreamInfo& ds = decoderStreamInfo;
    AVFrame* overlay = nullptr;
    noWindowLogged = false;
    // Idle pauses of one pass that follow one another with no work between them are slept as one
    // pause of their total: the same time between frames with one wake-up instead of several.
    // Whatever work comes next in the pass (drawing) sleeps what is owed first.
    uint32_t owedSleep = 0;
    auto owe = [&owedSleep](uint32_t ms) { owedSleep += ms; };
    auto sleepOwed = [&owedSleep] {
        if (owedSleep > 0) platform::Sleep(owedSleep);
        owedSleep = 0;
    };

    try {
        lastLine = 700;
        Out(std::string("start play camera - ") + cameraName);
        RaiseClientEvent(CAMERA_CONNECTED, {}, {}, cameraId, 1);
        live::StoreAccess::SetIsConnected(cameraId, true);
        if (!ds.isRenderFrame.load() && ds.enableDetectPlate.load() && ds.isUseGPU.load()) ds.isRenderFrame = true;
        isStreaming = true;
        lastFrameTick = platform::GetTickCount64();
        raise_audio_support();
        update_image_processing(w, h);
        bool proceed = true;
        if (ds.enableDetectPlate.load() && (vaIndex.load() < 0 || vaIndex.load() > 11)) {
            RaiseClientEvent(UPDATE_CAMERA_VA_INDEX, {}, {}, cameraId, 0);
            proceed = false;
        }
        hangCounter = -500;
        playRequestCount = 1;

        while (proceed && isRunning.load()) {
            lastLine = 710;
            AVPacket* packet = read_video_frame();
            if (!packet) break;
            if (isEnableAudio.load() && packet->stream_index == audioStreamIndex) {
                if (recorder.isRecording.load()) live::RecordHandOff::push_audio_packet(recordCamera.get(), cameraId, packet);
                if (!VediFunctions::IsPauseRender.load() && !VediFunctions::IsPauseLiveViewRender.load() &&
                    ds.isRenderFrame.load())
                    ds.decoder->PushAudioPacket(packet);
                av_packet_free(&packet);
            } else {
                lastLine = 720;
                if (frame) av_frame_free(&frame);
                uint32_t result = 0;
                frame = ds.decoder->DecodeFrame(&ds, packet, result);
                // Every packet the decoder took goes to the record, also those whose picture comes
                // later, so a record always starts with its key frame.
                if (recorder.isRecording.load() && (result == DECODER_OK || result == DECODER_NO_FRAME))
                    live::RecordHandOff::push_video_packet(recordCamera.get(), cameraId, packet);
                av_packet_free(&packet);
                if (result == DECODER_FAIL) break;
                const bool haveFrame = result == DECODER_OK && frame && frame->width > 0 && frame->height > 0;
                if (haveFrame) {
                    if (isNeedUpdateHandle.load()) {
                        lastLine = 730;
                        update_handle_info();
                        update_image_processing(w, h);
                        if (ds.enableDetectPlate.load()) ds.isUseGPU = false;
                        if (hasImageProcessing) ds.isUseGPU = false;
                        ChannelHandle window;
                        {
                            SmartLocker l(playerLock);
                            window = channelHandle;
                        }
                        if (ds.UpdateDecoder(ds.videoStreamInfo.get(), window) != 0) break;
                        raise_audio_support();
                        if (ds.enableDetectPlate.load() && (vaIndex.load() < 0 || vaIndex.load() > 11)) {
                            RaiseClientEvent(UPDATE_CAMERA_VA_INDEX, {}, {}, cameraId, 0);
                            break;
                        }
                        live::StoreAccess::SetResolution(cameraId, w, h);
                        PLOG(std::string("UpdateDecoder camera = ") + cameraName + ", gpu " + TF(ds.isUseGPU.load()) +
                             ", isRenderFrame = " + TF(ds.isRenderFrame.load()) +
                             ", isDetectPlate = " + TF(ds.enableDetectPlate.load()));
                        RaiseClientEvent(CAMERA_CONNECTED, {}, {}, cameraId, 1);
                        Out(std::string("isNeedUpdateHandle ") + cameraName);
                        platform::Sleep(5);
                        // The frame came from the decoder that was just replaced.
                        av_frame_free(&frame);
                        continue;
                    }
                    lastFrameTick = platform::GetTickCount64();
                    hangCounter = 0;
                    overlay = nullptr;
                    lastLine = 740;
                    if (hasImageProcessing && !ds.isUseGPU.load()) {
                        // The analytics gets a header on the player's own BGR picture; when it drew
                        // its boxes into it, that picture is shown instead of the decoded frame.
                        cv::Mat image = avframe_to_cvmat(frame);
                        if (!image.empty() && imageProcessing->push_detect(image, cameraId))
                            overlay = cvmat_to_avframe(image, frame);
                    }
                    const bool paused = VediFunctions::IsPauseRender.load() || VediFunctions::IsPauseLiveViewRender.load();
                    if (ds.isUseGPU.load()) {
                        if (ds.enableDetectPlate.load()) {
                            ds.isUseGPU = false;
                            isForceCPU = true;
                            PLOG(std::string("Bo dung gpu do da bat nhan dien bien so, camera = ") + cameraName +
                                 ", gpu " + TF(false) + ", isRenderFrame = " + TF(ds.isRenderFrame.load()));
                            break;
                        } else if (ds.isRenderFrame.load()) {
                            if (ds.decoder->RenderFrame(&ds, frame) != 0) {
                                ++failCount;
                                if (failCount > 30) {
                                    ds.isUseGPU = false;
                                    isForceCPU = true;
                                    PLOG(std::string("Chuyen qua dung CPU do render loi, camera = ") + cameraName +
                                         ", gpu " + TF(false) + ", isRenderFrame = " + TF(ds.isRenderFrame.load()));
                                    break;
                                }
                            }
                        } else if (!hasImageProcessing) {
                            owe(isEnableAudio.load() ? 5 : 10);
                        }
                    } else {
                        lastLine = 750;
                        if (ds.enableDetectPlate.load()) {
                            const uint64_t tick = lastFrameTick.load();
                            if (tick - lastPushTick >= static_cast<uint64_t>(ds.vaProcessingTime.load() + extraDelay)) {
                                lastPushTick = tick;
                                const VAProcessingRect& vr = ds.vaProcessingShapeRect;
                                alprCore->push_avframe(frame, vaIndex.load(), cv::Rect(vr.x, vr.y, vr.width, vr.height),
                                                       &extraDelay);
                            }
                        } else if (!hasImageProcessing) {
                            owe(isEnableAudio.load() ? 2 : 5);
                        }
                        const bool canDraw = ds.decoder->Window() != nullptr;
                        if (ds.isRenderFrame.load() && canDraw) {
                            sleepOwed();
                            bool ok = ds.decoder->RenderFrameCPU(overlay ? overlay : frame, paused, sdlFailed);
                            if (!ok) {
                                if (failCount > (sdlFailed ? 10u : 30u)) {
                                    PLOG("drawing failed " + std::to_string(failCount + 1) + " times, stream ended");
                                    FreeOverlay(overlay);
                                    break;
                                }
                                ++failCount;
                            }
                        } else {
                            if (ds.isRenderFrame.load() && !noWindowLogged) {
                                noWindowLogged = true;
                                PLOG("no window given: decoding without drawing");
                            }
                            if (!hasImageProcessing) owe(isEnableAudio.load() ? 5 : 10);
                        }
                        FreeOverlay(overlay);
                    }
                }
                if (isFileStream && result == DECODER_OK) {
                    const int f = fps > 0 ? fps : 30;
                    const int ms = static_cast<int>(1000.0 / f);
                    if (ms > 0) owe(static_cast<uint32_t>(ms));
                }
            }
            sleepOwed();
            if (hangCounter > 50) {
                PLOG("Camera " + std::to_string(cameraId) + " hangs decode stream");
                break;
            }
            ++hangCounter;
        }
    } catch (const std::exception& e) {
        PLOG(e.what());
    } catch (...) {
    }
    FreeOverlay(overlay);
    live::StoreAccess::SetIsConnected(cameraId, false);
    isStreaming = false;
    Out(std::string("end play camera - ") + cameraName);
}

cv::Mat Player::avframe_to_cvmat(AVFrame* f) {
    if (!f || f->width <= 0 || f->height <= 0) return {};
    if (toBgrFrameSize[0] != f->width || toBgrFrameSize[1] != f->height) {
        if (toBgrScaler) sws_freeContext(toBgrScaler);
        toBgrScaler = nullptr;
        toBgrFrameSize[0] = f->width;
        toBgrFrameSize[1] = f->height;
    }
    if (!toBgrScaler)
        toBgrScaler = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                     AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!toBgrScaler) return {};
    cv::Mat image(f->height, f->width, CV_8UC3);
    uint8_t* dst[4] = {image.data, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(image.step), 0, 0, 0};
    sws_scale(toBgrScaler, f->data, f->linesize, 0, f->height, dst, dstStride);
    return image;
}

AVFrame* Player::cvmat_to_avframe(const cv::Mat& image, AVFrame* f) {
    if (!f || image.empty() || image.cols != f->width || image.rows != f->height) return nullptr;
    if (fromBgrFrameSize[0] != f->width || fromBgrFrameSize[1] != f->height) {
        if (fromBgrScaler) sws_freeContext(fromBgrScaler);
        fromBgrScaler = nullptr;
        fromBgrFrameSize[0] = f->width;
        fromBgrFrameSize[1] = f->height;
    }
    if (!fromBgrScaler)
        fromBgrScaler = sws_getContext(f->width, f->height, AV_PIX_FMT_BGR24, f->width, f->height,
                                       static_cast<AVPixelFormat>(f->format), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!fromBgrScaler) return nullptr;
    AVFrame* out = av_frame_alloc();
    if (!out) return nullptr;
    if (av_image_alloc(out->data, out->linesize, f->width, f->height, static_cast<AVPixelFormat>(f->format), 1) < 0) {
        av_frame_free(&out);
        return nullptr;
    }
    out->width = f->width;
    out->height = f->height;
    out->format = f->format;
    const uint8_t* src[4] = {image.data, nullptr, nullptr, nullptr};
    int srcStride[4] = {static_cast<int>(image.step), 0, 0, 0};
    sws_scale(fromBgrScaler, src, srcStride, 0, f->height, out->data, out->linesize);
    return out;
}
