/*
 * Stops device-management commands by throwing a refusal when the caller may not go on, and
 * prepares the signer for removals. The two checks return nothing, so a command calls them before
 * it changes anything.
 */
#include "lan/net/guards.hpp"

#include "access/org_members.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "lan/net/coordinator.hpp"

namespace talvenora::lan {

void require_sync_host(LocalSyncCoordinator& owner, core::RefusalCodeName refused) {
    auto slot = owner.slot.read();
    auto coordinator = slot->coordinator->read();
    auto st = coordinator->state->read();
    // An unset leader passes; only a known leader with another device id is refused.
    if (st->leader_device_id && *st->leader_device_id != st->device_id) {
        throw core::refusal(refused);
    }
}

void require_device_admin(const std::optional<std::string>& signed_in_user, db::Pool& pool, bool acts_on_self) {
    std::string role = access::device_management_role(pool, signed_in_user);
    if (acts_on_self || role == "admin") return;
    if (role == "not_admin") {
        throw core::refusal("ONLY_OWNER_ADMINISTRATOR_PRACTICE_CAN");
    }
    // A role that is neither of the two named above ends here, so an unexpected answer is refused
    // rather than taken for an administrator.
    throw core::refusal("TALVENORA_COULD_NOT_CONFIRM_OWNER");
}

std::optional<platform::DeviceAuthoritySigner> removal_authority_signer(LocalSyncCoordinator& coordinator,
                                                                        const core::SharedStates& states) {
    auto open = db::current_database(states);
    if (!open || !open->organization_id) return std::nullopt;
    return platform::device_authority_signer(sync_device_id(coordinator), core::short_hash(*open->organization_id));
}

}  // namespace talvenora::lan
