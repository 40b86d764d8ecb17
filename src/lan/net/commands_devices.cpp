// The commands that list, revoke and restore the devices of the practice's
// sync network and replace its network key.
#include <cstdio>

#include "access/org_members.hpp"
#include "access/session_state.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/sync_pool.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/client.hpp"
#include "lan/net/command_pool.hpp"
#include "lan/net/commands.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/guards.hpp"
#include "lan/net/restoration_notice.hpp"

namespace talvenora::lan {
namespace {

using core::Json;

// A missing session state and a session without a user both come back empty; the guard or role
// lookup that receives the value decides what that means.
std::optional<std::string> signed_in_user(core::CommandContext& cx) {
    auto session = cx.states().try_get<access::SessionState>();
    return session ? access::session_user_id(*session) : std::nullopt;
}

// The hosting computer's server, when this computer runs one.
std::shared_ptr<ServerHandle> running_server(LocalSyncCoordinator& owner) {
    // Hands back a shared copy made under the locks, so the caller can use the server after they
    // are released, even if a stop takes it out meanwhile. Null when no server runs.
    auto slot = owner.slot.read();
    return slot->coordinator->read()->server;
}

}  // namespace

std::function<void(core::SharedStates&, const std::string&, const std::string&)>& removed_member_chat_slot() {
    // Made on the first call and shared by the whole process. Callers get a reference, so
    // assigning through it installs the callback; no lock guards it, so install it before commands
    // can run.
    static std::function<void(core::SharedStates&, const std::string&, const std::string&)> slot;
    return slot;
}

void register_device_commands(core::CommandRegistry& registry) {
    registry.add("local_sync_list_authorized_devices", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        CommandPool p(cx);
        return authorized_devices(*p.pool);
    });
    registry.add("local_sync_device_management_role", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        CommandPool p(cx);
        return Json(access::device_management_role(*p.pool, signed_in_user(cx)));
    });
    registry.add("local_sync_revoke_device", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        const std::string device_id = args.required<std::string>("deviceId");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        // The host check comes before the pool is opened. Connected devices learn of a revocation
        // through this computer's server, further down.
        require_sync_host(*owner, "ONLY_DEVICE_HOSTING_SYNC_CAN_3");
        CommandPool p(cx);
        // The guard is told whether the device is this computer's own; restoring a device and
        // revoking a whole user's devices pass false instead.
        const bool self = device_id == sync_device_id(*owner);
        require_device_admin(signed_in_user(cx), *p.pool, self);
        // The signer is obtained before anything is written: without one the command is refused
        // and the device stays as it was.
        auto signer = removal_authority_signer(*owner, cx.states());
        if (!signer) throw core::refusal("COMPUTER_NO_SECURITY_KEY_YET");
        const std::uint64_t n = revoke_device(*p.pool, device_id, signer);
        // Peers are asked to reconnect after the revocation is made, so that they are judged
        // against the new record. With `n` at 0 no peer is disturbed.
        if (n > 0) {
            if (auto server = running_server(*owner)) {
                const std::size_t peers = server->request_reconnect();
                if (peers > 0) {
                    core::log_info("[LocalSync] revoked {}; asked {} connected peer(s) to re-authorize", device_id,
                                   peers);
                }
            }
        }
        return Json(n);
    });
    registry.add("local_sync_unrevoke_device", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        const std::string device_id = args.required<std::string>("deviceId");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        require_sync_host(*owner, "ONLY_DEVICE_HOSTING_SYNC_CAN_4");
        CommandPool p(cx);
        require_device_admin(signed_in_user(cx), *p.pool, false);
        // The restoration is made before the notice goes out, because the notice has the device
        // dial at once and it must find itself admitted. With no organization open the notice is
        // skipped and the restoration still stands.
        Json restored = restore_device(*p.pool, device_id);
        // The restored computer is waiting out a back-off that may last
        // minutes: told now, it connects again at once.
        if (auto open = db::current_database(cx.states()); open && open->organization_id)
            send_restoration_notice(core::short_hash(*open->organization_id), device_id);
        return restored;
    });
    registry.add("local_sync_retry_now", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        // A person's "Try again now": a follower link waiting out its
        // back-off (or parked after refusals) asks the host at once.
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        std::shared_ptr<LeaderClient> client;
        {
            auto slot = owner->slot.read();
            auto coordinator = slot->coordinator->read();
            // The cast gives null without a client and also for a client of another kind; both are
            // answered false. True says that the link was asked to retry, not that it connected.
            client = std::dynamic_pointer_cast<LeaderClient>(coordinator->client);
        }
        if (!client) return Json(false);
        client->retry_now();
        return Json(true);
    });
    registry.add(
        "local_sync_revoke_devices_for_user", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
            const std::string user_id = args.required<std::string>("userId");
            auto owner = cx.state<LocalSyncCoordinator>("coordinator");
            require_sync_host(*owner, "ONLY_DEVICE_HOSTING_SYNC_CAN_5");
            CommandPool p(cx);
            require_device_admin(signed_in_user(cx), *p.pool, false);
            std::optional<std::string> org_hash;
            if (auto open = db::current_database(cx.states()); open && open->organization_id) {
                org_hash = core::short_hash(*open->organization_id);
            }
            std::shared_ptr<ServerHandle> server = running_server(*owner);
            auto signer = removal_authority_signer(*owner, cx.states());
            if (!signer) throw core::refusal("COMPUTER_NO_SECURITY_KEY_YET");
            std::vector<std::string> devices;
            try {
                // The ids are gathered first, so the connection goes back at the end of this
                // block. The pool has just one, and `revoke_device` is handed the same pool in the
                // loop below.
                auto conn = p.pool->acquire();
                auto st = conn->prepare("SELECT id FROM org_device_keys WHERE user_id = ? AND is_deleted = 0");
                st.bind(1, user_id);
                while (st.step()) devices.push_back(st.text(0));
            } catch (const std::exception&) {
                // Ids read before the failure are dropped too. The device steps below then do
                // nothing, the chat step still runs and the answer is 0.
                devices.clear();
            }
            std::uint64_t total = 0;
            for (const std::string& device : devices) {
                // Each device has its own try, so one failure does not keep the others from being
                // revoked. With three devices, the second throwing and the others returning 1
                // each, the total is 2.
                try {
                    total += revoke_device(*p.pool, device, signer);
                } catch (const std::exception& e) {
                    core::log_error("[LocalSync] failed to revoke device {} for removed user {}: {}", device, user_id,
                                    e.what());
                }
            }
            if (total > 0 && server) {
                const std::size_t peers = server->request_reconnect();
                if (peers > 0) {
                    core::log_info(
                        "[LocalSync] revoked {} device(s) for removed user {}; asked {} connected peer(s) to "
                        "re-authorize",
                        devices.size(), user_id, peers);
                }
            }
            // Tests the devices found, not the total. If two are found and both revocations throw,
            // the total is 0 and no reconnect is asked for, yet the key is still replaced.
            if (!devices.empty()) {
                if (org_hash) {
                    try {
                        // The pointer is only lent: `server` above keeps the object alive, and it
                        // is null when no server runs. A failure here is logged and leaves the
                        // revocations in place.
                        rotate_org_channel_key(*org_hash, server.get());
                    } catch (const std::exception& e) {
                        core::log_warn("[LocalSync] could not replace the network key after removing {}: {}", user_id,
                                       e.what());
                    }
                } else {
                    core::log_warn(
                        "[LocalSync] no open organization, so the network key was not replaced after removing {}",
                        user_id);
                }
            }
            const std::string own_device = sync_device_id(*owner);
            // Runs after the device work whether or not a device was found; an empty slot is
            // skipped.
            if (auto& chat = removed_member_chat_slot()) chat(cx.states(), user_id, own_device);
            return Json(total);
        });
    registry.add("local_sync_rotate_org_key", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        const std::string organization_id = args.required<std::string>("organizationId");
        auto open = db::current_database(cx.states());
        // The order of the tests matters: the organization id is read only once an open database
        // that has one is known.
        if (!open || !open->organization_id || *open->organization_id != organization_id) {
            throw core::refusal("CAN_ONLY_REPLACE_NETWORK_KEY");
        }
        const std::string org_hash = core::short_hash(organization_id);
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        // The server is copied out of the coordinator's read locks: the
        // rotation writes the credential store and reconnects the followers,
        // and status reads and sends must not queue behind that.
        std::shared_ptr<ServerHandle> server;
        {
            auto slot = owner->slot.read();
            if (!coordinator_is_leader(*slot)) {
                throw core::refusal("ONLY_DEVICE_HOSTING_SYNC_CAN");
            }
            // Can be null even on a leader, since the coordination loop starts the server once
            // there are peers. The role and the server are read under one slot guard, so both
            // belong to the same coordinator.
            server = slot->coordinator->read()->server;
        }
        // A credential store that refuses the new key is a refusal with its
        // code; any other failure is a fault.
        const std::size_t peers = rotate_org_channel_key(org_hash, server.get());
        if (peers > 0) {
            core::log_info("[LocalSync] asked {} connected peer(s) to rekey", peers);
        }
        return Json(nullptr);
    });
}

}  // namespace talvenora::lan
