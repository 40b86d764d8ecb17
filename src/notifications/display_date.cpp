/*
 * Checks a day's separators, digits and calendar in turn, then reorders its own characters, so
 * leading zeros stay.
 */
#include "notifications/display_date.hpp"

#include <chrono>

namespace talvenora::notifications {
namespace {

// Reads two bytes with no bounds check of its own; the length test in format_display_date stands
// first in the || chain and keeps both within the text.
bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
    return true;
}

}  // namespace

std::string format_display_date(std::string_view date, bool spanish) {
    // A UTF-8 continuation byte (10xxxxxx) does not begin a character.
    if (date.size() > 10 && (static_cast<unsigned char>(date[10]) & 0xC0) != 0x80) date = date.substr(0, 10);
    unsigned century = 0, year_low = 0, month = 0, day = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !two_digits(date, 0, century) ||
        !two_digits(date, 2, year_low) || !two_digits(date, 5, month) || !two_digits(date, 8, day)) {
        return std::string(date);
    }
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(century * 100 + year_low)),
                                    std::chrono::month(month), std::chrono::day(day)};
    // Catches days the calendar lacks: 2023-02-29 passes the digit checks but comes back
    // unchanged.
    if (!ymd.ok()) return std::string(date);
    std::string y(date.substr(0, 4)), m(date.substr(5, 2)), d(date.substr(8, 2));
    return spanish ? d + "/" + m + "/" + y : m + "/" + d + "/" + y;
}

}  // namespace talvenora::notifications
