/*
 * Issues the timestamps that order edits made on different computers, and compares and
 * fingerprints the values they belong to. A stamp is a millisecond time plus a counter, written as
 * one UTC text whose last six fraction digits hold the counter. One mutex-guarded state per
 * process carries the last stamp: hlc_now() advances it, hlc_observe() moves it past stamps
 * received from peers, and hlc_note_host_time() supplies the host time that limits how far ahead
 * hlc_now() may stamp. Comparison parses the text back and needs no state. Fingerprints hash a
 * canonical JSON text, so key order does not affect them.
 */
#include "db/hlc.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace talvenora::db {

namespace {

// The counter fills the six digits below the millisecond, so 999,999 is the largest value that
// does not spill into the next millisecond when formatted.
constexpr std::uint64_t kMaxCounter = 999'999;
constexpr std::int64_t kObserveGuardMillis = kHlcMaxAheadMillis;

struct HlcState {
    // Guards the clock fields below.
    std::mutex mutex;
    std::int64_t last_millis = 0;
    std::uint64_t counter = 0;
    // The host's time as last heard, and when (steady clock).
    std::optional<std::int64_t> host_millis;
    // Meaningful only while host_millis is set; the two are written together. The steady clock is
    // used because changes to the wall clock do not move it.
    std::chrono::steady_clock::time_point host_heard_at;
    // How far ahead the wall clock was when a stamp was last held back.
    std::optional<std::int64_t> clamped_ahead;
    // Limits the warning to one per process, since a clock that runs ahead would otherwise log on
    // each local write.
    bool clamp_logged = false;
};

// The latest stamp allowed now: 24 hours past the host's clock as last
// heard; none while no host time was noted. Called under the state's lock.
std::optional<std::int64_t> stamp_limit(const HlcState& s) {
    if (!s.host_millis) return std::nullopt;
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.host_heard_at);
    // The host's present time is estimated as the noted time plus the steady time elapsed since,
    // so the limit keeps moving between two reports from the host.
    return *s.host_millis + std::max<std::int64_t>(since.count(), 0) + kHlcMaxAheadMillis;
}

// Built on first use, which C++ makes thread-safe. Callers lock its mutex before they touch a
// field.
HlcState& state() {
    static HlcState s;
    return s;
}

// Rounds toward negative infinity where C++ division rounds toward zero, so times before 1970
// split properly: -1 ms divided by 1000 gives second -1, leaving 999 ms.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end and month lengths follow one
    // formula; January and February therefore belong to the year before. For 1970-01-01 the year
    // becomes 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads exactly n decimal digits at pos. On a short text or another character it returns false and
