// The patient commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::patients {

// Registers the 21 patient, history, follow-up and recall commands.
void register_patient_commands(core::CommandRegistry& registry);

}  // namespace talvenora::patients
