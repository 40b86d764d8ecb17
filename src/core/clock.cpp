/*
 * Supplies the current time and converts time points to and from UTC text. Reads of the clock
 * share a lock and may run side by side, while replacing the source takes that lock exclusively.
 * The formatters floor to whole seconds before splitting a time, which keeps dates before 1970
 * correct. The parser accepts both the zoned form and the zoneless form that the formatters here
 * write.
 */
#include "core/clock.hpp"

#include <date/date.h>

#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace talvenora::core {
namespace {
// Guards `source`, the test's stand-in for the clock.
std::shared_mutex source_mutex;
std::function<TimePoint()> source;
}  // namespace

TimePoint Clock::now() {
    {
        std::shared_lock lock(source_mutex);
        // The source runs while the shared lock is held, so it cannot be replaced in mid-call; for
        // the same reason it must not call set_source itself, which would wait on its own lock.
        if (source) return source();
    }
    return std::chrono::system_clock::now();
}

void Clock::set_source(std::function<TimePoint()> s) {
    std::unique_lock lock(source_mutex);
    source = std::move(s);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" written digit by digit: every recorded write stamps
// times, and the stream-based formatter costs more than the rest of the text.
// A TimePoint (nanoseconds) reaches only years 1677-2262, always four digits.
std::string date_time_text(std::chrono::sys_seconds secs) {
    using namespace std::chrono;
    // floor and not a cast, which would round toward zero: one second before 1970 must fall on day
    // -1 with 86399 seconds of the day, that is 23:59:59.
    const auto day = floor<date::days>(secs);
    const date::year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    const long long tod = (secs - day).count();
    // The year is split so that every field is a two-digit pair: 2024 becomes 20 and 24.
    const int fields[] = {y / 100,
                          y % 100,
                          static_cast<int>(static_cast<unsigned>(ymd.month())),
                          static_cast<int>(static_cast<unsigned>(ymd.day())),
                          static_cast<int>(tod / 3600),
                          static_cast<int>(tod / 60 % 60),
                          static_cast<int>(tod % 60)};
    // Entry i - 1 stands before field i. The two halves of the year join without a separator, so
    // entry 0 is never used.
    const char separators[] = {'\0', '-', '-', 'T', ':', ':'};
    std::string out;
    // Room for the longest text rfc3339 builds on this: 19 characters, 10 of fraction and 6 of
    // offset.
    out.reserve(40);
    for (int i = 0; i < 7; ++i) {
        if (i >= 2) out += separators[i - 1];
        out += static_cast<char>('0' + fields[i] / 10);
        out += static_cast<char>('0' + fields[i] % 10);
    }
    return out;
}

}  // namespace

std::string rfc3339(TimePoint t) {
    using namespace std::chrono;
    auto ns = time_point_cast<nanoseconds>(t);
    // Flooring keeps the fraction from going negative, which the digit choice below relies on.
    auto secs = floor<seconds>(ns);
    long long frac = (ns - secs).count();
    std::string out = date_time_text(secs);
    if (frac != 0) {
        char buf[32];
        // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns gives ".500" and
        // 1500000 ns gives ".001500". A zero fraction is left out.
        if (frac % 1000000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", frac / 1000000);
        } else if (frac % 1000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", frac / 1000);
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", frac);
        }
        out += buf;
    }
    return out + "+00:00";
}

std::string sql_datetime(TimePoint t) {
    return date::format("%Y-%m-%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

std::string utc_date(TimePoint t) {
    return date::format("%Y-%m-%d", std::chrono::floor<std::chrono::seconds>(t));
}

// `out` is written only on success, so a caller's earlier value survives a text that is refused.
bool parse_time(const std::string& text, TimePoint& out) {
    using namespace std::chrono;
    if (text.size() < 19) return false;
    // Date and time part.
    std::istringstream in(text.substr(0, 19));
    sys_seconds base;
    char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    std::string fmtstr = std::string("%Y-%m-%d") + sep + "%H:%M:%S";
    in >> date::parse(fmtstr, base);
    if (in.fail()) return false;
    std::size_t i = 19;
    nanoseconds frac{0};
    if (i < text.size() && text[i] == '.') {
        ++i;
        long long digits = 0, n = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Digits past the ninth are read but dropped, so the fraction is cut off and not
            // rounded.
            if (n < 9) {
                digits = digits * 10 + (text[i] - '0');
                ++n;
            }
            ++i;
        }
        if (n == 0) return false;
        // Scales to nanoseconds: ".5" has one digit and is multiplied up to 500000000.
        while (n < 9) {
            digits *= 10;
            ++n;
        }
        frac = nanoseconds(digits);
    }
    minutes offset{0};
    if (i == text.size()) {
        if (sep != ' ') return false;  // RFC 3339 needs a zone
    } else if (text[i] == 'Z' || text[i] == 'z') {
        ++i;
    } else if (text[i] == '+' || text[i] == '-') {
        // The offset must be exactly "+HH:MM" and end the text. The length is tested first so that
        // the indexes used below stay inside the string.
        if (i + 6 != text.size() || text[i + 3] != ':') return false;
        auto digit = [&](std::size_t k) { return std::isdigit(static_cast<unsigned char>(text[k])) != 0; };
        if (!digit(i + 1) || !digit(i + 2) || !digit(i + 4) || !digit(i + 5)) return false;
        int h = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        int m = (text[i + 4] - '0') * 10 + (text[i + 5] - '0');
        if (h > 23 || m > 59) return false;
        offset = hours(h) + minutes(m);
        if (text[i] == '-') offset = -offset;
        i += 6;
    } else {
        return false;
    }
    if (i != text.size()) return false;
    // A zone ahead of UTC is subtracted: 12:00:00+02:00 becomes 10:00:00 UTC.
    out = time_point_cast<system_clock::duration>(base + frac - offset);
    return true;
}

long long unix_millis(TimePoint t) {
    using namespace std::chrono;
    // duration_cast rounds toward zero, so 1.5 ms before 1970 gives -1, not -2.
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace talvenora::core
