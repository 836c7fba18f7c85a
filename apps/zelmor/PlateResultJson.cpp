/*
 * Turns a licence plate recognition result into one JSON object for the event printer.
 * RegisterPlateResultJson has to run first, since it hands the printer the function that does the
 * conversion. That function gets the shown text, the raw text and the confidence from a single
 * call to PlateResultText, then adds the time, the country and the snapshot paths. The chosen
 * reading is looked up by index and may be absent, in which case fields that depend on it become
 * null.
 */
#include "PlateResultJson.h"

#include <fmt/format.h>

#include <string>

#include "EventJson.h"
#include "alpr/LicensePlateRecognitionResult.h"
#include "base/GlobalProvider.h"
#include "platform/Platform.h"

namespace {

std::string OptText(const std::optional<std::string>& s) { return s ? JsonString(*s) : "null"; }

// A snapshot path as a full path under the base folder.
std::string OptPath(const std::optional<std::string>& rel) {
    return rel ? JsonString(platform::BaseFolder() + *rel) : "null";
}

// Gives null for a missing list, an index outside it, or an empty entry at that index, so callers
// test only the pointer. The result still owns the reading.
const AnalyzeResultCS* BestReading(const LicensePlateRecognitionResult& r) {
    if (!r.analyzeResults || r.bestIndex < 0 || r.bestIndex >= static_cast<int32_t>(r.analyzeResults->size())) return nullptr;
    return (*r.analyzeResults)[r.bestIndex].get();
}

// The country mode's code when the chosen reading is in its valid plate format.
std::string Country(const AnalyzeResultCS* best) {
    // Without a reading flagged isVN the mode is not reported at all. The Japanese flag is tested
    // before the Philippine one and wins if both are set.
    if (!best || !best->isVN) return "null";
    if (GlobalProvider::IsJapaneseCountryCode) return JsonString("JP");
    if (GlobalProvider::IsPhilipinCountryCode) return JsonString("PH");
    return JsonString("VN");
}

}  // namespace

std::optional<std::string> PlateResultText(const LicensePlateRecognitionResult& r, std::optional<std::string>* raw,
                                           float* confidence) {
    const AnalyzeResultCS* best = BestReading(r);
    std::optional<std::string> text = r.licensePlateNumber;
    float conf = r.confidence;
    // The result's own text takes precedence, and notFoundPlate blocks the fallback, so a leftover
    // index cannot yield a plate.
    if (!r.licensePlateNumber && best && !r.notFoundPlate) {
        // The outside service's result names its reading only by index.
        text = best->licensePlate;
        conf = best->confidence;
    }
    // Copied before the suffix is cut: for an outside answer "51A12341234" raw keeps all of it
    // while the returned text is "51A1234". Only one suffix is removed.
    if (raw) *raw = text;
    if (confidence) *confidence = conf;
    static const std::string kAnswerSuffix = "1234";
    if (r.useOtherServerVA && text && text->size() >= kAnswerSuffix.size() &&
        text->compare(text->size() - kAnswerSuffix.size(), kAnswerSuffix.size(), kAnswerSuffix) == 0)
        text->resize(text->size() - kAnswerSuffix.size());
    return text;
}

namespace {

std::string PlateResultToJson(const LicensePlateRecognitionResult& r) {
    const AnalyzeResultCS* best = BestReading(r);
    std::optional<std::string> raw;
    float confidence = 0;
    const std::string text = OptText(PlateResultText(r, &raw, &confidence));
    std::string time = "null";
    if (r.time) {
        const auto& t = *r.time;
        time = JsonString(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour,
                                      t.minute, t.second, t.millisecond));
    }
    std::string extra = "[]";
    if (r.fullImgPathEx) {
        extra = "[";
        const std::string& all = *r.fullImgPathEx;
        size_t start = 0;
        bool first = true;
        // Empty pieces are skipped: "a.jpg,,b.jpg" gives two entries. The separator depends on
        // first, not on the position, so a leading comma in the list leaves no stray one in the
        // JSON.
        while (start < all.size()) {
            size_t comma = all.find(',', start);
            if (comma == std::string::npos) comma = all.size();
            if (comma > start) {
                extra += (first ? "" : ", ") + JsonString(platform::BaseFolder() + all.substr(start, comma - start));
                first = false;
            }
            start = comma + 1;
        }
        extra += "]";
    }
    // Doubled braces print as single ones. The string arguments are already quoted JSON or the
    // word null, so their placeholders carry no quotes.
    return fmt::format(
        "{{\"text\": {}, \"rawText\": {}, \"country\": {}, \"confidence\": {:.3f}, \"notFound\": {}, \"direction\": {}, \"camera\": {}, "
        "\"time\": {}, \"timeMs\": {}, \"session\": {}, \"readings\": {}, \"bestIndex\": {}, \"fullImage\": {}, "
        "\"plateImage\": {}, \"extraImages\": {}}}",
        text, OptText(raw), Country(best), confidence, r.notFoundPlate, JsonString(r.inDirection ? "in" : "out"), r.cameraId, time,
        r.timeSeconds, r.detectedSessionId, r.analyzeResults ? r.analyzeResults->size() : 0, r.bestIndex,
        OptPath(r.fullImgPath), OptPath(r.plateImgPath), extra);
}

}  // namespace

void RegisterPlateResultJson() {
    RegisterPayloadJsonFor<LicensePlateRecognitionResult>(
        [](const LicensePlateRecognitionResult& r) { return PlateResultToJson(r); });
}
