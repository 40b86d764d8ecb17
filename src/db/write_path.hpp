// The shared write path: what every write to a synchronized row leaves behind
// for the practice's other computers and for the audit trail.
//
// A recorded update raises the row's sync_version, writes this computer's
// device id to last_modified_device, stamps the fields that really changed
// (db/field_capture.hpp), writes the change-log row ("update", the written
// values as data) for every entity type of the sync registry, and an audit row
// carrying the acting staff member. A soft delete sets is_deleted = 1 and does
// the same bookkeeping with a "delete" row. The change-log row is part of the
// write's own transaction: the write and its record commit or vanish together,
// whatever happens to the caller afterwards. A failed audit insert is logged
// and never fails the write.
//
// These functions are for this computer's own writes. Code that applies a
// change received from another computer, a convergence, sample data and
// migrations write their SQL directly and never call them.
//
// Usage: open a WriteScope (one connection, one BEGIN IMMEDIATE transaction,
// the device id read once), write, commit. The scope rolls back if it goes
// without commit(), an exception on the way out included.
//
//   db::WriteScope w(*pool);
//   // (a) the domain's own UPDATE, then record it with the values it wrote:
//   w.conn().prepare("UPDATE patients SET phone = ?, updated_at = ? WHERE id = ?")
//       .bind(1, phone).bind(2, core::rfc3339_now()).bind(3, id).run();
//   w.record_update("patients", id, {{"phone", phone}});
//   // (b) or let the scope write the columns and updated_at itself:
//   std::int64_t version = w.update_row("patients", id, {{"phone", phone}, {"email", email}});
//   // soft delete (is_deleted = 1, version + 1, change log "delete", audit "delete"):
//   w.soft_delete("payments", payment_id);
//   w.commit();
//
// Targets are a table name ("payments") or an entity type ("payment"),
// resolved through the sync table registry (table name first). A target the
// registry does not know serves as both table and entity type, and must be a
// plain SQL identifier; it is quoted wherever it reaches SQL text.
//
// The free functions below are the same operations on a connection the caller
// already holds inside its own transaction (the apply path of received
// changes, record locks, natural-key removal).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db/changelog.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

// (table used in SQL, entity type used in change-log and audit rows, whether
// the sync registry knows it).
struct WriteTarget {
    std::string table;
    std::string entity_type;
    bool synced = false;
};
// Throws DbError "invalid SQL identifier: <name>" for an unknown target that
// is not a plain identifier.
WriteTarget resolve_write_target(std::string_view target);

class WriteScope {
public:
    // Takes this process's turn among the file's writers (in arrival order),
    // leases a connection (ahead of readers), begins the transaction (BEGIN
    // IMMEDIATE: another process's writer is waited for up to the busy
    // timeout) and reads this computer's device id.
    explicit WriteScope(Pool& pool);
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    ~WriteScope();

    Connection& conn() { return *conn_; }
    const std::string& device_id() const { return device_id_; }

    // After the caller's own UPDATE of the row: the new sync_version.
    // `operation` is "restore" when the write made a soft-deleted row live
    // again (an upsert that revives it), so the revival reaches the others.
    std::int64_t record_update(std::string_view target, std::string_view row_id, const core::Json& values,
                               std::string_view operation = "update");
    // UPDATE <table> SET <each member of values> = ?, updated_at = <now>
    // WHERE id = ?, then record_update(). Member names must be plain column
    // identifiers other than the bookkeeping columns id, sync_version,
    // last_modified_device and is_deleted. Texts, numbers, booleans (1/0) and
    // null bind as themselves, arrays and objects as compact JSON text.
    // Throws DbError when the row does not exist.
    std::int64_t update_row(std::string_view target, std::string_view row_id, const core::Json& values);
    std::int64_t soft_delete(std::string_view target, std::string_view row_id);
    // A change-log row for the row as it stands ("create", "insert", "restore",
    // ...), unless this write already logged it (log_row_change below).
    void log_change(std::string_view target, std::string_view row_id, std::string_view operation);
    // An audit row (fails only as insert_audit_log below).
    void audit(std::string_view action, std::string_view target, std::string_view row_id);

    void commit();

private:
    WriteTurn turn_;
    PooledConnection conn_;
    std::optional<Transaction> tx_;
    std::string device_id_;
};

// ---- operations on the caller's connection (inside its transaction) --------

std::int64_t soft_delete_row(Connection& conn, std::string_view target, std::string_view row_id,
                             std::string_view device_id);
std::int64_t record_row_update(Connection& conn, std::string_view target, std::string_view row_id,
                               std::string_view device_id, const core::Json& values,
                               std::string_view operation = "update");
// Each in a transaction of its own, committed on success, rolled back on failure.
std::int64_t soft_delete_in_transaction(Pool& pool, std::string_view target, std::string_view row_id,
                                        std::string_view device_id);
std::int64_t record_row_update_in_transaction(Pool& pool, std::string_view target, std::string_view row_id,
                                              std::string_view device_id, const core::Json& values);

// sync_version of the row, 0 when the row is absent (or the value is NULL).
std::int64_t read_row_sync_version(Connection& conn, std::string_view table, std::string_view row_id);
// Whether the row exists and is soft-deleted. Read before an upsert that sets
// is_deleted = 0, to record the write as the "restore" it then is.
bool is_row_soft_deleted(Connection& conn, std::string_view table, std::string_view row_id);
// insert_changelog_row(): db/changelog.hpp.
// Logs any entity type, data "{}", with the row's current version (0 when
// absent) -- unless the entity's newest change-log row is its pending twin
// (db::find_pending_twin: this device, this version, the same kind of
// change), which then stands for this call too.
void log_row_change(Connection& conn, std::string_view target, std::string_view row_id, std::string_view operation,
                    std::string_view device_id);
// As log_row_change with "delete", only for child entity types (nothing otherwise).
void log_child_row_delete(Connection& conn, std::string_view target, std::string_view row_id,
                          std::string_view device_id);
// A failed insert writes one "[audit_log] ..." line to stderr and does not
// fail the write. The one exception: a failure that made the database roll
// back the caller's whole transaction (a full disk, an I/O error) throws
// DbError, since the write is then already gone and the caller's later
// statements would otherwise commit one by one outside it.
void insert_audit_log(Connection& conn, std::string_view action, std::string_view entity_type,
                      std::string_view entity_id);
void audit_row_delete(Connection& conn, std::string_view target, std::string_view row_id);

bool is_audited_table(std::string_view name);
bool is_child_entity_type(std::string_view entity_type);

// Binds a JSON value by its kind: an unsigned integer beyond the signed range
// as a double (never wrapped to a negative one), arrays and objects as their
// compact text. The one binding of JSON values, for the write path and for
// rows received from another computer alike.
void bind_json(Statement& st, int index, const core::Json& v);

}  // namespace talvenora::db
