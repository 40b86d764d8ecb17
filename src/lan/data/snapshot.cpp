/*
 * Copies the synchronised tables out of one database as a single checked document, and writes such
 * a document into another database that may already hold data. An export reads the tables and the
 * receipt baselines inside one transaction, then serializes, measures and hashes them. An import
 * runs in one write transaction: it notes what the database holds, writes each table's rows
 * through TableImport, then re-sequences stock and derives invoices, orders, plans and
 * reservations again before committing. Tables must arrive in ascending name order, because the
 * local stock is read between the items and their batches and movements. The bytes are first tried
 * as a stream, and if that does not succeed the whole document is parsed and imported from the
 * start.
 */
#include "lan/data/snapshot.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "billing/derivation.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/intent.hpp"
#include "db/natural_key.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "inventory/ledger.hpp"
#include "inventory/reservations.hpp"
#include "lan/data/merge.hpp"
#include "lan/data/stock.hpp"
#include "lan/net/chat_port.hpp"
#include "platform/machine_id.hpp"
#include "purchasing/purchase_order.hpp"
#include "visits/convergence.hpp"
#include "visits/planned_quantity.hpp"

namespace talvenora::lan::data {

using core::Json;

namespace {

// Plain failures carry their whole wording here; refusals that have a code go through
// core::refusal instead.
[[noreturn]] void snapshot_fail(const std::string& text) {
    throw std::runtime_error(text);
}

// A null list means the registry sets no restriction, so each name passes.
bool in_list(const std::vector<std::string_view>* list, std::string_view name) {
    return !list || std::find(list->begin(), list->end(), name) != list->end();
}

// ---- export -------------------------------------------------------------------------

// A table that could not be read; `absent` when the database has no such
// table at all (an older schema), which the export skips.
struct TableFailure {
    // Not derived from std::exception, so the handlers for that type let it through and it reaches
    // the per-table handler in export_snapshot, which decides between skipping and refusing.
    std::string text;
    bool absent = false;
};

// Called once a read has already failed, to tell a missing table from a broken one. If the look-up
// itself throws, `absent` stays false and the export is refused rather than quietly leaving the
// table out.
TableFailure table_failure(db::Connection& conn, std::string_view table, std::string text) {
    bool absent = false;
    try {
        absent = !conn.has_table(table);
    } catch (const std::exception&) {
        // A database that cannot even list its tables fails the export.
    }
    return TableFailure{std::move(text), absent};
}

// The table's field stamps in one ordered read, grouped by row.
std::unordered_map<std::string, wire::FieldTimestamps> table_stamps(db::Connection& conn, const db::SyncTable& t,
                                                                    bool keep_password_hash) {
    // Keyed by row id, then by field name. The same two filters as in export_table apply, so a
    // withheld column does not show up through its stamp either.
    std::unordered_map<std::string, wire::FieldTimestamps> out;
    try {
        auto st = conn.prepare(
            "SELECT entity_id, field_name, updated_at, device_id FROM field_timestamps WHERE entity_type = ? "
            "ORDER BY entity_id, field_name");
        st.bind(1, t.entity_type);
        while (st.step()) {
            std::string field = st.text(1);
            if (!in_list(t.snapshot_columns, field)) continue;
            if (!keep_password_hash && field == "password_hash") continue;
            out[st.text(0)][std::move(field)] = wire::FieldTimestamp{st.text(2), st.text(3)};
        }
    } catch (const std::exception& e) {
        throw table_failure(conn, "field_timestamps", std::string("Failed to get field timestamps: ") + e.what());
    }
    return out;
}

// Selects whatever columns this schema has and narrows them by name afterwards, so a listed column
// the table lacks is simply not sent.
std::vector<SnapshotRow> export_table(db::Connection& conn, const db::SyncTable& t, bool keep_password_hash) {
    std::string sql = "SELECT * FROM " + db::checked_identifier(t.table);
    if (t.predicate) sql += std::string(" WHERE ") + t.predicate;
    // Movements are sent in the order they were inserted; resequence_stock on the receiving side
    // lays them back in the order they arrive.
    if (std::string_view(t.table) == "inventory_transactions") sql += " ORDER BY rowid";
    std::vector<SnapshotRow> rows;
    std::optional<db::Statement> st;
    try {
        // SQLite resolves table names while preparing, so a missing table already shows up here
        // and not at the first step.
        st.emplace(conn.prepare(sql));
    } catch (const std::exception& e) {
        throw table_failure(conn, t.table, fmt::format("Failed to query {}: {}", t.table, e.what()));
    }
    // The kept columns in ascending byte order of their names.
    std::vector<std::pair<std::string, int>> columns;
    // Column positions are settled once per table, so the row loop below does no name checks.
    for (int i = 0; i < st->column_count(); ++i) {
        std::string name = st->column_name(i);
        if (!in_list(t.snapshot_columns, name)) continue;
        if (!keep_password_hash && name == "password_hash") continue;
        columns.emplace_back(std::move(name), i);
    }
    std::sort(columns.begin(), columns.end());
    // Read in one go before the rows, which saves a stamp query for each row.
    auto stamps = table_stamps(conn, t, keep_password_hash);
    try {
        sqlite3_stmt* h = st->handle();
        while (st->step()) {
            Json data = Json::object();
            for (const auto& [name, i] : columns) {
                // Switches on the type stored in this cell, not on the declared column type, since
                // SQLite lets the two differ from row to row.
                switch (sqlite3_column_type(h, i)) {
                    case SQLITE_INTEGER:
                        data[name] = static_cast<std::int64_t>(sqlite3_column_int64(h, i));
                        break;
                    case SQLITE_FLOAT: {
                        const double v = sqlite3_column_double(h, i);
                        // An infinity has no JSON number. The column is left out instead of sent
                        // as null, so an importer that holds the row keeps its own value.
                        if (std::isfinite(v)) data[name] = v;
                        break;
                    }
                    case SQLITE_TEXT:
                        data[name] = std::string(st->text_view(i));
                        break;
                    default:
                        data[name] = nullptr;
                        break;  // NULL and BLOB
                }
            }
            auto id = data.find("id");
            // The id is what rows and stamps are matched by on import, so a row without a
            // non-empty text id is not exported.
            if (id == data.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
            SnapshotRow row;
            row.id = id->get<std::string>();
            auto created = data.find("created_at");
            if (created != data.end() && created->is_string()) row.created_at = created->get<std::string>();
            auto updated = data.find("updated_at");
            if (updated != data.end() && updated->is_string()) row.updated_at = updated->get<std::string>();
            if (auto s = stamps.find(row.id); s != stamps.end()) row.field_timestamps = std::move(s->second);
            // Moved last: `id`, `created` and `updated` above point into `data`.
            row.data = std::move(data);
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        throw table_failure(conn, t.table, fmt::format("Failed to query {}: {}", t.table, e.what()));
    }
    return rows;
}

// Rolls a read or write transaction back unless it was finished.
struct OpenTransaction {
    // Must be destroyed while the connection is still leased, so it is declared after the lease.
    // The owner clears `open` once COMMIT has succeeded.
    db::Connection& conn;
    bool open = true;
    ~OpenTransaction() {
        if (!open) return;
        try {
            conn.execute("ROLLBACK");
        } catch (...) {
            // A destructor must not throw; SQLite rolls an open transaction back on close.
        }
    }
};

}  // namespace

// Returns the bytes with metadata that describes them. A table this schema lacks is skipped with a
// warning; any other read failure ends the export, so a partly read table is not passed off as
// complete.
ExportedSnapshot export_snapshot(db::Pool& pool, const std::string& device_id, const std::string& organization_id,
                                 const SnapshotExportOptions& options) {
    SnapshotData s;
    {
        auto conn = pool.acquire();
        try {
            // One transaction around all the reads gives the tables the same moment in time.
            // Without it a movement could be exported without the batch or item written just
            // before it.
            conn->execute("BEGIN");
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to begin snapshot export transaction: ") + e.what());
        }
        OpenTransaction tx{conn.get()};
        for (const db::SyncTable& t : db::sync_tables()) {
            try {
                auto rows = export_table(*conn, t, options.keep_password_hash);
                // Counted before the move on the next line, which would leave `rows` empty.
                s.metadata.entity_counts[t.table] = rows.size();
                s.entities[t.table] = std::move(rows);
            } catch (const TableFailure& f) {
                // An existing table that cannot be read refuses the whole export. A skipped table
                // gets neither a count nor an entry in the document.
                if (!f.absent) throw core::refusal("SNAPSHOT_EXPORT_FAILED_TABLE_REFUSING", {t.table, f.text});
                core::log_warn("[Snapshot] Skipping absent table {}: {}", t.table, f.text);
            }
        }
        // Read inside the same transaction, so the baselines agree with the movements exported
        // above. No table is optional here: a failure of any kind ends the export.
        try {
            auto st = conn->prepare(
                "SELECT purchase_order_id, item_id, lot_id, value_before FROM po_receipt_baselines ORDER BY "
                "purchase_order_id, item_id, lot_id");
            while (st.step())
                s.po_receipt_baselines.push_back(BaselineRow{st.text(0), st.text(1), st.text(2), st.real(3)});
        } catch (const std::exception& e) {
            snapshot_fail(std::string("reading the receipt baselines: ") + e.what());
        }
        try {
            conn->execute("COMMIT");
            // Cleared only after COMMIT returns; if COMMIT throws, the guard still rolls back.
            tx.open = false;
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to finish snapshot export transaction: ") + e.what());
        }
    }
    // The connection is back in the pool by now, so serializing and hashing a large document does
    // not hold it.
    s.metadata.created_at = core::rfc3339_now();
    s.metadata.created_by_device = device_id;
    s.metadata.organization_id = organization_id;
    ExportedSnapshot out;
    try {
        // Size and checksum are not set yet, so the document itself does not carry them: they are
        // computed from these very bytes and exist only in the returned metadata.
        out.bytes = write_snapshot_document(s);
    } catch (const std::exception& e) {
        snapshot_fail(std::string("Failed to serialize snapshot: ") + e.what());
    }
    // A document of exactly the cap still passes; one byte more is refused.
    if (out.bytes.size() > kSnapshotByteCap)
        throw core::refusal("SNAPSHOT_TOO_LARGE_FOR_LAN",
                            {std::to_string(out.bytes.size()), std::to_string(kSnapshotByteCap)});
    out.metadata = std::move(s.metadata);
    out.metadata.total_size = out.bytes.size();
    out.metadata.checksum = core::sha256_hex(out.bytes);
    return out;
}

// Carries the description without the rows, with the table counts as a nested object keyed by
// table name.
Json snapshot_metadata_json(const SnapshotMetadata& m) {
    Json counts = Json::object();
    for (const auto& [k, v] : m.entity_counts) counts[k] = v;
    return Json{{"created_at", m.created_at},           {"created_by_device", m.created_by_device},
                {"organization_id", m.organization_id}, {"entity_counts", std::move(counts)},
                {"total_size", m.total_size},           {"checksum", m.checksum}};
}

// Throws on both paths, so callers need no return after it. The codes compared are SQLite's
// extended ones: a unique or primary key clash becomes a refusal naming row and table, while other
// failures, such as a NOT NULL violation, keep the general wording.
void fail_import_row(std::string_view row_id, std::string_view table, const std::exception& failure) {
    const std::string db_error = failure.what();
    const auto* engine = dynamic_cast<const db::DbError*>(&failure);
    if (engine && (engine->code() == SQLITE_CONSTRAINT_UNIQUE || engine->code() == SQLITE_CONSTRAINT_PRIMARYKEY))
        throw core::refusal("SNAPSHOT_ROW_CLASH", {std::string(row_id), std::string(table), db_error});
    snapshot_fail(fmt::format("Failed to import entity into {}: {}", table, db_error));
}

// ---- import -----------------------------------------------------------------------------

namespace {

// Where an import's notes go: to the log at once, or held until the caller
// knows the import is kept (a streamed attempt that falls back is silent).
class ImportNotes {
public:
    // `hold` is fixed for the object's life; release() empties the held lines but does not switch
    // to logging at once.
    explicit ImportNotes(bool hold) : hold_(hold) {}
    void add(std::string line) {
        if (hold_)
            held_.push_back(std::move(line));
        else
            core::log_warn(line);
    }
    void release() {
        for (const std::string& line : held_) core::log_warn(line);
        held_.clear();
    }

private:
    bool hold_;
    std::vector<std::string> held_;
};

// Reads a flag however the sender stored it: 1, true and "1" count as set, while 0, false, "0", an
// empty string, null and a missing member do not. Any other text, even "false", counts as set.
bool truthy(const Json* v) {
    if (!v) return false;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        return !s.empty() && s != "0";
    }
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_boolean()) return v->get<bool>();
    return false;
}

// The pointer leads into `object`, so it is valid only while that object lives unchanged.
const Json* find_member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Maps a JSON value to the nearest SQLite type: booleans become 0 or 1, and arrays and objects are
// stored as compact JSON text.
void bind_value(db::Statement& st, int i, const Json& v) {
    if (v.is_null())
        st.bind(i, nullptr);
    else if (v.is_boolean())
        st.bind(i, static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
    else if (v.is_number_unsigned()) {
        // Unsigned values are tested before signed ones because the JSON library also reports them
        // as integers.
        const auto u = v.get<std::uint64_t>();
        // SQLite integers are signed 64-bit. 9223372036854775808 is one above the largest, so it
        // is bound as a floating-point number, which may lose low digits, instead of wrapping to a
        // negative one.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            st.bind(i, static_cast<double>(u));
        else
            st.bind(i, static_cast<std::int64_t>(u));
    } else if (v.is_number_integer())
        st.bind(i, v.get<std::int64_t>());
    else if (v.is_number())
        st.bind(i, v.get<double>());
    else if (v.is_string())
        st.bind(i, v.get_ref<const std::string&>());
    else
        st.bind(i, core::dump_compact(v));
}

// One movement as this database held it before the import; resequence_stock decides from these
// flags whether it counts again.
struct LocalMovement {
    std::string id;
    bool deleted = false;
    // Set for a row that meets kReceipt. Such a movement is laid back live even if it was deleted
    // here.
    bool receipt = false;
    // Deleted here, with a deletion as the latest delete or restore in the change log. Only these
    // deletions are applied again over a live movement from the snapshot.
    bool voided = false;
};

// What the stock re-sequence needs: the snapshot's items, movements and
// batches, gathered as their rows are read, and this database's own movement
// history and batches of those items from before any of them is written.
struct StockCapture {
    std::vector<std::string> items;
    std::vector<std::pair<std::string, bool>> movements;  // (id, deleted) in source order
    // The same ids and flags as `movements`, for asking whether the snapshot holds a given
    // movement and in what state.
    std::unordered_map<std::string, bool> movement_deleted;
    // Ids of the snapshot's batches; a local batch found here is not seeded back to its opening
    // quantity.
    std::unordered_set<std::string> lots;
    // Grouped by item in the order of `items`, and within an item in insertion order, which is the
    // order they are replayed in.
    std::vector<LocalMovement> history;
    // This database's batches of the snapshot's items with their opening
    // quantities; those the snapshot does not hold are seeded back.
    std::vector<std::pair<std::string, double>> local_lots;
};

// Spliced into a CASE in capture_local_stock. The column names are unqualified, so the query using
// it must have just one table in scope that holds them.
constexpr const char* kReceipt =
    "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id IS "
    "NOT NULL";

// Gathers ids as rows pass, before they are written; rows of other tables are ignored.
void collect_stock_row(StockCapture& c, std::string_view table, const SnapshotRow& r) {
    if (table == "inventory_items") {
        c.items.push_back(r.id);
    } else if (table == "inventory_transactions") {
        // A missing is_deleted counts as live.
        const bool deleted = truthy(find_member(r.data, "is_deleted"));
        c.movements.emplace_back(r.id, deleted);
        c.movement_deleted[r.id] = deleted;
    } else if (table == "inventory_lots") {
        c.lots.insert(r.id);
    }
}

// EXISTS stops at the first row, so the cost does not grow with the table.
bool table_has_rows(db::Connection& conn, const char* table) {
    return conn.query_int("SELECT EXISTS (SELECT 1 FROM " + db::checked_identifier(table) + ")") != 0;
}

// Reads this database's history and batches of the snapshot's items. Runs
// once the snapshot's items are known and before its batches and movements
// are written (no trigger of the tables written before touches what it reads).
void capture_local_stock(db::Connection& conn, StockCapture& c) {
    // With no items in the snapshot there is no stock to reconcile, and the empty history later
    // turns resequence_stock into a no-op.
    if (c.items.empty()) return;
    bool has_movements = false, has_lots = false;
    try {
        has_movements = table_has_rows(conn, "inventory_transactions");
        has_lots = table_has_rows(conn, "inventory_lots");
    } catch (const std::exception& e) {
        snapshot_fail(std::string("reading the stock history before an import: ") + e.what());
    }
    if (!has_movements && !has_lots) return;
    // The fourth column is the operation of the newest delete or restore logged for the movement,
    // or NULL when there is none. Both spellings of the entity type are accepted, since the log is
    // searched by either.
    auto history = conn.prepare(fmt::format(
        "SELECT t.id, COALESCE(t.is_deleted, 0), CASE WHEN {} THEN 1 ELSE 0 END, (SELECT c.operation FROM "
        "sync_changelog c WHERE c.entity_id = t.id AND c.entity_type IN ('inventory_transaction', "
        "'inventory_transactions') AND c.operation IN ('delete', 'restore') ORDER BY c.rowid DESC LIMIT 1) FROM "
        "inventory_transactions t WHERE t.item_id = ? ORDER BY t.rowid",
        kReceipt));
    auto lots = conn.prepare("SELECT id, quantity FROM inventory_lots WHERE item_id = ? ORDER BY rowid");
    for (const std::string& item : c.items) {
        if (has_movements) {
            try {
                // One prepared statement serves all items; it must be reset before a new id can be
                // bound.
                history.reset();
                history.bind(1, item);
                while (history.step()) {
                    LocalMovement m{history.text(0), history.int64(1) != 0, history.int64(2) != 0, false};
                    // For example, a row with is_deleted = 1 whose last entry is "delete" is
                    // voided. With "restore" as the last entry, or no entry at all, it is deleted
                    // but not voided.
                    m.voided = m.deleted && !history.is_null(3) && history.text(3) == "delete";
                    c.history.push_back(std::move(m));
                }
            } catch (const std::exception& e) {
                snapshot_fail(fmt::format("reading the stock history of item {} before an import: {}", item, e.what()));
            }
        }
        if (!has_lots) continue;
        // The batches are collected first and their opening quantities worked out afterwards, so
        // the call that takes the same connection does not run in the middle of this read.
        std::vector<std::pair<std::string, double>> found;
        try {
            lots.reset();
            lots.bind(1, item);
            while (lots.step()) found.emplace_back(lots.text(0), lots.real(1));
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("reading the batches of item {} before an import: {}", item, e.what()));
        }
        // Stores the opening quantity, not the current one, because the local movements are
        // applied again on top of it.
        for (auto& [lot, quantity] : found)
            c.local_lots.emplace_back(lot, inventory::lot_opening_quantity(conn, lot, quantity));
    }
}

// For statements without parameters; `failure` is a prefix, and the engine's own text follows it.
void run(db::Connection& conn, const std::string& sql, const std::string& failure) {
    try {
        conn.execute(sql);
    } catch (const std::exception& e) {
        snapshot_fail(failure + e.what());
    }
}

// Rebuilds the movement history of the snapshot's items: the source's movements first, in the
// source's order, then those only this database holds. Rows are set aside, deleted and inserted
// again because the insertion order is the order of the history. Voids made here are applied last.
void resequence_stock(db::Connection& conn, const StockCapture& c) {
    // Without local movements the snapshot's rows were just inserted in the order they came, so
    // there is nothing to reorder.
    if (c.history.empty()) return;
    // The CREATE below fails if this connection still has a table of that name.
    run(conn, "DROP TABLE IF EXISTS temp.po_resequence", "preparing the re-sequence: ");
    std::string marks;
    // Builds one marker per item: three items give "?, ?, ?".
    for (std::size_t i = 0; i < c.items.size(); ++i) marks += i ? ", ?" : "?";
    // Both statements use the same item list, bound from position 1 in the order of `items`.
    auto with_items = [&](const std::string& sql, const char* failure) {
        try {
            auto st = conn.prepare(sql);
            for (std::size_t i = 0; i < c.items.size(); ++i) st.bind(static_cast<int>(i + 1), c.items[i]);
            st.run();
        } catch (const std::exception& e) {
            snapshot_fail(std::string(failure) + e.what());
        }
    };
    // The copy keeps the column order, which the SELECT * that lays rows back relies on. It does
    // not keep the rowids, so each row gets a new one when inserted again.
    with_items(
        "CREATE TEMP TABLE po_resequence AS SELECT * FROM inventory_transactions WHERE item_id IN (" + marks + ")",
        "copying the stock history aside: ");
    with_items("DELETE FROM inventory_transactions WHERE item_id IN (" + marks + ")", "clearing the stock history: ");
    auto lay = conn.prepare("INSERT INTO inventory_transactions SELECT * FROM temp.po_resequence WHERE id = ?");
    auto restore = conn.prepare("UPDATE inventory_transactions SET is_deleted = ? WHERE id = ?");
    for (const auto& [id, deleted] : c.movements) {
        std::int64_t laid = 0;
        try {
            lay.reset();
            lay.bind(1, id);
            laid = lay.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("laying movement {} back in the source's order: {}", id, e.what()));
        }
        // Nothing was laid when the movement was not among the rows set aside, for instance
        // because its item is not in the snapshot. Its row was not deleted either, so it stays as
        // written.
        if (laid == 0) continue;
        try {
            restore.reset();
            // The merge takes the larger is_deleted, so a movement deleted here and live at the
            // source reads 1 by now. It is put back to the source's 0 here, and the void loop
            // below decides whether the local deletion stands.
            restore.bind(1, static_cast<std::int64_t>(deleted ? 1 : 0)).bind(2, id);
            restore.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("restoring the source's state of movement {}: {}", id, e.what()));
        }
    }
    // A batch unknown to the snapshot goes back to its opening quantity before the local movements
    // are settled. Left at its current quantity, it would have them counted twice.
    for (const auto& [lot, quantity] : c.local_lots) {
        if (c.lots.count(lot)) continue;
        try {
            auto st = conn.prepare("UPDATE inventory_lots SET quantity = ? WHERE id = ?");
            st.bind(1, quantity).bind(2, lot);
            st.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("seeding batch {}: {}", lot, e.what()));
        }
    }
    // Clears the applied quantity, since the movement is about to be settled afresh against the
    // rebuilt stock.
    auto reset = conn.prepare("UPDATE inventory_transactions SET applied_quantity = NULL, is_deleted = ? WHERE id = ?");
    for (const LocalMovement& m : c.history) {
        // Movements the snapshot also holds were laid in the first loop; a second insert would
        // duplicate them.
        if (c.movement_deleted.count(m.id)) continue;
        // A deleted ordinary movement stays deleted and is not settled. A receipt comes back live
        // even if deleted here; finish() later derives the withdrawal of each purchase order.
        const bool keep = m.receipt || !m.deleted;
        try {
            lay.reset();
            lay.bind(1, m.id);
            lay.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("laying movement {} back: {}", m.id, e.what()));
        }
        try {
            reset.reset();
            reset.bind(1, static_cast<std::int64_t>(keep ? 0 : 1)).bind(2, m.id);
            reset.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("resetting movement {}: {}", m.id, e.what()));
        }
        // Settled one by one right after being laid back, so each sees the effect of those before
        // it. The reset above has to come first.
        if (keep) settle_received_movement(conn, m.id);
    }
    for (const LocalMovement& m : c.history) {
        auto s = c.movement_deleted.find(m.id);
        // Left over are movements both sides hold that were voided here and are live at the
        // source. If the source has deleted it too, its quantities already reflect that and
        // nothing is unwound.
        if (!m.voided || s == c.movement_deleted.end() || s->second) continue;
        try {
            auto st = conn.prepare(
                "UPDATE inventory_transactions SET is_deleted = 1 WHERE id = ? AND "
                "COALESCE(is_deleted, 0) = 0");
            st.bind(1, m.id);
            st.run();
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("taking void {} back out: {}", m.id, e.what()));
        }
        // Takes the movement's effect back out of stock, after the row has been marked deleted.
        inventory::unwind_inventory_movement(conn, m.id);
    }
    run(conn, "DROP TABLE IF EXISTS temp.po_resequence", "finishing the re-sequence: ");
}

