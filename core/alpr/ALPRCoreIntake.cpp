// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Frame intake from the live players and the binding of cameras to plate-recognition slots.
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/VehicleDirection.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// Live camera frames are turned into BGR images here, cut to the watched rectangle and gathered
// per slot in threes, and each full three goes as one batch onto the queue that the worker thread
// reads. set_cam_data ties a slot to a camera and its settings, and reset_cam_data empties the
// slot again. The queue and va_processing_time are shared under AlprStore::globalLock(), a slot's
// settings under its settingsLock. The slot's binding number links a batch to the camera it was
// made for.
constexpr uint32_t kBusyWaitStepMs = 5;
constexpr uint32_t kBusyWaitMaxMs = 10'000;

}  // namespace

// Polls in steps of 5 ms and returns after 10,000 ms even if the slot is still busy, so a return
// does not prove that the slot is idle. That is why set_cam_data still takes settingsLock
// afterwards.
void WaitWhileBusy(ALPRCoreData* mData) {
    uint32_t waited = 0;
    while (mData->isBusy.load() && waited < kBusyWaitMaxMs) {
        platform::Sleep(kBusyWaitStepMs);
        waited += kBusyWaitStepMs;
    }
}

void ALPRCore::push_avframe(const AVFrame* avFrame, int vaIndex, const cv::Rect& rect, int32_t* processingTime) {
    cv::Mat image = convert_av_frame_to_mat_data(avFrame, vaIndex);
    if (image.cols == 0) return;
    // The live loop keeps the rectangle inside the frame; a rectangle reaching outside is cut to it.
    cv::Rect crop = rect & cv::Rect(0, 0, image.cols, image.rows);
    // A rectangle wholly outside the image leaves an empty cut. With an image 1920 wide, a
    // rectangle at x 1800 and 200 wide is cut to 120.
    if (crop.width <= 0 || crop.height <= 0) return;
    // image(crop) is a view on the pixels of image, not a copy; push clones what it keeps.
    push(image(crop), vaIndex, processingTime);
}

cv::Mat ALPRCore::convert_av_frame_to_mat_data(const AVFrame* frame, int index) {
    ALPRCoreData* mData = slot(index);
    // The 0x0 image is the sign of failure that push_avframe tests through cols.
    if (!frame || !mData || frame->width <= 0 || frame->height <= 0) return cv::Mat(0, 0, CV_8UC3);
    const int w = frame->width;
    const int h = frame->height;
    const int32_t area = w * h;
    // The size limits are worked out again only when the pixel count differs from that of the
    // slot's last frame.
    if (area != mData->lastFrameArea) {
        mData->lastFrameArea = area;
        mData->maxWidth.store(std::min(w, GlobalProvider::CameraViewWidth.load()));
        mData->maxHeight.store(std::min(h, GlobalProvider::CameraViewHeight.load()));
    }
    cv::Mat image = mData->toBgr.to_bgr(frame);
    // A format the scaler cannot read (a frame still in graphics memory) gives no image.
    if (image.empty()) return cv::Mat(0, 0, CV_8UC3);
    return image;
}

void ALPRCore::push(const cv::Mat& mat, int vaIndex, int32_t* processingTime) {
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData || mat.empty()) return;
    if (!mData->is_full_mat()) {
        // Places fill from 2 down to 0, so frames[2] is the oldest and frames[0] the newest, the
        // order detect_local relies on.
        for (int place : {2, 1, 0}) {
            if (!mData->frames[place]) {
                mData->frames[place] = std::make_unique<MatData>(mat.clone());
                break;
            }
        }
    }
    if (!mData->is_full_mat()) return;

    auto batch = std::make_unique<DetectMatBatch>();
    // Moving the frames out empties all three places, so the next frame starts a new three at
    // place 2.
    for (int i = 0; i < 3; ++i) batch->frames[i] = std::move(mData->frames[i]);
    batch->vaIndex = vaIndex;
    // Stamped when the batch is made: if set_cam_data raises the slot's number before the batch is
    // read, detect_local finds the two unequal and frees the batch unread.
    batch->binding = mData->binding.load();
    batch->frames[2]->lightBalance = true;
    batch->queuedMicros = StageClockMicros();
    size_t queued;
    {
        SmartLocker g(AlprStore::globalLock());
        // Written only when a batch is queued; for the first two frames of a three the caller's
        // value stays as it was.
        if (processingTime) *processingTime = va_processing_time;
        // The size is tested before the new batch is added, so the queue holds at most 61. At 61
        // the oldest batch goes, whichever slot it came from.
        if (batchQueue.size() > 60) {
            batchQueue.pop_front();
            stats_.batchesDropped.fetch_add(1);
        }
        batchQueue.push_back(std::move(batch));
        queued = batchQueue.size();
    }
    // Called after the batch is in the queue and globalLock is free, so a woken worker finds the
    // batch and does not block on this thread.
    wake_worker(true);
    stats_.batchesQueued.fetch_add(1);
    if (queued > stats_.queueMax.load()) stats_.queueMax.store(queued);
    if (GlobalProvider::DebugCamera.load() && queued > 10)
        RaiseClientEvent(LOG_D, ClientObject::Text("Mat queue size " + std::to_string(queued)), {}, 0, 0);
}

