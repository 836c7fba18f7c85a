#include "EventJson.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "base/Callback.h"
#include "base/GlobalProvider.h"

namespace {
std::mutex g_outMutex;

std::map<std::type_index, std::function<std::string(const ClientObject&)>>& Printers() {
    static std::map<std::type_index, std::function<std::string(const ClientObject&)>> m = [] {
        std::map<std::type_index, std::function<std::string(const ClientObject&)>> p;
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

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

void RegisterPayloadJson(std::type_index type, std::function<std::string(const ClientObject&)> toJson) {
    std::lock_guard<std::mutex> g(g_printersMutex);
    Printers()[type] = std::move(toJson);
}

std::string PayloadJson(const ClientObject& o) {
    if (o.empty()) return "null";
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
    std::lock_guard<std::mutex> g(g_outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintEventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2) {
    PrintJsonLine(EventJson(msg, d1, d2, v1, v2));
}
