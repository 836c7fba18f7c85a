// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/PlateTextChoice.h"

#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "alpr/ALPRCore.h"
#include "alpr/AnalysisFormat.h"

namespace {

// Reading stops at the first zero byte or after cap bytes, so a buffer filled to its end without a
// terminator still gives a bounded string.
std::string text(const char* buf, size_t cap) { return std::string(buf, strnlen(buf, cap)); }
std::string plateText(const AnalyzeResult& e) { return text(e.licensePlate, sizeof e.licensePlate); }
std::string countryText(const AnalyzeResult& e) { return text(e.countryCode, sizeof e.countryCode); }

// The number i must be the entry's position in rd.results, because the choosers use index to get
// from a chosen record back to its entry. isVN, score and totalScore keep their defaults here;
// each chooser fills them by its own rule.
std::shared_ptr<AnalyzeResultCS> baseRecord(const AnalyzeResult& e, int32_t i) {
    auto r = std::make_shared<AnalyzeResultCS>();
    std::string t = plateText(e);
    r->licensePlate = t;
    r->licensePlateSearch = plate_search_key(t);
    r->confidence = e.confidence;
    r->index = i;
    r->matIndex = e.matIndex;
    r->x = e.x;
    r->y = e.y;
    r->JPDetectionIndex = e.detectionIndex;
    r->isHandFormat = e.isHandFormat;
    r->score3 = e.score3;
    return r;
}

// "\n Res i: ..." for every entry; vn is the flag shown after "vn = ".
std::string readingLines(const AnalyticsResultData& rd, const std::function<bool(const AnalyzeResult&)>& vn) {
    using analysis_format::Bool;
    using analysis_format::Single;
    std::string out;
    for (int i = 0; i < rd.resultCount; ++i) {
        const AnalyzeResult& e = rd.results[i];
        out += "\n Res " + std::to_string(i) + ": " + Single(e.confidence) + ", x = " + std::to_string(e.x) +
               ", y = " + std::to_string(e.y) + ", plate = " + plateText(e) + ", score = " + std::to_string(e.score3) +
               ", vn = " + Bool(vn(e)) + ", matIndex = " + std::to_string(e.matIndex) + ", ny = " + std::to_string(e.ny);
    }
    return out;
}

// strncpy writes no terminator when src has cap - 1 characters or more, hence the explicit zero in
// the last byte. countryCode, with 5 bytes, keeps at most 4 characters.
void setText(char* dst, size_t cap, const char* src) {
    std::strncpy(dst, src, cap - 1);
    dst[cap - 1] = '\0';
}

}  // namespace

// Readings that differ only in these separators share a key and so vote together: "12A-345.67" and
// "12A 34567" both become "12A34567".
std::string plate_search_key(const std::string& licensePlate) {
    std::string out;
    for (char c : licensePlate)
        if (c != '.' && c != '-' && c != ' ') out += c;
    return out;
}



namespace {

// The vote: search keys in the order they were first added, each with its representative record.
class Vote {
public:
    // Only a reference is kept, so records pushed after construction are seen by the vote, and the
    // vector must outlive it.
    explicit Vote(std::vector<std::shared_ptr<AnalyzeResultCS>>& records) : records_(records) {}

    bool empty() const { return keys_.empty(); }
    // Gives nullptr for a key that was never entered. The representative is the entered record of
    // that key with the highest confidence, the earlier one on a tie.
    AnalyzeResultCS* representative(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : records_[reps_[it->second]].get();
    }
    // Enters r (record number i) and adds its score3 to its key's total.
    void enter_and_add(int i) {
        // Record i must already be in the vector with its search key set.
        AnalyzeResultCS& r = *records_[i];
        const std::string& k = *r.licensePlateSearch;
        auto it = index_.find(k);
        if (it == index_.end()) {
            // The size before the push is the position the new key takes in both keys_ and reps_.
            index_[k] = keys_.size();
            keys_.push_back(k);
            reps_.push_back(i);
        } else {
            AnalyzeResultCS& rep = *records_[reps_[it->second]];
            // The running total lives in the representative, so it has to move along when a more
            // confident record takes over. With a total of 30 at confidence 0.85, a record of 0.92
            // and score3 12 first inherits 30, and the add below makes it 42.
            if (rep.confidence < r.confidence) {
                r.totalScore = rep.totalScore;
                reps_[it->second] = i;
            }
        }
        add(k, r.score3);
    }
    // The key must have been entered before; there is no null check here.
    void add(const std::string& key, int32_t score) { representative(key)->totalScore += score; }

