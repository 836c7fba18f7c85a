/*
 * Answers parking events from the client callback and checks what was seen against a manifest.
 * StartParkingEvents chooses the answer and clears the notes; ParkingOnEvent then fills in plate
 * requests when the local reader is on, sets the reply flags of parking entries, and notes entries
 * and leaves per camera and area in g_slots. CompareParkingEvents later pairs those notes with the
 * expected stays by their order. The shared state is guarded by g_mutex, which is not held while
 * the plate engine runs.
 */
#include "WatchParking.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "SampleManifest.h"
#include "analytics/AnalyticsEventRecords.h"
#include "base/Base64.h"
#include "base/Callback.h"
#include "base/ClientRecords.h"
#include "client/CameraWrapper.h"
#include "platform/Platform.h"

using Zelmor_ALPR_Core::ExAnalyzeResultCS;

namespace {

std::mutex g_mutex;
ParkingAnswer g_answer = ParkingAnswer::Accept;
uint64_t g_startTick = 0;
bool g_localReader = false;
std::string g_extra;

// One parked stay, recognised by its entryTime; a further ENTER with the same time does not change
// it.
struct Entry {
    uint64_t entryTime;
    std::string text;  // of its first ENTER
    uint64_t tick;
};
struct Slot {
    std::vector<Entry> entries;  // in the order they first entered
    // Ticks of the LEAVE events, paired with entries by position only: the second leave belongs to
    // the second entry.
    std::vector<uint64_t> leaves;
};
std::map<std::pair<int, int64_t>, Slot> g_slots;  // (camera, area id), under g_mutex

// Writes the answer into the request's own record. With no record, an undecodable image or no
// reading, it returns early and leaves the record as it came.
void AnswerRequest(const ClientObject& d1) {
    auto* r = d1.get<ExAnalyzeResultCS>();
    if (!r) return;
    // In this request countryCode holds the image as Base64, not a country.
    const std::optional<std::vector<uint8_t>> jpeg = base64_decode(r->countryCode);
    if (!jpeg || jpeg->empty()) return;
    const auto readings = Zelmor_ALPR_Core::CSharpWrapper::Recognition(&*jpeg);
    if (!readings || readings->empty()) return;
    // Of equal confidences the first wins: 0.7, 0.9, 0.9 gives the second reading.
    const auto best = std::max_element(readings->begin(), readings->end(),
                                       [](const auto& a, const auto& b) { return a.confidence < b.confidence; });
    std::string extra;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        extra = g_extra;
    }
    // The text "51F12345" with the extra "A" is answered as "51F12345|A".
    r->licensePlateNumber = best->licensePlateNumber + (extra.empty() ? "" : "|" + extra);
    r->confidence = best->confidence;
}

// Seconds since StartParkingEvents: with a start at 10000, tick 12500 gives 2.5. An earlier tick
// gives 0, as the unsigned difference would wrap.
double Seconds(uint64_t tick) { return tick >= g_startTick ? (tick - g_startTick) / 1000.0 : 0.0; }

}  // namespace

bool ParseParkingAnswer(const std::string& text, ParkingAnswer& answer) {
    if (text == "accept") answer = ParkingAnswer::Accept;
    else if (text == "ignore") answer = ParkingAnswer::Ignore;
    else if (text == "gone") answer = ParkingAnswer::Gone;
    else return false;
    return true;
}

// Clearing the notes here means a later comparison covers only events since this call.
void StartParkingEvents(ParkingAnswer answer) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_answer = answer;
    g_startTick = platform::GetTickCount64();
    g_slots.clear();
}

void SetLocalPlateReader(bool on, const std::string& extra) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_localReader = on;
    g_extra = extra;
}

