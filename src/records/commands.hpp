// The clinical record, trend and record template commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::records {

// Registers the ten record, trend and template commands.
void register_record_commands(core::CommandRegistry& registry);

}  // namespace talvenora::records
