// Reserved quantities of inventory items: what open appointments still hold.
//
// Every operation runs on the caller's connection (normally inside its
// BEGIN IMMEDIATE transaction) and never begins, commits or rolls back.
// Failures throw core::CommandError with the texts below; the caller then
// abandons its transaction.
#pragma once
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::inventory {

// reserved_quantity + quantity, updated_at = now, and an audit row
// 'reserve_material' with the values before and after. Refuses a negative or
// non-finite quantity, and an item id that matches no item ("Failed to
// restore reservation: inventory item <id> not found"), writing nothing.
void reserve_material(db::Connection& conn, const std::string& item_id, double quantity);
// reserved_quantity - quantity, never below 0, and an audit row
// 'release_reservation'. Refuses a negative or non-finite quantity (a
// negative release would raise the hold); an unknown item id changes nothing
// and writes nothing.
void release_reservation(db::Connection& conn, const std::string& item_id, double quantity);

// Sets the item's reserved_quantity to the sum, over its live appointments
// that are not 'completed', 'cancelled' or 'no-show', of
// MAX(0, planned - MAX(0, used)) of the item's live planned and used lines,
// and updated_at to now. Throws db::DbError with the database's text.
void recompute_reserved_quantity(db::Connection& conn, const std::string& item_id);

// Records the item's change through the write path (sync_version + 1, field
// stamps, audit "mutate") and one change-log row "update". Nothing for an id
// that matches no row.
void record_item_change(db::Connection& conn, const std::string& item_id);

// Hands recompute_reserved_quantity to the database layer's schema steps.
void install_database_hooks();

}  // namespace talvenora::inventory
