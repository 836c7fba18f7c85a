/*
 * Turns face, plate-request and parking payloads into JSON text for the event printer, saving the
 * images of the face and parking records as files on the way. RegisterAnalyticsRecordJson keeps
 * the folder and hands over one formatter per record type; the formatters reach the folder and the
 * file counter through globals. Registration comes before printing starts, since the folder is
 * read without a lock.
 */
#include "AnalyticsRecordJson.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "EventJson.h"
#include "analytics/AnalyticsEventRecords.h"
#include "base/Base64.h"
#include "base/ClientRecords.h"

namespace {

std::string g_folder;
std::atomic<int> g_saved{0};

// The image text's JSON, its JPEG written as <folder>/<kind>-<n>.jpg.
std::string ImageJson(const std::string& base64, const char* kind) {
    // Stays null unless the text decodes and the whole file is written, so a printed path names a
    // complete file; a failed save does not stop the event from printing.
    std::string file = "null";
    if (!g_folder.empty() && !base64.empty()) {
        if (auto bytes = base64_decode(base64); bytes && !bytes->empty()) {
            const std::string path = fmt::format("{}/{}-{:06}.jpg", g_folder, kind, ++g_saved);
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
                // fclose stands first in the test so that the handle is closed even after a short
                // write; buffered bytes may also fail only at that point.
                if (std::fclose(f) == 0 && ok) file = JsonString(path);
            }
        }
    }
    return fmt::format("{{\"bytes\": {}, \"file\": {}}}", base64.size(), file);
}

}  // namespace

void RegisterAnalyticsRecordJson(const std::string& saveFolder) {
    g_folder = saveFolder;
    RegisterPayloadJsonFor<DetectFaceEventRecord>([](const DetectFaceEventRecord& r) {
        return fmt::format("{{\"faceImage\": {}, \"areaImage\": {}, \"minScore\": {}, \"trackId\": {}, "
                           "\"ignoreTimeMs\": {}, \"faceText\": {}, \"tick\": {}}}",
                           ImageJson(r.face_image, "face"), ImageJson(r.area_image, "area"), r.min_score, r.track_id,
                           r.ignore_time_ms, JsonString(r.face_text), r.tick);
    });
    // A parked plate's request as the client left it: the size of the crop sent and the answer.
    RegisterPayloadJsonFor<Zelmor_ALPR_Core::ExAnalyzeResultCS>([](const Zelmor_ALPR_Core::ExAnalyzeResultCS& r) {
        // In this record countryCode carries the crop as base64 text; only its decoded size is
        // printed.
        const auto crop = base64_decode(r.countryCode);
        return fmt::format("{{\"cropBytes\": {}, \"licensePlateNumber\": {}, \"confidence\": {}}}",
                           crop ? std::to_string(crop->size()) : "null", JsonString(r.licensePlateNumber), r.confidence);
    });
    RegisterPayloadJsonFor<ParkingLotEventRecord>([](const ParkingLotEventRecord& r) {
        return fmt::format("{{\"plate\": {}, \"confidence\": {}, \"areaId\": {}, \"entryTime\": {}, \"extra\": {}, "
                           "\"image\": {}, \"tick\": {}}}",
                           r.plate ? JsonString(*r.plate) : "null", r.confidence, r.area_id, r.entry_time,
                           JsonString(r.extra), ImageJson(r.image, "parking"), r.tick);
    });
}