// Called before the first write, so the ids are those this database held on its own.
std::vector<std::string> read_ids(db::Connection& conn, const char* table, const char* failure) {
    std::vector<std::string> ids;
    try {
        auto st = conn.prepare(std::string("SELECT id FROM ") + table);
        while (st.step()) ids.push_back(st.text(0));
    } catch (const std::exception& e) {
        snapshot_fail(std::string(failure) + e.what());
    }
    return ids;
}

// A row's columns to write, in ascending byte order, each viewing the
// snapshot's value or holding its clamped replacement.
struct WorkValue {
    // Points into the snapshot row, as do the keys of Work, so the row must outlive the Work built
    // from it.
    const Json* view;
    // Set only when the value was clamped. The snapshot is const and is not altered.
    std::optional<Json> own;
    explicit WorkValue(const Json& v) : view(&v) {}
    const Json& get() const { return own ? *own : *view; }
};
using Work = std::map<std::string_view, WorkValue, std::less<>>;

// Writes the rows of one table. Columns are read once per table; the insert
// of a new row is prepared once per set of columns.
class TableImport {
public:
    TableImport(db::Connection& conn, const db::SyncTable& t, ImportNotes& log) : conn_(conn), t_(t), log_(log) {
        try {
            // Tells which columns this schema has; columns the sender has beyond these are dropped
            // in row().
            auto st = conn.prepare(std::string("SELECT name FROM pragma_table_info('") + t.table + "')");
            while (st.step()) columns_.insert(st.text(0));
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("read receiver columns for {}: {}", t.table, e.what()));
        }
        try {
            // A table that does not exist gives an empty column list above without an error; this
            // query is what fails for it.
            fresh_ = !table_has_rows(conn, t.table);
        } catch (const std::exception& e) {
            snapshot_fail(fmt::format("read receiver rows for {}: {}", t.table, e.what()));
        }
        // Prepared once per table and reused for each row.
        held_.emplace(conn.prepare("SELECT * FROM " + db::checked_identifier(t.table) + " WHERE id = ?"));
        stamps_.emplace(conn.prepare(
            "SELECT field_name, updated_at, device_id FROM field_timestamps WHERE entity_type = ? AND entity_id = ?"));
        // Overwrites an existing stamp without comparing, so the caller must already have decided
        // that the snapshot's stamp wins.
        upsert_stamp_.emplace(conn.prepare(
            "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id, field_name) DO UPDATE SET updated_at = "
            "excluded.updated_at, device_id = excluded.device_id, value_hash = excluded.value_hash"));
    }

    // Reduces the row to the columns that may be written, corrects impossible values, then either
    // merges into the row held under this id or inserts a new one.
    void row(const SnapshotRow& r) {
        if (!r.data.is_object()) return;
        const std::string_view table = t_.table;
        if (table == "chat_rooms") {
            const Json* kind = find_member(r.data, "kind");
            // Only rooms of kind "org" are taken from a snapshot; a room with any other kind, or
            // none, is passed over without a note.
            if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "org") return;
        }
        // The working copy: listed, plain, present columns in ascending order.
        Work work;
        for (auto it = r.data.begin(); it != r.data.end(); ++it) {
            const std::string& key = it.key();
            // Names are spliced into SQL text further on, so one that is not a plain identifier is
            // dropped here along with unlisted and unknown columns.
            if (!in_list(t_.snapshot_columns, key) || !db::is_plain_identifier(key) || !columns_.count(key)) continue;
            work.emplace(std::string_view(key), it.value());
        }
        if (work.empty()) return;
        for (auto& [key, slot] : work) {
            const Json& value = slot.get();
            // Applies to columns registered as non-negative: -3 becomes 0, while 0, null and text
            // are left as they are.
            if (!db::is_non_negative_column(table, key) || !value.is_number() || !(value.get<double>() < 0)) continue;
            log_.add(fmt::format(
                "[Snapshot] clamping {}.{} to 0 for row {}: the sending device holds {}, which is not a possible "
                "count of things (importing it would abort the whole bootstrap)",
                table, key, r.id, core::dump_compact(value)));
            // The replacement is also what write_stamp hashes, so stamp and stored value match.
            slot.own = Json(0.0);
        }
        std::optional<Json> local;
        // The look-up is skipped only while the table started empty and this id has not been
        // written yet. With ids a, b, a the second a is looked up and merged.
        if (!fresh_ || written_.count(r.id)) local = held_row(r.id);
        if (!local && table == "users" && work.find("password_hash") == work.end()) {
            // A file export leaves hashes out; a user new here cannot sign in
            // without one, and the column may not be empty.
            log_.add(fmt::format(
                "[Snapshot] skipping user {}: the snapshot carries no password hash and this device does not hold "
                "the user yet",
                r.id));
            return;
        }
        if (local) {
            merge_into_held(r, work, *local);
            return;
        }
        insert_new(r, work);
        // While every row written lands under its own id, the ids written
        // are all the table holds; otherwise each row is looked up again.
        auto id = work.find("id");
        if (fresh_ && id != work.end() && id->second.get().is_string() &&
            id->second.get().get_ref<const std::string&>() == r.id)
            written_.insert(r.id);
        else
            fresh_ = false;
    }

