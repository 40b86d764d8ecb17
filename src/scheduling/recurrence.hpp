// The days of a recurring series: pure calendar arithmetic, no database.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::scheduling {

using Day = std::chrono::year_month_day;

// Number of occurrences when the input names none, and the bounds a
// requested number is held to.
inline constexpr int kDefaultRecurrenceCount = 10;
inline constexpr int kMaxRecurrenceCount = 104;

// Reads a "%Y-%m-%d" day: four-digit year, two-digit month and day, a real
// calendar day. Throws std::invalid_argument with the reason otherwise.
Day parse_day(std::string_view text);
std::string format_day(const Day& day);

// The series' days in order. The first day is always kept, even after the
// end date. Further days come only for 'daily', 'weekly', 'biweekly' and
// 'monthly' (exact texts) when `count` is at least 2; the list stops at
// `count` held to 1..104 days or before the first day later than `end`
// (a day on `end` is kept). A monthly series keeps the first day's day of
// the month, or the month's last day when the month is shorter.
std::vector<Day> recurrence_days(const Day& first, std::string_view pattern, int count, const std::optional<Day>& end);

}  // namespace talvenora::scheduling
