// The service catalogue's commands: categories, services, material lines,
// capacity and material cost.
#pragma once
#include "core/command.hpp"

namespace talvenora::services {

void register_service_commands(core::CommandRegistry& registry);

}  // namespace talvenora::services
