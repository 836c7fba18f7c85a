#include "SampleManifest.h"

#include "JsonReader.h"
#include "RegularFile.h"


namespace {
constexpr size_t kMaxBytes = 1 << 20;
}  // namespace

bool ParseSampleManifest(const std::string& json, std::vector<ManifestVehicle>& vehicles, std::string& error) {
    vehicles.clear();
    JsonValue root;
    if (!ParseJson(json, root, error)) return false;
    const JsonValue* list = root.kind == JsonValue::Object ? root.member("vehicles") : nullptr;
    if (!list || list->kind != JsonValue::Array) {
        error = "no \"vehicles\" list";
        return false;
    }
    for (const JsonValue& v : list->items) {
        const JsonValue* text = v.kind == JsonValue::Object ? v.member("text") : nullptr;
        const JsonValue* direction = v.kind == JsonValue::Object ? v.member("direction") : nullptr;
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
    vehicles.clear();
    std::vector<uint8_t> bytes;
    if (!ReadRegularFile(path, kMaxBytes, bytes, error)) return false;
    return ParseSampleManifest(std::string(bytes.begin(), bytes.end()), vehicles, error);
}
