// The registry of every command the interface may invoke.
#pragma once
#include "core/command.hpp"

namespace talvenora::app {

// Fills `registry` once at start with every domain's commands.
void register_all_commands(core::CommandRegistry& registry);

// Each domain's registration function (defined in that domain's commands.cpp).
void register_core_commands(core::CommandRegistry& registry);
void register_app_commands(core::CommandRegistry& registry);

}  // namespace talvenora::app
