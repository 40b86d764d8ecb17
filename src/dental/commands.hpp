// The dental charting, treatment and periodontal commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::dental {

// Registers the 18 odontogram, procedure, treatment item, report and
// periodontal commands.
void register_dental_commands(core::CommandRegistry& registry);

}  // namespace talvenora::dental
