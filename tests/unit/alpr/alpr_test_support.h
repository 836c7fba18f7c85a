// Helpers of the plate-recognition tests: a scripted plate reader, readings, frames and a core
// with its slots but no threads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <opencv2/core.hpp>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/SimpleLPR_API.h"
#include "base/GlobalProvider.h"
#include "support/RecordingCallback.h"

namespace alpr_test {

// One reading as the engine gives it.
struct Reading {
    // No defaults for text and country, so a reading built without them gives empty strings, while
    // the other fields describe an 80 by 20 box at (100, 100) with confidence 0.9.
    std::string text;
    float confidence = 0.9f;
    int16_t x = 100, y = 100, width = 80, height = 20;
    std::string country;
};

inline AnalyzeResult MakeResult(const Reading& r) {
    AnalyzeResult a;
    // snprintf cuts text that is longer than the array and still ends it with a zero, so a long
    // plate cannot run over into the next field.
    std::snprintf(a.licensePlate, sizeof(a.licensePlate), "%s", r.text.c_str());
    std::snprintf(a.countryCode, sizeof(a.countryCode), "%s", r.country.c_str());
    a.confidence = r.confidence;
    a.x = r.x;
    a.y = r.y;
    a.width = r.width;
    a.height = r.height;
    return a;
}

// Six readings, the given ones first.
inline AnalyzeResult* MakeResults(const std::vector<Reading>& readings) {
    // The caller owns the array and must free it with delete[]. Readings past the sixth are
    // dropped, and entries without a reading stay as a new AnalyzeResult is.
    auto* out = new AnalyzeResult[6];
    for (size_t i = 0; i < readings.size() && i < 6; ++i) out[i] = MakeResult(readings[i]);
    return out;
}

// A frame's tag: the blue value of its first pixel (frames are filled with one colour).
inline int TagOf(const cv::Mat& image) {
    // -1 lies outside the 0 to 255 of a real blue value, so an empty image cannot be taken for a
    // tagged one. Other images must be 8-bit with three channels for the read below.
    if (image.empty()) return -1;
    return image.at<cv::Vec3b>(0, 0)[0];
}

// The plate reader of the tests: answers by the tag of the frame it is given and records each call.
class ScriptedReader : public PlateReader {
public:
    struct Call {
        int tag;
        bool noise;
        bool lightBalance;
        cv::Size size;
    };

