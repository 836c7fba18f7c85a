// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// Outside recognition: plate images out to the client for its recognition service, and the
// service's answers back into the readings.
#include "alpr/OutsideRecognition.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "base/WrapperFunctions.h"
#include "platform/Platform.h"

namespace {

// Readings leave by two routes that meet in send_plate_image: SendNewReading for the newest entry
// of a live track, and SendAtHandOver for the copy of a track going to analysis. Sending marks the
// reading as waiting and gives it a request id in detectionIndex, which later ties the answer to
// it. An answer is looked up by that id in the live track first, under setDetectResultLock, and
// goes on to the analysis queue when the track was handed over or holds no such id.
// take_outside_answer then accepts or rejects it for the track entry.
constexpr int kTracks = COMMON_COST::plateIndexSupport;
// After this id the counter returns to 0, so it does not run into -1, the mark of an unsent
// reading.
constexpr int32_t kLastRequestId = 1'000'000;

bool Fits16(int32_t v) {
    return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
}

// The send limit at hand-over by the length of the analysis queue.
int SendLimit(int16_t resultQueueSize) {
    // A longer queue allows fewer requests per record: lengths 0 to 2 give three, 3 to 9 give two,
    // 10 and more give one.
    if (resultQueueSize < 3) return 3;
    if (resultQueueSize < 10) return 2;
    return 1;
}

}  // namespace

// For a 100 x 20 plate at (300, 200) without the advanced detector, y is 200 - 50 = 150, the
// height 100, x is 300 - 280 = 20 and the width 500. In a rectangle 400 wide the width is then cut
// to 400 - 20 - 1 = 379.
cv::Rect outside_crop_rect(const AnalyzeResult& r, bool advancedDetector, int32_t vaRectWidth, int32_t vaRectHeight,
                           cv::Size storedImage) {
    const double h = r.height;
    int32_t y = static_cast<int32_t>(r.y - 2.5 * h);
    int32_t height = static_cast<int32_t>(5.0 * h);
    int32_t x = 0;
    int32_t width = 0;
    if (advancedDetector) {
        x = r.x - 70;
        width = r.width + 140;
    } else {
        const float a = static_cast<float>(r.width * 2.8);
        x = static_cast<int32_t>(r.x - static_cast<double>(a));
        width = static_cast<int32_t>(5.0 * r.width);
    }
    // Raising a negative corner to 0 leaves the size alone, so the crop reaches further right or
    // down instead of getting smaller.
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x + width >= vaRectWidth) width = vaRectWidth - x - 1;
    if (y + height >= vaRectHeight) height = vaRectHeight - y - 1;
    // A corner beyond the rectangle has made the size negative by now; the empty result tells
    // send_plate_image to give up.
    if (width <= 0 || height <= 0) return {};
    // The stored image may be smaller than the rectangle (a slot given another rectangle while
    // its older images are kept): the crop never leaves the image.
    return cv::Rect(x, y, width, height) & cv::Rect(0, 0, storedImage.width, storedImage.height);
}

