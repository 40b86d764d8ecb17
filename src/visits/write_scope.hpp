// What every visit-planning write shares: its transaction with the failure
// texts the commands answer, and whether an appointment is closed.
#pragma once
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::visits {

// Opens the write (BEGIN IMMEDIATE); a failure is CommandError "<prefix><database text>".
void open_write(std::optional<db::WriteScope>& w, db::Pool& pool, const char* failure_prefix);
void commit_write(db::WriteScope& w, const char* failure_prefix);

// "completed", "cancelled" or "no-show": its plans hold no reservation.
bool is_closed_status(const std::string& status);
// The appointment's status as it stands on the connection; a missing row counts as open.
bool appointment_closed(db::Connection& conn, const std::string& appointment_id);

}  // namespace talvenora::visits
