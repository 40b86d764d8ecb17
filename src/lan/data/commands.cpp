/*
 * Turns the change-log, send-change and stamped-ahead commands into database work and JSON
 * replies. A handler decodes its arguments first, so malformed input is refused before a
 * connection is taken, then passes a pool to a helper that does the SQL. The helpers that write
 * open one transaction on one connection and commit at the end, so an exception before that leaves
 * the log and the row versions as they were. Recording a change first looks for the row the core
 * logged for the same write, and inserts and stamps a new one when there is none. Settling a
 * stamped-ahead change also needs the coordinator, because one of its choices asks the host for
 * rows.
 */
#include "lan/data/commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "db/changelog.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_pool.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/send_change.hpp"
#include "lan/data/stamped_ahead.hpp"
#include "lan/net/client.hpp"
#include "lan/net/coordinator.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::lan::data {

namespace {

using core::Args;
using core::CommandContext;
using core::CommandError;
using core::Json;

// A change as the caller reports it. `data` is JSON held as text: it is stored as given and parsed
// only when fields are to be stamped, so text that does not parse still gets its change-log row.
// Both decoding forms require all five values, so the zero in `sync_version` is never what a
// decoded input falls back on.
struct RecordChangeInput {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string data;
    std::int64_t sync_version = 0;
};

// The object form, or the five values in order as an array.
RecordChangeInput decode_record_change(const Json& v) {
    RecordChangeInput in;
    // The array form has no names to check, so the count must be exactly five and the position
    // decides the meaning: type, id, operation, data, version. Reordering these reads would
    // silently swap values, since the first four are all strings.
    if (v.is_array()) {
        if (v.size() != 5)
            throw core::DecodeError("invalid length " + std::to_string(v.size()) +
                                    ", expected struct RecordChangeInput with 5 elements");
        in.entity_type = core::decode_value<std::string>(v[0]);
        in.entity_id = core::decode_value<std::string>(v[1]);
        in.operation = core::decode_value<std::string>(v[2]);
        in.data = core::decode_value<std::string>(v[3]);
        in.sync_version = core::decode_value<std::int64_t>(v[4]);
        return in;
    }
    core::Fields f(v);
    in.entity_type = f.required<std::string>("entity_type");
    in.entity_id = f.required<std::string>("entity_id");
    in.operation = f.required<std::string>("operation");
    in.data = f.required<std::string>("data");
    in.sync_version = f.required<std::int64_t>("sync_version");
    return in;
}

// The table of an entity type or table name, or the refusal.
std::string registry_table(const std::string& entity_type) {
    // The entity type is tried before the table name, so where a word could be both, the entity
    // type wins. What comes back is the registry's own table name and not the caller's text; the
    // version commands build SQL from it.
    const db::SyncTable* t = db::sync_table_by_entity(entity_type);
    if (!t) t = db::sync_table_by_name(entity_type);
    if (!t) throw core::refusal("UNKNOWN_ENTITY_TYPE", {entity_type});
    return t->table;
}

// Stamps the fields of a caller-reported create or update, only while the
// write's own capture is still pending: without it there is no evidence of
// what this computer changed, and stamping every member of `data` now would
// let stale, unchanged values beat newer writes from other computers. A
// failure keeps the change-log row (the savepoint undoes the stamping only).
void stamp_reported_fields(db::Connection& conn, const RecordChangeInput& in, const std::string& stamp_type,
                           const std::string& device_id) {
    // A delete leaves no fields to stamp, so any operation other than these two returns before
    // `data` is parsed.
    if (in.operation != "create" && in.operation != "update") return;
    Json parsed;
    try {
        // Parsing comes before the savepoint opens, so the early return on bad JSON has nothing to
        // release.
        parsed = core::parse_strict(in.data);
    } catch (const std::exception& e) {
        core::log_warn("Warning: Failed to parse entity data for field timestamps: {}", e.what());
        return;
    }
    // The savepoint sits inside the caller's open transaction, where the change-log row has
    // already been inserted. Undoing to this point removes half-written stamps and keeps that row.
    conn.execute("SAVEPOINT reported_fields");
    try {
        if (db::has_pending_capture(conn, stamp_type, in.entity_id))
            db::stamp_field_changes(conn, stamp_type, in.entity_id, parsed, device_id);
        conn.execute("RELEASE reported_fields");
    } catch (const std::exception& e) {
        core::log_warn("Warning: Failed to populate field timestamps: {}", e.what());
        // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the RELEASE
        // after it is needed to close it before the caller commits.
        conn.execute("ROLLBACK TO reported_fields");
        conn.execute("RELEASE reported_fields");
    }
}

// Answers with the row that stands for the reported change, whether it was found or inserted. The
// lookup, the insert and the stamping share one transaction, so the stamps and the row they belong
// to are committed together. A failed insert throws and nothing is kept, while a failed stamping
// is only logged.
db::ChangeLogEntry record_change(db::Pool& pool, const RecordChangeInput& in) {
    const std::string device_id = platform::get_device_id();
    // A type the registry does not know is not refused here: the caller's word then serves as both
    // table and stamp type. The lookup is given both names, because the same write may be logged
    // under either.
    const auto target = db::sync_table_for_entity(in.entity_type);
    const std::string table = target ? target->table : in.entity_type;
    const std::string stamp_type = target ? target->entity_type : in.entity_type;

    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // The core logs its own writes; a caller's record of the same write
    // answers that row.
    if (auto twin =
            db::find_pending_twin(*conn, stamp_type, table, in.entity_id, in.operation, in.sync_version, device_id)) {
        // Only a lookup has run so far, so the transaction is ended without a write and the
        // existing row is returned with its own id. Recording the same write twice therefore adds
        // no second entry while that row is still pending.
        tx.rollback();
        return *twin;
    }
    // The row keeps the entity type as the caller spelled it; the resolved name is used for the
    // twin lookup and the stamps.
    db::ChangeLogEntry row = db::insert_pending_change(*conn, in.entity_type, in.entity_id, in.operation, in.data,
                                                       in.sync_version, device_id);
    stamp_reported_fields(*conn, in, stamp_type, device_id);
    tx.commit();
    return row;
}

// Builds the list of unsent rows, oldest first. Rows created at the same timestamp fall back to
// rowid, which keeps their order of insertion. An empty log gives an empty array, not null.
Json pending_changes(db::Pool& pool) {
    auto conn = pool.acquire();
    Json out = Json::array();
    db::Statement st = conn->prepare(
        "SELECT id, entity_type, entity_id, operation, data, sync_version, device_id, created_at FROM sync_changelog "
        "WHERE is_synced = 0 ORDER BY created_at ASC, rowid ASC");
    while (st.step()) {
        Json j = Json::object();
        j["id"] = st.text(0);
        j["entity_type"] = st.text(1);
        j["entity_id"] = st.text(2);
        j["operation"] = st.text(3);
        j["data"] = st.text(4);
        j["sync_version"] = st.int64(5);
        j["device_id"] = st.text(6);
        j["created_at"] = st.text(7);
        out.push_back(std::move(j));
    }
    return out;
}

// Marks each id in its own savepoint of one transaction: an id whose update
// fails is skipped and not counted; an id that matches no row counts.
std::int32_t mark_synced(db::Pool& pool, const std::vector<std::string>& ids) {
    // Taken once, so all rows marked by this call carry the same `synced_at`.
    const std::string now = core::rfc3339_now();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    db::Statement st = conn->prepare("UPDATE sync_changelog SET is_synced = 1, synced_at = ? WHERE id = ?");
    std::int32_t count = 0;
    for (const std::string& id : ids) {
        conn->execute("SAVEPOINT mark_one");
        try {
            // The statement is reused for every id, and SQLite refuses new bindings on a statement
            // that has been stepped and not reset.
            st.reset();
            st.bind(1, now).bind(2, id);
            st.run();
            conn->execute("RELEASE mark_one");
            ++count;
        } catch (const db::DbError&) {
            // The failed statement is reset before the savepoint is rolled back, so it is no
            // longer active when the next id binds it. With ids a, b, c and a failure on b, a and
            // c stay marked and the count is 2.
            st.reset();
            conn->execute("ROLLBACK TO mark_one");
            conn->execute("RELEASE mark_one");
        }
    }
    tx.commit();
    return count;
}

// Reads one row's version and tells two failures apart: no row with this id, and a row whose
// version is null. Neither is answered as 0, which a caller could take for a real version. A table
// name cannot be a bound parameter, hence the quoted identifier.
std::int64_t read_version(db::Connection& conn, const std::string& table, const std::string& id) {
    db::Statement st = conn.prepare("SELECT sync_version FROM " + db::quote_identifier(table) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    if (st.is_null(0))
        throw db::DbError("error occurred while decoding column 0: unexpected null; the row has no sync version");
    return st.int64(0);
}

// Raises a row's version by one and names this computer as its last modifier. A null version
// counts as 0, so it becomes 1, and 7 becomes 8. An id without a row updates nothing;
// `read_version` then throws before the commit, so the caller gets an error and not a made-up
// version.
std::int64_t increment_version(db::Pool& pool, const std::string& table, const std::string& id) {
    const std::string device_id = platform::get_device_id();
    auto conn = pool.acquire();
    // One transaction, so the version answered is the one this call wrote.
    db::Transaction tx(*conn);
    conn->prepare("UPDATE " + db::quote_identifier(table) +
                  " SET sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = ? WHERE id = ?")
        .bind(1, device_id)
        .bind(2, id)
        .run();
    const std::int64_t version = read_version(*conn, table, id);
    tx.commit();
    return version;
}

}  // namespace

// The entry point for other code in the program; it shares its helper with the command, so both
// give the same rows in the same order. Database errors pass through here as they are, whereas the
// command wraps them in a refusal.
Json read_pending_changes(db::Pool& pool) {
    return pending_changes(pool);
}

std::int32_t mark_changes_synced(db::Pool& pool, const std::vector<std::string>& ids) {
    return mark_synced(pool, ids);
}

void register_change_log_commands(core::CommandRegistry& registry) {
    registry.add("record_sync_change", [](CommandContext& cx, const Args& args) {
        auto input = args.record<RecordChangeInput>("input", decode_record_change);
        auto pool = db::current_pool(cx);
        const db::ChangeLogEntry row = record_change(*pool, input);
        // The change is committed by now, so a listener that reads the log on this event finds the
        // row. The event also goes out when an existing row was answered, with that row's content.
        Json entry = db::to_json(row);
        cx.emit("sync://local-change", entry);
        return entry;
    });
    registry.add("local_sync_get_pending_changes", [](CommandContext& cx, const Args&) {
        // `pool` is a reference into `scope`, so the scope has to stay a named local until the
        // query is done.
        const db::SyncPoolScope scope(cx.states());
        const std::shared_ptr<db::Pool>& pool = scope.pool;
        try {
            return pending_changes(*pool);
        } catch (const db::DbError& e) {
            throw db::refusal_behind_code("FAILED_GET_PENDING_CHANGES", e);
        }
    });
    registry.add("mark_changes_synced", [](CommandContext& cx, const Args& args) {
        auto ids = args.required<std::vector<std::string>>("changeIds");
        auto pool = db::current_pool(cx);
        return Json(mark_synced(*pool, ids));
    });
    registry.add("increment_sync_version", [](CommandContext& cx, const Args& args) {
        auto type = args.required<std::string>("entityType");
        auto id = args.required<std::string>("entityId");
        // An unknown type is refused here, before a pool is taken, and only a registered table
        // name reaches the UPDATE.
        const std::string table = registry_table(type);
        auto pool = db::current_pool(cx);
        return Json(increment_version(*pool, table, id));
    });
    registry.add("get_entity_sync_version", [](CommandContext& cx, const Args& args) {
        auto type = args.required<std::string>("entityType");
        auto id = args.required<std::string>("entityId");
        const std::string table = registry_table(type);
        auto pool = db::current_pool(cx);
        auto conn = pool->acquire();
        return Json(read_version(*conn, table, id));
    });
}

namespace {

// Takes named members only; unlike `decode_record_change` it has no branch for five values in an
// array.
SyncChangeInput decode_send_change(const Json& v) {
    core::Fields f(v);
    SyncChangeInput in;
    in.entity_type = f.required<std::string>("entity_type");
    in.entity_id = f.required<std::string>("entity_id");
    in.operation = f.required<std::string>("operation");
    in.data = f.required<std::string>("data");
    in.sync_version = f.required<std::int64_t>("sync_version");
    return in;
}

}  // namespace

void register_send_change_commands(core::CommandRegistry& registry) {
    registry.add("local_sync_send_change", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        auto input = args.record<SyncChangeInput>("input", decode_send_change);
        auto device_id = args.required<std::string>("deviceId");
        send_local_change(cx.states(), input, device_id);
        return Json(nullptr);
    });
    registry.add("local_sync_stuck_changes", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        // The report is built for one role, so whether this computer leads is read from the
        // coordinator now in the slot, on every call.
        bool is_leader = coordinator_is_leader(*cx.state<LocalSyncCoordinator>("coordinator")->slot.read());
        auto pool = db::current_pool(cx);
        return stuck_changes_report(*pool, is_leader);
    });
}

