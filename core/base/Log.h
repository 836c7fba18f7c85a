// Floor 2, base/ (includes platform).
// Writing the daily log from native code.
#pragma once

#include <exception>
#include <string>

namespace GlobalVedi {
void LogWrite(const std::string& msg, const char* file, int line);
}

// One entry in the daily log, naming this source file and line.
#define ZLOG(msg) ::GlobalVedi::LogWrite((msg), __FILE__, __LINE__)
// One entry for a caught exception: its message, or "Critical unknown exception".
#define ZLOG_EXCEPTION(eptr) ::GlobalVedi::LogWrite(::GlobalVedi::ExceptionText(eptr), __FILE__, __LINE__)

namespace GlobalVedi {
// The text of a caught exception: its message, or "Critical unknown exception".
std::string ExceptionText(std::exception_ptr e);
}

// Runs body, logging (and swallowing) anything it throws. For thread bodies and entry points.
template <class F>
void ZlogGuard(const char* file, int line, F&& body) {
    try {
        body();
    } catch (...) {
        ::GlobalVedi::LogWrite(::GlobalVedi::ExceptionText(std::current_exception()), file, line);
    }
}
#define ZLOG_GUARD(body) ZlogGuard(__FILE__, __LINE__, [&] body)
