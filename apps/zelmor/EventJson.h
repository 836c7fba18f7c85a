// One client event as one JSON line on standard output.
#pragma once

#include <cstdint>

#include "client/ClientObject.h"

// Prints {"event": NAME, "code": N, "value1": .., "value2": .., "data1": .., "data2": ..} and a
// new line, in one write, safe to call from several threads.
void PrintEventJson(uint32_t msg, const ClientObject& d1, const ClientObject& d2, int32_t v1, int32_t v2);
