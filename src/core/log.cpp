#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace talvenora::core {

namespace {

LogLevel level_from_environment() {
    const char* v = std::getenv("TALVENORA_LOG");
    if (!v) return LogLevel::Info;
    std::string_view s(v);
    if (s == "debug") return LogLevel::Debug;
    if (s == "warn") return LogLevel::Warn;
    if (s == "error") return LogLevel::Error;
    return LogLevel::Info;
}

std::atomic<int>& level_store() {
    static std::atomic<int> level{static_cast<int>(level_from_environment())};
    return level;
}

// Keeps lines from different threads whole; held only for one write.
std::mutex& stream_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

LogLevel log_level() {
    return static_cast<LogLevel>(level_store().load());
}

void log_line(LogLevel level, std::string_view line) {
    if (static_cast<int>(level) < level_store().load()) return;
    std::FILE* out = level >= LogLevel::Warn ? stderr : stdout;
    std::lock_guard lock(stream_mutex());
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace talvenora::core
