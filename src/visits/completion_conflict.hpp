// What the interface shows when a visit was completed on more than one
// computer: the completion that counts and the used-material rows the other
// completions' journals still list.
#pragma once
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::visits {

// Null for a visit with fewer than two completion ids; otherwise
// {"kept_completion_id", "set_aside": [...]}, the set-aside rows ordered by
// their completion, then by their first journal line. Reads only.
core::Json visit_completion_conflict(db::Pool& pool, const std::string& appointment_id);

}  // namespace talvenora::visits
