// The injectable clock and the system's time texts.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace talvenora::core {

using TimePoint = std::chrono::system_clock::time_point;

// Every "now" in the system comes from here so that tests can pin time.
class Clock {
public:
    static TimePoint now();
    // Replaces the source of time process-wide; an empty function restores the system clock.
    static void set_source(std::function<TimePoint()> source);
};

// RFC 3339 UTC text with the offset written "+00:00" and the fewest of 0, 3, 6
// or 9 fraction digits that hold the time exactly: "2026-01-02T03:04:05.120+00:00".
std::string rfc3339(TimePoint t);
inline std::string rfc3339_now() {
    return rfc3339(Clock::now());
}
// SQL-default form "YYYY-MM-DD HH:MM:SS" (UTC).
std::string sql_datetime(TimePoint t);
// "YYYY-MM-DD" (UTC).
std::string utc_date(TimePoint t);
// Parses RFC 3339 ("Z" or an offset, any fraction digits) and the SQL-default
// form "YYYY-MM-DD HH:MM:SS" (taken as UTC). Returns false when it is neither.
bool parse_time(const std::string& text, TimePoint& out);
// Milliseconds since the Unix epoch.
long long unix_millis(TimePoint t);

}  // namespace talvenora::core
