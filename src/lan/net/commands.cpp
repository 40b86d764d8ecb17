/*
 * Answers the LAN sync commands from two sources: the process's one coordinator and, for
 * invitations and counts of waiting changes, a database pool opened for the single command.
 * Coordinator data sits behind three nested locks, taken in the order slot, coordinator, state;
 * code that takes more than one must keep that order, as start and stop do. Two helpers turn that
 * data into the status and device JSON, while starting and stopping are handed to the
 * coordinator's own functions.
 */
#include "lan/net/commands.hpp"

#include <algorithm>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/sync_pool.hpp"
#include "lan/net/command_pool.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/guards.hpp"
#include "lan/net/invitations.hpp"
#include "platform/machine_id.hpp"
#include "platform/net_address.hpp"

namespace talvenora::lan {
namespace {

using core::Json;

// Runs `body` on a one-connection pool of its own, closed afterwards.
template <class F>
auto with_sync_pool(core::CommandContext& cx, F&& body) {
    // The pool is closed when this function is left, also when `body` throws. The result is
    // returned by value and built before the closing, so a body must not hand back anything that
    // still reads from the pool.
    CommandPool p(cx);
    return body(*p.pool);
}

Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <class R>
void sort_newest_first(std::vector<R>& items) {
    std::stable_sort(items.begin(), items.end(), [](const R& a, const R& b) { return a.refused_at > b.refused_at; });
}

Json status_json(LocalSyncCoordinator& owner) {
    // All three read guards stay held until the reply is built, so its fields describe one moment.
    // Writers wait that long: keep slow work such as database reads out of here.
    auto slot = owner.slot.read();
    auto coordinator = slot->coordinator->read();
    std::vector<AdmissionRefusal> admissions;
    std::vector<RemovalRefusal> server_removals;
    if (coordinator->server) {
        admissions = coordinator->server->admission_refusals();
        server_removals = coordinator->server->removal_refusals();
    }
    auto st = coordinator->state->read();
    Json j = Json::object();
    j["mode"] = sync_mode_text(st->mode);
    // A computer that hears a host but has not been let in (or was refused)
    // is not connected: it is still looking for a host that admits it.
    const bool awaiting_admission =
        st->status.is(SyncStatus::Kind::Connected) && !st->is_leader && st->connected_devices.empty();
    // Turned away by the last host it reached, and admitted by none since.
    const bool refused = !st->is_leader && st->connected_devices.empty() && st->last_error &&
                         st->last_error->starts_with("ADMISSION_REFUSED:") && !st->status.is(SyncStatus::Kind::Stopped);
    // Just back from a time it did not run, before its announcements looked
    // again or while it has not heard that its followers still follow it: it
    // does not say that it hosts, since others may have taken over.
    const auto now = std::chrono::steady_clock::now();
    const bool leading_stale = st->is_leader && (announcement_overdue(*st, now) || return_unconfirmed(*st, now));
    // The first match wins. A follower that is Connected, has no connected device and has a last
    // error starting with "ADMISSION_REFUSED:" meets both of the next two tests and reads
    // "Refused", unless that error already counts as revoked. Stopping keeps the last error and
    // this first test ignores the status, so "Revoked" outlasts a stop.
    if (!st->is_leader && refused_as_revoked(st->last_error))
        j["status"] = "Revoked";
    else if (refused)
        j["status"] = "Refused";
    else if (awaiting_admission || leading_stale)
        j["status"] = sync_status_text(SyncStatus::of(SyncStatus::Kind::Discovering));
    else
        j["status"] = sync_status_text(st->status);
    // Kept in step with the status: while the lead is in doubt the reply says false, although the
    // state's own flag, which the refusal lists below go by, is still true.
    j["is_leader"] = st->is_leader && !leading_stale;
    j["peer_count"] = st->peers.size();
    j["leader_device_id"] = optional_text(st->leader_device_id);
    j["device_id"] = st->device_id;
    if (st->status.is(SyncStatus::Kind::Error)) {
        j["last_error"] = st->status.error;
    } else {
        j["last_error"] = optional_text(st->last_error);
    }
    // Set once a local write was stamped at the limit of a day past the
    // host's clock: how far ahead this computer's clock ran then.
    auto clamped = db::hlc_clamped_ahead_millis();
    j["clock_ahead_of_host_ms"] = clamped ? Json(*clamped) : Json(nullptr);
    Json admitted = Json::array();
    if (st->is_leader) {
        sort_newest_first(admissions);
        for (const auto& a : admissions) {
            admitted.push_back(Json{
                {"deviceId", a.device_id}, {"reason", a.reason}, {"refusedAt", a.refused_at}, {"claimed", a.claimed}});
        }
    }
    // Two sources are merged: the server's refusals, used only while leading, and those the state
    // recorded in any role. With server refusals at times 5 and 9 and a recorded one at 7, the
    // sort gives 9, 7, 5; equal times keep the server's entry first.
    std::vector<RemovalRefusal> removals;
    if (st->is_leader) removals = server_removals;
    removals.insert(removals.end(), st->removal_refusals.begin(), st->removal_refusals.end());
    sort_newest_first(removals);
    Json removed = Json::array();
    for (const auto& r : removals) {
        removed.push_back(Json{{"byDeviceId", r.by_device_id},
                               {"deviceId", r.device_id},
                               {"reason", r.reason},
                               {"refusedAt", r.refused_at}});
    }
    j["admission_refusals"] = std::move(admitted);
    j["removal_refusals"] = std::move(removed);
    return j;
}

// The practice's computers this one exchanges changes with, then those that
// did and are away, each with the changes logged here since it left. Revoked
// computers are left out. The database is read only while one is away.
Json devices_json(core::CommandContext& cx, LocalSyncCoordinator& owner) {
    std::map<std::string, std::optional<std::string>> connected;
    std::map<std::string, AwayDevice> away;
    {
        // The locks are held just long enough to copy the two lists. Opening a pool and counting
        // can be slow, and a writer such as the coordination loop must not wait for that.
        auto slot = owner.slot.read();
        auto coordinator = slot->coordinator->read();
        auto st = coordinator->state->read();
        for (const auto& [id, name] : st->connected_devices)
            if (!st->revoked_device_ids.contains(id)) connected.emplace(id, name);
        for (const auto& [id, device] : st->away_devices)
            if (!st->revoked_device_ids.contains(id)) away.emplace(id, device);
    }
    Json out = Json::array();
    for (const auto& [id, name] : connected) {
        out.push_back(Json{{"device_id", id},
                           {"device_name", optional_text(name)},
                           {"connected", true},
                           {"away_since", nullptr},
                           {"pending_changes", 0}});
    }
    if (away.empty()) return out;
    // Optional because the constructor opens the pool and may throw. When filled, the one pool
    // serves the counts of all away devices and closes on return.
    std::optional<CommandPool> pool;
    try {
        pool.emplace(cx);
    } catch (const std::exception&) {
        // No database to count in: the computers are still named, their counts unknown.
    }
    for (const auto& [id, device] : away) {
        // Null and 0 differ for the caller: 0 is a count that found no waiting change, null says
        // that no count could be had.
        std::optional<std::int64_t> waiting;
        if (pool) waiting = changes_waiting_for(*pool->pool, id, device.position);
        out.push_back(Json{{"device_id", id},
                           {"device_name", optional_text(device.device_name)},
                           {"connected", false},
                           {"away_since", device.since},
                           {"pending_changes", waiting ? Json(*waiting) : Json(nullptr)}});
    }
    return out;
}

}  // namespace

void register_lan_states(core::SharedStates& states) {
    states.manage(std::make_shared<LocalSyncCoordinator>());
}

// Works in two steps: the links are taken out under the slot's write lock and ended after it is
// let go. It has to run while the runtime's I/O context still stands.
void stop_lan_sync_at_exit(core::SharedStates& states) {
    auto owner = states.try_get<LocalSyncCoordinator>();
    if (!owner) return;
    StoppedLinks links;
    {
        auto slot = owner->slot.write();
        // Either sign counts as running, so a loop that still has a stop sender is told to stop.
        // The read guard is a temporary that ends with this statement; held longer, it would block
        // the write lock taken next on the same coordinator.
        bool running = slot->loop_stop.has_value() || slot->coordinator->read()->running;
        if (running)
            links = stop_coordinator(*slot);
        else
            // A link or server left behind by a stopped coordinator still
            // holds sockets and strands of the runtime's I/O context: it ends
            // here, while that context stands, not when the states go.
            links = StoppedLinks::take(*slot->coordinator->write());
    }
    // The links' threads may read the coordinator while they stop, so waiting for them under a
    // write lock they need could hang.
    links.finish();
}

void register_lan_net_commands(core::CommandRegistry& registry) {
    registry.add("local_sync_start", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        StartRequest request;
        request.device_id = args.required<std::string>("deviceId");
        request.organization_id = args.required<std::string>("organizationId");
        request.device_name = args.optional<std::string>("deviceName");
        request.user_id = args.optional<std::string>("userId");
        request.user_display_name = args.optional<std::string>("userDisplayName");
        // A start for the organization already running asks a follower link to retry, then ends in
        // COORDINATOR_ALREADY_RUNNING; another organization's sync is stopped first. The
        // configuration keeps the addresses of the states and the event bus, so both must outlive
        // the running coordinator.
        start_coordinator(cx.states(), &cx.events(), request);
        return Json(nullptr);
    });
    registry.add("local_sync_stop", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        stop_coordinator(*cx.state<LocalSyncCoordinator>("coordinator"));
        return Json(nullptr);
    });
    registry.add("local_sync_is_leader", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        // Reads the state's raw flag, so it can say true while `local_sync_status` says false for
        // a host whose lead is in doubt.
        return Json(coordinator_is_leader(*owner->slot.read()));
    });
    registry.add("local_sync_report_idle", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        bool idle = args.required<bool>("idle");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        auto slot = owner->slot.read();
        auto coordinator = slot->coordinator->read();
        // Read guards on the slot and the coordinator are enough here, because the state has a
        // lock of its own. A stop does not reset this flag.
        coordinator->state->write()->is_away = idle;
        return Json(nullptr);
    });
    registry.add("local_sync_get_peers", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        auto slot = owner->slot.read();
        auto coordinator = slot->coordinator->read();
        auto st = coordinator->state->read();
        Json out = Json::array();
        for (const auto& p : st->peers) out.push_back(peer_json(p));
        return out;
    });
    registry.add("local_sync_status", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        // The first helper has released its locks before the second takes them again, so the
        // status and the device list are two looks a moment apart and may differ slightly.
        Json j = status_json(*owner);
        j["devices"] = devices_json(cx, *owner);
        return j;
    });
    registry.add("local_sync_request_full_sync", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        args.required<std::string>("deviceId");
        auto entity_types = args.optional<std::vector<std::string>>("entityTypes");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        // The links are copied out under the locks and used after.
        std::shared_ptr<ServerHandle> server;
        std::shared_ptr<ClientHandle> client;
        {
            auto slot = owner->slot.read();
            auto coordinator = slot->coordinator->read();
            // Each copy shares ownership, so a link that a stop takes out in the meantime stays a
            // valid object until the send is over.
            server = coordinator->server;
            client = coordinator->client;
        }
        if (!server && !client) {
            throw core::refusal("NOT_CONNECTED_SYNC_NETWORK");
        }
        Json payload = Json::object();
        payload["since_version"] = 0;
        payload["entity_types"] = entity_types ? Json(*entity_types) : Json(nullptr);
        payload["retry_pass"] = false;
        payload["since_change_id"] = "";
        Json message = Json::object();
        message["type"] = "SyncRequest";
        message["payload"] = std::move(payload);
        // A host sends through its server, a follower through its client. An empty result means no
        // failure was reported; otherwise its content is moved into the exception.
        auto failure = server ? server->send_frame(message) : client->send_frame(message);
        if (failure) throw SendFailed(std::move(*failure));
        return Json(nullptr);
    });
    registry.add("local_sync_get_org_hash", [](core::CommandContext&, const core::Args& args) -> core::Reply {
        // The same hash that a start stores as the state's `org_hash`; computing it needs no
        // running coordinator.
        return Json(core::short_hash(args.required<std::string>("organizationId")));
    });
    registry.add("local_sync_get_local_ip", [](core::CommandContext&, const core::Args&) -> core::Reply {
        auto ip = platform::local_lan_ipv4();
        return ip ? Json(*ip) : Json(nullptr);
    });
    // The name the interface gives this computer when it starts sync, which
    // the other computers then show for it.
    registry.add("local_sync_get_host_name", [](core::CommandContext&, const core::Args&) -> core::Reply {
        auto name = platform::read_host_name();
        return name ? Json(*name) : Json(nullptr);
    });

    // Invitations.
    registry.add("local_sync_create_invite", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        std::string device_id = args.required<std::string>("deviceId");
        // Comes before the pool is opened. The guard's result is not used, so it can stop the
        // command only by throwing.
        require_sync_host(*cx.state<LocalSyncCoordinator>("coordinator"), "ONLY_DEVICE_HOSTING_SYNC_CAN_2");
        return with_sync_pool(cx, [&](db::Pool& pool) { return invitation_json(create_invitation(pool, device_id)); });
    });
    registry.add("local_sync_get_pending_invites", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        std::string device_id = args.required<std::string>("deviceId");
        return with_sync_pool(cx, [&](db::Pool& pool) { return pending_invitations(pool, device_id); });
    });
    registry.add("local_sync_join_with_invite", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        std::string code = args.required<std::string>("inviteCode");
        auto owner = cx.state<LocalSyncCoordinator>("coordinator");
        auto slot = owner->slot.read();
        // The code is kept both in the coordinator and in its state. The copy comes first, since
        // the next line moves the string away. Each guard ends with its statement; a write guard
        // kept in a variable would block the read of the same lock that follows.
        slot->coordinator->write()->pending_invite_code = code;
        slot->coordinator->read()->state->write()->pending_invite_code = std::move(code);
        return Json(nullptr);
    });
    registry.add("local_sync_consume_invite", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        std::string code = args.required<std::string>("code");
        std::string device = args.required<std::string>("usedByDevice");
        with_sync_pool(cx, [&](db::Pool& pool) {
            mark_invitation_used(pool, code, device);
            return 0;
        });
        return Json(nullptr);
    });
    registry.add("local_sync_validate_invite_local",
                 [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
                     std::string code = args.required<std::string>("code");
                     // There are three outcomes: null for an unknown code, a thrown refusal for an
                     // invitation that cannot be used, and otherwise the invitation itself. The
                     // pool is already closed when the checks run on the copy.
                     auto inv = with_sync_pool(cx, [&](db::Pool& pool) { return get_invitation(pool, code); });
                     if (!inv) return Json(nullptr);
                     if (auto refusal = invitation_refusal(*inv)) throw *refusal;
                     return invitation_json(*inv);
                 });
    registry.add("local_sync_validate_invite_server",
                 [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
                     std::string code = args.required<std::string>("code");
                     // Unlike the local check, an unusable code is answered and not thrown. An
                     // unknown code gives `valid` false with the text "Invitation code not found";
                     // a usable one gives `valid` true and a null `error`. A pool that cannot open
                     // still fails the command.
                     auto inv = with_sync_pool(cx, [&](db::Pool& pool) { return get_invitation(pool, code); });
                     std::optional<std::string> error;
                     if (!inv) {
                         error = "Invitation code not found";
                     } else {
                         error = check_invitation_usable(*inv);
                     }
                     Json j = Json::object();
                     j["valid"] = !error.has_value();
                     j["organization_id"] = nullptr;
                     j["organization_name"] = nullptr;
                     j["online_devices"] = Json::array();
                     j["error"] = optional_text(error);
                     return j;
                 });
}

}  // namespace talvenora::lan