    // The index of the winning representative, or -1.
    int32_t winner() const {
        // Starting from 0 with a strict comparison means a key whose total is 0 cannot win, so the
        // result is -1 when no total is positive.
        int32_t maxTotal = 0;
        int w = -1;
        for (size_t p = 0; p < keys_.size(); ++p) {
            int32_t t = records_[reps_[p]]->totalScore;
            if (t > maxTotal) {
                maxTotal = t;
                w = static_cast<int>(p);
            }
        }
        if (w < 0) return -1;
        std::vector<int> order;
        // Keys that tie with the first leader are listed before it, and a later one in the list
        // must be strictly more confident to replace the choice. If A and B both total 30 with
        // equal confidence, the order is B, A and B is chosen.
        for (size_t p = 0; p < keys_.size(); ++p)
            if (static_cast<int>(p) != w && records_[reps_[p]]->totalScore == maxTotal) order.push_back(reps_[p]);
        order.push_back(reps_[w]);
        int chosen = order[0];
        for (int r : order)
            if (static_cast<double>(records_[r]->confidence) > static_cast<double>(records_[chosen]->confidence))
                chosen = r;
        return records_[chosen]->index;
    }

private:
    std::vector<std::shared_ptr<AnalyzeResultCS>>& records_;
    std::vector<std::string> keys_;
    // Record number of the representative of the key at the same position in keys_; the two
    // vectors must grow together.
    std::vector<int> reps_;
    std::map<std::string, size_t> index_;
};

// Changes at most one entry of rd: the one whose repetition completes the required count. Its
// twins keep their flags, and the vote then sees a single strong VN reading.
void repairRepeatedDashTexts(AnalyticsResultData& rd) {
    const int n = rd.resultCount;
    std::map<std::string, int> counts;
    for (int i = 0; i < n; ++i) {
        AnalyzeResult& e = rd.results[i];
        std::string t = plateText(e);
        // Entries skipped here still count in n. Since the repaired entry has a score3 of at least
        // 10, its key can reach a positive total.
        if (e.score3 < 10 || e.isVN || t.empty() || t.find('-') == std::string::npos) continue;
        auto it = counts.find(t);
        if (it == counts.end()) {
            counts[t] = 1;
            continue;
        }
        int c = ++it->second;
        // Four or more equal texts may leave at most two other readings, three equal texts at most
        // one. With n = 4 the third repetition is enough, with n = 6 the fourth, with n = 8 the
        // sixth.
        if ((c >= 4 && c >= n - 2) || (c == 3 && c >= n - 1)) {
            setText(e.countryCode, sizeof e.countryCode, "VN");
            e.confidence = 0.98f;
            e.isVN = true;
            return;
        }
    }
}

}  // namespace