private:
    // Returns the full row, not just the columns a snapshot may carry, or none when the id is
    // unknown here. Blobs read as null.
    std::optional<Json> held_row(const std::string& id) {
        db::Statement& st = *held_;
        st.reset();
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        Json row = Json::object();
        sqlite3_stmt* h = st.handle();
        for (int i = 0; i < st.column_count(); ++i) {
            switch (sqlite3_column_type(h, i)) {
                case SQLITE_INTEGER:
                    row[st.column_name(i)] = static_cast<std::int64_t>(sqlite3_column_int64(h, i));
                    break;
                case SQLITE_FLOAT:
                    row[st.column_name(i)] = sqlite3_column_double(h, i);
                    break;
                case SQLITE_TEXT:
                    row[st.column_name(i)] = std::string(st.text_view(i));
                    break;
                default:
                    row[st.column_name(i)] = nullptr;
                    break;
            }
        }
        // Ends the read before the same table is written.
        st.reset();
        return row;
    }

    // Stores the stamp with a hash of the value as it was bound.
    void write_stamp(const std::string& id, const std::string& field, const wire::FieldTimestamp& stamp,
                     const Work& work) {
        // A stamped field without a value in the working copy gets a NULL hash.
        auto v = work.find(field);
        try {
            db::Statement& st = *upsert_stamp_;
            st.reset();
            st.bind(1, t_.entity_type).bind(2, id).bind(3, field).bind(4, stamp.updated_at).bind(5, stamp.device_id);
            if (v == work.end())
                st.bind(6, nullptr);
            else
                st.bind(6, db::field_value_hash(v->second.get()));
            st.run();
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to import field timestamp: ") + e.what());
        }
    }

    // Columns that only rise when two copies meet: the larger value is kept whichever side has the
    // newer stamp, so a deletion is not undone by a merge.
    bool is_max_column(std::string_view key) const {
        return key == "is_deleted" || db::is_intent_column(t_.table, key);
    }

    // Inserts a row no held row was found for, then records its stamps without comparing them.
    void insert_new(const SnapshotRow& r, const Work& work) {
        std::string signature;
        // Work is sorted, so rows with the same columns give the same text, for example
        // "id,name,", and share one prepared statement.
        for (const auto& [key, value] : work) (signature += key) += ",";
        auto it = inserts_.find(signature);
        if (it == inserts_.end()) {
            std::string names, marks, sets;
            int n = 0;
            for (const auto& [key, value] : work) {
                ++n;
                (names += (n > 1 ? ", " : "")) += key;
                // Markers are numbered from ?1 in the order of the columns, and the binding loop
                // below walks the same map.
                marks += (n > 1 ? ", ?" : "?") + std::to_string(n);
                if (key == "id") continue;
                if (!sets.empty()) sets += ", ";
                // The update part runs when the `id` in the row's data already exists, which can
                // happen if it differs from the id the row was looked up by.
                if (is_max_column(key))
                    sets += fmt::format("{0} = MAX(COALESCE({0}, 0), COALESCE(excluded.{0}, 0))", key);
                else
                    sets += fmt::format("{0} = excluded.{0}", key);
            }
            // With `id` as the sole column there is nothing to update, and an empty SET would not
            // be valid SQL.
            const std::string action = sets.empty() ? "DO NOTHING" : "DO UPDATE SET " + sets;
            it = inserts_
                     .emplace(signature,
                              conn_.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) {}",
                                                        db::checked_identifier(t_.table), names, marks, action)))
                     .first;
        }
        db::Statement& st = it->second;
        try {
            st.reset();
            int n = 0;
            for (const auto& [key, value] : work) bind_value(st, ++n, value.get());
            st.run();
        } catch (const std::exception& e) {
            // ON CONFLICT covers `id` alone, so a clash on another unique index ends up here and
            // is refused as a row clash.
            fail_import_row(r.id, t_.table, e);
        }
        for (const auto& [field, stamp] : r.field_timestamps) {
            if (!in_list(t_.snapshot_columns, field)) continue;
            write_stamp(r.id, field, stamp, work);
        }
    }

    // A row this database holds: each field by its stamps, the local stamp
    // winning over an older or missing snapshot stamp.
    void merge_into_held(const SnapshotRow& r, const Work& work, const Json& local) {
        std::map<std::string, wire::FieldTimestamp> local_stamps;
        {
            db::Statement& st = *stamps_;
            st.reset();
            st.bind(1, t_.entity_type).bind(2, r.id);
            while (st.step()) local_stamps[st.text(0)] = wire::FieldTimestamp{st.text(1), st.text(2)};
            st.reset();
        }
        // Without a local stamp the snapshot wins; with only a local stamp this database does;
        // with both, time and device id go to the same comparison other merges use.
        auto snapshot_wins = [&](const std::string& key) {
            auto s = r.field_timestamps.find(key);
            auto l = local_stamps.find(key);
            if (l == local_stamps.end()) return true;  // a field stamped on neither side, or only in the snapshot
            if (s == r.field_timestamps.end()) return false;
            return received_stamp_wins(s->second.updated_at, s->second.device_id, l->second.updated_at,
                                       l->second.device_id);
        };
        const bool local_tombstone = truthy(find_member(local, "is_deleted"));
        auto deleted = work.find("is_deleted");
        // This database holds the row as deleted and the snapshot does not say so. MAX keeps the
        // 1, so the value does not come from the snapshot.
        const bool kept_tombstone =
            local_tombstone && !truthy(deleted == work.end() ? nullptr : &deleted->second.get());
        std::vector<std::string> sets;
        std::vector<const Json*> values;
        // Fields whose value the snapshot supplied; only their stamps are taken over below.
        std::set<std::string> won;
        for (const auto& [key, value] : work) {
            if (key == "id") continue;
            const std::string name(key);
            if (is_max_column(name)) {
                // Written whatever the stamps say, as the larger value cannot lose: 1 here and 0
                // in the snapshot stays 1, 2 here and 5 there becomes 5.
                sets.push_back(fmt::format("{0} = MAX(COALESCE({0}, 0), COALESCE(?, 0))", name));
                values.push_back(&value.get());
                // A kept tombstone is not counted as won. Otherwise the snapshot's stamp would be
                // recorded against a deletion it did not make.
                if (!(key == "is_deleted" && kept_tombstone) && snapshot_wins(name)) won.insert(name);
                continue;
            }
            // Write-once and ledger columns keep the held value on a merge even if the snapshot's
            // stamp is newer.
            if (db::is_write_once_column(t_.table, key) || db::is_ledger_column(t_.table, key)) continue;
            if (!snapshot_wins(name)) continue;
            sets.push_back(name + " = ?");
            values.push_back(&value.get());
            won.insert(name);
        }
        // Nothing to set means no UPDATE at all; the SQL would otherwise end in an empty SET.
        if (!sets.empty()) {
            std::string sql = "UPDATE " + db::checked_identifier(t_.table) + " SET ";
            for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
            sql += " WHERE id = ?";
            try {
                auto st = conn_.prepare(sql);
                int n = 0;
                for (const Json* v : values) bind_value(st, ++n, *v);
                // The id takes the marker after the last value: with two columns set, it is bound
                // at position 3.
                st.bind(n + 1, r.id);
                st.run();
            } catch (const std::exception& e) {
                fail_import_row(r.id, t_.table, e);
            }
        }
        for (const auto& [field, stamp] : r.field_timestamps) {
            // Keeps stamps and values in step: a field that kept its local value keeps its local
            // stamp as well.
            if (!in_list(t_.snapshot_columns, field) || !won.count(field)) continue;
            write_stamp(r.id, field, stamp, work);
        }
    }

    db::Connection& conn_;
    const db::SyncTable& t_;
    ImportNotes& log_;
    std::set<std::string> columns_;
    // The table was empty when its rows began, and `written_` holds the ids
    // written since: a row under any other id is new without a look-up.
    bool fresh_ = false;
    std::unordered_set<std::string> written_;
    std::optional<db::Statement> held_, stamps_, upsert_stamp_;
    // Keyed by the column list that insert_new builds.
    std::map<std::string, db::Statement> inserts_;
};

}  // namespace

