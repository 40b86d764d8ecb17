// Texts that notifications show to people.
#pragma once
#include <string>
#include <string_view>

namespace talvenora::notifications {

// A "%Y-%m-%d" day written for people: "%d/%m/%Y" in Spanish, "%m/%d/%Y"
// otherwise. Only the first ten bytes are read when the text is longer and
// the eleventh byte starts a character (so a full timestamp works too). A
// text that is not such a day comes back as read (possibly shortened), so a
// notification never fails on a malformed date.
std::string format_display_date(std::string_view date, bool spanish);

}  // namespace talvenora::notifications
