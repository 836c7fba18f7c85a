/*
 * Reads the two kinds of sample manifest, vehicles at a gate and stays in a parking lot, into
 * plain structs. Both Read functions go through ReadManifest, which loads the file within a size
 * bound and passes its text to the matching Parse function. Parsing is all or nothing: the first
 * bad entry sets the error, empties the output and ends the call.
 */
#include "SampleManifest.h"

#include "JsonReader.h"
#include "RegularFile.h"

#include <cstdlib>


namespace {
constexpr size_t kMaxBytes = 1 << 20;

// A manifest from a regular file of at most kMaxBytes, parsed by parse.
template <class T>
bool ReadManifest(const std::string& path, std::vector<T>& out, std::string& error,
                  bool (*parse)(const std::string&, std::vector<T>&, std::string&)) {
    // Cleared here as well as in the parser, because a failed read returns before the parser runs.
    out.clear();
    std::vector<uint8_t> bytes;
    if (!ReadRegularFile(path, kMaxBytes, bytes, error)) return false;
    return parse(std::string(bytes.begin(), bytes.end()), out, error);
}
}  // namespace

bool ParseSampleManifest(const std::string& json, std::vector<ManifestVehicle>& vehicles, std::string& error) {
    vehicles.clear();
    JsonValue root;
    if (!ParseJson(json, root, error)) return false;
    // A root that is not an object gets the same error as one without the list, and member is
    // called on objects only.
    const JsonValue* list = root.kind == JsonValue::Object ? root.member("vehicles") : nullptr;
    if (!list || list->kind != JsonValue::Array) {
        error = "no \"vehicles\" list";
        return false;
    }
    for (const JsonValue& v : list->items) {
        const JsonValue* text = v.kind == JsonValue::Object ? v.member("text") : nullptr;
        const JsonValue* direction = v.kind == JsonValue::Object ? v.member("direction") : nullptr;
        // The order of the tests matters: each pointer is checked for null before its kind is
        // read, and the direction's text is compared only once it is known to be a string.
        if (!text || text->kind != JsonValue::String || !direction || direction->kind != JsonValue::String ||
            (direction->text != "in" && direction->text != "out")) {
            error = "a vehicle without a \"text\" or an \"in\" or \"out\" \"direction\"";
            vehicles.clear();
            return false;
        }
        vehicles.push_back({text->text, direction->text == "in"});
    }
    return true;
}

bool ReadSampleManifest(const std::string& path, std::vector<ManifestVehicle>& vehicles, std::string& error) {
    return ReadManifest(path, vehicles, error, ParseSampleManifest);
}

namespace {

// Leaves out untouched when the member is missing or is not a number, so the caller's default
// survives. The reader keeps a number as text, which is converted here.
bool Number(const JsonValue& o, const char* name, double& out) {
    const JsonValue* v = o.member(name);
    if (!v || v->kind != JsonValue::Number) return false;
    out = std::strtod(v->text.c_str(), nullptr);
    return true;
}

}  // namespace

bool ParseParkingManifest(const std::string& json, std::vector<ManifestStay>& stays, std::string& error) {
    stays.clear();
    JsonValue root;
    if (!ParseJson(json, root, error)) return false;
    const JsonValue* list = root.kind == JsonValue::Object ? root.member("stays") : nullptr;
    if (!list || list->kind != JsonValue::Array) {
        error = "no \"stays\" list";
        return false;
    }
    for (const JsonValue& v : list->items) {
        ManifestStay st;
        double slot = 0, area = 0;
        const JsonValue* text = v.kind == JsonValue::Object ? v.member("text") : nullptr;
        // A non-null text proves that v is an object, which the member lookups here and below rely
        // on. A null cover passes the check and leaves coverFrom and coverTo at their default of
        // -1.
        const JsonValue* cover = text ? v.member("cover") : nullptr;
        bool ok = text && text->kind == JsonValue::String && Number(v, "slot", slot) && Number(v, "area", area) &&
                  Number(v, "stop", st.stop) && Number(v, "leave", st.leave) && cover &&
                  (cover->kind == JsonValue::Null ||
                   (cover->kind == JsonValue::Object && Number(*cover, "from", st.coverFrom) && Number(*cover, "to", st.coverTo)));
        // Whole numbers in range only: a slot of the lot and an area id of the settings.
        ok = ok && slot >= 0 && slot <= 1000 && slot == static_cast<int>(slot) && area >= 0 && area <= 9.0e18;
        if (!ok) {
            error = "a stay without a \"slot\", \"area\", \"text\", \"stop\", \"cover\" or \"leave\"";
            stays.clear();
            return false;
        }
        // Both casts come after the range test. Its upper bound for the area, 9.0e18, lies below
        // the long long limit of about 9.22e18, so neither conversion can overflow.
        st.slot = static_cast<int>(slot);
        st.area = static_cast<long long>(area);
        st.text = text->text;
        stays.push_back(st);
    }
    return true;
}

bool ReadParkingManifest(const std::string& path, std::vector<ManifestStay>& stays, std::string& error) {
    return ReadManifest(path, stays, error, ParseParkingManifest);
}
