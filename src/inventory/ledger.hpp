// The stock movement ledger: every change of an item's stock total is a typed
// movement row written in the same transaction, and a hand-made movement can
// be voided, which takes its effect back out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "inventory/item.hpp"

namespace talvenora::inventory {

// 'add', 'return', 'restock', 'initial' move stock in; 'use', 'waste',
// 'remove', 'expired' out; 'adjustment' sets the total; anything else moves nothing.
enum class MovementDirection { In, Out, Set, Unknown };
MovementDirection movement_direction(std::string_view transaction_type);

// (movement id, created_at) of the item's newest live 'adjustment' (later
// clock time, then the bytewise larger id), or none.
std::optional<std::pair<std::string, std::string>> newest_live_adjustment(db::Connection& conn,
                                                                          const std::string& item_id);
// Sum over the item's live movements newer than the given adjustment of
// +quantity (in) and -quantity (out).
double net_after_adjustment(db::Connection& conn, const std::string& item_id, const std::string& adjustment_id,
                            const std::string& adjustment_created_at);
// Takes a tombstoned movement's effect back out of the item total and its lot,
// never below 0, on the caller's transaction. True ("requires recount") when
// the movement was the item's only live 'adjustment': the total is then left
// as it is. Throws CommandError for a movement that is not tombstoned.
bool unwind_inventory_movement(db::Connection& conn, const std::string& movement_id);
// Applies one movement row that another computer recorded (already stored
// here) to its item's total and its lot, on the caller's write transaction.
// Movements older than the item's newest live adjustment move only their lot.
// An out movement that finds less stock than its quantity records what it
// really took as applied_quantity. A missing, tombstoned or unknown-kind
// movement changes nothing (the last with one line on standard error). A
// quantity that is negative or not finite is refused with CommandError and
// nothing is written: a count of things from a peer never inflates stock.
void apply_inventory_movement(db::Connection& conn, const std::string& movement_id);
// What a lot held before its live movements: `quantity` less their net
// (in adds, out subtracts), never below 0. Throws CommandError
// "Failed to read the movements of batch <id>: ..." on a failed read.
double lot_opening_quantity(db::Connection& conn, const std::string& lot_id, double quantity);

struct AdjustStockInput {
    std::string item_id;
    double quantity = 0;
    std::string transaction_type;
    std::optional<std::string> notes;
};
AdjustStockInput decode_adjust_stock(const core::Json& value);

// Newest first; a negative limit lists every live movement.
core::Json get_item_transactions(db::Pool& pool, const std::string& item_id, std::int64_t limit);
// Moves the item's stock by one movement (one row per lot drawn or restocked
// and one for any rest) and answers the item afterwards. Removals never reach
// into what is reserved for appointments.
InventoryItem adjust_stock(db::Pool& pool, const AdjustStockInput& input);
// Voids a hand-made movement: {"item": ..., "requires_recount": bool}.
core::Json void_inventory_movement(db::Pool& pool, const std::string& movement_id);

}  // namespace talvenora::inventory
