// The branding commands of the interface: get_branding, save_branding,
// is_setup_complete.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::branding {

void register_branding_commands(core::CommandRegistry& registry);

}  // namespace talvenora::branding
