/*
 * Reads stored rows and their field stamps and shapes them into what may be sent to a peer,
 * keeping back columns outside a table's allow-list. OutgoingReader does this on one connection
 * and keeps its prepared statements between calls; the free functions for rows, changes and
 * removals look the table up in the registry and build a reader for a single call. change and
 * removal_body both start from row, then use its tombstone flag to decide whether there is
 * something to send. The pool overloads borrow a connection and hand over to the connection
 * overloads.
 */
#include "lan/data/outgoing.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "inventory/ledger.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/merge.hpp"
#include "lan/data/stock.hpp"

namespace talvenora::lan::data {

namespace {

// Puts a reused statement back to its start however its use ended, so that
// no read stays open between uses.
struct ResetAfterUse {
    db::Statement& st;
    ~ResetAfterUse() { st.reset(); }
};

// The caller must have checked that the table has an allow-list, since it is dereferenced here
// without a test.
bool allowed(const db::SyncTable& table, std::string_view field) {
    return std::find(table.allow_list->begin(), table.allow_list->end(), field) != table.allow_list->end();
}

// Filters stored stamps in two steps: the column must be on the allow-list, if there is one, and
// stamp_goes_out must accept the stamp's time. The map is taken by value so that the strings of
// the kept stamps can be moved out of it.
wire::FieldTimestamps outgoing_stamps(const db::SyncTable& table, StampMap stored) {
    wire::FieldTimestamps out;
    for (auto& [field, stamp] : stored) {
        if (table.allow_list && !allowed(table, field)) continue;
        if (!stamp_goes_out(field, stamp.updated_at)) continue;
        out.emplace(field, wire::FieldTimestamp{std::move(stamp.updated_at), std::move(stamp.device_id)});
    }
    return out;
}

[[noreturn]] void stamps_failed(const db::SyncTable& table, std::string_view entity_id, const char* error) {
    throw CatchUpError("Failed to read field stamps of " + std::string(table.table) + " " + std::string(entity_id) +
                       ": " + error);
}

}  // namespace

struct OutgoingReader::Impl {
    // Held by reference, so the connection must outlive the reader and the statements prepared on
    // it.
    db::Connection& conn;
    // One SELECT per table name, prepared on first use. References to map entries stay valid when
    // later tables are added.
    std::map<std::string, db::Statement, std::less<>> rows;
    std::optional<db::Statement> stamps;
};

OutgoingReader::OutgoingReader(db::Connection& conn) : impl_(std::make_unique<Impl>(Impl{conn, {}, {}})) {}
OutgoingReader::~OutgoingReader() = default;

db::Connection& OutgoingReader::connection() {
    return impl_->conn;
}

std::optional<OutgoingRow> OutgoingReader::row(const db::SyncTable& table, std::string_view entity_id) {
    const std::string name = table.table;
    OutgoingRow out;
    out.row = core::Json::object();
    bool has_version = false;
    try {
        auto it = impl_->rows.find(name);
        if (it == impl_->rows.end())
            it = impl_->rows
                     .emplace(name,
                              impl_->conn.prepare("SELECT * FROM " + db::checked_identifier(name) + " WHERE id = ?"))
                     .first;
        db::Statement& st = it->second;
        // Lives until the end of the try block, so the statement is reset on the early return for
        // a missing row, on an error, and before the lot's movements are read further down.
        ResetAfterUse reset{st};
        st.bind(1, entity_id);
        if (!st.step()) return std::nullopt;
        for (int i = 0; i < st.column_count(); ++i) {
            const std::string column = st.column_name(i);
            // The storage class is taken before the value is read, because SQLite leaves the
            // reported type undefined once a read has converted the value.
            const int type = sqlite3_column_type(st.handle(), i);
            // The version and the tombstone flag are picked up before the allow-list test, so they
            // are filled in even for a table that does not share these columns.
            if (column == "sync_version") {
                has_version = true;
                out.sync_version = st.int64(i);
            }
            // An integer 1 marks a tombstone; NULL, 0 or a text '1' does not.
            if (column == "is_deleted") out.tombstoned = type == SQLITE_INTEGER && st.int64(i) != 0;
            if (table.allow_list && !allowed(table, column) && !db::is_lot_quantity_column(name, column)) continue;
            switch (type) {
                case SQLITE_INTEGER:
                    out.row[column] = st.int64(i);
                    break;
                case SQLITE_FLOAT:
                    out.row[column] = st.real(i);
                    break;
                case SQLITE_TEXT:
                    out.row[column] = st.text(i);
                    break;
                // NULL and blob values both end up here.
                default:
                    out.row[column] = nullptr;
                    break;
            }
        }
    } catch (const db::DbError& e) {
        throw CatchUpError("Failed to read " + name + " " + std::string(entity_id) + ": " + e.what());
    }
    // SELECT * does not fail when a column is absent, so the absence has to be noticed here;
    // otherwise the row would go out with version 0.
    if (!has_version)
        throw CatchUpError("Failed to read the version of " + name + " " + std::string(entity_id) +
                           ": no such column: sync_version");
    // The stored quantity already includes the lot's live movements, so it is turned back into the
    // base quantity. A lot that began with 10 and had a live movement taking 3 holds 7, and is
    // sent as 10. A NULL quantity is not a number and stays null.
    if (name == "inventory_lots") {
        auto q = out.row.find("quantity");
        if (q != out.row.end() && q->is_number()) {
            double base;
            try {
                base = inventory::lot_opening_quantity(impl_->conn, std::string(entity_id), q->get<double>());
            } catch (const std::exception& e) {
                throw CatchUpError(e.what());
            }
            // JSON has no notation for infinity or NaN, so such a result is sent as null.
            if (std::isfinite(base))
                *q = base;
            else
                *q = nullptr;
        }
    }
    return out;
}

std::optional<OutgoingChange> OutgoingReader::change(const db::SyncTable& table, std::string_view entity_id) {
    std::optional<OutgoingRow> row = this->row(table, entity_id);
    if (!row) return std::nullopt;
    // The set-aside lookup runs just for tombstoned rows; a live row skips it. It stands outside a
    // try block, so its error reaches the caller unchanged.
    if (row->tombstoned && !is_set_aside_row(impl_->conn, table.entity_type, entity_id)) return std::nullopt;
    return OutgoingChange{std::move(row->row), row->sync_version};
}

// Stamps are looked up by the table's entity type, not by its table name. The rows are first
// gathered by field name and filtered afterwards, so a stamp that is not sent is still read.
wire::FieldTimestamps OutgoingReader::stamps(const db::SyncTable& table, std::string_view entity_id) {
    StampMap stored;
    try {
        if (!impl_->stamps)
            impl_->stamps.emplace(impl_->conn.prepare(
                "SELECT field_name, updated_at, device_id FROM field_timestamps WHERE entity_type = ? AND "
                "entity_id = ?"));
        db::Statement& st = *impl_->stamps;
        ResetAfterUse reset{st};
        st.bind(1, table.entity_type).bind(2, entity_id);
        while (st.step()) stored[st.text(0)] = FieldTimestamp{st.text(1), st.text(2)};
    } catch (const std::exception& e) {
        stamps_failed(table, entity_id, e.what());
    }
    return outgoing_stamps(table, std::move(stored));
}

bool OutgoingReader::shareable(const db::SyncTable& table, std::string_view entity_id) {
    try {
        return db::row_matches_predicate(impl_->conn, table, entity_id);
    } catch (const std::exception& e) {
        throw CatchUpError(e.what());
    }
}

std::optional<wire::EntityDeleteBody> OutgoingReader::removal_body(const db::SyncTable& table,
                                                                   std::string_view entity_id) {
    // The predicate is tested first, so a withheld row is turned away before its content or stamps
    // are loaded.
    if (!shareable(table, entity_id)) return std::nullopt;
    std::optional<OutgoingRow> row = this->row(table, entity_id);
    if (!row || !row->tombstoned) return std::nullopt;
    return wire::EntityDeleteBody{std::move(row->row), stamps(table, entity_id)};
}

namespace {

// Runs `read` on a connection of the pool; a failure to get one reads as the
// failure of the read named by `what`.
template <class Read>
auto on_pool(db::Pool& pool, std::string_view what, Read read) {
    // The connection is a local of this function and stays borrowed until `read` has returned.
    // Just the acquire is wrapped: errors thrown by `read` pass through with their own text.
    std::optional<db::PooledConnection> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception& e) {
        throw CatchUpError(std::string(what) + ": " + e.what());
    }
    return read(**conn);
}

// Prefers the table name and falls back to the given type when the registry does not know it, so
// \"patient\" with id 7 gives \"Failed to read patients 7\". It runs before the pool is asked,
// hence before an unknown type has been turned into an empty result.
std::string read_failure(std::string_view entity_type, std::string_view entity_id) {
    const db::SyncTable* table = db::sync_table_by_entity(entity_type);
    return "Failed to read " + std::string(table ? table->table : entity_type) + " " + std::string(entity_id);
}

}  // namespace