void ALPRCore::set_cam_data(int vaIndex, int camId, const char* camName, const cv::Rect& vaProcessingShapeRect,
                            int imWidth, int imgHeight) {
    if (!isStarted.load() || vaIndex == -1 || GlobalProvider::IsParking.load()) return;
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData) return;
    // Carries the decision out of the try block: the module is loaded after settingsLock is
    // released, because init_advanced_image_processing locks the slots one after another itself.
    bool wantAdvanced = false;
    try {
        std::shared_ptr<const AlprStore::PlateSetting> setting = AlprStore::GetPlateSetting(camId);
        WaitWhileBusy(mData);
        // The worker reads these settings under the same lock, for the whole batch.
        std::lock_guard<std::recursive_mutex> settings(mData->settingsLock);
        // Batches of the slot's earlier camera may still wait in the queue (a long one with many
        // cameras): they must not be read as frames of the new camera.
        if (mData->cameraId != -1 && mData->cameraId != camId) mData->binding.fetch_add(1);
        mData->cameraId = camId;
        mData->vaRectWidth = vaProcessingShapeRect.width;
        mData->vaRectHeight = vaProcessingShapeRect.height;
        // Caught at the end of this try block; the camera id and rectangle size are already stored
        // by then, the other settings keep their earlier values.
        if (!setting) throw std::runtime_error("camera without settings");
        const bool japan = GlobalProvider::IsJapaneseCountryCode.load();
        const bool other = setting->DetectPlateByAnotherServer && setting->HasServerAddress;
        // Another server with an address sets useOtherServerVA alone; Japan without one sets both
        // flags; neither case sets none.
        mData->useLPRServer = japan && !other;
        mData->useOtherServerVA = other || japan;
        mData->sendOriginalImageSize = setting->SendOriginalImageSize;
        mData->enableMotionDirectionDetect = setting->EnableMotionDirectionDetect;
        mData->inMotionDirection = setting->InMotionDirection;
        const int16_t pos = setting->CameraPosition;
        mData->cameraAngle = (pos >= 152 && pos <= 162) ? 0.0 : convert_cam_pos_to_ang(pos);
        // Degrees become radians with the sign turned: a Steep of 10 gives about -0.1745.
        mData->steep = setting->Steep == 0 ? 0.0 : -setting->Steep * 0.0174532930056;
        mData->priorityEnter = setting->PriorityEnter;
        mData->autoLightBalance = setting->AutoLightBalance;
        mData->enableAdvancedDetectPlate = setting->EnableAdvancedDetectPlate;

        mData->maskRects.clear();
        mData->maskRectCount = 0;
        if (setting->VaShapes) {
            std::vector<cv::Rect> masks;
            for (const AlprStore::PlateShape& s : *setting->VaShapes) {
                if (s.ShapeType != 2) continue;
                cv::Rect r;
                // Percentages refer to the full picture, while the masks are needed relative to
                // the cut rectangle. With imWidth 1920, XPercent 50 and a rectangle starting at x
                // 200, the mask starts at 960 - 200 = 760; it is negative when the mask begins
                // left of the rectangle.
                r.x = static_cast<int>(s.XPercent * imWidth / 100.0) - vaProcessingShapeRect.x;
                r.y = static_cast<int>(s.YPercent * imgHeight / 100.0) - vaProcessingShapeRect.y;
                r.width = static_cast<int>(s.WidthPercent * imWidth / 100.0);
                r.height = static_cast<int>(s.HeightPercent * imgHeight / 100.0);
                masks.push_back(r);
            }
            mData->maskRects = std::move(masks);
            mData->maskRectCount = static_cast<int32_t>(mData->maskRects.size());
        }
        if (mData->isWaitDetecting.load()) {
            SmartLocker g(AlprStore::globalLock());
            mData->isWaitDetecting.store(false);
        }
        if (mData->enableAdvancedDetectPlate && mData->useOtherServerVA) {
            // Stays false while the module is not ready; init_advanced_image_processing switches
            // the slot on later.
            mData->useAdvancedDetectPlate.store(isAdvancedReady.load());
            wantAdvanced = true;
        } else {
            mData->useAdvancedDetectPlate.store(false);
        }
    } catch (...) {
        // A binding failure ends the binding silently; the fields written so far stay.
    }
    if (wantAdvanced) {
        bool expected = false;
        // Lets one thread in at a time. A thread that finds the flag taken does not wait, since
        // the loop at the end of the initialization also reaches its slot.
        if (isAdvancedInitializing.compare_exchange_strong(expected, true)) {
            try {
                init_advanced_image_processing();
            } catch (...) {
                ZLOG_EXCEPTION(std::current_exception());
            }
            isAdvancedInitializing.store(false);
        }
    }
}

void ALPRCore::reset_cam_data(int vaIndex) {
    if (!isStarted.load() || vaIndex == -1 || GlobalProvider::IsParking.load()) return;
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData) return;
    // The worker looks at this flag only at the head of its loop, so a batch already taken runs
    // on. The 100 ms give it time to raise isBusy before WaitWhileBusy looks.
    isPauseLocalVA.store(true);
    platform::Sleep(100);
    WaitWhileBusy(mData);
    // Drops a three that is only partly gathered, so that frames from before and after the reset
    // never share a batch.
    for (auto& f : mData->frames) f.reset();
    if (mData->isWaitDetecting.load()) {
        SmartLocker g(AlprStore::globalLock());
        mData->isWaitDetecting.store(false);
    }
    {
        // settingsLock first, then setDetectResultLock: detect_local takes them in the same order,
        // and turning it round could deadlock with the worker.
        std::lock_guard<std::recursive_mutex> settings(mData->settingsLock);
        SmartLocker g(AlprStore::setDetectResultLock());
        for (int t = 0; t < COMMON_COST::plateIndexSupport; ++t) mData->reset(t, false);
        mData->resetAll();
    }
    isPauseLocalVA.store(false);
}
