// The diagnostic log: one whole line per call, on the process's standard
// streams (info and debug on standard output, warnings and errors on standard
// error), written as given so that a script reading a line reads it exactly.
// Never a secret, a token, a key or patient data.
#pragma once
#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace talvenora::core {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Lines below the level are dropped. Set from TALVENORA_LOG ("debug", "info",
// "warn", "error") when first used; info by default.
LogLevel log_level();

void log_line(LogLevel level, std::string_view line);

inline void log_debug(std::string_view line) {
    log_line(LogLevel::Debug, line);
}
inline void log_info(std::string_view line) {
    log_line(LogLevel::Info, line);
}
inline void log_warn(std::string_view line) {
    log_line(LogLevel::Warn, line);
}
inline void log_error(std::string_view line) {
    log_line(LogLevel::Error, line);
}

template <class A, class... R>
void log_debug(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    if (log_level() <= LogLevel::Debug)
        log_line(LogLevel::Debug, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
}
template <class A, class... R>
void log_info(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    log_line(LogLevel::Info, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
}
template <class A, class... R>
void log_warn(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    log_line(LogLevel::Warn, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
}
template <class A, class... R>
void log_error(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    log_line(LogLevel::Error, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
}

}  // namespace talvenora::core