std::optional<OutgoingRow> read_outgoing_row(db::Connection& conn, std::string_view entity_type,
                                             std::string_view entity_id) {
    const db::SyncTable* table = db::sync_table_by_entity(entity_type);
    if (!table) return std::nullopt;
    // This reader lasts for one call, so its statement is prepared anew each time; a loop over
    // many rows should keep one OutgoingReader instead.
    OutgoingReader reader(conn);
    return reader.row(*table, entity_id);
}

std::optional<OutgoingRow> read_outgoing_row(db::Pool& pool, std::string_view entity_type, std::string_view entity_id) {
    return on_pool(pool, read_failure(entity_type, entity_id),
                   [&](db::Connection& conn) { return read_outgoing_row(conn, entity_type, entity_id); });
}

std::optional<OutgoingChange> resolve_outgoing_change(db::Connection& conn, std::string_view entity_type,
                                                      std::string_view entity_id) {
    const db::SyncTable* table = db::sync_table_by_entity(entity_type);
    if (!table) return std::nullopt;
    OutgoingReader reader(conn);
    return reader.change(*table, entity_id);
}

std::optional<OutgoingChange> resolve_outgoing_change(db::Pool& pool, std::string_view entity_type,
                                                      std::string_view entity_id) {
    return on_pool(pool, read_failure(entity_type, entity_id),
                   [&](db::Connection& conn) { return resolve_outgoing_change(conn, entity_type, entity_id); });
}

