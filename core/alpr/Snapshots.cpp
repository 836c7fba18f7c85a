// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/Snapshots.h"

#include <cstdio>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alpr/COMMON_COST.h"
#include "alpr/VehicleDirection.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace {

// Completes a plate result for the client. fill_result_common_fields copies the session's data and
// works out the direction, write_result_snapshots saves the pictures and records their relative
// paths, and deliver_result raises the event that hands the result over. The file number comes
// from a counter owned by the caller, so calls sharing that counter must not run at the same time.
// A picture that cannot be written is logged and leaves its path unset, without stopping the
// others.
std::string fileName(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "i_f_%d.jpg", n);
    return buf;
}
std::string cropName(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "i_p_%d.jpg", n);
    return buf;
}

// Writes img to the snapshot folder under the base folder; the relative path when written.
std::optional<std::string> writeSnapshot(const cv::Mat& img, const std::string& name) {
    // rel always uses the folder name plus '/', and is what the result stores, so the path stays
    // valid relative to the base folder.
    const std::string rel = std::string(COMMON_COST::OpenCVDataDirName) + "/" + name;
    // No separator is added between the two parts, so one of them has to bring it.
    const std::string folder = platform::BaseFolder() + COMMON_COST::OpenCVDataDirName;
    bool ok = false;
    try {
        // imwrite can fail by returning false or by throwing; both ways end in a log line and no
        // path.
        if (platform::MakeDirectories(folder)) ok = cv::imwrite(platform::BaseFolder() + rel, img);
    } catch (const std::exception& e) {
        ZLOG(std::string("Snapshot ") + rel + " not written: " + e.what());
        return std::nullopt;
    }
    if (!ok) {
        ZLOG("Snapshot " + rel + " not written");
        return std::nullopt;
    }
    return rel;
}

}  // namespace

void fill_result_common_fields(LicensePlateRecognitionResult& result, AnalyticsResultData& rd,
                               const std::vector<std::shared_ptr<AnalyzeResultCS>>& records, int32_t best,
                               bool otherServer) {
    result.cameraId = rd.cameraId;
    result.time = platform::GetLocalTime();
    result.timeSeconds = platform::GetTickCount64();
    result.analyzeResults = records;
    result.detectedSessionId = rd.detectionSessionId;
    result.bestIndex = best;
    // Only ever set, never cleared: a result that already carries the flag keeps it.
    if (otherServer) result.useOtherServerVA = true;
    float standStillConf = 0;
    int16_t numOfMove = 0;
    // calc_vehicle_direction also reports through the two locals, which start at 0 and are copied
    // to the result afterwards.
    result.inDirection = calc_vehicle_direction(&rd, &standStillConf, &numOfMove);
    result.standStillConf = standStillConf;
    result.numOfMove = numOfMove;
    result.priorityEnter = rd.priorityEnter;
}

cv::Rect plate_crop_rect(const AnalyzeResult& e, bool otherServer, cv::Size size) {
    int left, top, w, h;
    if (otherServer) {
        // The outside service's box gets a wide margin. A box at 100, 80 of 120 x 40 becomes 10,
        // 10 of 300 x 200.
        left = e.x - 90;
        top = e.y - 70;
        w = e.width + 180;
        h = e.height + 160;
    } else {
        // -1 marks an original position that is not set; then the box itself with a margin of 3
        // pixels on each side is used.
        left = e.originalX != -1 ? e.originalX : e.x - 3;
        top = e.originalY != -1 ? e.originalY : e.y - 3;
        if (e.originalY != -1) {
            w = e.width + 150;
            h = e.height + 140;
        } else {
            w = e.width + 6;
            h = e.height + 6;
        }
    }
    // Moving the corner to 0 does not shorten w or h, so the rectangle shifts instead of losing
    // its margin.
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    // In a 640 wide image, left 600 with w 50 is cut to 39. A left edge beyond the image makes w
    // negative, which the next test turns into an empty rectangle.
    if (left + w >= size.width) w = size.width - left - 1;
    if (top + h >= size.height) h = size.height - top - 1;
    if (w <= 0 || h <= 0) return {};
    return cv::Rect(left, top, w, h) & cv::Rect(0, 0, size.width, size.height);
}

