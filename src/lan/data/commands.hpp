// The change-log commands of LAN sync: a caller's record of a change, the
// pending list, marking changes sent, and a row's sync version. The write path
// logs every write and the change pusher sends the log; the interface calls
// none of these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

// The unsent change-log rows in change-log order (created_at, then rowid):
// [{"id", "entity_type", "entity_id", "operation", "data", "sync_version",
// "device_id", "created_at"}]. Throws db::DbError.
core::Json read_pending_changes(db::Pool& pool);
// Marks rows sent, each in a savepoint of one transaction; the count marked.
// Throws db::DbError.
std::int32_t mark_changes_synced(db::Pool& pool, const std::vector<std::string>& ids);

// "record_sync_change", "local_sync_get_pending_changes",
// "mark_changes_synced", "increment_sync_version", "get_entity_sync_version".
void register_change_log_commands(core::CommandRegistry& registry);
// "local_sync_send_change" (a change this computer made, sent to the host) and
// "local_sync_stuck_changes" (the report of changes that could not move).
void register_send_change_commands(core::CommandRegistry& registry);
// Settling a change held because its stamps are too far ahead.
void register_stamped_ahead_commands(core::CommandRegistry& registry);

}  // namespace talvenora::lan::data