std::optional<wire::EntityDeleteBody> build_removal_body(db::Connection& conn, std::string_view entity_type,
                                                         std::string_view entity_id) {
    const db::SyncTable* table = db::sync_table_by_entity(entity_type);
    if (!table) return std::nullopt;
    OutgoingReader reader(conn);
    return reader.removal_body(*table, entity_id);
}

std::optional<wire::EntityDeleteBody> build_removal_body(db::Pool& pool, std::string_view entity_type,
                                                         std::string_view entity_id) {
    return on_pool(pool, read_failure(entity_type, entity_id),
                   [&](db::Connection& conn) { return build_removal_body(conn, entity_type, entity_id); });
}

// Here the stamps are looked up by the entity type passed in, while `table` supplies the
// allow-list and the name in the error text, so both arguments must describe the same table.
wire::FieldTimestamps load_outgoing_field_stamps(db::Connection& conn, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id) {
    StampMap stored;
    try {
        stored = load_field_timestamps(conn, entity_type, entity_id);
    } catch (const std::exception& e) {
        stamps_failed(table, entity_id, e.what());
    }
    return outgoing_stamps(table, std::move(stored));
}

wire::FieldTimestamps load_outgoing_field_stamps(db::Pool& pool, const db::SyncTable& table,
                                                 std::string_view entity_type, std::string_view entity_id) {
    std::optional<db::PooledConnection> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception& e) {
        // Worded like stamps_failed, so a caller sees the same message whether the connection or
        // the read failed.
        throw CatchUpError("Failed to read field stamps of " + std::string(table.table) + " " + std::string(entity_id) +
                           ": " + e.what());
    }
    return load_outgoing_field_stamps(**conn, table, entity_type, entity_id);
}

bool request_selects(const std::optional<std::vector<std::string>>& entity_types, const db::SyncTable& table) {
    if (!entity_types) return true;
    // Names are compared exactly, including case. A name that matches no table selects nothing and
    // raises no error.
    return std::any_of(entity_types->begin(), entity_types->end(),
                       [&](const std::string& name) { return name == table.table || name == table.entity_type; });
}

}  // namespace talvenora::lan::data
