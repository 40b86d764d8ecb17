// When an appointment starts, as reminders read its stored date and time.
#pragma once
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace talvenora::notifications {

// The instant an appointment stored with `date` ("%Y-%m-%d") and `start_time`
// ("%H:%M" or "%H:%M:%S"; midnight when neither reads) starts in `zone`. A
// time the clock skips is taken an hour later, an ambiguous one at its first
// pass. None when the date does not read or the time still falls in a gap.
std::optional<core::TimePoint> appointment_start(std::string_view date, std::string_view start_time,
                                                 const date::time_zone* zone);

}  // namespace talvenora::notifications
