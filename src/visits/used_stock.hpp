// The stock behind used-material rows: recording a used row of an item draws
// its quantity from the item's stock and lots at once ("use" movements that
// name the appointment), and removing the row puts it back ("return"
// movements). Both keep the item's reservation in step with what the open
// appointment's plan still holds.
//
// Everything runs on the caller's connection inside its write transaction and
// throws core::CommandError (refusals) or db::DbError (database text); the
// caller then abandons the transaction, which undoes the whole draw.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::visits {

using OptText = std::optional<std::string>;

struct StockDraw {
    std::vector<std::string> movement_ids;  // in the order written
    double uncovered = 0;                   // what no unexpired lot of a lot-keeping item covered
    double unit_cost = 0;                   // the item's cost_per_unit before the draw
    std::string item_name;
};

// Takes the quantity (finite, > 0) out of the item's stock and its unexpired
// lots, earliest expiry first. Refuses an unknown item with "Item not found"
// and a quantity above the stock on hand (reserved stock may be drawn) with
// the insufficient-stock text. Releases the part of the open appointment's
// reservation that this use fulfils. Called before the used row is inserted.
StockDraw draw_used_stock(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                          double quantity, const OptText& notes, const OptText& completion_id, const std::string& time,
                          const std::string& reference_date);
// Puts the quantity back into the item's current lot (or none) and restores
// the reservation the removed use had fulfilled. Called while the used row is
// still live. A missing item row changes no stock. The movement ids.
std::vector<std::string> return_used_stock(db::Connection& conn, const std::string& appointment_id,
                                           const std::string& item_id, double quantity, const OptText& completion_id,
                                           const std::string& time, const std::string& reference_date);

// Whether the appointment has live planned rows of the item, and their total.
std::pair<bool, double> planned_quantity_of_item(db::Connection& conn, const std::string& appointment_id,
                                                 const std::string& item_id);
// A "create" change-log row per movement, in order.
void log_created_movements(db::Connection& conn, const std::vector<std::string>& movement_ids,
                           const std::string& device_id);

}  // namespace talvenora::visits
