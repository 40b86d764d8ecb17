// Commands of accounts, staff and access.
#pragma once
#include "core/command.hpp"

namespace talvenora::access {

// Registers the access commands (permissions, roles, staff, specialties,
// users, the member mirror).
void register_access_commands(core::CommandRegistry& registry);

}  // namespace talvenora::access
