// A fixture for the analysis queue and snapshot tests: a temporary base folder, a driven clock,
// a recording client callback and an image store of its own behind the analysis's image door.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "alpr/AnalysisImageAccess.h"
#include "alpr/AnalyticsALPRResult.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "analysis_test_helpers.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"
#include "support/RecordingCallback.h"
#include "support/TempDir.h"

namespace analysis_test {

// Stored detection images with use counts; records every release in order.
class FakeStore {
public:
    // Storing an id again replaces both image and use count, but the releases recorded so far
    // stay.
    void put(int id, cv::Mat img, int uses) {
        std::lock_guard<std::mutex> g(m_);
        images_[id] = {std::move(img), uses};
    }
    void put_frame(int id, int uses = 1, cv::Size size = {1024, 576}) {
        // Green depends on the id, so frames can be told apart by colour; ids that differ by 100
        // look the same.
        put(id, cv::Mat(size, CV_8UC3, cv::Scalar(40, 80 + id % 100, 120)), uses);
    }
    bool stored(int id) const {
        std::lock_guard<std::mutex> g(m_);
        return images_.count(id) != 0;
    }
    std::vector<int> releases() const {
        std::lock_guard<std::mutex> g(m_);
        return releases_;
    }
    // Puts a test's own marks in the same list as the releases, so it can check what happened
    // before or after a release.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        order_.push_back(what);
    }
    std::vector<std::string> order() const {
        std::lock_guard<std::mutex> g(m_);
        return order_;
    }
    // Both callbacks keep a pointer to this store, so the backend must be replaced before the
    // store is destroyed; AnalysisTest does that in TearDown.
    void install() {
        analysis_images::SetBackend({[this](int32_t id) {
                                         std::lock_guard<std::mutex> g(m_);
                                         auto it = images_.find(id);
                                         // An unknown id gives an empty image instead of an error.
                                         // A known one gives a cv::Mat that shares its pixels with
                                         // the store and stays valid after the entry is erased.
                                         return it == images_.end() ? cv::Mat(0, 0, CV_8UC3) : it->second.first;
                                     },
                                     [this](int32_t id) {
                                         std::lock_guard<std::mutex> g(m_);
                                         // Written down before the lookup, so a release of an
                                         // unknown id or one release too many shows up as well.
                                         releases_.push_back(id);
                                         order_.push_back("release " + std::to_string(id));
                                         auto it = images_.find(id);
                                         // The image goes with its last use: stored with 2 uses,
                                         // it survives the first release and is erased by the
                                         // second.
                                         if (it != images_.end() && --it->second.second <= 0) images_.erase(it);
                                     }});
    }

private:
    mutable std::mutex m_;
    std::map<int, std::pair<cv::Mat, int>> images_;
    std::vector<int> releases_;
    std::vector<std::string> order_;
};

// The fields of a plate-recognition slot that the hand-over reads.
struct FakeSlot {
    // Six tracks of up to 40 readings each; plateResultCount holds how many entries of a track are
    // filled.
    AnalyzeResult plateResults[6][40];
    int32_t plateResultCount[6] = {};
    int32_t cameraId = 3;
    int32_t detectionSessionId = 7;
    int32_t vaRectWidth = 1024;
    int32_t vaRectHeight = 576;
    bool useOtherServerVA = false;
    bool useLPRServer = false;
    bool enableMotionDirectionDetect = true;
    bool inMotionDirection = true;
    bool priorityEnter = true;
    double cameraAngle = 0;
    double steep = 0;

    // Appends at the track's count and raises it. Neither the track number nor the limit of 40 is
    // checked, so the test must stay within both.
    void add(int track, const Reading& r) { plateResults[track][plateResultCount[track]++] = MakeEntry(r); }
};

class AnalysisTest : public ::testing::Test {
protected:
    // The base folder is set before the log path is reset, and the analysis object is created
    // last, when clock, callback, image store and options are in place.
    void SetUp() override {
        platform::SetBaseFolder(dir.path());
        GlobalVedi::VediFunctions::ResetLogPath();
        platform::UseManualClock(&clock);
        callback.install();
        store.install();
        GlobalProvider::NumOfImgRecognitionResultNeedSave = 1;
        GlobalProvider::LogLevel = 0;
        analytics = std::make_unique<AnalyticsALPRResult>();
    }
    void TearDown() override {
        // Destroyed first, while the image store, the callback and the clock that it may still use
        // are connected.
        analytics.reset();
        analysis_images::SetBackend({});
        RecordingCallback::uninstall();
        platform::UseManualClock(nullptr);
        platform::SetBaseFolder("");
        GlobalVedi::VediFunctions::ResetLogPath();
        GlobalProvider::NumOfImgRecognitionResultNeedSave = 1;
    }

    std::string log_text() const {
        // Reads the whole log as it is now; if the file does not exist, the text is empty.
        std::ifstream f(GlobalVedi::VediFunctions::CurrentLogPath());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::vector<std::shared_ptr<LicensePlateRecognitionResult>> results() const {
        // Results come in the order in which they were reported, so a test can compare them by
        // position.
        std::vector<std::shared_ptr<LicensePlateRecognitionResult>> out;
        for (const auto& e : callback.events_of(NEW_LICENSE_PLATE_DETECTED))
            out.push_back(e.data1.share<LicensePlateRecognitionResult>());
        return out;
    }
    // A track of three confident readings of one plate moving down, in images first..first+2.
    void add_plate_track(FakeSlot& slot, int track, int firstImage, const std::string& plate = "51A-123.45") {
        // The readings lie at y = 100, 160 and 220. Each image is stored with one use, so a single
        // release removes it. Tracks need separate image ranges: with first images 10 and 12,
        // image 12 would be stored twice but removed by one release.
        for (int i = 0; i < 3; ++i) {
            store.put_frame(firstImage + i);
            slot.add(track, {plate, "VN", 0.95f, 400, 100 + 60 * i, 21, firstImage + i});
        }
    }

    TempDir dir;
    platform::ManualClock clock;
    RecordingCallback callback;
    FakeStore store;
    std::unique_ptr<AnalyticsALPRResult> analytics;
};

}  // namespace analysis_test
