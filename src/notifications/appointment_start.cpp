#include "notifications/appointment_start.hpp"

#include <chrono>

#include "patients/local_time.hpp"

namespace talvenora::notifications {

namespace chr = std::chrono;

namespace {

// Reads min_digits..max_digits decimal digits at `at`, moving past them.
bool field(std::string_view s, std::size_t& at, int max_digits, int min_digits, int& out) {
    int n = 0;
    out = 0;
    while (n < max_digits && at < s.size() && s[at] >= '0' && s[at] <= '9') {
        out = out * 10 + (s[at++] - '0');
        ++n;
    }
    return n >= min_digits;
}

// "%Y-%m-%d", the whole text.
std::optional<chr::local_days> parse_day(std::string_view s) {
    std::size_t at = 0;
    int y = 0, m = 0, d = 0;
    if (!field(s, at, 4, 4, y) || at >= s.size() || s[at++] != '-' || !field(s, at, 2, 1, m) || at >= s.size() ||
        s[at++] != '-' || !field(s, at, 2, 1, d) || at != s.size())
        return std::nullopt;
    const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                  chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return chr::local_days{ymd};
}

// "%H:%M", else "%H:%M:%S", the whole text; none when neither reads.
std::optional<chr::seconds> parse_clock(std::string_view s) {
    std::size_t at = 0;
    int h = 0, m = 0, sec = 0;
    if (!field(s, at, 2, 1, h) || at >= s.size() || s[at++] != ':' || !field(s, at, 2, 1, m)) return std::nullopt;
    if (at != s.size()) {
        if (s[at++] != ':' || !field(s, at, 2, 1, sec) || at != s.size()) return std::nullopt;
    }
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    return chr::hours(h) + chr::minutes(m) + chr::seconds(sec);
}

}  // namespace

std::optional<core::TimePoint> appointment_start(std::string_view date, std::string_view start_time,
                                                 const date::time_zone* zone) {
    const auto day = parse_day(date);
    if (!day) return std::nullopt;
    const chr::seconds time = parse_clock(start_time).value_or(chr::seconds(0));
    patients::LocalTime wall{chr::duration_cast<chr::nanoseconds>((*day + time).time_since_epoch())};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const patients::LocalInstants r = patients::resolve_local_time(wall, zone);
        if (r.kind != patients::LocalInstants::Kind::nonexistent) return r.earliest;
        wall += chr::hours(1);
    }
    return std::nullopt;
}

}  // namespace talvenora::notifications