// leaves out unchanged. It has no overflow check, so n must stay small; callers here use 2 or 4.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Shortest round-trip number text in the canonical style.
void append_double(std::string& out, double v) {
    // JSON has no text for NaN or infinity, so they share the text, and thus the fingerprint, of
    // null.
    if (v != v || v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) {
        out += "null";
        return;
    }
    if (v == 0) {
        // 0.0 and -0.0 compare equal, so the sign bit is needed to tell them apart; their texts
        // and fingerprints differ.
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string mantissa;
    for (char c : sci.substr(0, e))
        if (c != '.') mantissa += c;
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so it is skipped; a minus sign is left for
    // it to read.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(mantissa.size());
    const int k = exp10 - (length - 1);  // value = mantissa * 10^k
    const int kk = length + k;           // position of the decimal point
    // The decimal point's position picks the form. 1500.0 has digits 15, k = 2 and kk = 4, giving
    // "1500.0"; 12.34 has digits 1234, k = -2 and kk = 2; 0.00012 has digits 12 and kk = -3, so
    // three zeros follow the point. Beyond these ranges an exponent is used: 1e16 (kk = 17) gives
    // "1e16" and 1e-6 (kk = -5) gives "1e-6". Changing a bound changes the fingerprints of stored
    // values.
    if (k >= 0 && kk <= 16) {
        out += mantissa;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += mantissa.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += mantissa.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += mantissa;
    } else {
        out += mantissa[0];
        if (length > 1) {
            out += '.';
            out += mantissa.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

// Appends a value without whitespace, recursing into arrays and objects. Array order is kept
// because it carries meaning. Integers and floating-point numbers stay distinct: 1 is written "1"
// and 1.0 is written "1.0", so their fingerprints differ.
void append_canonical(std::string& out, const core::Json& v) {
    using T = core::Json::value_t;
    switch (v.type()) {
        case T::null:
            out += "null";
            break;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case T::number_float:
            append_double(out, v.get<double>());
            break;
        case T::string:
            core::append_json_string(out, v.get_ref<const std::string&>());
            break;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                append_canonical(out, e);
            }
            out += ']';
            break;
        }
        case T::object: {
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            // Sorting by bytes makes the text independent of the order in which the members were
            // inserted. The pointers refer to keys inside v, which is not modified meanwhile.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            bool first = true;
            for (const std::string* k : keys) {
                if (!first) out += ',';
                first = false;
                core::append_json_string(out, *k);
                out += ':';
                append_canonical(out, v.at(*k));
            }
            out += '}';
            break;
        }
        default:
            out += "null";
            break;
    }
}

}  // namespace

std::int64_t wall_clock_millis() {
    auto since = core::Clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

// Example: millis 1500 with counter 7 gives 1970-01-01T00:00:01.500000007Z. The counter must not
// exceed 999,999. With fixed-width fields, texts of four-digit years sort by bytes in time order.
std::string format_hlc(HlcTime t) {
    const std::int64_t secs = floor_div(t.millis, 1000);
    const std::int64_t ms = t.millis - secs * 1000;
    const std::uint64_t nanos = static_cast<std::uint64_t>(ms) * 1'000'000 + t.counter;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%09lluZ", static_cast<long long>(y), m, d,
                  static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                  static_cast<unsigned long long>(nanos));
    return buf;
}

// Takes the later of the wall clock and the last stamp, subject to the host limit, and saves it
// under the lock so that concurrent callers do not share a stamp.
std::string hlc_now() {
    std::int64_t now = wall_clock_millis();
    HlcTime t;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (auto limit = stamp_limit(s); limit && std::max(now, s.last_millis) > *limit) {
            // This computer's clock (or a stamp it made while it ran ahead)
            // lies more than a day past the host's: the stamp is held at the
            // limit, or the host would refuse it and it would beat every
            // later edit made elsewhere.
            const std::int64_t ahead = now - (*limit - kHlcMaxAheadMillis);
            if (!s.clamp_logged) {
                core::log_warn(
                    "[hlc] this computer's clock runs {}ms ahead of the hosting computer's; local writes are stamped "
                    "at most 24 hours ahead of it",
                    ahead);
                s.clamp_logged = true;
            }
            s.clamped_ahead = ahead;
            now = *limit;
            // The stored time has to come down as well, or the step below would carry on from the
            // value past the limit. With a limit of 1000 and a last stamp of 5000 the state
            // becomes 1000 with counter 0, and the stamp issued is 1000 with counter 1. The clock
            // thus steps back here.
            if (s.last_millis > *limit) {
                s.last_millis = *limit;
                s.counter = 0;
            }
        }
        // A later millisecond restarts the counter. If the wall clock has stood still or gone
        // back, the counter rises instead, and a full counter moves on to the next millisecond:
        // 5000 with 999,999 is followed by 5001 with 0.
        if (now > s.last_millis) {
            s.last_millis = now;
            s.counter = 0;
        } else if (++s.counter > kMaxCounter) {
            s.last_millis += 1;
            s.counter = 0;
        }
        t = {s.last_millis, s.counter};
    }
    return format_hlc(t);
}

std::optional<HlcTime> parse_hlc(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The shortest accepted form, a date and time to the second followed by Z, has 20 characters;
    // this also keeps the fixed positions read below inside the text.
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    std::size_t pos = 19;
    std::uint64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int taken = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are skipped and shorter fractions are padded, so ".5" reads
            // as 500,000,000 ns. An ordinary microsecond time is accepted too, its last three
            // digits landing in the counter: ".123456" gives 123 ms and counter 456,000.
            if (taken < 9) {
                nanos = nanos * 10 + static_cast<std::uint64_t>(s[pos] - '0');
                ++taken;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; taken < 9; ++taken) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_secs = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_secs = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (second == 60) second = 59;  // a leap second reads as the last second of its minute
    // The offset is subtracted to reach UTC, so 12:00 at +02:00 becomes 10:00.
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset_secs;
    HlcTime t;
    t.millis = secs * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
    t.counter = nanos % 1'000'000;
    return t;
}

