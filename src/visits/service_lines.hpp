// Service lines of an appointment as causes of its planned materials: adding
// a line plans and reserves its service's materials with a "service" share
// each; removing a line (with its twins) takes back exactly those shares.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/natural_key.hpp"
#include "db/pool.hpp"
#include "scheduling/slots.hpp"

namespace talvenora::visits {

struct AddedServiceLine {
    std::int32_t order_index = 0;
    std::vector<std::pair<std::string, std::string>> planned;  // (planned id, item id) per material
    std::vector<std::string> sources;
};

// In a transaction of its own. None when the appointment already has a live
// line of the service (set-aside twins included), with nothing written.
// Refuses a removed appointment and a service that is deleted, inactive or
// absent. A closed appointment gets its line and plans but no reservation.
std::optional<AddedServiceLine> add_appointment_service(db::Pool& pool, const scheduling::NewServiceLine& line);

// In a transaction of its own: removes the line and the twins of its key and
// takes back what the counting line planned. Refuses a line that is no longer
// live with nothing written.
scheduling::ServiceLineRemoval remove_appointment_service(db::Pool& pool, const std::string& line_id);

// On the caller's transaction: re-derives every planned row fed by a
// creation-key line of the line's key (or, when the line is unknown here, by
// the line id itself) and recomputes the reservations of the items that moved.
void rederive_plans_for_source(db::Connection& conn, const db::NaturalKey& key, const std::string& line_id);

}  // namespace talvenora::visits
