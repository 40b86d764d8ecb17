// Stock under sync: what happens to this computer's stock figures when a
// movement row arrives from another computer, and which tombstoned rows were
// set aside by a convergence (and so travel as changed rows, not deletions).
#pragma once
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::lan::data {

// After a received movement row was stored, on the caller's write
// transaction: a purchase-order receipt is settled by the receipt replay; a
// movement of a visit completion converges its visit (a movement of a losing
// completion is set aside and never applied; with several completions the
// visit's stock is replayed under the winner); every other movement is
// applied to the item's total and its lot. Throws std::exception with the
// failing step's text.
void settle_received_movement(db::Connection& conn, const std::string& movement_id);

// Whether a tombstoned row of a visit completion, its lines, its used
// materials or its movements, or a purchase-order receipt movement, was set
// aside by a convergence rather than deleted: its newest 'delete' or
// 'restore' change-log entry is not 'delete'. False without a query for
// other types. Throws std::exception "Failed to read <type> <id>: ..." when
// no connection is to be had, or the read's own text.
bool is_set_aside_row(db::Pool& pool, std::string_view entity_type, std::string_view row_id);
// The same on the caller's connection.
bool is_set_aside_row(db::Connection& conn, std::string_view entity_type, std::string_view row_id);

}  // namespace talvenora::lan::data
