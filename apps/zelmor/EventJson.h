// Client events as JSON lines: {"event": NAME, "code": N, "value1": .., "value2": .., "data1": .., "data2": ..}
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <typeindex>

#include "base/ClientObject.h"

// JSON text of a string (quotes included), always valid UTF-8: bytes that form no well-formed
// UTF-8 sequence are written as U+FFFD. The one writer of JSON strings for every output.
std::string JsonString(const std::string& s);

// The payload as JSON ("null" when empty). Known payload types are turned into objects with their
// fields; an unknown type gives {"type": "<name>"}.
std::string PayloadJson(const ClientObject& o);

// Teaches PayloadJson a payload type.
void RegisterPayloadJson(std::type_index type, std::function<std::string(const ClientObject&)> toJson);
template <class T>
void RegisterPayloadJsonFor(std::function<std::string(const T&)> toJson) {
    RegisterPayloadJson(std::type_index(typeid(T)),
                        [toJson](const ClientObject& o) { return toJson(*o.get<T>()); });
}

std::string EventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2);

// Writes one event line to standard output (whole lines, safe from several threads).
void PrintEventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2);
void PrintJsonLine(const std::string& line);
