/*
 * Carries out local row writes so that the row's version, its change-log entry and its audit row
 * come from the same transaction. A target name is first resolved to a table and an entity type;
 * the UPDATE then returns the raised sync_version, and that number goes into the change-log row
 * before the audit row is inserted. The free functions rely on a transaction the caller has open,
 * while WriteScope and the two in_transaction functions open one themselves. WriteScope also holds
 * the file's writer turn and one device id, and its work is kept when commit() is reached and
 * rolled back otherwise.
 */
#include "db/write_path.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/actor.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/sync_registry.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::db {

namespace {

// Entity types, not table names, so log_child_row_delete resolves its target before it looks here.
// A type missing from this list has its delete passed over there without an error.
constexpr std::array<std::string_view, 13> kChildEntityTypes = {
    "payment",
    "invoice_item",
    "service_material",
    "calendar_sync_link",
    "appointment_service",
    "appointment_prescription",
    "appointment_material_used",
    "prescription_template_item",
    "appointment_treatment_plan",
    "treatment_template_material",
    "appointment_material_source",
    "treatment_template_milestone",
    "appointment_material_planned",
};

// Compared exactly with the name insert_audit_log receives, which is the resolved entity type. For
// a target the registry does not know, that is the table name itself.
constexpr std::array<std::string_view, 9> kUnaudited = {
    "sessions",      "audit_log",      "audit_logs",      "sync_state",       "migrations",
    "notifications", "sync_changelog", "backup_settings", "field_timestamps",
};

// The version the UPDATE ... RETURNING gives back; exactly one row is
// required (a missing row fails with the query layer's no-row error, and the
// UPDATE then changed nothing).
std::int64_t returned_version(Statement& st) {
    if (!st.step()) throw DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    const std::int64_t version = st.int64(0);
    // Stepping to the end finishes the UPDATE, so it is no longer active on the connection when
    // the change-log and audit inserts run.
    while (st.step()) {
    }
    return version;
}

}  // namespace

void bind_json(Statement& st, int index, const core::Json& v) {
    using T = core::Json::value_t;
    switch (v.type()) {
        case T::null:
            st.bind(index, nullptr);
            break;
        case T::boolean:
            st.bind(index, v.get<bool>());
            break;
        case T::number_integer:
            st.bind(index, v.get<std::int64_t>());
            break;
        case T::number_unsigned: {
            // Beyond the 64-bit signed range the value is kept as a number, not wrapped to a negative one.
            const std::uint64_t u = v.get<std::uint64_t>();
            // 9223372036854775807 still binds as an integer; 9223372036854775808 takes the double
            // branch. A double has 53 bits of precision, so a large value may be rounded:
            // 18446744073709551615 is stored as 18446744073709551616.0.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                st.bind(index, static_cast<double>(u));
            else
                st.bind(index, static_cast<std::int64_t>(u));
            break;
        }
        case T::number_float:
            st.bind(index, v.get<double>());
            break;
        case T::string:
            st.bind(index, v.get_ref<const std::string&>());
            break;
        default:
            st.bind(index, core::dump_compact(v));
            break;
    }
}

WriteTarget resolve_write_target(std::string_view target) {
    // The registry is asked first, so a table name and its entity type lead to the same
    // WriteTarget with synced set. An unknown plain name such as "foo" falls through and becomes
    // table "foo", entity type "foo", not synced.
    if (auto t = sync_table_for_entity(target))
        return WriteTarget{std::move(t->table), std::move(t->entity_type), true};
    checked_identifier(target);  // an unknown name reaches SQL text only as a plain identifier
    return WriteTarget{std::string(target), std::string(target), false};
}

bool is_audited_table(std::string_view name) {
    return std::find(kUnaudited.begin(), kUnaudited.end(), name) == kUnaudited.end();
}

bool is_child_entity_type(std::string_view entity_type) {
    return std::find(kChildEntityTypes.begin(), kChildEntityTypes.end(), entity_type) != kChildEntityTypes.end();
}

// Expects a table name, not an entity type: nothing is resolved here, and the name goes into the
// SQL text after the identifier check.
std::int64_t read_row_sync_version(Connection& conn, std::string_view table, std::string_view row_id) {
    Statement st = conn.prepare_cached("SELECT sync_version FROM " + checked_identifier(table) + " WHERE id = ?");
    st.bind(1, row_id);
    if (!st.step()) return 0;
    return st.int64(0);
}

bool is_row_soft_deleted(Connection& conn, std::string_view table, std::string_view row_id) {
    // A NULL is_deleted counts as live through COALESCE, and an absent row gives false because
    // step() finds nothing.
    Statement st =
        conn.prepare_cached("SELECT COALESCE(is_deleted, 0) FROM " + checked_identifier(table) + " WHERE id = ?");
    st.bind(1, row_id);
    return st.step() && st.int64(0) != 0;
}

