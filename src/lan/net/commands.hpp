// The LAN sync networking commands: start and stop, status and peers,
// invitations, the organization hash and this computer's LAN address.
#pragma once
#include <functional>
#include <string>

namespace talvenora::core {
class CommandRegistry;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::lan {

// Registers the one coordinator of the process (nothing runs until a start).
void register_lan_states(core::SharedStates& states);
void register_lan_net_commands(core::CommandRegistry& registry);
// Listing, revoking and restoring devices; replacing the network key.
void register_device_commands(core::CommandRegistry& registry);
// Ends a removed member's private chat memberships once their devices are
// revoked: (application, member's user id, this computer's sync device id).
// Set by staff chat at start; empty, the revocation leaves chat alone.
std::function<void(core::SharedStates&, const std::string&, const std::string&)>& removed_member_chat_slot();
// Stops a running coordinator before the runtime goes away; silent when
// nothing runs.
void stop_lan_sync_at_exit(core::SharedStates& states);

}  // namespace talvenora::lan