namespace {

// Compares short hashes, since the joining device knows only the hash of its organization. Without
// an expected hash no check is made.
void check_organization(const SnapshotMetadata& m, const std::optional<std::string>& expected_org_hash) {
    const std::string org_hash = core::short_hash(m.organization_id);
    if (expected_org_hash && org_hash != *expected_org_hash)
        snapshot_fail(
            fmt::format("Snapshot organization mismatch: snapshot is for org hash {}, this device is joining {}",
                        org_hash, *expected_org_hash));
}

// One import on one connection and one transaction: what the derivations
// need is read before the first write, the rows arrive table by table in
// ascending order of the tables' names, then come the receipt baselines, the
// stock re-sequence and the derivations, and the commit. Undone when
// destroyed unfinished. Its notes go to `log`.
class SnapshotImport {
public:
    // The order matters: the transaction opens first, and the capture mark and the ids held here
    // are read before any row is written.
    SnapshotImport(db::Connection& conn, ImportNotes& log) : conn_(conn), log_(log) {
        try {
            tx_.emplace(conn);
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to begin snapshot transaction: ") + e.what());
        }
        try {
            // Lets finish() tell the captures this import causes from those that were already
            // there.
            mark_ = db::read_capture_mark(conn);
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to read the capture mark: ") + e.what());
        }
        // Tables are written in order of name, so a row may arrive before the row it refers to.
        // The setting lasts for the current transaction only, so it has to follow its start.
        run(conn, "PRAGMA defer_foreign_keys = ON", "Failed to defer foreign keys for snapshot import: ");
        // These three lists are what finish() derives again: rows held before the import may now
        // rest on data the snapshot brought.
        invoices_ = read_ids(conn, "invoices", "Failed to read the invoices this device holds: ");
        plans_ =
            read_ids(conn, "appointment_materials_planned", "Failed to read the material plans this device holds: ");
        items_ = read_ids(conn, "inventory_items", "Failed to read the inventory items this device holds: ");
    }

