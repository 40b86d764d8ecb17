// The audit log as the interface reads it, and entries the interface writes.
// Rows come newest first: by created_at, then id, descending.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::db {

struct AuditLogFilter {
    std::optional<std::string> user_id, action, entity_type, entity_id, start_date, end_date;
    std::optional<int> limit;   // 100 when unset; bounded to 1..10000
    std::optional<int> offset;  // 0 when unset or not positive
};

struct CreateAuditLogInput {
    std::optional<std::string> user_id;
    std::string action;
    std::string entity_type;
    std::optional<std::string> entity_id;
    std::optional<core::Json> old_values, new_values;  // stored as compact JSON text; null -> NULL
};

// Arrays of AuditLogEntry objects (id, user_id, actor_account_id, action,
// entity_type, entity_id, old_values, new_values, ip_address, user_agent,
// created_at, username). All throw DbError.
core::Json get_audit_logs(Pool& pool, const AuditLogFilter& filter);
core::Json get_audit_logs_by_entity(Pool& pool, const std::string& entity_type, const std::string& entity_id);
core::Json get_recent_activity(Pool& pool, std::optional<int> limit);
// {total_entries, today_entries, actions_breakdown, entity_breakdown}
core::Json get_audit_stats(Pool& pool);
// The new entry (the first eleven keys). Unlike the write path, a failed
// insert is reported (an unknown user_id fails on its foreign key).
core::Json create_audit_log(Pool& pool, const CreateAuditLogInput& input);

}  // namespace talvenora::db
