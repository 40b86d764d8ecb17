// The hybrid logical clock that stamps every locally written field, the order
// of two stamps, and the fingerprint of a field value.
//
// A clock time is RFC 3339 UTC text with nine fraction digits and "Z": the
// first three digits are the wall-clock millisecond, the last six a logical
// counter (0..999999) that orders writes within one millisecond. Within one
// process every hlc_now() is strictly later than every earlier result and
// every observed peer time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::db {

inline constexpr const char* kHlcZeroTime = "1970-01-01T00:00:00.000000000Z";
// How far ahead of the wall clock a peer's time may lie and still be trusted:
// the clock adopts no time beyond it, and a received field stamp beyond it is
// refused (a computer whose clock runs far ahead would otherwise win every
// field it writes until the rest of the world caught up).
inline constexpr std::int64_t kHlcMaxAheadMillis = 86'400'000;

struct HlcTime {
    std::int64_t millis = 0;
    std::uint64_t counter = 0;
};

// Milliseconds since the Unix epoch from core::Clock (floor).
std::int64_t wall_clock_millis();

// A new clock time, later than every time produced or observed so far.
std::string hlc_now();
// Advances the clock past a peer's time (unless it lies more than 24 hours
// ahead of the wall clock, which is logged and not adopted).
void hlc_observe(std::string_view peer_time);
// Notes a time the hosting computer gave as its own current time (a Pong's
// timestamp). From then on hlc_now() never stamps more than
// kHlcMaxAheadMillis ahead of the host's clock as last heard (that time plus
// the time passed since, on this computer's steady clock): a local write
// made while this computer's clock runs further ahead is stamped at that
// limit instead, which is logged once. A text that is not a clock time is
// ignored; an earlier time than one already noted is too.
void hlc_note_host_time(std::string_view host_time);
// How far this computer's wall clock ran ahead of the host's clock, in
// milliseconds, when a stamp was last held at the limit; none while no stamp
// has been.
std::optional<std::int64_t> hlc_clamped_ahead_millis();
// A clock time more than kHlcMaxAheadMillis ahead of the wall clock (false for
// a text that is not a clock time).
bool hlc_is_too_far_ahead(std::string_view time);
// (milliseconds, counter) of any RFC 3339 text; none when it is not one.
std::optional<HlcTime> parse_hlc(std::string_view text);
std::string format_hlc(HlcTime time);

// a strictly later than b (bytewise text comparison when either does not parse).
bool hlc_is_newer(std::string_view a, std::string_view b);
// Stamp a orders after stamp b: later time, or the bytewise greater device id at the same instant.
bool stamp_is_newer(std::string_view time_a, std::string_view device_a, std::string_view time_b,
                    std::string_view device_b);

// Canonical compact JSON: no blanks, object members in ascending byte order,
// integers as digits, other numbers in their shortest round-trip form with
// ".0" on whole values and exponent form outside 1e-5..1e16.
std::string canonical_json(const core::Json& value);
// SHA-256 (lowercase hex) of canonical_json(value).
std::string field_value_hash(const core::Json& value);

namespace testing {
// Puts the clock's state at (millis, counter) so a test can reach the edges.
void hlc_set_state(std::int64_t millis, std::uint64_t counter);
// Forgets the host's time and any held stamp (hlc_note_host_time).
void hlc_forget_host_time();
}  // namespace testing

}  // namespace talvenora::db
