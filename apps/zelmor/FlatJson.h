// One JSON object per line, as the outside-reader protocol of `zelmor watch` uses: values are
// text, numbers, true/false/null or nested objects, whose fields are named "outer.inner".
#pragma once

#include <map>
#include <string>

// One field's value; nested objects are flattened into fields of their own.
struct FlatJsonValue {
    enum Kind { Null, Bool, Number, Text } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
};

using FlatJsonObject = std::map<std::string, FlatJsonValue>;

// Parses line as one object (nothing but blanks after it), read by the strict JSON reader;
// false with err set otherwise (also for arrays, which the protocol has none of).
bool ParseFlatJson(const std::string& line, FlatJsonObject& out, std::string& err);

// Field readers: true when the field is absent (value untouched) or of the right kind and range,
// false with err set when it is of another kind or out of range.
bool JsonInt(const FlatJsonObject& o, const std::string& key, long long min, long long max, long long& value,
             std::string& err);
bool JsonNumber(const FlatJsonObject& o, const std::string& key, double& value, std::string& err);
bool JsonBool(const FlatJsonObject& o, const std::string& key, bool& value, std::string& err);
bool JsonText(const FlatJsonObject& o, const std::string& key, std::string& value, std::string& err);
