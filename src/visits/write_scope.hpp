// What every visit-planning write shares: its transaction with the refusals
// the commands answer, and whether an appointment is closed.
#pragma once
#include <optional>
#include <string>

#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::visits {

// Opens the write (BEGIN IMMEDIATE); a failure is refused with the catalogued
// prefix `failure_code` before the database's text, a refusal with a code of
// its own (a pending restore's) as it is.
void open_write(std::optional<db::WriteScope>& w, db::Pool& pool, core::RefusalCodeName failure_code);
void commit_write(db::WriteScope& w, core::RefusalCodeName failure_code);

// "completed", "cancelled" or "no-show": its plans hold no reservation.
bool is_closed_status(const std::string& status);
// The appointment's status as it stands on the connection; a missing row counts as open.
bool appointment_closed(db::Connection& conn, const std::string& appointment_id);
// Refuses an appointment that is missing or removed with CommandError
// "This appointment was removed. Refresh and try again."
void require_live_appointment(db::Connection& conn, const std::string& appointment_id);

// What the open appointment still reserves of the item before its plan drops
// by `amount`, less what it reserves after: MAX(0, MAX(0, P - U) -
// MAX(0, P - MIN(MAX(P, 0), MAX(amount, 0)) - U)) over its live planned (P)
// and used (U) rows. Called while the plan still holds the amount.
double reservation_release_amount(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                                  double amount);

}  // namespace talvenora::visits
