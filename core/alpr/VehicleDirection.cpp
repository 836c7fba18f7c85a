// Floor 5, alpr/ (includes platform, base, record, analytics, store, plate_engine).
#include "alpr/VehicleDirection.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "alpr/AnalysisFormat.h"
#include "base/GlobalProvider.h"
#include "base/Log.h"

namespace {

// Degrees to radians with the single-precision pi, as the positions were calibrated with it.
constexpr double K = 0.017453293005625408;

// A computed position: truncated toward zero, kept in 16 bits.
int16_t pos16(double v) { return static_cast<int16_t>(static_cast<int32_t>(v)); }

struct Pt {
    int16_t x;
    int16_t y;
};

}  // namespace

// Two straight lines meet at 0 degrees for code 157, and codes outside 1 to 320 are clamped first.
// Code 100 gives 55 - 35.03 = 19.97, and 239 gives -(82 * 55 / 163) = -27.67.
double convert_cam_pos_to_ang(int16_t camPos) {
    if (camPos > 157) {
        int p = std::min<int>(camPos, 320);
        return -((p - 157) * 55.0 / 163.0);
    }
    int p = camPos <= 1 ? 1 : camPos;
    return 55.0 - p * 55.0 / 157.0;
}

// Plain rotation about (x1, y1), with each result cut toward zero: (100, 0) about the origin by 30
// degrees gives 86.6 and 50.0, stored as (86, 50).
SortAnalyticsResultData move_point_to_angle(int32_t x2, int32_t y2, int32_t x1, int32_t y1, double a) {
    double r = a * K;
    double dx = x2 - x1, dy = y2 - y1;
    SortAnalyticsResultData p;
    p.index = pos16(dx * std::cos(r) + x1 - dy * std::sin(r));
    p.y = pos16(dx * std::sin(r) + y1 + dy * std::cos(r));
    return p;
}

int16_t get_y_after_angle(int32_t x2, int32_t y2, int32_t x1, int32_t y1, double a) {
    double r = a * K;
    return pos16((x2 - x1) * std::sin(r) + y1 + (y2 - y1) * std::cos(r));
}

// An s of 0 would return x, not y, which is why the direction code below bypasses this call when
// steep is 0.
int16_t get_y_after_rotate(int32_t x, int32_t y, double s) { return pos16(x * std::cos(s) + y * std::sin(s)); }