    void begin_table(const std::string& table) {
        table_ = table;
        const db::SyncTable* t = db::sync_table_by_name(table);
        // An unknown table leaves `rows_` empty; its rows are then passed over and end_table
        // reports them.
        if (t) rows_.emplace(conn_, *t, log_);
    }

    void row(const SnapshotRow& r) {
        // Gathered before the write, from the row as sent and not as merged.
        collect_stock_row(stock_, table_, r);
        if (rows_) rows_->row(r);
    }

    void end_table(std::size_t count) {
        if (!rows_)
            log_.add(fmt::format(
                "[Snapshot] skipping unknown table '{}' ({} row(s)): this build does not know it. The sending "
                "device is most likely on a newer version; the rest of the snapshot still imports.",
                table_, count));
        // Drops the table's prepared statements before the next table begins.
        rows_.reset();
        // "inventory_items" sorts before "inventory_lots" and "inventory_transactions", so at this
        // point the items are known and the local batches and movements are still as they were.
        if (table_ == "inventory_items") capture_local_stock(conn_, stock_);
    }

    // Each step builds on the one before: baselines, stock, visits, invoices, orders, plans,
    // reservations. A failure at any of them leaves the transaction uncommitted, and it is undone
    // on destruction.
    void finish(const std::vector<BaselineRow>& baselines) {
        db::Connection& conn = conn_;
        const StockCapture& stock = stock_;
        const auto& invoices = invoices_;
        const auto& plans = plans_;
        auto& items = items_;
        const std::int64_t mark = mark_;
        std::optional<db::Transaction>& tx = tx_;
        std::unordered_set<std::string> snapshot_items(stock.items.begin(), stock.items.end());
        std::optional<db::Statement> clear;
        // For the snapshot's items the source's baselines replace the local ones entirely; those
        // of other items stay.
        for (const std::string& item : stock.items) {
            try {
                if (!clear) clear.emplace(conn.prepare("DELETE FROM po_receipt_baselines WHERE item_id = ?"));
                clear->reset();
                clear->bind(1, item);
                clear->run();
            } catch (const std::exception& e) {
                snapshot_fail(fmt::format("replacing the receipt baselines of item {}: {}", item, e.what()));
            }
        }
        try {
            auto st = conn.prepare(
                "INSERT OR REPLACE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES "
                "(?, ?, ?, ?)");
            for (const BaselineRow& b : baselines) {
                // A baseline for an item the snapshot does not hold is ignored, since the local
                // ones for that item were not cleared.
                if (!snapshot_items.count(b.item_id)) continue;
                st.reset();
                st.bind(1, b.purchase_order_id).bind(2, b.item_id).bind(3, b.lot_id).bind(4, b.value_before);
                st.run();
            }
        } catch (const std::exception& e) {
            snapshot_fail(std::string("recording the source's receipt baselines: ") + e.what());
        }

        // Runs before the derivations, which would otherwise work from the stock as it stood
        // halfway through the import.
        resequence_stock(conn, stock);

        std::vector<std::string> visits;
        try {
            visits = visits::completed_visits_after_import(conn);
        } catch (const std::exception& e) {
            snapshot_fail(std::string("reading the completed visits after an import: ") + e.what());
        }
        // Errors from here pass through with their own wording.
        for (const std::string& appointment : visits) visits::converge_visit_completion(conn, appointment);
        try {
            billing::judge_old_invoices(conn);
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to judge the old invoices after import: ") + e.what());
        }
        // Only invoices held before the import; those new with the snapshot are not in this list.
        for (const std::string& id : invoices) {
            try {
                billing::rederive_invoice(conn, id, std::nullopt);
            } catch (const std::exception& e) {
                snapshot_fail(fmt::format("Failed to re-derive invoice {} after import: {}", id, e.what()));
            }
        }
        std::vector<std::string> orders;
        try {
            // Read after the import, so orders the snapshot brought are included.
            auto st = conn.prepare("SELECT id FROM purchase_orders ORDER BY rowid");
            while (st.step()) orders.push_back(st.text(0));
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to read the purchase orders after import: ") + e.what());
        }
        for (const std::string& id : orders) {
            try {
                purchasing::derive_purchase_order_withdrawal(conn, id);
            } catch (const std::exception& e) {
                snapshot_fail(fmt::format("Failed to re-derive purchase order {} after import: {}", id, e.what()));
            }
        }
        // Plans held before, plus those that now have sources matching the natural key, including
        // plans that came with the snapshot.
        std::vector<std::string> plan_ids = plans;
        try {
            auto st = conn.prepare("SELECT DISTINCT s.planned_id FROM appointment_material_sources s WHERE " +
                                   db::material_source_natural_key_clause() + " ORDER BY s.planned_id");
            while (st.step()) plan_ids.push_back(st.text(0));
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to read the material plans fed by service lines after import: ") +
                          e.what());
        }
        std::unordered_set<std::string> item_set(items.begin(), items.end());
        for (const std::string& plan : plan_ids) {
            std::optional<std::string> item;
            try {
                item = visits::rederive_planned_quantity(conn, plan);
            } catch (const std::exception& e) {
                snapshot_fail(fmt::format("Failed to re-derive material plan {} after import: {}", plan, e.what()));
            }
            // Deriving a plan may name an item that is not in the list yet. It is added once, so
            // that its reservation is worked out below.
            if (item && item_set.insert(*item).second) items.push_back(*item);
        }
        // Reservations come after the plans because the plan loop both changes planned quantities
        // and extends this list.
        for (const std::string& item : items) {
            try {
                inventory::recompute_reserved_quantity(conn, item);
            } catch (const std::exception& e) {
                snapshot_fail(
                    fmt::format("Failed to re-derive the reservation on item {} after import: {}", item, e.what()));
            }
        }
        try {
            // Removes the captures recorded since the mark, in the same transaction, so the
            // import's own writes are not left behind as local edits.
            db::discard_captures_after(conn, mark);
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to clear the import's captures: ") + e.what());
        }
        try {
            // Deferred foreign keys are checked here: a row whose parent never arrived makes the
            // commit fail, and the whole import is undone.
            tx->commit();
        } catch (const std::exception& e) {
            snapshot_fail(std::string("Failed to commit snapshot: ") + e.what());
        }
    }

private:
    db::Connection& conn_;
    ImportNotes& log_;
    // Declared before `rows_`, so on destruction the prepared statements go first and the
    // transaction is undone after them.
    std::optional<db::Transaction> tx_;
    std::int64_t mark_ = 0;
    std::vector<std::string> invoices_, plans_, items_;
    StockCapture stock_;
    std::string table_;
    std::optional<TableImport> rows_;
};

