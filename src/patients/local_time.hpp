// Wall-clock time of this computer: its time zone, and how a local date and
// time maps onto instants.
//
// A wall-clock time may name one instant, none (the clock jumps forward over
// it in spring) or two (the clock falls back over it in autumn). Callers
// choose what to do in the last two cases; resolve_local_time() says which
// case applies, unique_instant() is the strict form that takes only the
// first.
//
//   auto wall = std::chrono::local_days{2026y / 3 / 8} + 2h + 30min;
//   auto r = patients::resolve_local_time(wall, patients::local_zone());
//   if (r.kind == patients::LocalInstants::Kind::nonexistent) ...   // in the gap
//
// Every "now" passed in comes from core::Clock, so tests pin both the clock
// and (through TZ) the zone.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace talvenora::patients {

// The computer's time zone: the zone TZ names when TZ is set and names a zone
// the zone database knows ("America/Chicago", ":America/Chicago" or
// "/usr/share/zoneinfo/America/Chicago"); otherwise the system's zone; UTC
// when neither can be read. TZ is read on every call, so a change takes effect
// at once. Never null.
const date::time_zone* local_zone();

// A date and time of day on a wall clock, with no zone.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// The instants a wall-clock time names in a zone.
struct LocalInstants {
    enum class Kind {
        unique,       // one instant: earliest == latest
        nonexistent,  // none: the time falls in a forward jump; earliest and latest are unset
        ambiguous,    // two: earliest is the first pass, latest the second
    };
    Kind kind = Kind::unique;
    core::TimePoint earliest{};
    core::TimePoint latest{};
};
LocalInstants resolve_local_time(LocalTime wall, const date::time_zone* zone);

// The one instant the wall-clock time names in `zone`; none inside a
// daylight-saving gap or overlap.
std::optional<core::TimePoint> unique_instant(LocalTime wall, const date::time_zone* zone);

// The wall-clock time in `zone` at instant `t`.
LocalTime to_local_time(core::TimePoint t, const date::time_zone* zone);
// The calendar date "%Y-%m-%d" in `zone` at instant `t`, with the offset that
// applies at that instant.
std::string local_date_text(core::TimePoint t, const date::time_zone* zone);

// A calendar date and a time of day as appointments store them, read as a
// whole text: "%Y-%m-%d" (a four-digit year, month and day of one or two
// digits, a real calendar day) and "%H:%M" or "%H:%M:%S" (each field of one or
// two digits, hours 0-23, minutes and seconds 0-59). None when it does not read.
std::optional<std::chrono::local_days> read_local_day(std::string_view text);
std::optional<std::chrono::seconds> read_time_of_day(std::string_view text);
// "%Y-%m-%d".
std::string local_day_text(std::chrono::local_days day);

}  // namespace talvenora::patients