// The differences are squared as doubles, since int32_t squares would overflow from 46341 on.
float calc_distance(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    double dx = x1 - x2, dy = y1 - y2;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// atan2 gives -180 to 180 degrees and fabs folds the sign away, so moves from the origin to (10,
// 10) and (10, -10) both give 45. Equal points give 0.
float calculate_angle(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    float a = static_cast<float>(std::atan2(static_cast<double>(y2 - y1), static_cast<double>(x2 - x1)));
    return std::fabs(a * 57.295776f);
}

// Turns the track into a list of heights L and weighs its rising and falling steps: growing y
// counts as down and confirms inMotionDirection, shrinking y counts as up and reverses it.
// Positions from the other server, when there are at least two, decide alone. The tests run from
// the clearest case to the weakest, and each bonus changes the tallies that later tests read, so
// their order matters.
bool calc_vehicle_direction(AnalyticsResultData& rd, float& standStillConf, int16_t& numOfMove, bool isVietnam,
                            std::string& logEntry) {
    using analysis_format::Single;
    logEntry.clear();
    const bool D = rd.inMotionDirection;
    const int n = rd.resultCount;
    if (!rd.enableMotionDirectionDetect) {
        numOfMove = static_cast<int16_t>(n);
        return D;
    }
    if (n <= 1) return D;

    auto rot = [&](int32_t x, int32_t y) -> int16_t {
        return rd.steep != 0 ? get_y_after_rotate(x, y, rd.steep) : static_cast<int16_t>(y);
    };
    // Turns p about q. The pivot keeps its own y, so the first height in a list can be compared
    // with the turned ones after it.
    auto turn = [&](Pt p, Pt q) -> int16_t {
        return rd.cameraAngle != 0 ? get_y_after_angle(p.x, p.y, q.x, q.y, rd.cameraAngle) : p.y;
    };
    auto tilted = [&](const AnalyzeResult& e) { return Pt{e.x, rot(e.x, e.y)}; };
    auto dist = [](Pt a, Pt b) { return calc_distance(a.x, a.y, b.x, b.y); };

    int16_t stillCount = 0;
    float maxStep = 0;
    int16_t down = 0, up = 0;
    // The point where the current standstill began; empty while the vehicle moves.
    std::optional<Pt> anchor;
    std::optional<Pt> remoteAnchor;
    std::vector<int16_t> L, R;

    // The first reading enters L unconditionally, so L.front() and L.back() exist further down.
    const Pt P0 = tilted(rd.results[0]);
    L.push_back(P0.y);
    rd.results[0].ny = P0.y;
    {
        const AnalyzeResult& e0 = rd.results[0];
        if (rd.useOtherServerVA && e0.originalY != -1 && e0.isVN && e0.confidence >= 0.65f) {
            remoteAnchor = Pt{e0.originalX, rot(e0.originalX, e0.originalY)};
            R.push_back(remoteAnchor->y);
        }
    }

    for (int i = 1; i < n; ++i) {
        AnalyzeResult& e = rd.results[i];
        const Pt Pi = tilted(e);
        const Pt Pprev = tilted(rd.results[i - 1]);
        const float step = dist(Pprev, Pi);
        if (step >= 20) ++numOfMove;

        if (rd.useOtherServerVA && e.originalY != -1 && e.isVN && e.confidence >= 0.7f) {
            Pt Q{e.originalX, rot(e.originalX, e.originalY)};
            if (!remoteAnchor) {
                remoteAnchor = Q;
                R.push_back(Q.y);
            } else {
                int16_t v = turn(Q, *remoteAnchor);
                // A remote position counts only when it lies more than 30 px from the last one
                // kept, so jitter adds no votes.
                if (std::abs(v - R.back()) > 30) R.push_back(v);
            }
        }

        // The step is measured from the previous reading, not from the last height kept, so a slow
        // drift in steps under 12 px adds nothing to L.
        if (step >= 12) {
            int16_t v = turn(Pi, P0);
            e.ny = v;
            L.push_back(v);
        }

        // A step under 12 px opens a standstill, and it lasts while readings stay within 17 px of
        // its anchor. Leaving takes one count back, so stillCount cannot fall below 0. For y =
        // 100, 105, 108, 140 at the same x the count goes 1, 2, 1, and maxStep ends at 40,
        // measured from the anchor.
        if (!anchor) {
            if (step < 12) {
                ++stillCount;
                anchor = Pprev;
            }
            maxStep = std::max(maxStep, step);
        } else {
            float d = dist(*anchor, Pi);
            if (d < 17) {
                ++stillCount;
            } else {
                anchor.reset();
                --stillCount;
            }
            maxStep = std::max(maxStep, d);
        }
    }

    // At most n - 1 readings can count as still, so S reaches 90 only from ten readings on: 9 of
    // 10 gives 90, 8 of 9 gives 88.9.
    const float S = static_cast<float>(stillCount * 100.0 / static_cast<float>(n));
    standStillConf = S;
    const std::string head = "Ket qua xac dinh huong, ";
    const char* inOut = D ? "in" : "out";
    const std::string id = std::to_string(rd.detectionSessionId);
    const size_t nL = L.size();

    if (R.size() > 1) {
        for (size_t i = 0; i + 1 < R.size(); ++i) {
            if (R[i] > R[i + 1]) ++up;
            else ++down;
        }
        standStillConf = 0;
        numOfMove = static_cast<int16_t>(n);
        logEntry = head + "up: " + std::to_string(up) + ", down: " + std::to_string(down) +
                   ", bestNumVec: " + std::to_string(R.size()) + ", standStill:" + "0" + ", move : " +
                   std::to_string(n) + ", id : " + id;
        return down >= up ? D : !D;
    }

    if (nL == 1) {
        logEntry = head + "huong: " + inOut + ", up: 0, down: 0, numVec: 1, standStill:" + Single(S) +
                   ", move : " + std::to_string(numOfMove) + ", id : " + id;
        return D;
    }

    for (size_t i = 0; i + 1 < nL; ++i) {
        int a = L[i], b = L[i + 1];
        int d = a <= b ? b - a : a - b;
        // Longer steps weigh more: heights 100, 140, 260, 250 add 2 and 5 to down and 1 to up.
        // Equal heights, as after a sideways move, count as down.
        int16_t w = d > 100 ? 5 : d > 50 ? 3 : d > 30 ? 2 : 1;
        if (a <= b) down += w;
        else up += w;
    }

    // Captures by reference, so each call prints the tallies as they stand at that moment.
    auto tail = [&](const char* moveSep, const char* idSep) {
        return std::string(", up: ") + std::to_string(up) + ", down: " + std::to_string(down) +
               ", numVec: " + std::to_string(nL) + ", standStill:" + Single(S) + moveSep +
               std::to_string(numOfMove) + idSep + id;
    };

    if (S >= 90 && numOfMove == 0) {
        logEntry = head + "huong: " + inOut + ", up: " + std::to_string(up) + ", down: " + std::to_string(down) +
                   ", numVec: " + std::to_string(nL) + ", standStill:" + Single(S) + ", move: 0, id: " + id;
        return D;
    }

    if (stillCount > 0) {
        const double limit = rd.vaRectHeight * static_cast<double>(0.05f);
        // Both tests also need every measured distance to stay under 5% of vaRectHeight, about 30
        // for a height of 600. The first tolerates up to four readings that did not count as
        // still, the second none.
        if ((n > 10 && stillCount > n - 5 && maxStep < limit) || (stillCount >= n - 1 && maxStep < limit)) {
            logEntry = head + "huong: " + inOut + tail(", move: ", ", id: ");
            return D;
        }
    }

    // Five heights with four downward steps of at most 30 px give down 4 and up 0, which settles
    // the direction before any bonus.
    if (isVietnam && nL > 4 && (down == static_cast<int>(nL) - 1 || up == static_cast<int>(nL) - 1)) {
        logEntry = head + tail(", move : ", ", id : ").substr(2);
        return down < up ? !D : D;
    }

    // Both lines lean toward in: down confirms an inMotionDirection of true, and up reverses one
    // of false.
    if (D && L.front() < L.back()) ++down;
    if (!D && L.front() > L.back()) ++up;

    if (isVietnam) {
        int downRun = 0, upRun = 0;
        // Pays for steady movement at each step of a run: heights 0, 20, 40, 60, 80, 100 earn 0,
        // 0, 5, 7 and 10, on top of the 5 from the weights. A step of 9 px or less neither extends
        // nor breaks a run, and the run's gain is paid again.
        auto gain = [](int run) { return run >= 5 ? 10 : run == 4 ? 7 : run == 3 ? 5 : 0; };
        for (size_t i = 0; i + 1 < nL; ++i) {
            int a = L[i], b = L[i + 1];
            if (b - a > 9) {
                ++downRun;
                upRun = 0;
            } else if (a - b > 9) {
                ++upRun;
                downRun = 0;
            }
            down += gain(downRun);
            up += gain(upRun);
        }
    }

    // Can answer in against the majority: with ten heights, down 4 and up 19, p is 40 and the
    // result is true, where the plain tally would reverse the direction.
    if (rd.priorityEnter) {
        const int m = static_cast<int>(nL);
        if (D) {
            float p = static_cast<float>(down * 100.0 / m);
            if ((p >= 40 && up < 20) || (down > 8 && up < 18)) {
                logEntry = head + "huong: in, up: " + std::to_string(up) + ", down: " + std::to_string(down) +
                           ", numVec: " + std::to_string(nL) + ", downPercent: " + Single(p) +
                           ", standStill:" + Single(S) + ", move: " + std::to_string(numOfMove) + ", id: " + id;
                return true;
            }
        } else {
            float p = static_cast<float>(up * 100.0 / m);
            if ((p >= 40 && down < 20) || (up > 8 && down < 18)) {
                logEntry = head + "huong: in, up: " + std::to_string(up) + ", down: " + std::to_string(down) +
                           ", numVec: " + std::to_string(nL) + ", upPercent: " + Single(p) +
                           ", standStill:" + Single(S) + ", move: " + std::to_string(numOfMove) + ", id: " + id;
                return true;
            }
        }
    }

    // Compares each of the first three heights with each of the last three, nine pairs in all, so
    // single outliers matter less. The pairs that speak for in weigh 3, the others 1.
    if (nL > 8) {
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = nL - 3; j < nL; ++j) {
                if (L[i] <= L[j]) down += D ? 3 : 1;
                else up += D ? 1 : 3;
            }
        }
    }

    logEntry = head + tail(", move : ", ", id : ").substr(2);

    if (rd.priorityEnter) {
        if (D && down >= 15 && up < 20) return true;
        if (!D && up >= 15 && down < 20) return true;
    }
    // A tie keeps inMotionDirection.
    return down < up ? !D : D;
}

// All three pointers are dereferenced unchecked and must not be null. Nothing is logged when
// detection is off or the track has fewer than two readings.
bool calc_vehicle_direction(AnalyticsResultData* resultData, float* standStillConf, int16_t* numOfMove) {
    std::string entry;
    bool in = calc_vehicle_direction(*resultData, *standStillConf, *numOfMove,
                                     GlobalProvider::IsVietnamCountryCode.load(), entry);
    if (!entry.empty()) ZLOG(entry);
    return in;
}