void take_outside_answer(AnalyzeResult& e, const OutsideAnswer& a, bool checkEmptyAnswer) {
    const bool hasConfidence = a.confidence > 0;
    // Turns the corner from pixels of the sent image into pixels of the stored one by adding the
    // crop's corner. The result is -1 when either part is unknown, and the position test below is
    // then passed over.
    const int32_t ax = (a.px != -1 && e.originalX != -1) ? int32_t{e.originalX} + a.px : -1;
    const int32_t ay = (a.py != -1 && e.originalY != -1) ? int32_t{e.originalY} + a.py : -1;
    bool pass = true;
    if (hasConfidence || checkEmptyAnswer) {
        // A corner outside 16 bits lies in no image and fails, rather than wrapping into range.
        if (!Fits16(ax) || !Fits16(ay)) {
            pass = false;
        } else if (ax != -1 && ay != -1) {
            // The window reaches 50 pixels left of and 25 above the found corner and grows with
            // the found width. For a corner at (200, 100) and a width of 120, e.x must lie in 150
            // to 345 and e.y in 75 to 185.
            const int64_t x0 = ax - 50;
            const int64_t y0 = ay - 25;
            pass = e.x >= x0 && e.x <= x0 + int64_t{a.plateWidth} + 75 && e.y >= y0 &&
                   e.y <= y0 + int64_t{a.plateWidth} - 10;
        }
    }
    // Cleared whatever the outcome, since SendAtHandOver reports a record as waiting while one of
    // its readings has this flag.
    e.isWaitingServer = false;
    e.isHandFormat = a.notFoundPlate;
    if (pass && hasConfidence) {
        std::snprintf(e.countryCode, sizeof e.countryCode, "VN");
        std::snprintf(e.licensePlate, sizeof e.licensePlate, "%s1234",
                      a.licensePlateNumber ? a.licensePlateNumber : "");
        // From percent to the 0 to 1 scale of the readings: 85 gives 0.85, a VN reading that is
        // not low unless the service says so; 75 gives a VN reading marked low; 40 fails the isVN
        // test as well.
        const float c = a.confidence / 100;
        e.confidence = c;
        e.isLowConf = a.isLowConf || c < 0.8f;
        e.plateWidth = static_cast<int16_t>(a.plateWidth);
        // From here on these hold the plate's own corner instead of the crop's. The range test ran
        // for every answer with a confidence, so the casts keep the value.
        e.originalX = static_cast<int16_t>(ax);
        e.originalY = static_cast<int16_t>(ay);
        // A score of 0 or less leaves the earlier one in place.
        if (a.score3 > 0) e.score3 = a.score3;
        e.isVN = c > 0.4f;
        return;
    }
    // Empty and rejected answers end here. An empty one that passed keeps its detectionIndex, so
    // the reading still counts as sent and SendAtHandOver does not pick it again.
    e.originalX = -1;
    e.originalY = -1;
    if (!pass) {
        // Rejected: the reading counts as never sent, and a later answer with its id finds nothing.
        e.isHandFormat = true;
        e.detectionIndex = -1;
    }
}

// Each return of false comes before the first write to r, so a reading whose image is gone, whose
// crop is empty or whose encoding failed stays unsent and can be tried again.
bool ALPRCore::send_plate_image(AnalyzeResult& r, ALPRCoreData* mData, bool lprServer) {
    const cv::Mat stored = get_detect_mat(r.matIndex);
    if (stored.empty()) return false;
    const cv::Rect rect = outside_crop_rect(r, mData->useAdvancedDetectPlate.load(), mData->vaRectWidth,
                                            mData->vaRectHeight, stored.size());
    if (rect.empty()) return false;
    std::vector<uchar> jpeg;
    const cv::Mat image = mData->sendOriginalImageSize ? stored : stored(rect);
    if (!cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100})) return false;

    // Until an answer comes the reading counts as low in confidence, which keeps SendNewReading
    // from taking it for a confident answer and makes allow_merge_jp_plate_result see its track as
    // held.
    r.isVN = false;
    r.isLowConf = true;
    r.isWaitingServer = true;
    // The whole image sent to the other server has its corner at the origin.
    const bool whole = !lprServer && mData->sendOriginalImageSize;
    r.originalX = whole ? int16_t{0} : static_cast<int16_t>(rect.x);
    r.originalY = whole ? int16_t{0} : static_cast<int16_t>(rect.y);
    // The id is stored before the event is raised, so the answer has something to match.
    r.detectionIndex = detectionRequestCounter++;
    if (detectionRequestCounter > kLastRequestId) detectionRequestCounter = 0;

    auto params = std::make_shared<Zelmor_ALPR_Core::DetectOtherServerVAParams>();
    params->imageData = base64_encode(jpeg);
    params->cameraId = static_cast<int16_t>(mData->cameraId);
    params->plateIndex = r.plateIndex;
    params->detectionIndex = r.detectionIndex;
    params->detectionSessionId = mData->detectionSessionId;
    if (lprServer) {
        params->rect = Zelmor_ALPR_Core::Rectangle{rect.x, rect.y, rect.width, rect.height};
        params->matIndex = r.matIndex;
    }
    RaiseClientEvent(lprServer ? DETECT_PLATE_BY_LPR_SERVER : DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA,
                     ClientObject::Of(params), {}, 0, 0);
    return true;
}

