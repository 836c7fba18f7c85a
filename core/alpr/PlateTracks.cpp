// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
// The six plate tracks of a slot: merging the readings of a frame, assigning them to tracks,
// handing tracks to the analysis and ending them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "alpr/ALPRCore.h"
#include "alpr/AlprStore.h"
#include "alpr/SimpleLPR_API.h"
#include "base/Callback.h"
#include "base/GlobalProvider.h"

namespace {

constexpr int kTracks = COMMON_COST::plateIndexSupport;
constexpr int kReadings = PlateReadings::kCount;
constexpr int kTrackSize = COMMON_COST::maxAnalyzeResults;

struct Centre {
    int16_t x;
    int16_t y;
};

Centre CentreOf(const AnalyzeResult& r) {
    return {static_cast<int16_t>(r.x + r.width / 2), static_cast<int16_t>(r.y + r.height / 2)};
}

float Distance(Centre a, Centre b) {
    float dx = static_cast<float>(b.x - a.x);
    float dy = static_cast<float>(b.y - a.y);
    return std::sqrt(dx * dx + dy * dy);
}

float Angle(Centre from, Centre to) {
    float dy = static_cast<float>(to.y - from.y);
    float dx = static_cast<float>(to.x - from.x);
    return std::fabs(std::atan2(dy, dx) * 57.295776f);
}

bool PhilippinesMode() { return simpleLPR->isPhilipinCountryCode; }

bool Storable(const AnalyzeResult& r, const ALPRCoreData* mData) {
    return r.confidence > 0.4f && calc_score3(r.y, r.width, r.height, r.licensePlate, mData->useOtherServerVA) > 5;
}

// A track entry back to the construction values, keeping its distance.
void ResetEntry(AnalyzeResult& e) {
    float distance = e.trackDistance;
    e = AnalyzeResult();
    e.trackDistance = distance;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

int16_t group_analyze_result(PlateReadings& results, ALPRCoreData* mData) {
    const bool remote = mData->useOtherServerVA;
    int16_t count = 0;
    for (int i = 0; i < kReadings; ++i) {
        AnalyzeResult& r = results[i];
        if (r.confidence > 0.4f) ++count;
        if (remote) {
            r.countryCode[0] = '\0';
        } else if (!PhilippinesMode()) {
            if (r.confidence > 0.6f && std::strstr(r.licensePlate, "15-L0")) {
                std::string text = r.licensePlate;
                ReplaceAll(text, "15-L0", "15-LD");
                std::snprintf(r.licensePlate, sizeof(r.licensePlate), "%s", text.c_str());
                if (r.confidence < 0.88f) r.confidence = 0.9f;
                r.isHandFormat = true;
            }
        }
    }
    if (mData->useAdvancedDetectPlate.load() || count <= 1) return count;

    auto valid = [&](const AnalyzeResult& r) {
        return remote ? is_plate_number(r.licensePlate, r.confidence) : r.confidence > 0.4f;
    };
    for (int a = 0; a < kReadings; ++a) {
        AnalyzeResult& A = results[a];
        if (!valid(A)) continue;
        for (int b = 0; b < kReadings; ++b) {
            if (b == a) continue;
            AnalyzeResult& B = results[b];
            if (!valid(B)) continue;
            const int16_t maxW = std::max(A.width, B.width);
            const int16_t maxH = std::max(A.height, B.height);
            const int16_t limitX = static_cast<int16_t>(maxW * (remote ? 3.5f : 2.0f));
            const int16_t limitY = static_cast<int16_t>(maxH * 4.0f);
            if (std::abs(A.x - B.x) > limitX || std::abs(A.y - B.y) > limitY) continue;
            if (!remote) {
                int16_t ca = static_cast<int16_t>(A.confidence * 100);
                int16_t cb = static_cast<int16_t>(B.confidence * 100);
                if (ca <= cb) A.confidence = 0;
                else B.confidence = 0;
            } else {
                if (A.y <= B.y) A.confidence = 0;
                else B.confidence = 0;
            }
        }
    }
    int16_t n = 0;
    for (int i = 0; i < kReadings; ++i)
        if (results[i].confidence > 0.4f) ++n;
    return n;
}

void calc_plate_index_result(PlateReadings& results, ALPRCoreData* mData) {
    const bool remote = mData->useOtherServerVA;
    const float H = static_cast<float>(mData->vaRectHeight);
    const float trackLimit = H * (remote ? 0.4f : 0.35f);
    const float oneLimit = H * (remote ? 0.35f : 0.25f);
    const size_t minSameText = remote ? 4 : 6;
    // The advanced detector's readings all carry one placeholder text until the outside service
    // answers: equal texts say nothing about the plate, only places do.
    const bool ownTexts = !mData->useAdvancedDetectPlate.load();

    for (int t = 0; t < kTracks; ++t) {
        const int n = mData->plateResultCount[t];
        if (n <= 0) continue;
        const AnalyzeResult& L = mData->plateResults[t][n - 1];
        const Centre c = CentreOf(L);
        float T = 0;
        if (n >= 2) T = Angle(CentreOf(mData->plateResults[t][n - 2]), c);
        int best = -1;
        float bestDistance = 10000;
        for (int i = 0; i < kReadings; ++i) {
            AnalyzeResult& r = results[i];
            if (!Storable(r, mData)) continue;
            if (ownTexts && L.confidence > 0.98f && r.confidence > 0.98f &&
                std::strlen(L.licensePlate) >= minSameText && std::strlen(r.licensePlate) >= minSameText &&
                std::strcmp(L.licensePlate, r.licensePlate) == 0) {
                best = i;
                r.trackDistance = 0;
                break;
            }
            const float d = Distance(c, CentreOf(r));
            if (r.plateIndex != -1 && r.trackDistance < d) continue;
            if (n >= 2 && d < trackLimit) {
                if (d < 60 || std::fabs(Angle(c, CentreOf(r)) - T) <= 40) {
                    best = i;
                    r.trackDistance = d;
                }
            } else if (d < oneLimit && d < trackLimit && d < bestDistance) {
                best = i;
                bestDistance = d;
                r.trackDistance = d;
            }
        }
        if (best != -1) results[best].plateIndex = static_cast<int16_t>(t);
    }

    for (int i = 0; i < kReadings; ++i) {
        AnalyzeResult& r = results[i];
        if (r.plateIndex != -1 || !Storable(r, mData)) continue;
        for (int t = 0; t < kTracks; ++t) {
            if (mData->plateResultCount[t] != 0) continue;
            bool claimed = false;
            for (int j = 0; j < kReadings; ++j)
                if (j != i && results[j].plateIndex == t) claimed = true;
            if (claimed) continue;
            r.plateIndex = static_cast<int16_t>(t);
            break;
        }
    }
}

void set_analyze_result(PlateReadings results, ALPRCoreData* mData, DetectMatData* detectMatData) {
    if (!results || !detectMatData) return;
    ALPRCore* core = mData->core;
    SmartLocker g(AlprStore::setDetectResultLock());
    if (group_analyze_result(results, mData) == 0) return;
    calc_plate_index_result(results, mData);
    for (int i = 0; i < kReadings; ++i) {
        AnalyzeResult& r = results[i];
        if (r.plateIndex < 0 || r.plateIndex >= kTracks || !(r.confidence > 0.4f)) continue;
        const int32_t score = calc_score3(r.y, r.width, r.height, r.licensePlate, mData->useOtherServerVA);
        if (score <= 5) continue;
        const int t = r.plateIndex;
        if (mData->plateResultCount[t] >= kTrackSize) continue;
        if (!mData->useOtherServerVA && !PhilippinesMode()) format_vn_plate(&r, mData);
        AnalyzeResult& e = mData->plateResults[t][mData->plateResultCount[t]];
        e.confidence = r.confidence;
        e.x = r.x;
        e.y = r.y;
        e.width = r.width;
        e.height = r.height;
        std::memcpy(e.licensePlate, r.licensePlate, sizeof(e.licensePlate));
        e.licensePlate[sizeof(e.licensePlate) - 1] = '\0';
        std::memcpy(e.countryCode, r.countryCode, sizeof(e.countryCode));
        e.countryCode[sizeof(e.countryCode) - 1] = '\0';
        e.plateIndex = static_cast<int16_t>(t);
        e.matIndex = detectMatData->matIndex;
        e.score3 = score;
        e.isVN = std::strcmp(e.countryCode, "VN") == 0;
        ++mData->plateResultCount[t];
        mData->plateMissCount[t] = 0;
        core->add_detect_mat_use(detectMatData);
        if (mData->useLPRServer) core->push_to_lpr_server(&e, mData);
        else if (mData->useOtherServerVA) core->send_to_other_server_va(&e, mData);
    }
    if (GlobalProvider::DebugCamera.load()) core->show_traces(mData, detectMatData->matIndex);
}

bool is_need_push_to_analytics(ALPRCoreData* mData, int32_t plateIndex) {
    const int n = mData->plateResultCount[plateIndex];
    const AnalyzeResult* track = mData->plateResults[plateIndex];
    int confirmed = 0;
    bool good = false;
    for (int i = 0; i < n; ++i) {
        const AnalyzeResult& e = track[i];
        if (mData->useOtherServerVA && e.isVN && !e.isLowConf && e.originalY != -1 && e.confidence >= 0.7f)
            ++confirmed;
        const bool isGood =
            e.isVN && !e.isLowConf && (e.plateWidth != -1 ? e.confidence > 0.9f : e.confidence > 0.88f);
        if (isGood) {
            good = true;
            if (confirmed == 0) break;
        }
    }
    if (confirmed == 1) return false;
    if (!good) return false;
    if (!mData->enableMotionDirectionDetect) return true;
    const double H = mData->vaRectHeight;
    const int16_t minMove = static_cast<int16_t>(H * 0.15);
    const int16_t topLimit = static_cast<int16_t>(H * 0.4);
    if (n <= 0) return false;
    const Centre first = CentreOf(track[0]);
    for (int i = 1; i < n; ++i) {
        const AnalyzeResult& e = track[i];
        const Centre c = CentreOf(e);
        if (e.plateWidth == -1) {
            if (c.y < topLimit) continue;
        } else if (e.plateWidth >= 1 && e.plateWidth <= 129) {
            continue;
        }
        if (Distance(first, c) >= minMove) return true;
    }
    return false;
}

void ALPRCore::check_and_push_to_analytics(ALPRCoreData* matData) {
    ALPRCoreData* mData = matData;
    SmartLocker g(AlprStore::setDetectResultLock());
    bool active = false;
    for (int t = 0; t < kTracks; ++t) {
        const int n = mData->plateResultCount[t];
        if (n <= 0) continue;
        if (!mData->isPushedToAnalytics[t] && (n > 5 || !mData->enableMotionDirectionDetect) &&
            is_need_push_to_analytics(mData, t)) {
            mData->isPushedToAnalytics[t] = true;
            analyticsALPRResult.push(mData, t, outside_send_step(mData));
            if (n >= kTrackSize) mData->reset(t, true);
            else active = true;
        } else {
            ++mData->plateMissCount[t];
            if (mData->plateMissCount[t] > 1 || n >= kTrackSize) mData->reset(t, true);
            else active = true;
        }
    }
    if (!active) mData->resetAll();
}

void ALPRCoreData::reset(int32_t plateIndex, bool analytics) {
    if (plateIndex < 0 || plateIndex >= kTracks) return;
    SmartLocker g(AlprStore::setDetectResultLock());
    const int t = plateIndex;
    if (plateResultCount[t] <= 0) return;
    if (analytics) {
        if (!isPushedToAnalytics[t]) core->analyticsALPRResult.push(this, t, core->outside_send_step(this));
        else core->analyticsALPRResult.push_end(this, t);
    } else {
        for (int i = 0; i < kTrackSize; ++i)
            if (plateResults[t][i].matIndex > 0) core->clean_detect_mat(plateResults[t][i].matIndex);
    }
    isPushedToAnalytics[t] = false;
    plateResultCount[t] = 0;
    lastSendTime[t] = 0;
    for (int i = 0; i < kTrackSize; ++i) ResetEntry(plateResults[t][i]);
}

void ALPRCoreData::resetAll() {
    if (isDetecting.load()) {
        RaiseClientEvent(CAMERA_MOTIONING, {}, {}, cameraId, 1);
        isDetecting.store(false);
    }
}
