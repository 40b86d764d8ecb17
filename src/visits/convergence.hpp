// Bringing a visit's completions together. Two computers that were apart can
// each complete the same visit; when the rows of both arrive, every computer
// keeps the completion with the smallest id and takes the others' stock
// effect away: their used rows and stock movements are set aside, the item's
// stock, the lots involved, the applied quantities of the remaining movements
// and the purchase-order receipt baselines are re-derived by replaying the
// item's history without the set-aside movements, the reservations are
// recomputed and the appointment is marked completed.
//
// LAN sync calls these inside its apply and import transactions, on its
// connection; they open no transaction, write no change-log or audit row
// (every computer runs them by itself) and throw core::CommandError.
// Running them again changes nothing.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::visits {

// Marks a scheduled or confirmed appointment that has completion evidence
// "completed" (no write-path bookkeeping) and fingerprints its status field.
// Whether it changed the appointment. A cancelled or no-show one stays.
bool derive_completed_status(db::Connection& conn, const std::string& appointment_id);
// The whole convergence of one visit.
void converge_visit_completion(db::Connection& conn, const std::string& appointment_id);
// After a received or removed completion row or used row (by entity type or
// table name): converges its visit; nothing for other names.
void converge_visit_after_sync_write(db::Connection& conn, const std::string& name, const std::string& row_id);
// Sets aside the movements and used rows of every completion but `kept_id`
// and re-derives the stock they had moved. `left_out` names a movement that
// is neither replayed nor set aside (one the caller is still applying).
void replay_visit_completion_stock(db::Connection& conn, const std::string& appointment_id, const std::string& kept_id,
                                   const std::optional<std::string>& left_out);
// After a snapshot import: every appointment with completion evidence, in
// order, for converge_visit_completion.
std::vector<std::string> completed_visits_after_import(db::Connection& conn);

}  // namespace talvenora::visits