    // Replaces what the tag answered before. An empty list works like a tag with no script: the
    // analysis reports no plate.
    void script(int tag, std::vector<Reading> readings) {
        std::lock_guard<std::mutex> g(m_);
        script_[tag] = std::move(readings);
    }
    // One tag at a time can fail; a second call moves the failure to the new tag.
    void throw_on(int tag) {
        std::lock_guard<std::mutex> g(m_);
        throwTag_ = tag;
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    // Takes no lock itself: calls() locks and returns a copy, and locking the non-recursive m_
    // here as well would deadlock.
    std::vector<int> call_tags() const {
        std::vector<int> tags;
        for (const Call& c : calls()) tags.push_back(c.tag);
        return tags;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }

    bool AnalyzeFromMat(const cv::Mat& image) override { return analyse(image, false, false); }
    bool AnalyzeFromMatNoise(const cv::Mat& image, bool lb) override { return analyse(image, true, lb); }
    // Hands out the readings of the last successful analysis once; a second call without a new
    // analysis gives nullptr. The caller owns the six entries returned.
    AnalyzeResult* GetResult(const ConvertOriginal* convert) override {
        std::lock_guard<std::mutex> g(m_);
        if (!pending_) return nullptr;
        std::vector<Reading> readings = *pending_;
        pending_.reset();
        AnalyzeResult* out = MakeResults(readings);
        if (convert) {
            // Scales boxes from the analysed image back to the original. The cast drops the
            // fraction: x = 101 at ratio 1.5 is 151.5 and becomes 151.
            float r = convert->get_ratio();
            for (int i = 0; i < 6; ++i) {
                out[i].x = static_cast<int16_t>(out[i].x * r);
                out[i].y = static_cast<int16_t>(out[i].y * r);
                out[i].width = static_cast<int16_t>(out[i].width * r);
                out[i].height = static_cast<int16_t>(out[i].height * r);
            }
        }
        return out;
    }

private:
    // Common path of both analyse calls; true means that GetResult has readings to give.
    bool analyse(const cv::Mat& image, bool noise, bool lb) {
        std::lock_guard<std::mutex> g(m_);
        int tag = TagOf(image);
        // Recorded before the throw and before the script lookup, so calls that fail or find no
        // plate are counted too.
        calls_.push_back({tag, noise, lb, image.size()});
        // Dropped before anything can fail; otherwise GetResult could return the plates of an
        // earlier frame after a throw or a miss.
        pending_.reset();
        if (tag == throwTag_) throw std::runtime_error("engine failure");
        auto it = script_.find(tag);
        if (it == script_.end() || it->second.empty()) return false;
        // A copy, so the script stays whole and the same tag answers again on the next call.
        pending_ = std::make_unique<std::vector<Reading>>(it->second);
        return true;
    }

    mutable std::mutex m_;
    std::map<int, std::vector<Reading>> script_;
    std::vector<Call> calls_;
    std::unique_ptr<std::vector<Reading>> pending_;
    // TagOf gives -1 or 0 to 255, so with -2 no image throws until throw_on is called.
    int throwTag_ = -2;
};

// A frame of one colour (B = tag) in the given pixel format.
inline AVFrame* MakeFrame(int width, int height, int tag, AVPixelFormat fmt = AV_PIX_FMT_BGR24) {
    // The caller owns the frame and frees it with av_frame_free, or puts it in a FramePtr. nullptr
    // means that the pixel buffer could not be allocated.
    AVFrame* f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = fmt;
    // Size and format must be set before this call, which works out the planes and line sizes from
    // them.
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    if (fmt == AV_PIX_FMT_BGR24) {
        for (int y = 0; y < height; ++y) {
            // Rows are found through linesize, as alignment can make a row longer than 3 * width
            // bytes.
            uint8_t* row = f->data[0] + y * f->linesize[0];
            for (int x = 0; x < width; ++x) {
                row[3 * x] = static_cast<uint8_t>(tag);
                row[3 * x + 1] = 10;
                row[3 * x + 2] = 20;
            }
        }
    } else {
        // Other formats are taken to have three planes, the second and third with half the rows,
        // rounded up: height 5 gives 3. The tag is not written, so such frames cannot be told
        // apart by colour.
        for (int p = 0; p < 3; ++p) {
            int h = p == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < h; ++y) std::memset(f->data[p] + y * f->linesize[p], p == 0 ? 128 : 128, f->linesize[p]);
        }
    }
    return f;
}

struct FrameDeleter {
    // av_frame_free wants the address of a pointer and clears it; here that is the local copy,
    // which is enough because unique_ptr lets go of its own.
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A uniform BGR image tagged by its blue value.
inline cv::Mat TaggedImage(int width, int height, int tag) {
    // cv::Mat takes rows first, so height comes before width. Keep tags within 0 to 255, since a
    // channel holds one byte.
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(tag, 10, 20));
}

// Options that the tests change, put back afterwards.
class OptionsGuard {
public:
    // The values are read when the guard is built, so it has to exist before a test changes an
    // option. simpleLPR must already point to an object.
    OptionsGuard()
        : parking_(GlobalProvider::IsParking.load()),
          japan_(GlobalProvider::IsJapaneseCountryCode.load()),
          debug_(GlobalProvider::DebugCamera.load()),
          w_(GlobalProvider::CameraViewWidth.load()),
          h_(GlobalProvider::CameraViewHeight.load()),
          maxW_(GlobalProvider::MaxCameraViewWidth.load()),
          ph_(simpleLPR->isPhilipinCountryCode) {}
    ~OptionsGuard() {
        GlobalProvider::IsParking.store(parking_);
        GlobalProvider::IsJapaneseCountryCode.store(japan_);
        GlobalProvider::DebugCamera.store(debug_);
        GlobalProvider::CameraViewWidth.store(w_);
        GlobalProvider::CameraViewHeight.store(h_);
        GlobalProvider::MaxCameraViewWidth.store(maxW_);
        simpleLPR->isPhilipinCountryCode = ph_;
        // Unlike the options above, the override is not saved at construction; it goes to -1
        // whatever it was before the test.
        AlprStore::SetTotalCameraEnableDetectPlateOverride(-1);
    }

private:
    bool parking_, japan_, debug_;
    int32_t w_, h_, maxW_;
    bool ph_;
};

// A core with its twelve slots and the scripted reader, without threads.
class CoreFixture : public ::testing::Test {
protected:
    // The slots are created before a test asks for one through slot(), and isStarted is set by
    // hand because no start routine is called here.
    void SetUp() override {
        core = std::make_unique<ALPRCore>();
        core->create_slots();
        core->isStarted.store(true);
        core->set_plate_reader(&reader);
        recorder.install();
    }
    void TearDown() override {
        // Released while the reader and the recorder still exist, since the core holds a plain
        // pointer to the reader.
        core->release();
        RecordingCallback::uninstall();
    }

