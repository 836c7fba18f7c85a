/*
 * Turns a client event with its two payloads into one line of JSON and writes it to standard
 * output. PrintEventJson has EventJson build the text, which asks PayloadJson for each payload.
 * PayloadJson looks up a printer by the payload's runtime type in a shared table that
 * RegisterPayloadJson can extend. Strings go through JsonString, which checks their bytes with
 * Utf8Length. One mutex guards the table and another the output, and neither is held while a
 * payload is being formatted.
 */
#include "EventJson.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "base/Callback.h"
#include "base/GlobalProvider.h"

namespace {
std::mutex g_outMutex;

// Built on the first call, so a registration made while other static objects are still being set
// up finds the table ready, built-in printers included. Callers hold g_printersMutex for as long
// as they use the returned reference.
std::map<std::type_index, std::function<std::string(const ClientObject&)>>& Printers() {
    static std::map<std::type_index, std::function<std::string(const ClientObject&)>> m = [] {
        std::map<std::type_index, std::function<std::string(const ClientObject&)>> p;
        // Each printer dereferences get<T>() without a check. That relies on the table key being
        // the same T, so keep the two in step when adding an entry.
        p[typeid(bool)] = [](const ClientObject& o) { return std::string(*o.get<bool>() ? "true" : "false"); };
        p[typeid(int64_t)] = [](const ClientObject& o) { return std::to_string(*o.get<int64_t>()); };
        p[typeid(int32_t)] = [](const ClientObject& o) { return std::to_string(*o.get<int32_t>()); };
        p[typeid(std::string)] = [](const ClientObject& o) { return JsonString(*o.get<std::string>()); };
        p[typeid(CSWrapperReturnResult)] = [](const ClientObject& o) {
            auto* r = o.get<CSWrapperReturnResult>();
            return fmt::format("{{\"boolValue\": {}, \"boolValue2\": {}}}", r->boolValue, r->boolValue2);
        };
        p[typeid(CameraResolution)] = [](const ClientObject& o) {
            auto* r = o.get<CameraResolution>();
            return fmt::format("{{\"Width\": {}, \"Height\": {}}}", r->Width, r->Height);
        };
        return p;
    }();
    return m;
}
std::mutex g_printersMutex;
}  // namespace

namespace {
// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes there are not
// one: a stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, or
// a sequence cut short.
size_t Utf8Length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // Lead bytes 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong
    // forms of ASCII, so they all give 0. For the bytes E2 82 AC the lead gives n = 3.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // The second byte exists here, because n is at least 2 and the size was checked above.
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return n;
}
}  // namespace

std::string JsonString(const std::string& s) {
    // Always valid JSON in valid UTF-8: a byte that is not part of a well-formed sequence (a file
    // name in another encoding, say) becomes U+FFFD.
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        // Only one byte is skipped, so the bytes after it are judged afresh. E2 82 41 gives two
        // replacement characters and then the letter A, which is not swallowed.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
                else out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return out + "\"";
}

void RegisterPayloadJson(std::type_index type, std::function<std::string(const ClientObject&)> toJson) {
    std::lock_guard<std::mutex> g(g_printersMutex);
    // Assigning through the index means a later registration for the same type replaces the
    // earlier one, a built-in printer too.
    Printers()[type] = std::move(toJson);
}

std::string PayloadJson(const ClientObject& o) {
    if (o.empty()) return "null";
    // The printer is copied out and called after the lock is released. It may therefore call
    // PayloadJson for a nested value, which would otherwise lock the same non-recursive mutex
    // twice.
    std::function<std::string(const ClientObject&)> f;
    {
        std::lock_guard<std::mutex> g(g_printersMutex);
        auto it = Printers().find(std::type_index(o.type()));
        if (it != Printers().end()) f = it->second;
    }
    if (f) return f(o);
    return fmt::format("{{\"type\": {}}}", JsonString(o.type().name()));
}

std::string EventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    const char* name = CsMsgName(msg);
    return fmt::format("{{\"event\": {}, \"code\": {}, \"value1\": {}, \"value2\": {}, \"data1\": {}, \"data2\": {}}}",
                       JsonString(name ? name : "UNKNOWN"), msg, v1, v2, PayloadJson(d1), PayloadJson(d2));
}

void PrintJsonLine(const std::string& line) {
    // The lock covers text, newline and flush together, so lines from different threads do not
    // mix. Flushing each line lets a program reading through a pipe see the event without waiting
    // for the buffer to fill.
    std::lock_guard<std::mutex> g(g_outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintEventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    PrintJsonLine(EventJson(msg, d1, d2, v1, v2));
}
