/*
 * Converts between day texts and calendar days, and expands a first day and a pattern into a list
 * of days. recurrence_days derives each day from the one before it through plus_days or
 * next_month, and keeps no state between calls.
 */
#include "scheduling/recurrence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace talvenora::scheduling {

// std::chrono's names are brought in inside each function, not for the whole
// namespace: this file is compiled together with others of its library.

Day parse_day(std::string_view text) {
    using namespace std::chrono;
    auto digits = [&](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                throw std::invalid_argument(fmt::format("expected a day written YYYY-MM-DD, got \"{}\"", text));
            }
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // Must come before digits, which indexes the text without a bounds check. "2024-02-30" passes
    // here and is refused by ok() below.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        throw std::invalid_argument(fmt::format("expected a day written YYYY-MM-DD, got \"{}\"", text));
    }
    Day d{year(digits(0, 4)), month(static_cast<unsigned>(digits(5, 2))), day(static_cast<unsigned>(digits(8, 2)))};
    if (!d.ok()) throw std::invalid_argument(fmt::format("\"{}\" is not a day of the calendar", text));
    return d;
}

std::string format_day(const Day& d) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

namespace {

Day plus_days(const Day& d, int n) {
    using namespace std::chrono;
    // Going through a day count carries month and year ends: 2024-02-28 plus 7 is 2024-03-06.
    return Day(sys_days(d) + days(n));
}

// The month after `last`, on `day_of_month` or that month's last day.
Day next_month(const Day& last, unsigned day_of_month) {
    using namespace std::chrono;
    // Adding a month to a year_month carries the year, so December leads to January of the next
    // year.
    year_month ym = year_month(last.year(), last.month()) + months(1);
    unsigned last_day = static_cast<unsigned>(year_month_day_last(ym.year(), month_day_last(ym.month())).day());
    return Day(ym.year(), ym.month(), day(std::min(day_of_month, last_day)));
}

}  // namespace

std::vector<Day> recurrence_days(const Day& first, std::string_view pattern, int count, const std::optional<Day>& end) {
    using namespace std::chrono;
    std::vector<Day> out{first};
    bool repeats = pattern == "daily" || pattern == "weekly" || pattern == "biweekly" || pattern == "monthly";
    if (count < 2 || !repeats) return out;
    // The total includes the first day; a count of 500 is held to 104.
    const std::size_t wanted = static_cast<std::size_t>(std::clamp(count, 1, kMaxRecurrenceCount));
    // Taken from the first day, not the previous one, so a short month does not shift the rest:
    // 2024-01-31 is followed by 2024-02-29 and then 2024-03-31.
    const unsigned day_of_month = static_cast<unsigned>(first.day());
    while (out.size() < wanted) {
        const Day& last = out.back();
        // Other patterns have returned above, so the last branch means monthly. `last` refers into
        // `out`, so `next` is computed before push_back can move the storage.
        Day next = pattern == "daily"      ? plus_days(last, 1)
                   : pattern == "weekly"   ? plus_days(last, 7)
                   : pattern == "biweekly" ? plus_days(last, 14)
                                           : next_month(last, day_of_month);
        if (end && sys_days(next) > sys_days(*end)) break;
        out.push_back(next);
    }
    return out;
}

}  // namespace talvenora::scheduling