// The document read and written one row at a time. The first failure of
// any kind leaves the transaction to be undone.
class StreamedImport : public SnapshotPieces {
public:
    StreamedImport(db::Pool& pool, const std::optional<std::string>& expected_org_hash)
        : pool_(pool), expected_(expected_org_hash) {}

    // Has to be the first piece, since it creates the import the later pieces use. The
    // organization is checked before a connection is taken.
    void metadata(const SnapshotMetadata& m) override {
        check_organization(m, expected_);
        metadata_ = m;
        lease_.emplace(pool_.acquire());
        import_.emplace(lease_->get(), notes_);
    }
    void begin_table(const std::string& table) override { import_->begin_table(table); }
    void row(const SnapshotRow& r) override { import_->row(r); }
    void end_table(const std::string&, std::size_t rows) override { import_->end_table(rows); }
    // Kept until finish(), because baselines are written only after all tables.
    void baselines(const std::vector<BaselineRow>& rows) override { baselines_ = rows; }

    const SnapshotMetadata& finish() {
        import_->finish(baselines_);
        return metadata_;
    }
    void release_notes() { notes_.release(); }

private:
    db::Pool& pool_;
    // Held by reference, so the caller's value must outlive this object.
    const std::optional<std::string>& expected_;
    // Notes are held back, as a failed attempt is repeated and would log each of them twice.
    ImportNotes notes_{true};
    SnapshotMetadata metadata_;
    std::vector<BaselineRow> baselines_;
    // Declared before `import_`, so an unfinished transaction is undone before the connection
    // returns to the pool.
    std::optional<db::PooledConnection> lease_;
    std::optional<SnapshotImport> import_;
};

