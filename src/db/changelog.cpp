/*
 * Writes change-log rows as pending and finds the row that an earlier record of the same write
 * left. Both public inserts go through insert_change_row, which stores the row and then notes the
 * change for the hook that runs after commit. A caller that may be logging a write a second time
 * looks for its twin first with find_pending_twin, where same_change_kind decides whether the two
 * operation names match.
 */
#include "db/changelog.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/change_notice.hpp"

namespace talvenora::db {

namespace {

enum class Kind { Change, Delete, Restore, Other };

// Matching is exact and case-sensitive, so "Update" is Other.
Kind kind_of(std::string_view op) {
    if (op == "create" || op == "insert" || op == "update") return Kind::Change;
    if (op == "delete") return Kind::Delete;
    if (op == "restore") return Kind::Restore;
    return Kind::Other;
}

}  // namespace

core::Json to_json(const ChangeLogEntry& e) {
    core::Json j = core::Json::object();
    j["id"] = e.id;
    j["entity_type"] = e.entity_type;
    j["entity_id"] = e.entity_id;
    j["operation"] = e.operation;
    j["data"] = e.data;
    j["sync_version"] = e.sync_version;
    j["device_id"] = e.device_id;
    j["created_at"] = e.created_at;
    j["synced_at"] = e.synced_at ? core::Json(*e.synced_at) : core::Json(nullptr);
    j["is_synced"] = e.is_synced;
    return j;
}

namespace {

// is_synced is fixed at 0 in the statement and synced_at is left out, so the row starts as
// pending.
void insert_change_row(Connection& conn, std::string_view id, std::string_view entity_type, std::string_view entity_id,
                       std::string_view operation, std::string_view data, std::int64_t sync_version,
                       std::string_view device_id, std::string_view created_at) {
    conn.prepare_cached(
            "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
            "created_at, is_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)")
        .bind(1, id)
        .bind(2, entity_type)
        .bind(3, entity_id)
        .bind(4, operation)
        .bind(5, data)
        .bind(6, sync_version)
        .bind(7, device_id)
        .bind(8, created_at)
        .run();
    // Comes after the insert, so a statement that throws notes nothing.
    note_change_logged(conn);
}

}  // namespace

ChangeLogEntry insert_pending_change(Connection& conn, const std::string& entity_type, const std::string& entity_id,
                                     const std::string& operation, const std::string& data, std::int64_t sync_version,
                                     const std::string& device_id) {
    // The id and time are made once here and the row is written from this struct, so the answer
    // carries the same values as the insert.
    ChangeLogEntry e{core::new_uuid(), entity_type, entity_id,           operation,    data,
                     sync_version,     device_id,   core::rfc3339_now(), std::nullopt, 0};
    insert_change_row(conn, e.id, e.entity_type, e.entity_id, e.operation, e.data, e.sync_version, e.device_id,
                      e.created_at);
    return e;
}

void insert_changelog_row(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                          std::string_view operation, std::string_view data, std::int64_t sync_version,
                          std::string_view device_id) {
    insert_change_row(conn, core::new_uuid(), entity_type, entity_id, operation, data, sync_version, device_id,
                      core::rfc3339_now());
}

bool same_change_kind(std::string_view a, std::string_view b) {
    const Kind ka = kind_of(a);
    if (ka != kind_of(b)) return false;
    // Two Other operations match only when their text is equal: "create" and "update" match, while
    // "archive" and "merge" do not.
    return ka != Kind::Other || a == b;
}

std::optional<ChangeLogEntry> find_pending_twin(Connection& conn, std::string_view entity_type, std::string_view table,
                                                std::string_view entity_id, std::string_view operation,
                                                std::int64_t sync_version, std::string_view device_id) {
    // Takes the newest row first and tests it afterwards in code. With those tests in the WHERE
    // clause an older row could match from beneath a newer one: when a pending update at version 5
    // lies below a row at version 6, a search for version 5 must give nothing.
    Statement st = conn.prepare_cached(
        "SELECT id, entity_type, entity_id, operation, data, sync_version, device_id, created_at, synced_at, "
        "COALESCE(is_synced, 0) FROM sync_changelog WHERE entity_type IN (?, ?) AND entity_id = ? "
        "ORDER BY rowid DESC LIMIT 1");
    st.bind(1, entity_type).bind(2, table).bind(3, entity_id);
    if (!st.step()) return std::nullopt;
    ChangeLogEntry e{st.text(0),  st.text(1), st.text(2), st.text(3),          st.text(4),
                     st.int64(5), st.text(6), st.text(7), st.optional_text(8), static_cast<int>(st.int64(9))};
    if (e.is_synced != 0 || e.device_id != device_id || e.sync_version != sync_version ||
        !same_change_kind(e.operation, operation))
        return std::nullopt;
    return e;
}

}  // namespace talvenora::db
