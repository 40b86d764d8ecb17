// Planned material quantities derived from their provenance rows.
#pragma once
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::visits {

// Double-precision machine epsilon: the bound below which two quantities count
// as equal.
inline constexpr double kQuantityEpsilon = 2.220446049250313e-16;

// When the planned line is live and has at least one live provenance row in
// appointment_material_sources, sets its quantity_planned to the sum of the
// quantities of its live, visible provenance rows if the stored value differs
// from that sum by more than kQuantityEpsilon. Returns the line's item id when
// it changed the line, none otherwise. Writes no change record. Throws
// db::DbError.
std::optional<std::string> rederive_planned_quantity(db::Connection& conn, const std::string& planned_id);

}  // namespace talvenora::visits