    ALPRCoreData* slot(int i) { return core->slot(i); }
    // Slot 0 bound to a camera with an 800-wide recognition rectangle of the given height.
    ALPRCoreData* BindFirstSlot(int cameraId, int rectHeight) {
        ALPRCoreData* s = slot(0);
        s->cameraId = cameraId;
        // The same width as the default image of Batch, so a default batch fills the rectangle
        // across.
        s->vaRectWidth = 800;
        s->vaRectHeight = rectHeight;
        return s;
    }

    // A batch of three tagged frames: tags[0] newest, [1] middle, [2] oldest.
    std::unique_ptr<DetectMatBatch> Batch(int vaIndex, int newest, int middle, int oldest, cv::Size size = {800, 400}) {
        auto b = std::make_unique<DetectMatBatch>();
        int tags[3] = {newest, middle, oldest};
        for (int i = 0; i < 3; ++i) b->frames[i] = std::make_unique<MatData>(TaggedImage(size.width, size.height, tags[i]));
        // Just the oldest frame asks for light balance, so a test can tell from the recorded calls
        // whether the flag was passed on.
        b->frames[2]->lightBalance = true;
        b->vaIndex = vaIndex;
        return b;
    }

    // The records the tracks handed to the analysis queue.
    std::vector<AnalyticsResultData> HandedOver() {
        // The queue is read under its lock and the records are copied, so a test can look at them
        // after the lock is gone. Nothing is removed: a second call gives the same records again.
        SmartLocker g(AlprStore::vaAnalyticsLock());
        std::vector<AnalyticsResultData> out;
        for (const auto& r : core->analyticsALPRResult.resultQueue) out.push_back(*r);
        return out;
    }

    std::vector<int32_t> MotionEvents(int camId) {
        // Keeps the order of recording, so a test can compare a whole sequence of motion values
        // for one camera.
        std::vector<int32_t> out;
        for (const auto& e : recorder.events_of(CAMERA_MOTIONING))
            if (e.value1 == camId) out.push_back(e.value2);
        return out;
    }

    // Members are destroyed from last to first: the core goes before the reader it points to, and
    // the options are put back at the very end.
    OptionsGuard options;
    ScriptedReader reader;
    RecordingCallback recorder;
    std::unique_ptr<ALPRCore> core;
};

}  // namespace alpr_test
