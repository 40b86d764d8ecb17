/*
 * Turns a local change notice into the message that peers should receive, sends it through the
 * current coordinator, and reports changes that are stuck. The notice mostly serves as a pointer:
 * the row is read again when sending, and its present state decides between a change, a deletion,
 * a restoration or no message at all. Sending first refuses a revoked follower, then builds the
 * message, holds back changes stamped too far ahead, and only then needs a connection. The report
 * at the end reads the stuck, undelivered and stamped-ahead records over one pooled connection.
 */
#include "lan/data/send_change.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "access/hooks.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_pool.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/merge.hpp"
#include "lan/data/outgoing.hpp"
#include "lan/data/stamped_ahead.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/client.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/devices.hpp"

namespace talvenora::lan::data {

namespace {

using core::CommandError;
using core::Json;

// Stamps that stamp_goes_out rejects are left out, so the result may cover fewer fields than are
// stored. A failed read becomes a coded refusal naming the row.
wire::FieldTimestamps stored_stamps(db::Connection& conn, const SyncChangeInput& in) {
    try {
        wire::FieldTimestamps out;
        for (auto& [field, stamp] : load_field_timestamps(conn, in.entity_type, in.entity_id))
            if (stamp_goes_out(field, stamp.updated_at))
                out[field] = wire::FieldTimestamp{stamp.updated_at, stamp.device_id};
        return out;
    } catch (const std::exception& e) {
        throw core::refusal("FAILED_READ_FIELD_STAMPS", {in.entity_type, in.entity_id, e.what()});
    }
}

// Accepts the entity name or the table name. Null marks a type outside the registry, which
// build_change_message treats as having no row of its own to read.
const db::SyncTable* send_registry_entry(const std::string& name) {
    const db::SyncTable* t = db::sync_table_by_entity(name);
    return t ? t : db::sync_table_by_name(name);
}

// The row is here and not tombstoned. A type outside the registry has no row
// that could be read, so it is never live here.
bool live_here(db::Connection& conn, const SyncChangeInput& in) {
    auto row = read_outgoing_row(conn, in.entity_type, in.entity_id);
    return row && !row->tombstoned;
}

// The pool's one connection must be free: the removal token is read on it.
wire::EntityDeletePayload deletion(db::Pool& pool, const SyncChangeInput& in, const std::string& device_id,
                                   std::optional<wire::EntityDeleteBody> body) {
    wire::EntityDeletePayload d;
    d.entity_type = in.entity_type;
    d.entity_id = in.entity_id;
    d.deleted_at = core::rfc3339_now();
    d.device_id = device_id;
    d.sync_version = in.sync_version;
    d.body = std::move(body);
    d.authority = read_removal_authority(pool, in.entity_type, in.entity_id);
    return d;
}

}  // namespace

// An empty result means there is nothing to tell the peers and is not an error. The operation in
// the notice is not taken at its word: a create or update whose row has since been removed goes
// out as a deletion.
std::optional<wire::SyncMessage> build_change_message(db::Pool& pool, const SyncChangeInput& in,
                                                      const std::string& device_id) {
    // A read that fails here is a refusal when it carries a code of its own
    // (a pending restore's), otherwise a fault: it comes out as it is.
    std::optional<db::PooledConnection> held;
    // Kept in an optional so that it can be given back early. Both deletion paths reset it before
    // calling deletion(), which needs the connection for itself; holding on to it there would
    // leave that read waiting for a connection this function owns.
    held.emplace(pool.acquire());
    db::Connection& conn = **held;
    wire::FieldTimestamps stamps = stored_stamps(conn, in);

    // A private row (a direct or group room's chat message) is never
    // announced, not even by a bodiless deletion that would give its id away.
    if (send_registry_entry(in.entity_type) && db::is_row_withheld(conn, in.entity_type, in.entity_id))
        return std::nullopt;

    if (in.operation == "restore") {
        // A restoration of a row that is not live here would contradict its
        // present state on every peer; the newer change carries that state.
        if (!live_here(conn, in)) return std::nullopt;
        return wire::EntityRestorePayload{in.entity_type, in.entity_id, core::rfc3339_now(), device_id,
                                          in.sync_version};
    }
    if (in.operation == "delete") {
        // Only a row removed or absent here may be deleted on the peers.
        if (live_here(conn, in)) return std::nullopt;
        // Has to be built before the connection is released, because it reads the row through that
        // connection.
        auto body = build_removal_body(conn, in.entity_type, in.entity_id);
        held.reset();
        return deletion(pool, in, device_id, std::move(body));
    }

    // The data and version come from the row as resolved now, not from the notice, so several
    // quick edits may each send the newest state.
    auto change = resolve_outgoing_change(conn, in.entity_type, in.entity_id);
    const bool is_new = in.operation == "create";
    if (change) {
        return wire::EntitySyncPayload{in.entity_type,    in.entity_id,         std::move(change->data),
                                       std::move(stamps), change->sync_version, is_new};
    }
    // A registered type with no change to send: its removal body goes out as a deletion if there
    // is one. Without a body there is no sign of a removal to pass on, so nothing is sent.
    if (send_registry_entry(in.entity_type)) {
        auto body = build_removal_body(conn, in.entity_type, in.entity_id);
        if (!body) return std::nullopt;
        held.reset();
        return deletion(pool, in, device_id, std::move(body));
    }
    // Only types outside the registry get here, and only for them is the notice's own data sent.
    // Text that does not parse is sent as a JSON null instead of stopping the change.
    Json data;
    try {
        data = core::parse_strict(in.data);
    } catch (const std::exception&) {
        data = nullptr;
    }
    return wire::EntitySyncPayload{in.entity_type,    in.entity_id,    std::move(data),
                                   std::move(stamps), in.sync_version, is_new};
}

// True means the message was handed over without a refusal. False means there was nothing to send
// or the change was held back; a missing connection or a refused frame throws SendFailed.
bool send_local_change(core::SharedStates& states, db::Pool& pool, const SyncChangeInput& input,
                       const std::string& device_id, SharedReceipt receipt) {
    // Only a follower can be refused here; a leader's last error is not consulted. The read locks
    // end with this block, so none of them is held during the database work that follows.
    if (auto owner = states.try_get<LocalSyncCoordinator>()) {
        auto slot = owner->slot.read();
        auto coordinator = slot->coordinator->read();
        auto st = coordinator->state->read();
        if (!st->is_leader && refused_as_revoked(st->last_error)) throw core::refusal("COMPUTER_REVOKED_FROM_SYNC");
    }
    std::optional<wire::SyncMessage> message = build_change_message(pool, input, device_id);
    if (!message) return false;
    // Only this kind of message carries field stamps. One stamp too far ahead is enough to try
    // holding the whole change, but if hold_if_stamped_ahead declines, the change is still sent.
    if (const auto* change = std::get_if<wire::EntitySyncPayload>(&*message)) {
        const bool ahead = std::any_of(change->field_timestamps.begin(), change->field_timestamps.end(),
                                       [](const auto& s) { return db::hlc_is_too_far_ahead(s.second.updated_at); });
        if (ahead && hold_if_stamped_ahead(pool, change->entity_type, change->entity_id)) return false;
    }
    // Looked up only now, so a change with nothing to send returns false even when there is no
    // sync network.
    auto owner = states.try_get<LocalSyncCoordinator>();
    if (!owner) throw SendFailed({SendFailureKind::NotConnected, core::refusal("NOT_CONNECTED_SYNC_NETWORK")});
    SharedCoordinator coordinator;
    {
        // Takes its own handle to the coordinator and releases the slot before sending, so a slow
        // send does not block whoever wants to replace the coordinator.
        auto slot = owner->slot.read();
        coordinator = slot->coordinator;
    }
    if (auto refusal = send_frame(*coordinator, *message, std::move(receipt))) throw SendFailed(std::move(*refusal));
    return true;
}

// The scope owns the pool for the length of the call, so it has to stay alive until the send
// returns.
void send_local_change(core::SharedStates& states, const SyncChangeInput& input, const std::string& device_id) {
    const db::SyncPoolScope scope(states);
    (void)send_local_change(states, *scope.pool, input, device_id);
}

// Lets the access code push a row by type and id alone. The empty data and version 0 only fill the
// notice: for a row that resolves, both are read from the database. The result is dropped, so a
// row with nothing to send passes silently, while refusals still reach the caller.
void install_row_push() {
    access::access_hooks().push_row_change = [](core::SharedStates& states, const std::shared_ptr<db::Pool>& pool,
                                                const std::string& entity_type, const std::string& id) {
        auto owner = states.try_get<LocalSyncCoordinator>();
        if (!owner) throw core::refusal("NOT_CONNECTED_SYNC_NETWORK");
        const std::string device_id = sync_device_id(*owner);
        (void)send_local_change(states, *pool, SyncChangeInput{entity_type, id, "update", "", 0}, device_id);
    };
}

namespace {

// A failed read of the report, in the words of the step that failed; a
// refusal passes as it stands.
[[noreturn]] void report_read_failed(core::RefusalCodeName step, const std::exception& e) {
    // Tested first so that a refusal keeps its own code; any other exception is wrapped in the
    // code of the step that failed.
    if (const auto* refused = dynamic_cast<const CommandError*>(&e)) throw CommandError(*refused);
    throw core::refusal(step, {e.what()});
}

// Expects the entity type in the first column and a count in the second. No rows gives an empty
// array.
Json stuck_counts(db::Statement& st) {
    Json out = Json::array();
    while (st.step()) out.push_back(Json{{"entityType", st.text(0)}, {"records", st.int64(1)}});
    return out;
}

// The marker sits in the entity_type column of the same table as real stuck changes. One failed
// pass is not reported yet; from the second on, the direction counts as stopped.
bool direction_stopped(db::Connection& conn, const char* marker) {
    try {
        auto st = conn.prepare("SELECT COUNT(*) FROM sync_stuck_changes WHERE entity_type = ? AND failed_passes >= ?");
        st.bind(1, std::string(marker)).bind(2, std::int64_t{2});
        return st.step() && st.int64(0) > 0;
    } catch (const std::exception& e) {
        report_read_failed("FAILED_READ_STOPPED_SYNC_DIRECTIONS", e);
    }
}

}  // namespace

// Every step adds its own key, and a step that fails throws instead of leaving a partial report.
Json stuck_changes_report(db::Pool& pool, bool is_leader) {
    std::optional<db::PooledConnection> held;
    try {
        held.emplace(pool.acquire());
    } catch (const std::exception& e) {
        report_read_failed("FAILED_COUNT_STUCK_CHANGES", e);
    }
    db::Connection& conn = **held;
    Json report = Json::object();
    try {
        // Counts each record once, however many of its changes are stuck, and only from five
        // failed passes: four are not listed. The two markers are excluded because they stand for
        // a whole direction, which is reported separately below.
        auto st = conn.prepare(std::string("SELECT entity_type, COUNT(DISTINCT entity_id) FROM sync_stuck_changes "
                                           "WHERE failed_passes >= ? AND entity_type NOT IN ('") +
                               kCatchUpNotBuilt + "', '" + kChangesNotPrepared +
                               "') GROUP BY entity_type ORDER BY entity_type");
        st.bind(1, std::int64_t{5});
        report["notSavedHere"] = stuck_counts(st);
    } catch (const std::exception& e) {
        report_read_failed("FAILED_COUNT_STUCK_CHANGES", e);
    }
    // A leader gets an empty list rather than no key, so readers of the report find the same shape
    // on either side.
    if (is_leader) {
        report["notDelivered"] = Json::array();
    } else {
        try {
            auto st = conn.prepare(
                "SELECT entity_type, records FROM sync_undelivered_report WHERE records > 0 ORDER BY entity_type");
            report["notDelivered"] = stuck_counts(st);
        } catch (const std::exception& e) {
            report_read_failed("FAILED_READ_UNDELIVERED_REPORT", e);
        }
    }
    try {
        report["stampedAhead"] = stamped_ahead_entries(conn);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_READ_STAMPED_AHEAD_CHANGES", e);
    }
    report["catchUpNotBuilt"] = direction_stopped(conn, kCatchUpNotBuilt);
    report["changesNotPrepared"] = direction_stopped(conn, kChangesNotPrepared);
    return report;
}

}  // namespace talvenora::lan::data
