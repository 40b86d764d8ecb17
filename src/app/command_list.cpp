// Every domain's commands, assembled into the one fixed registry.
#include "app/command_list.hpp"

namespace talvenora::app {

void register_all_commands(core::CommandRegistry& registry) {
    register_core_commands(registry);
    register_app_commands(registry);
}

}  // namespace talvenora::app
