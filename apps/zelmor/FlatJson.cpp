#include "FlatJson.h"

#include <cmath>
#include <cstdlib>

namespace {

class Parser {
public:
    Parser(const std::string& s, FlatJsonObject& out) : s_(s), out_(out) {}

    bool parse(std::string& err) {
        skip();
        if (!object("", 0)) {
            err = error_.empty() ? "not a JSON object" : error_;
            return false;
        }
        skip();
        if (i_ != s_.size()) {
            err = "text after the object";
            return false;
        }
        return true;
    }

private:
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why + " at column " + std::to_string(i_ + 1);
        return false;
    }
    bool eat(char c) {
        skip();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    bool object(const std::string& prefix, int depth) {
        if (depth > 8) return fail("objects nested too deep");
        if (!eat('{')) return fail("'{' expected");
        if (eat('}')) return true;
        do {
            skip();
            std::string key;
            if (!text(key)) return fail("field name expected");
            if (!eat(':')) return fail("':' expected");
            if (!value(prefix + key, depth)) return false;
        } while (eat(','));
        if (!eat('}')) return fail("'}' expected");
        return true;
    }

    bool value(const std::string& key, int depth) {
        skip();
        if (i_ >= s_.size()) return fail("value expected");
        JsonValue v;
        const char c = s_[i_];
        if (c == '{') return object(key + ".", depth + 1);
        if (c == '"') {
            v.kind = JsonValue::Text;
            if (!text(v.text)) return fail("bad text");
        } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
            v.kind = JsonValue::Bool;
            v.boolean = c == 't';
            i_ += v.boolean ? 4 : 5;
        } else if (s_.compare(i_, 4, "null") == 0) {
            i_ += 4;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const char* start = s_.c_str() + i_;
            char* end = nullptr;
            v.kind = JsonValue::Number;
            v.number = std::strtod(start, &end);
            if (end == start || !std::isfinite(v.number)) return fail("bad number");
            i_ += static_cast<size_t>(end - start);
        } else {
            return fail("value expected");
        }
        out_[key] = std::move(v);
        return true;
    }

    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool text(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (i_ + 4 > s_.size()) return false;
                    unsigned cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = s_[i_++];
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    const std::string& s_;
    FlatJsonObject& out_;
    size_t i_ = 0;
    std::string error_;
};

// The field when it is present and of kind; nullptr when absent or (err set, bad) of another kind.
const JsonValue* Field(const FlatJsonObject& o, const std::string& key, JsonValue::Kind kind, const char* what,
                       std::string& err, bool& bad) {
    auto it = o.find(key);
    bad = false;
    if (it == o.end() || it->second.kind == JsonValue::Null) return nullptr;
    if (it->second.kind == kind) return &it->second;
    err = key + " is not " + what;
    bad = true;
    return nullptr;
}

}  // namespace

bool ParseFlatJson(const std::string& line, FlatJsonObject& out, std::string& err) {
    out.clear();
    return Parser(line, out).parse(err);
}

bool JsonInt(const FlatJsonObject& o, const std::string& key, long long min, long long max, long long& value,
             std::string& err) {
    bool bad = false;
    const JsonValue* v = Field(o, key, JsonValue::Number, "a whole number", err, bad);
    if (bad || !v) return !bad;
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
    if (const JsonValue* v = Field(o, key, JsonValue::Number, "a number", err, bad)) value = v->number;
    return !bad;
}

bool JsonBool(const FlatJsonObject& o, const std::string& key, bool& value, std::string& err) {
    bool bad = false;
    if (const JsonValue* v = Field(o, key, JsonValue::Bool, "true or false", err, bad)) value = v->boolean;
    return !bad;
}

bool JsonText(const FlatJsonObject& o, const std::string& key, std::string& value, std::string& err) {
    bool bad = false;
    if (const JsonValue* v = Field(o, key, JsonValue::Text, "a text", err, bad)) value = v->text;
    return !bad;
}
