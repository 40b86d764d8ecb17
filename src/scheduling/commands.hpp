// The appointment-book commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::scheduling {

// Registers the 25 appointment, service-line and treatment-room commands.
void register_scheduling_commands(core::CommandRegistry& registry);

}  // namespace talvenora::scheduling
