/*
 * Parses JSON text into a tree of JsonValue by recursive descent. ParseJson clears the result and
 * hands it to a Parser, whose methods share one read position: each starts at the current byte and
 * moves it past what it accepted. value() picks the branch from the first character and calls
 * itself for members and items. The first failure records its reason and byte offset, and false
 * then travels up through the callers.
 */
#include "JsonReader.h"

#include <cstdint>
#include <cstring>

namespace {

// Bounds the recursion of value(), and with it the stack that hostile or broken input can use. The
// root is at depth 0; a value at depth 64 is still read, one at 65 fails.
constexpr int kMaxDepth = 64;


class Parser {
public:
    // Only a reference to the text is kept, so the text must outlive the parser.
    explicit Parser(const std::string& s) : s_(s) {}
    bool parse(JsonValue& v, std::string& error) {
        bool ok = value(v, 0);
        blanks();
        if (ok && i_ != s_.size()) ok = fail("text after the value");
        if (!ok) error = why_;
        return ok;
    }

private:
    bool fail(const char* what) {
        // Only the first reason is kept, since it is the one closest to the cause. The offset is
        // the read position at that moment, which can lie just past the offending byte.
        if (why_.empty()) why_ = std::string(what) + " at byte " + std::to_string(i_);
        return false;
    }
    // strchr also finds the terminating zero of its list, so the extra test on the character keeps
    // a zero byte in the text from passing as a blank.
    void blanks() {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) && s_[i_]) ++i_;
    }
    bool digits() {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        // A leading zero ends the integer part. "012" is read as 0, and the remaining "12" then
        // makes the caller fail.
        if (i_ < s_.size() && s_[i_] == '0') ++i_;
        else if (!digits()) return fail("bad number");
        // The comma expression steps over the point and then demands at least one digit, so "1."
        // is refused.
        if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits())) return fail("bad fraction");
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return fail("bad exponent");
        }
        return true;
    }
    // Appends one code point as 1 to 4 bytes, lead byte first and six bits in each byte after it.
    // U+20AC takes three: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
    static void utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    bool hex4(uint32_t& v) {
        // The subtraction is unsigned and relies on the position never being past the end, which
        // holds at both calls.
        if (s_.size() - i_ < 4) return fail("cut \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    bool string(std::string& out) {
        ++i_;  // the opening quote
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail("raw control character in a string");
            if (c == '\\') {
                if (++i_ >= s_.size()) return fail("cut escape");
                const char e = s_[i_++];
                // The two strings are parallel: a letter's index in the first picks its character
                // in the second. A zero byte is tested for separately, as strchr would match it
                // with the terminator.
                const char* from = "\"\\/bfnrt";
                const char* to = "\"\\/\b\f\n\r\t";
                if (const char* p = e ? std::strchr(from, e) : nullptr) {
                    out.push_back(to[p - from]);
                    continue;
                }
                if (e != 'u') return fail("bad escape");
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo = 0;
                    // Code points above U+FFFF are escaped as a high and a low half, so the second
                    // escape must follow at once. compare sees fewer characters near the end of
                    // the text and then simply differs.
                    if (s_.compare(i_, 2, "\\u") != 0) return fail("lone surrogate");
                    i_ += 2;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone surrogate");
                }
                utf8(out, cp);
                continue;
            }
            size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (n == 0 || c > 0xF4 || s_.size() - i_ < n) return fail("invalid UTF-8");
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80) return fail("invalid UTF-8");
            out.append(s_, i_, n);
            i_ += n;
        }
        return fail("unterminated string");
    }
    bool literal(const char* w, JsonValue& v, JsonValue::Kind k) {
        const size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return fail("bad literal");
        i_ += n;
        v.kind = k;
        // The word is kept as text because a Bool has no other place for its value; readers
        // compare it with "true".
        v.text = w;
        return true;
    }
    bool value(JsonValue& v, int depth) {
        if (depth > kMaxDepth) return fail("nested too deep");
        blanks();
        if (i_ >= s_.size()) return fail("missing value");
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            v.kind = object ? JsonValue::Object : JsonValue::Array;
            ++i_;
            blanks();
            // An empty container is accepted only here, right after the opening. After a comma the
            // loop demands another member, so [1,] and {"a":1,} both fail.
            if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
                ++i_;
                return true;
            }
            while (true) {
                JsonValue item;
                std::string key;
                if (object) {
                    blanks();
                    if (i_ >= s_.size() || s_[i_] != '"') return fail("missing key");
                    if (!string(key)) return false;
                    blanks();
                    if (i_ >= s_.size() || s_[i_] != ':') return fail("missing colon");
                    ++i_;
                }
                if (!value(item, depth + 1)) return false;
                // Key and value are added only once the value has been read, which keeps both
                // vectors the same length and keys[k] matched to items[k].
                if (object) v.keys.push_back(std::move(key));
                v.items.push_back(std::move(item));
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
                    ++i_;
                    return true;
                }
                return fail("missing comma or close");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            return string(v.text);
        }
        if (c == 't') return literal("true", v, JsonValue::Bool);
        if (c == 'f') return literal("false", v, JsonValue::Bool);
        if (c == 'n') return literal("null", v, JsonValue::Null);
        // Any other character is tried as a number, so a stray letter is reported as "bad number".
        // The digits are stored as written, and converting them is left to the caller.
        v.kind = JsonValue::Number;
        const size_t start = i_;
        if (!number()) return false;
        v.text = s_.substr(start, i_ - start);
        return true;
    }

    const std::string& s_;
    size_t i_ = 0;
    std::string why_;
};

}  // namespace

bool ParseJson(const std::string& text, JsonValue& value, std::string& error) {
    value = JsonValue();
    return Parser(text).parse(value, error);
}
