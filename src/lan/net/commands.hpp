// The LAN sync networking commands: start and stop, status and peers,
// invitations, the organization hash and this computer's LAN address.
#pragma once

namespace talvenora::core {
class CommandRegistry;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::lan {

// Registers the one coordinator of the process (nothing runs until a start).
void register_lan_states(core::SharedStates& states);
void register_lan_net_commands(core::CommandRegistry& registry);
// Stops a running coordinator before the runtime goes away; silent when
// nothing runs.
void stop_lan_sync_at_exit(core::SharedStates& states);

}  // namespace talvenora::lan
