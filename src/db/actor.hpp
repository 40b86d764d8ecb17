// The acting staff member: one process-wide optional staff id that the
// interface sets with "set_active_actor" and that every audit row of the
// shared write path records as actor_account_id.
#pragma once
#include <optional>
#include <string>

namespace talvenora::db {

// A copy of the acting staff member; none when unset.
std::optional<std::string> current_audit_actor();
// Replaces the acting staff member (none clears it). The text is kept exactly.
void set_audit_actor(std::optional<std::string> staff_id);

}  // namespace talvenora::db
