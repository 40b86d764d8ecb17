/*
 * Maps wall-clock times onto instants and back through the tz library, and reads and prints the
 * texts for them. A day from read_local_day plus a time from read_time_of_day makes the LocalTime
 * that resolve_local_time takes; unique_instant narrows its answer to the one-instant case.
 * Functions that take a zone dereference it unchecked, so it must not be null.
 */
#include "patients/local_time.hpp"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>

namespace talvenora::patients {

namespace chr = std::chrono;

namespace {

core::TimePoint as_time_point(chr::sys_time<chr::nanoseconds> t) {
    return chr::time_point_cast<core::TimePoint::duration>(t);
}

// Reads min_digits..max_digits decimal digits at `at`, moving past them.
bool read_digits(std::string_view s, std::size_t& at, int max_digits, int min_digits, int& out) {
    // Stops at max_digits even when more digits follow, so in "20261-3-8" the year reads as 2026
    // and the caller then meets '1' where it needs '-'.
    int n = 0;
    out = 0;
    while (n < max_digits && at < s.size() && s[at] >= '0' && s[at] <= '9') {
        out = out * 10 + (s[at++] - '0');
        ++n;
    }
    return n >= min_digits;
}

std::string ymd_text(const chr::year_month_day& ymd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // Both prefixes may be present, so the colon goes first:
        // ":/usr/share/zoneinfo/America/Chicago" ends as "America/Chicago".
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        const std::string zoneinfo = "/usr/share/zoneinfo/";
        if (name.rfind(zoneinfo, 0) == 0) name = name.substr(zoneinfo.size());
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            // An unknown zone name: the system's zone is used below.
        }
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

LocalInstants resolve_local_time(LocalTime wall, const date::time_zone* zone) {
    const date::local_time<chr::nanoseconds> local{wall.time_since_epoch()};
    // The zone lookup needs whole seconds only; the fraction stays in `local` and so reaches the
    // result.
    const date::local_info info = zone->get_info(chr::floor<chr::seconds>(local));
    const chr::sys_time<chr::nanoseconds> as_utc{local.time_since_epoch()};
    LocalInstants out;
    switch (info.result) {
        case date::local_info::unique:
            out.kind = LocalInstants::Kind::unique;
            // The offset is local minus UTC, so it is subtracted: 12:00 at -6h is 18:00 UTC.
            out.earliest = out.latest = as_time_point(as_utc - info.first.offset);
            break;
        case date::local_info::nonexistent:
            out.kind = LocalInstants::Kind::nonexistent;
            break;
        case date::local_info::ambiguous:
            out.kind = LocalInstants::Kind::ambiguous;
            // `first` holds the offset before the change and `second` the one after: 01:30 on a
            // Chicago autumn night gives 06:30 UTC at -5h, then 07:30 UTC at -6h.
            out.earliest = as_time_point(as_utc - info.first.offset);
            out.latest = as_time_point(as_utc - info.second.offset);
            break;
    }
    return out;
}

std::optional<core::TimePoint> unique_instant(LocalTime wall, const date::time_zone* zone) {
    LocalInstants r = resolve_local_time(wall, zone);
    if (r.kind != LocalInstants::Kind::unique) return std::nullopt;
    return r.earliest;
}

LocalTime to_local_time(core::TimePoint t, const date::time_zone* zone) {
    const auto local = zone->to_local(chr::time_point_cast<chr::nanoseconds>(t));
    return LocalTime{local.time_since_epoch()};
}

std::string local_date_text(core::TimePoint t, const date::time_zone* zone) {
    // Flooring keeps times before 1970 on their own day; truncating toward zero would move
    // 1969-12-31 23:00 to 1970-01-01.
    return ymd_text(chr::year_month_day{chr::floor<chr::days>(to_local_time(t, zone))});
}

std::optional<chr::local_days> read_local_day(std::string_view s) {
    std::size_t at = 0;
    int y = 0, m = 0, d = 0;
    if (!read_digits(s, at, 4, 4, y) || at >= s.size() || s[at++] != '-' || !read_digits(s, at, 2, 1, m) ||
        at >= s.size() || s[at++] != '-' || !read_digits(s, at, 2, 1, d) || at != s.size())
        return std::nullopt;
    const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                  chr::day{static_cast<unsigned>(d)}};
    // Without this check 2026-02-30 would convert to 2 March instead of being refused.
    if (!ymd.ok()) return std::nullopt;
    return chr::local_days{ymd};
}

std::optional<chr::seconds> read_time_of_day(std::string_view s) {
    std::size_t at = 0;
    int h = 0, m = 0, sec = 0;
    if (!read_digits(s, at, 2, 1, h) || at >= s.size() || s[at++] != ':' || !read_digits(s, at, 2, 1, m))
        return std::nullopt;
    // Seconds may be left out, but a second colon demands them: "9:05" reads, "9:05:" does not.
    if (at != s.size()) {
        if (s[at++] != ':' || !read_digits(s, at, 2, 1, sec) || at != s.size()) return std::nullopt;
    }
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    return chr::hours(h) + chr::minutes(m) + chr::seconds(sec);
}

std::string local_day_text(chr::local_days day) {
    return ymd_text(chr::year_month_day{day});
}

}  // namespace talvenora::patients
