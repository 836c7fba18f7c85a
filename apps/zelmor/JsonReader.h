// A strict reader of JSON text (RFC 8259): for what zelmor reads (the sample manifest), and for
// checking what it writes.
#pragma once

#include <string>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;               // a string's value (UTF-8), a number's or a literal's text
    std::vector<JsonValue> items;   // an array's items, or an object's member values
    std::vector<std::string> keys;  // an object's member names, in order
    const JsonValue* member(const char* name) const {
        for (size_t k = 0; k < keys.size(); ++k)
            if (keys[k] == name) return &items[k];
        return nullptr;
    }
};

// False, with error saying what and where, unless the text is exactly one JSON value: nesting
// at most 64 deep, numbers and escapes as the grammar has them, strings in valid UTF-8 without
// raw control characters or lone surrogates.
bool ParseJson(const std::string& text, JsonValue& value, std::string& error);