// Runs after the commit, when the data is already kept; a failure is therefore logged and does not
// fail the import.
void after_import(db::Pool& pool, const SnapshotMetadata& m) {
    try {
        chat_port().reverify_device_keys(pool, core::short_hash(m.organization_id), platform::get_device_id());
    } catch (const std::exception& e) {
        core::log_warn("[Snapshot] the device keys could not be checked again after the import: {}", e.what());
    }
}

}  // namespace

SnapshotMetadata import_snapshot(db::Pool& pool, std::string_view bytes,
                                 const std::optional<std::string>& expected_org_hash) {
    // The export's documents are read and written row by row, never held
    // whole. Any other document, and any failure on the way, goes the whole
    // document's way from the start, which words every refusal as it always
    // has; the streamed attempt's transaction is undone first.
    std::optional<SnapshotMetadata> streamed;
    try {
        StreamedImport import(pool, expected_org_hash);
        // On false nothing is finished: `import` is destroyed at the end of the block, its
        // transaction is undone, and the whole-document path follows.
        if (stream_snapshot_document(bytes, import)) {
            // Copied out, since finish() returns a reference into `import`, which does not outlive
            // this block.
            streamed = import.finish();
            import.release_notes();
        }
    } catch (const std::exception&) {
        // The whole-document import below starts again and words the refusal.
        streamed.reset();
    }
    if (streamed) {
        // By now the streamed import has given its connection back, so the key check can take one
        // from the pool.
        after_import(pool, *streamed);
        return *streamed;
    }
    SnapshotData snapshot;
    try {
        snapshot = read_snapshot_document(bytes);
    } catch (const std::exception& e) {
        snapshot_fail(std::string("Failed to deserialize snapshot: ") + e.what());
    }
    return import_snapshot(pool, snapshot, expected_org_hash);
}

// The same import for a document already in memory; it is also where import_snapshot for bytes
// ends up when streaming did not succeed.
SnapshotMetadata import_snapshot(db::Pool& pool, const SnapshotData& s,
                                 const std::optional<std::string>& expected_org_hash) {
    check_organization(s.metadata, expected_org_hash);
    {
        // The inner block ends the import and returns the lease before after_import uses the pool.
        auto lease = pool.acquire();
        // Nothing follows this attempt, so its notes go to the log as they arise.
        ImportNotes notes(false);
        SnapshotImport import(lease.get(), notes);
        for (const auto& [table, rows] : s.entities) {
            import.begin_table(table);
            for (const SnapshotRow& row : rows) import.row(row);
            import.end_table(rows.size());
        }
        import.finish(s.po_receipt_baselines);
    }
    after_import(pool, s.metadata);
    return s.metadata;
}

}  // namespace talvenora::lan::data
