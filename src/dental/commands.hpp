// The dental charting, treatment and periodontal commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::dental {

// Registers the odontogram, procedure, treatment item, report, periodontal,
// lab case, dental image and treatment and prescription template commands.
void register_dental_commands(core::CommandRegistry& registry);

}  // namespace talvenora::dental