void write_result_snapshots(LicensePlateRecognitionResult& result, AnalyticsResultData& rd,
                            const std::vector<std::shared_ptr<AnalyzeResultCS>>& records, int32_t best,
                            const cv::Mat& image, int32_t mainImageId, bool otherServer, int32_t& imageCounter,
                            const ImageLookup& getImage) {
    if (image.cols == 0) {
        ZLOG("Detection session image empty " + std::to_string(rd.detectionSessionId));
        return;
    }
    const int N = GlobalProvider::NumOfImgRecognitionResultNeedSave.load();
    const int H = rd.vaRectHeight;

    // Main picture.
    ++imageCounter;
    // The numbers start over after 199, so newer results overwrite the files of older ones.
    if (imageCounter > 199) imageCounter = 0;
    // Copied because the extra pictures advance imageCounter; the main picture and the crop share
    // this number.
    const int n = imageCounter;
    cv::Mat main;
    // The whole picture is squeezed by 30 rows, not cropped: 1080 rows become 1050. Images of 30
    // rows or fewer could not lose that many and are saved unchanged.
    if (image.rows > 30) cv::resize(image, main, cv::Size(image.cols, image.rows - 30), 0, 0, cv::INTER_LINEAR);
    else main = image.clone();
    result.fullImgPath = writeSnapshot(main, fileName(n));

    // Plate crop, from the unresized image.
    if (best != -1) {
        // best must be a valid index into rd.results; only -1, meaning no best reading, is
        // filtered out.
        cv::Rect r = plate_crop_rect(rd.results[best], otherServer, image.size());
        if (r.empty()) ZLOG("Plate crop outside the image, id " + std::to_string(rd.detectionSessionId));
        else result.plateImgPath = writeSnapshot(image(r), cropName(n));
    }

    // Extra pictures of other readings.
    if (N > 1) {
        // Present but empty from here on, so the paths can be appended, each followed by a comma.
        result.fullImgPathEx = std::string();
        int k = 1;
        const int viewH = GlobalProvider::CameraViewHeight.load();
        const int areaTop = GlobalProvider::VAProcessAreaTop.load();
        auto excluded = [&](const AnalyzeResultCS& r) {
            // Keeps the reading already shown in the main picture out of the extras.
            return otherServer ? r.index == best : r.matIndex == mainImageId;
        };
        auto score = [&](const AnalyzeResultCS& r) { return otherServer ? r.score3 : r.score; };
        // One pass; answers true when the stop rule ended the extra pictures.
        auto pass = [&](int lowY, int highY, bool firstPass) {
            for (const auto& rp : records) {
                AnalyzeResultCS& r = *rp;
                if (excluded(r) || score(r) < 5 || r.y < lowY || r.y > highY) continue;
                // Readings saved by the first pass are marked in the shared records, so the wider
                // second pass does not save them again.
                if (!firstPass && r.flagExImg) continue;
                cv::Mat img = getImage(r.matIndex);
                if (img.empty()) continue;
                ++imageCounter;
                auto path = writeSnapshot(img, fileName(imageCounter));
                // A failed write uses up a file number but does not count towards the limit.
                if (!path) continue;
                *result.fullImgPathEx += *path + ",";
                if (firstPass) r.flagExImg = true;
                ++k;
                if (k == N - 1) return true;
            }
            return false;
        };
        // The first pass takes plates well inside the view, the second widens the band if there is
        // still room. With H 720 from the outside service, y must lie in 50 to 670, then in 30 to
        // 690.
        bool stopped = pass(50, otherServer ? H - 50 : viewH - 60 - areaTop, true);
        if (!stopped) pass(30, otherServer ? H - 30 : viewH - 30 - areaTop, false);
    }
}

void deliver_result(std::shared_ptr<LicensePlateRecognitionResult> result) {
    RaiseClientEvent(NEW_LICENSE_PLATE_DETECTED, ClientObject::Of(std::move(result)), {}, 0, 0);
}
