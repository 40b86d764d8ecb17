/*
 * Joins the stored day and clock time into one local time and resolves it in the zone, at most
 * twice.
 */
#include "notifications/appointment_start.hpp"

#include <chrono>

#include "patients/local_time.hpp"

namespace talvenora::notifications {

namespace chr = std::chrono;

std::optional<core::TimePoint> appointment_start(std::string_view date, std::string_view start_time,
                                                 const date::time_zone* zone) {
    const auto day = patients::read_local_day(date);
    if (!day) return std::nullopt;
    const chr::seconds time = patients::read_time_of_day(start_time).value_or(chr::seconds(0));
    patients::LocalTime wall{chr::duration_cast<chr::nanoseconds>((*day + time).time_since_epoch())};
    // When clocks jump from 02:00 to 03:00, 02:30 fails the first try and 03:30 succeeds on the
    // second; a longer gap can fail both.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const patients::LocalInstants r = patients::resolve_local_time(wall, zone);
        if (r.kind != patients::LocalInstants::Kind::nonexistent) return r.earliest;
        wall += chr::hours(1);
    }
    return std::nullopt;
}

}  // namespace talvenora::notifications