void register_stamped_ahead_commands(core::CommandRegistry& registry) {
    registry.add(
        "local_sync_resolve_stamped_ahead", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
            const auto entity_type = args.required<std::string>("entityType");
            const auto entity_id = args.required<std::string>("entityId");
            const auto choice_text = args.required<std::string>("choice");
            // The word is settled before the coordinator or the database is used, so an unknown
            // choice changes nothing.
            StampedAheadChoice choice;
            if (choice_text == "send_now")
                choice = StampedAheadChoice::SendStampedNow;
            else if (choice_text == "take_practice_copy")
                choice = StampedAheadChoice::TakePracticeCopy;
            else
                throw core::refusal("STAMPED_AHEAD_CHOICE_UNKNOWN");
            auto owner = cx.state<LocalSyncCoordinator>("coordinator");
            const std::string device_id = sync_device_id(*owner);
            // The practice's copy comes from the host: without a link it could
            // not be fetched, and the stamps are kept until it can.
            if (choice == StampedAheadChoice::TakePracticeCopy &&
                !coordinator_link_up(*owner->slot.read()->coordinator))
                throw core::refusal("PRACTICE_HOST_NOT_CONNECTED");
            auto pool = db::current_pool(cx);
            Json fields = resolve_stamped_ahead(*pool, entity_type, entity_id, choice, device_id, &cx.events());
            if (choice == StampedAheadChoice::TakePracticeCopy) {
                // The host sends its rows of this kind again; with the stamps gone
                // its copy of the fields lands here.
                wire::SyncRequestPayload request;
                request.entity_types = std::vector<std::string>{stamp_type_of(entity_type)};
                // The slot is read again after the database work, so the request goes through the
                // coordinator in place now, which may not be the one whose link was checked above.
                SharedCoordinator coordinator = owner->slot.read()->coordinator;
                if (auto failure = send_sync_message(*coordinator, wire::SyncMessage(request)))
                    throw core::refusal("PRACTICE_COPY_NOT_REQUESTED", {*failure});
            }
            return Json{{"fields", std::move(fields)}};
        });
}

}  // namespace talvenora::lan::data
