// Re-deriving stock from its movement history. When movements are taken out
// of an item's history after the fact (the losing completion of a visit, a
// purchase-order receipt that changed), the item's total and its lots are
// not moved by the bare quantities: the history is replayed in position order
// twice, with and without the change, and the stored figures move by the
// difference of the two final levels. Out movements replayed later may find
// more or less stock than when they were first applied, and an adjustment
// hides what lies before it; the replay accounts for both.
//
// The replay functions are pure; the last three run on the caller's
// connection inside its write transaction and throw core::CommandError.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "inventory/ledger.hpp"

namespace talvenora::inventory {

// One movement as the replay sees it.
struct ReplayMovement {
    std::string id;
    std::string created_at;  // clock time, ordering it against adjustments
    std::optional<std::string> lot_id;
    // The place in the replay order: the row's rowid, or for every receipt
    // movement of one purchase order the rowid of that order's first one.
    std::int64_t position = 0;
    double quantity = 0;
    MovementDirection direction = MovementDirection::Unknown;
};

// A receipt of the purchase order under replay, counted as an "in" movement
// apart from the position-ordered list.
struct ReceiptEntry {
    std::string id;
    std::string created_at;
    std::optional<std::string> lot_id;
    double quantity = 0;
};

// What one "out" movement took: when the level before it was below its
// quantity (clamped), the level it found.
struct OutApplication {
    std::string movement_id;
    bool clamped = false;
    double applied = 0;  // meaningful only when clamped
};

using LevelSample = std::pair<std::int64_t, double>;  // (position, level)

struct ReplayResult {
    bool adjusted = false;                       // an adjustment of the replayed list took effect
    std::int64_t first_adjustment_position = 0;  // only meaningful when adjusted
    std::vector<LevelSample> samples;            // one per requested position, ascending
    std::vector<OutApplication> outs;            // one per "out" movement, in replay order
    double final_level = 0;
};

struct LevelSamples {
    double final_level = 0;
    std::vector<LevelSample> samples;
};

// Replays `replayed` from `start` in list order. `earlier` movements are never
// applied; with the receipts they take part in deciding what an adjustment
// hides (a movement older than an adjustment already seen) and its net (the
// movements newer than it). Each requested position samples the level before
// the first movement at or after it.
ReplayResult replay_stock_history(double start, std::span<const ReplayMovement> earlier,
                                  std::span<const ReplayMovement> replayed, std::span<const ReceiptEntry> receipts,
                                  std::vector<std::int64_t> positions);
// The plain replay used for lots: in adds, out subtracts (never below 0),
// adjustments do nothing.
LevelSamples stock_levels_at(double start, std::span<const ReplayMovement> movements,
                             std::vector<std::int64_t> positions, double offset = 0);
// The stock before the replayed stretch, derived backwards from the current
// total: none when an adjustment inside the stretch takes effect. An out
// movement counts what it really took (its stored applied quantity, when the
// map holds one). A negative result is logged on standard error and read as 0.
using AppliedQuantities = std::unordered_map<std::string, std::optional<double>>;
std::optional<double> starting_stock_before_order(double current_total, std::span<const ReplayMovement> earlier,
                                                  std::span<const ReplayMovement> replayed,
                                                  const AppliedQuantities& applied_quantities,
                                                  std::span<const ReceiptEntry> receipts);
// The movements of one lot, in list order.
std::vector<ReplayMovement> movements_of_lot(std::span<const ReplayMovement> movements, const std::string& lot_id);

// Tombstones a live movement without moving stock and without a change-log
// row (every computer does the same by itself).
void set_aside_movement(db::Connection& conn, const std::string& movement_id, const std::string& time);
// For each (order, first receipt position): moves the order's stored
// baseline of the item (lot "" for the item itself) by the difference of the
// two levels sampled at its position, never below 0. Orders missing from
// either list, and differences below 1e-12, are left alone.
void shift_receipt_baseline(db::Connection& conn, const std::vector<std::pair<std::string, std::int64_t>>& orders,
                            const std::string& item_id, const std::string& lot_id,
                            const std::vector<LevelSample>& with_levels,
                            const std::vector<LevelSample>& without_levels);
// recompute_reserved_quantity for every item ever planned on the appointment
// (deleted planned rows included), in the order read.
void recompute_planned_reservations(db::Connection& conn, const std::string& appointment_id);

}  // namespace talvenora::inventory