namespace {

// A new reading res of its track: sent unless its track was handed over, the plate lies too high
// and small, a confident answer came for the track, or the track's send interval has not passed.
void SendNewReading(ALPRCore& core, AnalyzeResult* res, ALPRCoreData* mData, bool lprServer) {
    if (!res || !mData) return;
    const int t = res->plateIndex;
    if (t < 0 || t >= kTracks) return;
    // Held through encoding and the event, so an answer arriving on another thread waits until the
    // reading is fully marked as sent.
    SmartLocker g(AlprStore::setDetectResultLock());
    // After hand-over the copy in the queue is what gets analysed, and SendAtHandOver picks from
    // that copy.
    if (mData->isPushedToAnalytics[t]) return;
    const int32_t bottom = res->y + res->height;
    const double H = mData->vaRectHeight;
    // With a rectangle 400 high, the plate's bottom edge must lie from 60 to 401. A plate ending
    // at 50 is skipped when 20 high but sent when 31 high.
    if (!(bottom >= 0.15 * H && bottom <= H + 1) && res->height < 31) return;

    const bool motion = mData->enableMotionDirectionDetect;
    uint64_t interval = motion ? 150 : 100;
    int sent = 0;
    const int n = mData->plateResultCount[t];
    // Stops before the last entry, which is the new reading itself.
    for (int i = 0; i + 1 < n; ++i) {
        const AnalyzeResult& e = mData->plateResults[t][i];
        if (e.detectionIndex == -1) continue;
        if (e.isVN && !e.isLowConf && e.confidence > 0.9f) return;
        if (motion) {
            ++sent;
            // With motion detection the gap in milliseconds grows with the requests already in the
            // track: 150 before the first, 250 after one or two, 500 after three to five, 1000
            // from six on. Once eleven are counted the track sends no more. Without it the gap
            // stays 100 and there is no such cap.
            interval = sent <= 2 ? 250 : (sent <= 5 ? 500 : 1000);
        }
    }
    if (motion && sent > 10) return;
    if (platform::GetTickCount64() < mData->lastSendTime[t] + interval) return;
    // The clock is read again because encoding takes time. A failed send leaves lastSendTime
    // alone, so the next reading may try at once.
    if (core.send_plate_image(*res, mData, lprServer)) mData->lastSendTime[t] = platform::GetTickCount64();
}

// The unsent readings of a copy, lowest in the picture first; every second one from the second
// on is sent (the next one when an image is gone), up to the limit.
bool SendAtHandOver(ALPRCore& core, ALPRCoreData* mData, AnalyticsResultData& rd, int16_t resultQueueSize,
                    bool lprServer) {
    if (!mData || !mData->useOtherServerVA || rd.hasConfidentResult) return false;
    std::vector<SortAnalyticsResultData> list;
    const int count = std::min<int32_t>(rd.resultCount, COMMON_COST::maxAnalyzeResults);
    for (int i = 0; i < count; ++i)
        if (rd.results[i].detectionIndex == -1) list.push_back({static_cast<int16_t>(i), rd.results[i].y});
    // This exchange sort leaves the largest y first: 50, 90, 70 ends as 90, 70, 50.
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = 0; j < list.size(); ++j)
            if (list[i].y > list[j].y) std::swap(list[i], list[j]);
    const int limit = SendLimit(resultQueueSize);
    int sent = 0;
    // Starts at the second entry, so a list of one sends nothing. With eight entries and a limit
    // of 3, positions 1, 3 and 5 go out; if the image of 3 is gone, they are 1, 4 and 6.
    for (size_t k = 1; k < list.size();) {
        if (!core.send_plate_image(rd.results[list[k].index], mData, lprServer)) {
            ++k;
            continue;
        }
        if (++sent >= limit) break;
        k += 2;
    }
    // Looks at the whole copy, so a reading sent while the track was live and still unanswered
    // gives true even when nothing was sent here.
    for (int i = 0; i < count; ++i)
        if (rd.results[i].isWaitingServer) return true;
    return false;
}

}  // namespace

