// Floor 2, base/ (includes platform).
#include "base/Console.h"

#include <atomic>
#include <mutex>

namespace console {
namespace {
// Writes progress lines to a stream that can be switched at run time; the mutex keeps each line
// and its flush together across threads.
std::atomic<FILE*> g_stream{nullptr};
std::mutex g_mutex;
}  // namespace

void SetConsoleStream(FILE* stream) { g_stream.store(stream); }

void ConsoleLine(const std::string& line) {
    std::lock_guard<std::mutex> g(g_mutex);
    FILE* out = g_stream.load();
    if (!out) out = stderr;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}
}  // namespace console