namespace {

void log_unless_twin(Connection& conn, const WriteTarget& t, std::string_view row_id, std::string_view operation,
                     std::string_view device_id) {
    // The version is read before the twin search because it is part of what is compared. Callers
    // therefore log after their own write to the row; for a row already removed from the table the
    // version is 0.
    const std::int64_t version = read_row_sync_version(conn, t.table, row_id);
    if (find_pending_twin(conn, t.entity_type, t.table, row_id, operation, version, device_id)) return;
    insert_changelog_row(conn, t.entity_type, row_id, operation, "{}", version, device_id);
}

// The written values as the change-log row's data, without the columns whose
// values stay out of the log (the log is listed to the interface).
std::string change_data(const WriteTarget& t, const core::Json& values) {
    // The test uses the resolved table name, so a target given as an entity type is caught too.
    // The column is erased from a copy, leaving the caller's values as they were.
    if (t.table == "users" && values.is_object() && values.contains("password_hash")) {
        core::Json kept = values;
        kept.erase("password_hash");
        return canonical_json(kept);
    }
    return canonical_json(values);
}

}  // namespace

void log_row_change(Connection& conn, std::string_view target, std::string_view row_id, std::string_view operation,
                    std::string_view device_id) {
    // Unlike soft_delete_row and record_row_update, this does not look at synced, raises no
    // version and writes no audit row.
    log_unless_twin(conn, resolve_write_target(target), row_id, operation, device_id);
}

void log_child_row_delete(Connection& conn, std::string_view target, std::string_view row_id,
                          std::string_view device_id) {
    WriteTarget t = resolve_write_target(target);
    if (!is_child_entity_type(t.entity_type)) return;
    log_unless_twin(conn, t, row_id, "delete", device_id);
}

void insert_audit_log(Connection& conn, std::string_view action, std::string_view entity_type,
                      std::string_view entity_id) {
    if (!is_audited_table(entity_type)) return;
    // Noted before the insert, because afterwards a connection outside a transaction looks the
    // same whether the database rolled one back or the caller never had one.
    const bool in_transaction = conn.in_transaction();
    try {
        std::optional<std::string> actor = current_audit_actor();
        conn.prepare_cached(
                "INSERT INTO audit_log (id, actor_account_id, action, entity_type, entity_id, old_values, "
                "new_values, created_at) VALUES (?, ?, ?, ?, ?, NULL, NULL, ?)")
            .bind(1, "audit-" + core::new_uuid())
            .bind(2, actor)
            .bind(3, action)
            .bind(4, entity_type)
            .bind(5, entity_id)
            .bind(6, core::rfc3339_now())
            .run();
    } catch (const std::exception& e) {
        core::log_error("[audit_log] Failed to record {} for {}/{}: {}", action, entity_type, entity_id, e.what());
        // With the transaction still open, the failed insert costs just the audit row and the
        // caller goes on. If it was open before and is gone now, the write it covered is gone too,
        // so the error has to reach the caller.
        if (in_transaction && !conn.in_transaction())
            throw DbError(std::string("the write was rolled back by the database: ") + e.what());
    }
}

void audit_row_delete(Connection& conn, std::string_view target, std::string_view row_id) {
    std::string entity_type;
    // Resolving throws for an unknown name that is not a plain identifier. The raw name then
    // serves as the entity type, which works because it is bound as a value here and does not
    // enter SQL text.
    try {
        entity_type = resolve_write_target(target).entity_type;
    } catch (...) {
        entity_type = std::string(target);
    }
    insert_audit_log(conn, "delete", entity_type, row_id);
}

