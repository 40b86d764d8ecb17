// Taking a treatment-plan session or a prescription off an appointment: the
// link is soft-deleted and, while the visit is open, the template's share of
// the plan is taken back with the reservation it held.
#pragma once
#include <string>

#include "db/pool.hpp"

namespace talvenora::visits {

// Refuse a link that is no longer live (never was, or detached meanwhile)
// with nothing written.
void detach_treatment_plan_from_appointment(db::Pool& pool, const std::string& link_id);
void detach_prescription_from_appointment(db::Pool& pool, const std::string& link_id);

}  // namespace talvenora::visits
