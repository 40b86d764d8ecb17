// The database core's commands: start-up state, the open database and the
// switch to an organization's database.
#pragma once
#include "core/command.hpp"

namespace talvenora::db {

// Registers get_startup_warning, get_startup_error, dismiss_startup_warning,
// get_current_database_info and switch_organization_database.
void register_db_commands(core::CommandRegistry& registry);

}  // namespace talvenora::db
