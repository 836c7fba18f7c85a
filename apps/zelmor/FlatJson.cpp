/*
 * Reads one line of JSON into a flat map from dotted names to scalar values, and gives typed
 * access to its fields. ParseFlatJson runs the strict reader, insists on an object at the top and
 * lets Flatten walk the tree. The typed readers then share Field, which tells an absent field from
 * one of the wrong kind. They write to the caller's variable only on a match, so a default put
 * there beforehand survives.
 */
#include "FlatJson.h"

#include "JsonReader.h"

#include <cmath>
#include <cstdlib>

namespace {

// Flattens obj's members into out under prefix ("outer.inner" for nested objects).
bool Flatten(const JsonValue& obj, const std::string& prefix, FlatJsonObject& out, std::string& err) {
    // keys and items run in parallel for an object. {"a": {"b": 1}} is stored as "a.b" = 1, and an
    // empty nested object leaves no entry at all.
    for (size_t k = 0; k < obj.keys.size(); ++k) {
        const std::string key = prefix + obj.keys[k];
        const JsonValue& v = obj.items[k];
        FlatJsonValue f;
        switch (v.kind) {
            case JsonValue::Object:
                if (!Flatten(v, key + ".", out, err)) return false;
                continue;
            case JsonValue::Array:
                err = key + " is a list, which no field of the protocol is";
                return false;
            case JsonValue::String:
                f.kind = FlatJsonValue::Text;
                f.text = v.text;
                break;
            case JsonValue::Bool:
                f.kind = FlatJsonValue::Bool;
                f.boolean = v.text == "true";
                break;
            case JsonValue::Number:
                f.kind = FlatJsonValue::Number;
                f.number = std::strtod(v.text.c_str(), nullptr);
                // An overflowing number such as 1e999 becomes infinity in strtod, and is refused
                // here rather than stored.
                if (!std::isfinite(f.number)) {
                    err = key + " is out of range";
                    return false;
                }
                break;
            case JsonValue::Null:
                break;
        }
        // When a name comes up twice, the last value wins. This also holds for a member literally
        // named "a.b" and a member b nested in a.
        out[key] = std::move(f);
    }
    return true;
}

// A null result has two meanings, told apart by bad: false means absent or JSON null, true means
// another kind, with err set. Callers must look at bad before treating null as "not given".
const FlatJsonValue* Field(const FlatJsonObject& o, const std::string& key, FlatJsonValue::Kind kind, const char* what,
                       std::string& err, bool& bad) {
    auto it = o.find(key);
    bad = false;
    if (it == o.end() || it->second.kind == FlatJsonValue::Null) return nullptr;
    if (it->second.kind == kind) return &it->second;
    err = key + " is not " + what;
    bad = true;
    return nullptr;
}

}  // namespace

bool ParseFlatJson(const std::string& line, FlatJsonObject& out, std::string& err) {
    out.clear();
    JsonValue root;
    if (!ParseJson(line, root, err)) return false;
    if (root.kind != JsonValue::Object) {
        err = "not a JSON object";
        return false;
    }
    // A failure inside Flatten leaves the members handled before it in out, so use the map only
    // after a true result.
    return Flatten(root, "", out, err);
}

bool JsonInt(const FlatJsonObject& o, const std::string& key, long long min, long long max, long long& value,
             std::string& err) {
    bool bad = false;
    const FlatJsonValue* v = Field(o, key, FlatJsonValue::Number, "a whole number", err, bad);
    if (bad || !v) return !bad;
    // The test is on the value, not the spelling: 1e3 and 2.0 pass as whole numbers, 2.5 does not.
    if (v->number != std::floor(v->number)) {
        err = key + " is not a whole number";
        return false;
    }
    if (v->number < static_cast<double>(min) || v->number > static_cast<double>(max)) {
        err = key + " out of range";
        return false;
    }
    value = static_cast<long long>(v->number);
    return true;
}

bool JsonNumber(const FlatJsonObject& o, const std::string& key, double& value, std::string& err) {
    bool bad = false;
    if (const FlatJsonValue* v = Field(o, key, FlatJsonValue::Number, "a number", err, bad)) value = v->number;
    return !bad;
}

bool JsonBool(const FlatJsonObject& o, const std::string& key, bool& value, std::string& err) {
    bool bad = false;
    if (const FlatJsonValue* v = Field(o, key, FlatJsonValue::Bool, "true or false", err, bad)) value = v->boolean;
    return !bad;
}

bool JsonText(const FlatJsonObject& o, const std::string& key, std::string& value, std::string& err) {
    bool bad = false;
    if (const FlatJsonValue* v = Field(o, key, FlatJsonValue::Text, "a text", err, bad)) value = v->text;
    return !bad;
}
