// The checks that LAN sync's device-management commands share.
#pragma once
#include <optional>
#include <string>

#include "core/refusals.hpp"
#include "lan/net/state.hpp"
#include "platform/keyring.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

// Passes on the computer that hosts sync or while no leader is known;
// otherwise throws the refusal `refused`, one of the catalogue's "Only the
// device hosting sync can <action>. Open this screen on the hosting device."
void require_sync_host(LocalSyncCoordinator& coordinator, core::RefusalCodeName refused);

// Passes for an owner or administrator of the practice, and for anyone when
// the command acts on this computer's own device; otherwise throws
// core::CommandError with the refusal for "not an administrator" or for
// "could not confirm" (no user, or an empty or unreadable member mirror).
void require_device_admin(const std::optional<std::string>& signed_in_user, db::Pool& pool, bool acts_on_self);

// This device's signing material for removals in the open organization: none
// with no organization database open or without a readable device secret.
std::optional<platform::DeviceAuthoritySigner> removal_authority_signer(LocalSyncCoordinator& coordinator,
                                                                        const core::SharedStates& states);

}  // namespace talvenora::lan
