// The invoice, payment and pending-billing commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::billing {

// Registers the 18 billing commands.
void register_billing_commands(core::CommandRegistry& registry);

}  // namespace talvenora::billing