PlateChoice choose_vn_plate(AnalyticsResultData& rd, const ImageLookup& getImage) {
    using analysis_format::Single;
    PlateChoice out;
    const int n = rd.resultCount;
    int32_t best = -1, s = 0, c = 0;
    const int32_t H = rd.vaRectHeight;

    // Must come before the records are built, since they copy confidence and country from the
    // entries. The log lines show the repaired values too.
    repairRepeatedDashTexts(rd);

    // A single reading without country "VN" skips the vote, leaves the records empty and returns
    // below with only the log entry filled.
    const bool vote = !(n == 1 && countryText(rd.results[0]) != "VN");
    if (vote) {
        auto& recs = out.records;
        Vote v(recs);
        for (int i = 0; i < n; ++i) {
            const AnalyzeResult& e = rd.results[i];
            auto r = baseRecord(e, i);
            r->isVN = countryText(e) == "VN";
            r->score = calc_score2(*r, e.width, e.height, false);
            // The push must precede enter_and_add(i), which looks the record up by its number.
            recs.push_back(r);
            const std::string& k = *r->licensePlateSearch;
            if (r->isVN && !r->isHandFormat && r->confidence > 0.8f) {
                v.enter_and_add(i);
            } else if (r->isVN && !r->isHandFormat) {
                // A weaker reading only supports a key that already has a representative above
                // 0.9, and never becomes the representative itself. Order matters: the same weak
                // reading placed before the strong one adds nothing.
                AnalyzeResultCS* rep = v.representative(k);
                if (rep && static_cast<double>(rep->confidence) > static_cast<double>(0.9f)) v.add(k, r->score3);
            }
        }
        const std::function<bool(const AnalyzeResultCS&)> tiers[] = {
            [](const AnalyzeResultCS& r) { return r.isVN && !r.isHandFormat && r.confidence > 0.7f; },
            [](const AnalyzeResultCS& r) { return r.isVN && !r.isHandFormat && r.confidence > 0.6f; },
            [](const AnalyzeResultCS& r) { return r.isVN && r.confidence > 0.8f; },
            [](const AnalyzeResultCS& r) { return r.isVN && r.confidence > 0.7f; },
            [](const AnalyzeResultCS& r) { return r.isVN; },
        };
        // The tiers run only while no key has been entered, and the first tier that enters one
        // ends the search. With confidences 0.75 and 0.65, both VN and not isHandFormat, only the
        // 0.75 reading votes. isHandFormat readings get in from the third tier on.
        for (const auto& cond : tiers) {
            if (!v.empty()) break;
            for (int i = 0; i < n; ++i)
                if (cond(*recs[i])) v.enter_and_add(i);
        }
        best = v.winner();
        if (best < 0) {
            s = calc_score(recs, false);
        } else {
            const std::string winnerText = plateText(rd.results[best]);
            // Counts equal full texts, separators included, for the log; the vote itself compares
            // search keys.
            for (int i = 0; i < n; ++i) c += plateText(rd.results[i]) == winnerText ? 1 : 0;
        }
    }

    // Built before the early returns, so an undecided track still yields its entry. The score
    // stays 0 when there is a winner, the count stays 0 when there is none.
    out.logEntry = "Nhan dien duoc bien so cameraId " + std::to_string(rd.cameraId) + ", numResult: " +
                   std::to_string(n) + ", score: " + std::to_string(s) + ", best index: " + std::to_string(best) +
                   ", count: " + std::to_string(c) + ", id: " + std::to_string(rd.detectionSessionId) +
                   readingLines(rd, [](const AnalyzeResult& e) { return e.isVN && !e.isHandFormat; });

    if (best == -1) {
        if (n == 1) return out;
        // The required score grows with the number of readings: for n = 6 it is 40, so 39 returns
        // undecided and 40 goes on to NotFound.
        if (s < (n / 1.5) * 10) return out;
        out.outcome = PlateOutcome::NotFound;
        out.confidence = 0.4f;
        out.notFoundPlate = true;
    } else {
        const AnalyzeResult& e = rd.results[best];
        out.outcome = PlateOutcome::Found;
        out.licensePlateNumber = plateText(e);
        out.confidence = e.confidence;
        out.consoleLine = "plate = " + plateText(e) + ", confidence = " + Single(e.confidence) +
                          ", country = " + countryText(e);
    }
    out.best = best;

    if (best != -1) {
        out.image = getImage(rd.results[best].matIndex);
        out.mainImageId = rd.results[best].matIndex;
    }
    // Reached without a winner or when the winner's image is gone. Only the picture is replaced;
    // best still names the winning reading.
    if (out.image.empty()) {
        out.image = cv::Mat();
        out.mainImageId = -1;
        // Each pass takes the first reading, in track order, whose image is still stored. For H =
        // 480 the y range is 50 to 450, then 20 to 460; after that the position and finally the
        // score stop mattering.
        const std::function<bool(const AnalyzeResultCS&)> passes[] = {
            [H](const AnalyzeResultCS& r) { return r.score >= 5 && r.y >= 50 && r.y <= H - 30; },
            [H](const AnalyzeResultCS& r) { return r.score >= 5 && r.y >= 20 && r.y <= H - 20; },
            [](const AnalyzeResultCS& r) { return r.score >= 5; },
            [](const AnalyzeResultCS&) { return true; },
        };
        for (const auto& cond : passes) {
            for (const auto& r : out.records) {
                if (!cond(*r)) continue;
                cv::Mat m = getImage(r->matIndex);
                if (!m.empty()) {
                    out.image = m;
                    out.mainImageId = r->matIndex;
                    break;
                }
            }
            if (!out.image.empty()) break;
        }
    }
    return out;
}

