// The change-log commands of LAN sync: the interface's record of a change,
// the pending list, marking changes sent, and a row's sync version.
#pragma once
#include "core/command.hpp"

namespace talvenora::lan::data {

// "record_sync_change", "local_sync_get_pending_changes",
// "mark_changes_synced", "increment_sync_version", "get_entity_sync_version".
void register_change_log_commands(core::CommandRegistry& registry);

}  // namespace talvenora::lan::data