void hlc_note_host_time(std::string_view host_time) {
    auto host = parse_hlc(host_time);
    if (!host) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (s.host_millis) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.host_heard_at).count();
        // A time behind the running estimate is dropped, so a report that was delayed on its way
        // cannot lower the limit. If 10,000 was noted and 3 seconds have passed, 12,500 is ignored
        // and 13,000 is taken.
        if (host->millis < *s.host_millis + since) return;
    }
    s.host_millis = host->millis;
    s.host_heard_at = now;
}

std::optional<std::int64_t> hlc_clamped_ahead_millis() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.clamped_ahead;
}

// Moves the clock so that the next local stamp sorts after the peer's. Unreadable text changes
// nothing. The host limit is not applied here; hlc_now() enforces it when it stamps.
void hlc_observe(std::string_view peer_time) {
    auto peer = parse_hlc(peer_time);
    if (!peer) return;
    const std::int64_t now = wall_clock_millis();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::int64_t peer_millis = peer->millis;
    if (peer_millis > now && peer_millis - now > kObserveGuardMillis) {
        std::int64_t ahead = peer_millis - now;  // no overflow: both finite and peer > now
        core::log_warn("[hlc] ignoring a peer timestamp {}ms ahead of local time for clock adoption", ahead);
        // With the local time in its place, the peer's time can no longer raise the maximum taken
        // below.
        peer_millis = s.last_millis;
    }
    const std::int64_t m = std::max({s.last_millis, peer_millis, now});
    std::uint64_t counter;
    // The counter continues from whichever side supplied the latest time. Local 1000/5 and peer
    // 1000/9 give 1000/10; local 1000/5 and peer 1200/3 with the wall clock at 1100 give 1200/4.
    // If the wall clock is ahead of both, it starts at 0.
    if (m == s.last_millis && m == peer_millis) {
        counter = std::max(s.counter, peer->counter) + 1;
    } else if (m == s.last_millis) {
        counter = s.counter + 1;
    } else if (m == peer_millis) {
        counter = peer->counter + 1;
    } else {
        counter = 0;
    }
    s.last_millis = m;
    // Capped, not carried over: a counter left at 999,999 makes the next hlc_now() move to the
    // following millisecond.
    s.counter = std::min(counter, kMaxCounter);
}

// Measures against this computer's wall clock, not the host's. Exactly the permitted distance
// still passes, and unreadable text returns false, so callers cannot use this as a format check.
bool hlc_is_too_far_ahead(std::string_view time) {
    auto t = parse_hlc(time);
    if (!t) return false;
    const std::int64_t now = wall_clock_millis();
    return t->millis > now && t->millis - now > kObserveGuardMillis;
}

// Compares instants, so texts with different offsets or fraction lengths are ordered properly. If
// either side cannot be parsed, the raw texts are compared. Equal stamps are not newer in either
// direction.
bool hlc_is_newer(std::string_view a, std::string_view b) {
    auto pa = parse_hlc(a);
    auto pb = parse_hlc(b);
    if (pa && pb) {
        if (pa->millis != pb->millis) return pa->millis > pb->millis;
        return pa->counter > pb->counter;
    }
    return a > b;  // string_view compares bytes as unsigned char traits (memcmp)
}

bool stamp_is_newer(std::string_view time_a, std::string_view device_a, std::string_view time_b,
                    std::string_view device_b) {
    if (hlc_is_newer(time_a, time_b)) return true;
    if (hlc_is_newer(time_b, time_a)) return false;
    // Equal times fall back to the device id, so both computers pick the same winner whichever
    // stamp they saw first. A stamp is never newer than itself.
    return device_a > device_b;
}

std::string canonical_json(const core::Json& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

std::string field_value_hash(const core::Json& value) {
    return core::sha256_hex(canonical_json(value));
}

namespace testing {
// Sets the last stamp directly, with no limit applied; the noted host time stays in force.
void hlc_set_state(std::int64_t millis, std::uint64_t counter) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.last_millis = millis;
    s.counter = counter;
}

void hlc_forget_host_time() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Without a host time stamp_limit() returns no limit. host_heard_at may keep its old value
    // because it is read only while host_millis is set.
    s.host_millis.reset();
    s.clamped_ahead.reset();
    s.clamp_logged = false;
}
}  // namespace testing

}  // namespace talvenora::db