// v1 is the camera; for a parking event, v2 is 1 for an entry and 2 for a leave.
void ParkingOnEvent(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    if (msg == DETECT_LICENSE_PLATE_BY_OTHER_SERVER_VA_SYNC) {
        // The flag is copied and the lock released before AnswerRequest, which takes g_mutex
        // itself and would deadlock if it were still held.
        bool local;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            local = g_localReader;
        }
        // The client's callback never lets a failure into the library.
        try {
            if (local) AnswerRequest(d1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "watch: camera %d: the plate request went unanswered: %s\n", v1, e.what());
        }
        return;
    }
    if (msg != PARKING_LOT) return;
    const auto* record = d1.get<ParkingLotEventRecord>();
    if (!record) return;
    std::lock_guard<std::mutex> g(g_mutex);
    // Accept sets the flags to true and false, Ignore to false and false, Gone to true and true.
    // Repeated entries are answered too, although only the first is noted.
    if (v2 == 1)
        if (auto* answer = d2.get<CSWrapperReturnResult>()) {
            answer->boolValue = g_answer != ParkingAnswer::Ignore;
            answer->boolValue2 = g_answer == ParkingAnswer::Gone;
        }
    Slot& slot = g_slots[{v1, static_cast<int64_t>(record->area_id)}];
    if (v2 == 2) {
        slot.leaves.push_back(record->tick);
        return;
    }
    if (v2 != 1) return;
    // The same stay can ENTER more than once, for instance with a better reading; the comparison
    // wants the first text.
    const bool known = std::any_of(slot.entries.begin(), slot.entries.end(),
                                   [&](const Entry& e) { return e.entryTime == record->entry_time; });
    if (!known) slot.entries.push_back({record->entry_time, record->plate.value_or(""), record->tick});
}

// Decided by a full read, so a manifest that fails to parse also gives false, and its error text
// is dropped.
bool IsParkingManifest(const std::string& path) {
    std::vector<ManifestStay> stays;
    std::string error;
    return ReadParkingManifest(path, stays, error);
}

// Checks cameras 0 to cameras - 1, each against the full list of stays. It carries on after a
// mismatch so that each difference is printed.
bool CompareParkingEvents(const std::string& manifestPath, size_t cameras) {
    std::vector<ManifestStay> stays;
    std::string error;
    if (!ReadParkingManifest(manifestPath, stays, error)) {
        std::fprintf(stderr, "watch: %s: %s\n", manifestPath.c_str(), error.c_str());
        return false;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    bool ok = true;
    for (size_t c = 0; c < cameras; ++c) {
        const int cam = static_cast<int>(c);
        std::map<int64_t, size_t> seen;  // stays looked at per area
        for (const ManifestStay& st : stays) {
            // Counts stays per area: the first stay of area 7 gets n = 0 and is held against
            // entries[0], the next gets 1. The manifest must therefore list an area's stays in the
            // order they happen.
            const size_t n = seen[st.area]++;
            // Indexing creates an empty slot for an area without events, which then reads as "no
            // entry".
            const Slot& slot = g_slots[{cam, st.area}];
            const Entry* e = n < slot.entries.size() ? &slot.entries[n] : nullptr;
            const bool left = n < slot.leaves.size();
            const bool match = e && e->text == st.text && left;
            std::fprintf(stderr, "watch: camera %d slot %d (%lld) stay %zu expected %s stopping at %.1f s and leaving at %.1f s, got %s%s\n",
                         cam, st.slot + 1, st.area, n + 1, st.text.c_str(), st.stop, st.leave,
                         e ? (e->text + " entering at " + std::to_string(Seconds(e->tick)).substr(0, 5) + " s" +
                              (left ? ", leaving at " + std::to_string(Seconds(slot.leaves[n])).substr(0, 5) + " s" : ", never leaving"))
                                 .c_str()
                           : "no entry",
                         match ? "" : "  MISMATCH");
            ok = ok && match;
        }
        // Nothing beyond the stays: no second entry or leave in a slot, no entry in another area.
        for (const auto& [key, slot] : g_slots) {
            if (key.first != cam) continue;
            // An area without stays wants 0, so one entry there is a mismatch, as are two entries
            // where one stay was expected. A slot created empty above passes only if no stay was
            // expected.
            const size_t want = seen.count(key.second) ? seen[key.second] : 0;
            if (slot.entries.size() != want || slot.leaves.size() != want) {
                std::fprintf(stderr, "watch: camera %d area %lld expected %zu stay(s), got %zu entries and %zu leaves  MISMATCH\n",
                             cam, static_cast<long long>(key.second), want, slot.entries.size(), slot.leaves.size());
                ok = false;
            }
        }
    }
    return ok;
}

// shape and Behaviors may both be null; such an area does not count as a parking slot.
bool HasParkingArea(const std::vector<WatchArea>& areas) {
    return std::any_of(areas.begin(), areas.end(), [](const WatchArea& a) {
        return a.shape && a.shape->Behaviors &&
               std::find(a.shape->Behaviors->begin(), a.shape->Behaviors->end(), BEHAVIOR_ENUM::PARKING_LOT) != a.shape->Behaviors->end();
    });
}