std::int64_t soft_delete_row(Connection& conn, std::string_view target, std::string_view row_id,
                             std::string_view device_id) {
    WriteTarget t = resolve_write_target(target);
    const std::string table_q = quote_identifier(t.table);
    // COALESCE starts a row without a version at 1, and a version of 4 becomes 5. Nothing tests
    // is_deleted, so deleting a row twice raises the version and logs the delete both times.
    Statement st = conn.prepare_cached("UPDATE " + table_q +
                                       " SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                                       "last_modified_device = ?, updated_at = ? WHERE id = ? RETURNING sync_version");
    st.bind(1, device_id).bind(2, core::rfc3339_now()).bind(3, row_id);
    const std::int64_t version = returned_version(st);
    // A target outside the registry gets no change-log row but is still offered to the audit log
    // below.
    if (t.synced) insert_changelog_row(conn, t.entity_type, row_id, "delete", "{}", version, device_id);
    insert_audit_log(conn, "delete", t.entity_type, row_id);
    return version;
}

std::int64_t record_row_update(Connection& conn, std::string_view target, std::string_view row_id,
                               std::string_view device_id, const core::Json& values, std::string_view operation) {
    WriteTarget t = resolve_write_target(target);
    const std::string table_q = quote_identifier(t.table);
    // Raises the version and sets the device id only; the columns in values, and updated_at, must
    // already have been written by the caller. A missing row makes returned_version throw before
    // anything is stamped or logged.
    Statement st = conn.prepare_cached("UPDATE " + table_q +
                                       " SET sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = ? "
                                       "WHERE id = ? RETURNING sync_version");
    st.bind(1, device_id).bind(2, row_id);
    const std::int64_t version = returned_version(st);
    stamp_field_changes(conn, t.entity_type, row_id, values, device_id);
    if (t.synced)
        insert_changelog_row(conn, t.entity_type, row_id, operation, change_data(t, values), version, device_id);
    // The action is "mutate" whatever operation says, so a "restore" shows as such in the change
    // log but not in the audit row.
    insert_audit_log(conn, "mutate", t.entity_type, row_id);
    return version;
}

std::int64_t soft_delete_in_transaction(Pool& pool, std::string_view target, std::string_view row_id,
                                        std::string_view device_id) {
    auto conn = pool.acquire();
    // Declared after the leased connection and so destroyed before it: a failure rolls back while
    // the connection is still held, not after it went back to the pool.
    Transaction tx(*conn);
    std::int64_t v = soft_delete_row(*conn, target, row_id, device_id);
    tx.commit();
    return v;
}

std::int64_t record_row_update_in_transaction(Pool& pool, std::string_view target, std::string_view row_id,
                                              std::string_view device_id, const core::Json& values) {
    auto conn = pool.acquire();
    Transaction tx(*conn);
    std::int64_t v = record_row_update(*conn, target, row_id, device_id, values);
    tx.commit();
    return v;
}

// ---- WriteScope -------------------------------------------------------------

WriteScope::WriteScope(Pool& pool) : turn_(pool.write_queue()), conn_(pool.acquire()) {
    // The members are initialized in declaration order, so the writer turn is taken before a
    // connection is leased, and a scope waiting for its turn ties up no connection. If reading the
    // device id below throws, the members already built are destroyed and the transaction rolls
    // back.
    tx_.emplace(*conn_);
    device_id_ = platform::get_device_id();
}

// Members go in reverse order: an uncommitted transaction rolls back first, then the connection is
// returned, then the turn passes to the next writer. Reordering the fields would change that.
WriteScope::~WriteScope() = default;

std::int64_t WriteScope::record_update(std::string_view target, std::string_view row_id, const core::Json& values,
                                       std::string_view operation) {
    return record_row_update(*conn_, target, row_id, device_id_, values, operation);
}

std::int64_t WriteScope::update_row(std::string_view target, std::string_view row_id, const core::Json& values) {
    if (!values.is_object() || values.empty()) throw DbError("update_row needs an object of at least one column");
    WriteTarget t = resolve_write_target(target);
    std::string sql = "UPDATE " + quote_identifier(t.table) + " SET ";
    bool has_updated_at = false;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const std::string& column = it.key();
        // Compared without regard to case because SQLite column names ignore it: "ID" would
        // otherwise slip past and write the id column.
        if (iequals_ascii(column, "id") || iequals_ascii(column, "sync_version") ||
            iequals_ascii(column, "last_modified_device") || iequals_ascii(column, "is_deleted"))
            throw DbError("update_row cannot write the bookkeeping column " + column);
        if (iequals_ascii(column, "updated_at")) has_updated_at = true;
        sql += checked_identifier(column) + " = ?, ";
    }
    if (!has_updated_at) {
        sql += "updated_at = ?";
    } else {
        // Drops the final ", " left by the loop. For {"phone": p} the other branch applies: the
        // text sets phone and updated_at, and the parameters are p, the current time and the row
        // id.
        sql.resize(sql.size() - 2);
    }
    sql += " WHERE id = ?";
    Statement st = conn_->prepare(sql);
    int i = 1;
    // Walks values in the same order as the loop that built the SQL, which is what pairs each
    // value with its column. The index then continues with updated_at, if added, and the row id.
    for (const auto& v : values) bind_json(st, i++, v);
    if (!has_updated_at) st.bind(i++, core::rfc3339_now());
    st.bind(i, row_id);
    st.run();
    // The UPDATE above passes silently when no row has this id; the version UPDATE in here is what
    // throws. An updated_at filled in above is not part of values, so it is missing from the
    // change-log data as well.
    return record_row_update(*conn_, t.table, row_id, device_id_, values);
}

std::int64_t WriteScope::soft_delete(std::string_view target, std::string_view row_id) {
    return soft_delete_row(*conn_, target, row_id, device_id_);
}

void WriteScope::log_change(std::string_view target, std::string_view row_id, std::string_view operation) {
    log_row_change(*conn_, target, row_id, operation, device_id_);
}

void WriteScope::audit(std::string_view action, std::string_view target, std::string_view row_id) {
    std::string entity_type;
    // Same fallback as in audit_row_delete: a name that cannot be resolved is recorded as given.
    try {
        entity_type = resolve_write_target(target).entity_type;
    } catch (...) {
        entity_type = std::string(target);
    }
    insert_audit_log(*conn_, action, entity_type, row_id);
}

void WriteScope::commit() {
    if (!tx_) throw DbError("the write was already committed");
    // If this throws, tx_ stays set and the turn stays held until the scope is destroyed.
    tx_->commit();
    // The transaction object is gone before the turn is released, so the next writer in this
    // process does not start while it exists. The connection stays leased until the scope ends,
    // but statements run on it after this point are outside the transaction.
    tx_.reset();
    turn_.release();
}

}  // namespace talvenora::db