PlateChoice choose_other_server_plate(AnalyticsResultData& rd, const ImageLookup& getImage) {
    PlateChoice out;
    const int n = rd.resultCount;
    const int32_t H = rd.vaRectHeight, W = rd.vaRectWidth;
    int32_t chosenImage = -1, best = -1;
    bool hasWidth = false, hasAnswer = false;
    auto& recs = out.records;
    for (int i = 0; i < n; ++i) {
        const AnalyzeResult& e = rd.results[i];
        auto r = baseRecord(e, i);
        r->isVN = e.isVN;
        // In this chooser totalScore carries the plate width, not a sum of votes; the passes below
        // compare it as a width.
        r->totalScore = e.plateWidth;
        recs.push_back(r);
        if (e.isVN && e.plateWidth > 0) hasWidth = true;
        if (e.detectionIndex != -1 && !e.isWaitingServer && !e.isHandFormat) hasAnswer = true;
    }
    // Below 20 readings the choice waits for at least one reading that was sent out, is no longer
    // waiting and is not isHandFormat. The records are filled even on this return.
    if (n < 20 && !hasAnswer) return out;

    const AnalyzeResultCS* chosen = nullptr;
    if (hasWidth) {
        const std::function<bool(const AnalyzeResultCS&)> passes[] = {
            [&](const AnalyzeResultCS& r) {
                return r.isVN && r.totalScore > 0 && r.y > H * static_cast<double>(0.1f) && r.x + r.totalScore < W - 100;
            },
            [&](const AnalyzeResultCS& r) {
                return r.isVN && r.totalScore > 0 && r.y > H * static_cast<double>(0.06f) && r.x + r.totalScore < W - 100;
            },
            [](const AnalyzeResultCS& r) { return r.isVN && r.totalScore > 0 && r.confidence > 0.8f; },
            [](const AnalyzeResultCS& r) { return r.isVN && r.totalScore > 0; },
        };
        for (const auto& cond : passes) {
            // Within a pass the widest plate wins, the earlier one on a tie. The first two passes
            // want the plate away from the top and its right edge more than 100 pixels short of W;
            // for H = 480, y must exceed 48, then about 29.
            int32_t widest = 0;
            for (const auto& r : recs)
                if (cond(*r) && r->totalScore > widest) {
                    widest = r->totalScore;
                    chosen = r.get();
                }
            if (chosen) break;
        }
    } else {
        // Takes the first reading above the limit, not the most confident one: 0.91 followed by
        // 0.97 gives 0.91.
        for (float limit : {0.9f, 0.85f, 0.8f, 0.7f}) {
            for (const auto& r : recs)
                if (r->isVN && r->confidence > limit) {
                    chosen = r.get();
                    break;
                }
            if (chosen) break;
        }
    }
    if (chosen) {
        chosenImage = chosen->matIndex;
        best = chosen->index;
    }
    // Past this point an unchosen track has at least three readings, which is what makes recs[0]
    // valid below.
    if (!chosen && n < 3) return out;

    if (chosen) {
        out.outcome = PlateOutcome::Found;
    } else {
        out.outcome = PlateOutcome::NotFound;
        out.confidence = 0.4f;
        out.notFoundPlate = true;
        out.licensePlateNumber = recs[0]->licensePlate;
        out.licensePlateNumberSearch = recs[0]->licensePlateSearch;
        // Prefers a plate corner well inside the rectangle, relaxing first the side margin from
        // 100 to 50, then the top and bottom margin from 50 to 20. If none fits, the first reading
        // is used.
        const std::function<bool(const AnalyzeResultCS&)> passes[] = {
            [&](const AnalyzeResultCS& r) { return 100 < r.x && r.x < W - 100 && 50 < r.y && r.y < H - 50; },
            [&](const AnalyzeResultCS& r) { return 50 < r.x && r.x < W - 50 && 50 < r.y && r.y < H - 50; },
            [&](const AnalyzeResultCS& r) { return 50 < r.x && r.x < W - 50 && 20 < r.y && r.y < H - 20; },
        };
        const AnalyzeResultCS* pick = nullptr;
        for (const auto& cond : passes) {
            for (const auto& r : recs)
                if (cond(*r)) {
                    pick = r.get();
                    break;
                }
            if (pick) break;
        }
        if (!pick) pick = recs[0].get();
        chosenImage = pick->matIndex;
        best = pick->index;
    }
    out.best = best;

    cv::Mat img = getImage(chosenImage);
    if (img.empty()) {
        for (const auto& r : recs) {
            img = getImage(r->matIndex);
            if (!img.empty()) break;
        }
    }
    // The clone gives the result its own pixels, independent of the looked-up image.
    out.image = img.empty() ? cv::Mat() : img.clone();
    out.mainImageId = chosenImage;
    return out;
}

// Here vn shows isVN alone, while the entry of choose_vn_plate also requires that isHandFormat is
// false.
std::string other_server_log_entry(const AnalyticsResultData& rd, int32_t best, bool inDirection) {
    return "Ket qua camId: " + std::to_string(rd.cameraId) + ", numResult: " + std::to_string(rd.resultCount) +
           ", huong: " + (inDirection ? "in" : "out") + ", best index: " + std::to_string(best) +
           ", id: " + std::to_string(rd.detectionSessionId) +
           readingLines(rd, [](const AnalyzeResult& e) { return e.isVN; });
}
