// The cloud account client's commands: the interface's cloud requests,
// registration and sign-in, the remembered session, and the organization
// name sync with its sync-failure notices.
#pragma once
#include "core/command.hpp"

namespace talvenora::cloud {

// Adds "qf_api_request", "register", "auth_refresh", "auth_me",
// "exchange_desktop_code", "save_remembered_session" (synchronous),
// "load_remembered_session", "clear_remembered_session", "org_name_set_pending",
// "org_name_clear_pending", "org_name_get_state", "apply_remote_org_name",
// "org_sync_failed_notify" and "org_sync_failed_clear". The commands that sign
// in or out take the registered access::SessionState.
void register_cloud_commands(core::CommandRegistry& registry);

}  // namespace talvenora::cloud
