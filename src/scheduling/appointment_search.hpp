// The appointments the top search shows, read for themselves.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "scheduling/appointment.hpp"

namespace talvenora::scheduling {

struct AppointmentSearch {
    std::string query;                     // held by the type or the date (letters without case)
    std::vector<std::string> patient_ids;  // the patients whose name the query finds
    std::vector<std::string> types;        // the types whose label on screen holds the query
    std::vector<std::string> statuses;     // the statuses whose label on screen holds the query
    std::int64_t limit = 0;
};

// The first `limit` live appointments, latest day and start first (then by
// id), that any part of the search finds. A negative limit is refused.
std::vector<Appointment> search_appointments(db::Pool& pool, const AppointmentSearch& search);

}  // namespace talvenora::scheduling
