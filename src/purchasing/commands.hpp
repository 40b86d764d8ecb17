// The purchase-order commands: ordering, receiving and the receipt-conflict report.
#pragma once
#include "core/command.hpp"

namespace talvenora::purchasing {

void register_purchasing_commands(core::CommandRegistry& registry);

}  // namespace talvenora::purchasing
