// Record locks on catalogue rows (inventory_items, services): the holder and
// time live in the row's locked_by / locked_at columns, so a lock reaches the
// other computers like any field change. A lock older than 300 seconds counts
// as no lock; the holder renews it by taking it again.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::db {

inline constexpr int kRecordLockSeconds = 300;

// Each throws core::CommandError with the text for people:
// "Invalid table name: <t>" (only inventory_items and services, exact case),
// "Database error: ...", "Failed to acquire lock: ...", "Record not found: <id>",
// "Failed to release lock: ...", "stamp lock on <id>: ...", "log lock on <id>: ...".

// RecordLockStatus {is_locked, locked_by_user_id, locked_by_username, locked_at}.
core::Json check_record_lock(Pool& pool, const std::string& table, const std::string& record_id);
// is_locked is true when the lock was refused (held by someone else).
core::Json acquire_record_lock(Pool& pool, const std::string& table, const std::string& record_id,
                               const std::string& user_id);
void release_record_lock(Pool& pool, const std::string& table, const std::string& record_id,
                         const std::string& user_id);

// The holder's display name from the organization member mirror; none when
// absent or unreadable.
std::optional<std::string> lock_holder_display_name(Pool& pool, const std::string& user_id);

}  // namespace talvenora::db
