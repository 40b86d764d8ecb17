// Lots and expiry: the date against which lots count as expired, and putting
// stock into or drawing it out of an item's lots.
//
// These operations run on the caller's connection (normally inside its
// BEGIN IMMEDIATE transaction) and never begin, commit or roll back; what
// they write stands or falls with the caller's transaction.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::inventory {

// The (lot id, quantity) pairs a restock or a draw touched, in order, and the
// part of the asked quantity that no lot took.
struct LotAllocation {
    std::vector<std::pair<std::string, double>> lots;
    double rest = 0;
};

// "%Y-%m-%d": today's local date, or the stored high-water setting
// 'inventory_expiry_high_water' when that is a valid date later than today and
// at most 31 days ahead of it, so a clock set back keeps what was expired
// expired. A stored value that is not a date or lies further ahead (a clock
// once set years ahead) is replaced by today, with one "[inventory] " line on
// standard error. The setting is written whenever it differs from the answer.
// Never fails: setting read or write failures are ignored.
std::string expiry_reference_date(db::Connection& conn);
std::string expiry_reference_date(db::Pool& pool);

// Whether the item keeps lots: it tracks lots, or it has a live lot. Manual
// movements and receipts go through its lots only when it does.
bool item_keeps_lots(db::Connection& conn, const std::string& item_id);

// Puts the quantity into the item's current lot at the reference date (the
// unexpired live lot with an expiry date before any undated one, the latest
// expiring, then the newest). At most one pair; the whole quantity is the rest
// when the item has no current lot. Nothing for a quantity of 0 or less.
LotAllocation restock_into_lot(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                               double quantity);
// Draws the quantity from the item's live unexpired lots holding stock,
// first-expiring first, undated lots last. Nothing for 0 or less.
LotAllocation consume_lots_fifo(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                                double quantity);

// Draws the quantity from the item's live lots that expired before the
// reference date, earliest first: what a movement of kind 'expired' takes.
LotAllocation consume_expired_lots(db::Connection& conn, const std::string& item_id, const std::string& reference_date,
                                   double quantity);

// Live lots of live items holding stock whose expiry date is at most the
// reference date plus `days` (expired ones included), in expiry order, as
// ExpiringLot JSON rows. Throws CommandError for a window outside the
// calendar's range.
core::Json lots_expiring_within(db::Connection& conn, std::int64_t days);
core::Json lots_expiring_within(db::Pool& pool, std::int64_t days);

// Reads a row whose columns are named `id` (text, not null) and `quantity`.
// Throws db::DbError when the row does not have that shape.
std::pair<std::string, double> decode_lot_quantity_row(const db::Statement& row);

}  // namespace talvenora::inventory
