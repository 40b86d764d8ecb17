// The inventory commands: items, stock movements and categories.
#pragma once
#include "core/command.hpp"

namespace talvenora::inventory {

void register_inventory_commands(core::CommandRegistry& registry);

}  // namespace talvenora::inventory