void ALPRCore::push_to_lpr_server(AnalyzeResult* entry, ALPRCoreData* mData) {
    SendNewReading(*this, entry, mData, true);
}

void ALPRCore::send_to_other_server_va(AnalyzeResult* entry, ALPRCoreData* mData) {
    SendNewReading(*this, entry, mData, false);
}

bool ALPRCore::check_and_send_to_lpr_server(ALPRCoreData* mData, AnalyticsResultData& resultData,
                                            int16_t resultQueueSize) {
    return SendAtHandOver(*this, mData, resultData, resultQueueSize, true);
}

bool ALPRCore::check_and_send_to_other_server_va(ALPRCoreData* mData, AnalyticsResultData& resultData,
                                                 int16_t resultQueueSize) {
    return SendAtHandOver(*this, mData, resultData, resultQueueSize, false);
}

AnalyticsALPRResult::SendStep ALPRCore::outside_send_step(ALPRCoreData* mData) {
    // The slot is held by plain pointer and must outlive the returned step. Its server choice is
    // read at each call, so a changed setting applies to the next record. The fixed length 2 gives
    // the limit of three requests.
    return [this, mData](AnalyticsResultData& record) {
        if (mData->useLPRServer) return check_and_send_to_lpr_server(mData, record, 2);
        return check_and_send_to_other_server_va(mData, record, 2);
    };
}

void ALPRCore::set_recognition_result_from_other_server(int vaIndex, const char* plate, float confidence,
                                                        int detectionIndex, int plateIndex, int detectedSessionId,
                                                        int score3, bool isLowConf, bool notFoundPlate, int16_t px,
                                                        int16_t py) {
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData) return;
    // The argument named detectedSessionId fills the answer's plateWidth, so here it sizes the
    // position window and is not compared with the slot's session. The answer keeps the plate
    // pointer without copying the text.
    const OutsideAnswer answer(plate, confidence, detectedSessionId, score3, isLowConf, notFoundPlate, px, py);
    // Stays true when no track entry has the id, since the track may have been cleared while its
    // copy still waits in the queue.
    bool toQueue = true;
    {
        SmartLocker g(AlprStore::setDetectResultLock());
        if (plateIndex >= 0 && plateIndex < kTracks) {
            const int n = std::min<int32_t>(mData->plateResultCount[plateIndex], COMMON_COST::maxAnalyzeResults);
            for (int i = 0; i < n; ++i) {
                AnalyzeResult& e = mData->plateResults[plateIndex][i];
                if (e.detectionIndex != detectionIndex) continue;
                take_outside_answer(e, answer, true);
                // Before hand-over the track entry settles the answer; afterwards the queued copy
                // carries the same id and has to receive it too.
                toQueue = mData->isPushedToAnalytics[plateIndex];
                break;
            }
        }
    }
    // The queued copies are reached outside the track lock (the analysis queue's lock is never
    // taken inside it here).
    if (toQueue)
        analyticsALPRResult.set_recognition_result_from_other_server(vaIndex, plate, confidence, detectionIndex,
                                                                     detectedSessionId, score3, isLowConf,
                                                                     notFoundPlate, px, py);
}

// False needs a held reading in every one of the six tracks: one with score3 above 5 or marked low
// in confidence. A single track without one gives true, as does a stopped slot or a session that
// has moved on. The scan covers the full arrays, not just the first plateResultCount entries.
bool ALPRCore::allow_merge_jp_plate_result(int vaIndex, int detectionSessionId) {
    ALPRCoreData* mData = slot(vaIndex);
    if (!mData) return false;
    // Done before taking the lock, so that the wait does not hold up others who need it.
    WaitWhileBusy(mData);
    SmartLocker g(AlprStore::setDetectResultLock());
    if (!mData->isDetecting.load() || mData->detectionSessionId != detectionSessionId) return true;
    for (int t = 0; t < kTracks; ++t) {
        bool held = false;
        for (const AnalyzeResult& e : mData->plateResults[t])
            if (e.score3 > 5 || e.isLowConf) held = true;
        if (!held) return true;
    }
    return false;
}
