// Reserved quantities of inventory items: what open appointments still hold.
#pragma once
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::inventory {

// Sets the item's reserved_quantity to the sum, over its live appointments
// that are not 'completed', 'cancelled' or 'no-show', of
// MAX(0, planned - MAX(0, used)) of the item's live planned and used lines,
// and updated_at to now. Runs on the caller's connection (and transaction);
// throws db::DbError with the database's text.
void recompute_reserved_quantity(db::Connection& conn, const std::string& item_id);

}  // namespace talvenora::inventory
