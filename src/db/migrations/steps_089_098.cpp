// Steps 89-98: stamp seeding, intent levels, receipts and visit completions.
#include "db/changelog.hpp"
#include "db/migrations/helpers.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/steps.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::db::migrations {

namespace {

// Runs `body` inside a plain (deferred) BEGIN on one connection: committed at
// the end, rolled back when `body` throws.
template <class F>
void in_transaction(Pool& pool, F&& body) {
    // The connection is taken before the write turn, so on leaving the scope the turn ends first
    // and the connection goes back to the pool afterwards. `body` must use the connection it is
    // given: work sent through the pool would run on another connection, outside this transaction.
    auto conn = pool.acquire();
    WriteTurn turn(conn->write_queue());
    // A deferred BEGIN takes no SQLite lock until the first read or write, so the write turn above
    // is what keeps this process's writers in order.
    conn->execute("BEGIN");
    try {
        body(*conn);
        conn->execute("COMMIT");
    } catch (...) {
        try {
            // SQLite ends a transaction by itself after some errors, such as a full disk, and a
            // ROLLBACK would then fail for lack of one.
            if (conn->in_transaction()) conn->execute("ROLLBACK");
        } catch (...) {
            // The first failure is rethrown below; a failed rollback adds nothing to it.
        }
        throw;
    }
}

// One field stamp to be written, carried from a SELECT to a later INSERT. `value` is not stored as
// it is: only its fingerprint goes into value_hash.
struct StampSeed {
    std::string id;
    std::string value;
    std::string updated_at;
    std::string device_id;
};

}  // namespace

// Fills the new column from staff_id, then gives each filled value a field stamp copied from the
// assignment_status stamp of the same appointment. The value thus counts as old as the status it
// was derived from, not as a change made at migration time. Each part skips rows already done, so
// the step can run again after being cut short.
void step_89(Pool& pool) {
    add_column(pool, "appointments", "accepted_by_staff_id", "TEXT");
    // A NULL or 'pending' status leaves the column NULL. For example, staff_id 'A' with a status
    // other than 'pending' gives accepted_by_staff_id 'A'.
    exec(pool,
         "UPDATE appointments SET accepted_by_staff_id = staff_id WHERE accepted_by_staff_id IS NULL AND staff_id IS "
         "NOT NULL AND assignment_status IS NOT NULL AND assignment_status <> 'pending'");
    // The seeds are read in full inside their own scope, so the statement and its connection are
    // released before in_transaction acquires one. Holding on to it would make a pool limited to
    // one connection wait for itself until the acquire timed out.
    std::vector<StampSeed> seeds;
    {
        auto conn = pool.acquire();
        // The inner join drops appointments that have no assignment_status stamp: with no time and
        // device to copy, they get no stamp at all.
        auto st = conn->prepare(
            "SELECT a.id, a.accepted_by_staff_id, f.updated_at, f.device_id FROM appointments a "
            "JOIN field_timestamps f ON f.entity_type = 'appointment' AND f.entity_id = a.id AND f.field_name = "
            "'assignment_status' "
            "WHERE a.accepted_by_staff_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM field_timestamps g WHERE "
            "g.entity_type = 'appointment' AND g.entity_id = a.id AND g.field_name = 'accepted_by_staff_id')");
        while (st.step()) seeds.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
    }
    in_transaction(pool, [&](Connection& conn) {
        // OR IGNORE leaves a stamp that already exists under the same unique key as it is, rather
        // than failing the whole step.
        auto ins = conn.prepare(
            "INSERT OR IGNORE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
            "value_hash) VALUES ('appointment', ?, 'accepted_by_staff_id', ?, ?, ?)");
        for (const auto& s : seeds) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            ins.reset();
            ins.bind(1, s.id).bind(2, s.updated_at).bind(3, s.device_id).bind(4, text_fingerprint(s.value)).run();
        }
    });
}

// Works like step_89 for two tables: reminded_for records which slot a past reminder was about,
// and its stamp is copied from that of reminded_at. `slot` is an SQL expression, not a column
// name, and is pasted into the UPDATE, so the list must hold fixed text only.
void step_90(Pool& pool) {
    static const struct {
        const char* table;
        const char* slot;
        const char* entity_type;
    } targets[] = {{"appointments", "date || ' ' || start_time", "appointment"},
                   {"patient_recare", "COALESCE(next_due_at, '')", "patient_recare"}};
    for (const auto& t : targets) {
        add_column(pool, t.table, "reminded_for", "TEXT");
        exec(pool, std::string("UPDATE ") + t.table + " SET reminded_for = " + t.slot +
                       " WHERE reminded_for IS NULL AND reminded_at IS NOT NULL");
        std::vector<StampSeed> seeds;
        {
            auto conn = pool.acquire();
            // ?1 appears twice in the text and is filled by the single bind below.
            auto st =
                conn->prepare(std::string("SELECT t.id, t.reminded_for, f.updated_at, f.device_id FROM ") + t.table +
                              " t JOIN field_timestamps f ON f.entity_type = ?1 AND f.entity_id = t.id AND "
                              "f.field_name = 'reminded_at' WHERE t.reminded_for IS NOT NULL AND NOT EXISTS "
                              "(SELECT 1 FROM field_timestamps g WHERE g.entity_type = ?1 AND g.entity_id = "
                              "t.id AND g.field_name = 'reminded_for')");
            st.bind(1, t.entity_type);
            while (st.step()) seeds.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
        }
        // Each table commits on its own. If the second one fails, the first stays done and a new
        // run finds nothing left to seed there.
        in_transaction(pool, [&](Connection& conn) {
            auto ins = conn.prepare(
                "INSERT OR IGNORE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                "value_hash) VALUES (?, ?, 'reminded_for', ?, ?, ?)");
            for (const auto& s : seeds) {
                ins.reset();
                ins.bind(1, t.entity_type)
                    .bind(2, s.id)
                    .bind(3, s.updated_at)
                    .bind(4, s.device_id)
                    .bind(5, text_fingerprint(s.value))
                    .run();
            }
        });
    }
}

// Detaches other-expense lines from stock items and recomputes the reservation of each item that
// lost a line. Both happen in one transaction, so a failed recomputation also brings the item
// links back.
void step_91(Pool& pool) {
    in_transaction(pool, [&](Connection& conn) {
        // The items must be collected before the UPDATE clears item_id, since afterwards nothing
        // tells which reservations were affected. DISTINCT has each item recomputed once, however
        // many lines named it.
        std::vector<std::string> items;
        {
            auto st = conn.prepare(
                "SELECT DISTINCT item_id FROM appointment_materials_used WHERE is_other_expense = 1 AND item_id IS NOT "
                "NULL");
            while (st.step()) items.push_back(st.text(0));
        }
        conn.execute(
            "UPDATE appointment_materials_used SET item_id = NULL WHERE is_other_expense = 1 AND item_id IS NOT NULL");
        for (const auto& item : items) {
            try {
                // The hook is looked up inside the loop, so a database without such lines never
                // asks for it.
                required_hook(hooks().recompute_reserved_quantity, "recompute_reserved_quantity")(conn, item);
            } catch (const std::exception& e) {
                throw DbError(std::string("v91 reservation re-derivation: ") + e.what());
            }
        }
    });
}

// Rows already in the queue get NULL here, so readers must accept a missing sender.
void step_92(Pool& pool) {
    add_column(pool, "chat_room_key_queue", "sender_device_id", "TEXT");
}

// The first table keeps one row per record and peer, so the same record can be stuck for one
// device and not for another. The second keeps one row per entity type.
void step_93(Pool& pool) {
    exec(pool, R"(CREATE TABLE IF NOT EXISTS sync_stuck_changes (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    peer_device_id TEXT NOT NULL,
    failed_passes INTEGER NOT NULL,
    first_failed_at TEXT NOT NULL,
    last_failed_at TEXT NOT NULL,
    PRIMARY KEY (entity_type, entity_id, peer_device_id)
))");
    exec(pool, R"(CREATE TABLE IF NOT EXISTS sync_undelivered_report (
    entity_type TEXT PRIMARY KEY,
    records INTEGER NOT NULL,
    reported_at TEXT NOT NULL
))");
}

// Introduces withdrawal levels on invoices (0 none, 1 cancelled, 2 deleted), brings status in line
// with them, has deleted invoices that still have live payments derived again, and fills in
// missing tax rates. The schema changes come first and can be repeated; all data changes share one
// transaction, so a failure in any hook undoes them together.
void step_94(Pool& pool) {
    add_column(pool, "invoices", "withdrawal", "INTEGER NOT NULL DEFAULT 0");
    add_column(pool, "invoices", "derivation", "INTEGER NOT NULL DEFAULT 0");
    {
        // The scope returns this connection before the next exec acquires one from the pool.
        auto conn = pool.acquire();
        ensure_tax_rounding_column(*conn, "invoices");
    }
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_invoice_items_reference ON invoice_items(reference_id)");
    // SQLite carries out the cascade only on connections that have foreign_keys switched on.
    exec(pool, R"(CREATE TABLE IF NOT EXISTS legacy_invoice_rows (
    invoice_id TEXT PRIMARY KEY REFERENCES invoices(id) ON DELETE CASCADE,
    lines_complete INTEGER NOT NULL,
    payments_complete INTEGER NOT NULL
))");
    in_transaction(pool, [&](Connection& conn) {
        // Deleted invoices are marked before cancelled ones. An invoice that is both gets 2 here,
        // and the next UPDATE skips it because it asks for withdrawal = 0.
        conn.execute("UPDATE invoices SET withdrawal = 2 WHERE COALESCE(is_deleted, 0) = 1 AND withdrawal < 2");
        conn.execute("UPDATE invoices SET withdrawal = 1 WHERE status = 'cancelled' AND withdrawal = 0");
        // Deleted invoices that still have a live payment. The ids are collected first, so no
        // SELECT over invoices is open while the hook works; ORDER BY rowid keeps the order
        // repeatable.
        std::vector<std::string> revived;
        {
            auto st = conn.prepare(
                "SELECT id FROM invoices WHERE withdrawal = 2 AND COALESCE(is_deleted, 0) = 1 AND EXISTS (SELECT 1 "
                "FROM payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0) ORDER BY rowid");
            while (st.step()) revived.push_back(st.text(0));
        }
        // A deleted invoice with status 'paid', for instance, becomes 'cancelled' here, before the
        // hook sees the revived ones.
        conn.execute("UPDATE invoices SET status = 'cancelled' WHERE withdrawal >= 1 AND status <> 'cancelled'");
        const std::string device_id = platform::get_device_id();
        for (const auto& id : revived) {
            try {
                required_hook(hooks().derive_invoice_withdrawal, "derive_invoice_withdrawal")(conn, id);
            } catch (const std::exception& e) {
                throw DbError(std::string("v94 revival: ") + e.what());
            }
            // The version is read after the hook has run, so the changelog row carries the version
            // the hook left behind. A missing row or a NULL version counts as 0.
            auto st = conn.prepare("SELECT COALESCE(sync_version, 0) FROM invoices WHERE id = ?");
            st.bind(1, id);
            const std::int64_t version = st.step() ? st.int64(0) : 0;
            insert_changelog_row(conn, "invoice", id, "update", "{}", version, device_id);
        }

        // The optional fields keep NULL apart from zero up to the hook, which receives rate,
        // amount and tax base unchanged.
        struct Repair {
            std::string id;
            std::optional<double> rate, amount;
            double subtotal;
            std::optional<double> discount;
            std::optional<std::string> tax_base;
        };
        std::vector<Repair> repairs;
        {
            // Picks invoices that charge tax but name no rate.
            auto st = conn.prepare(
                "SELECT id, tax_rate, tax_amount, subtotal, discount_amount, tax_base FROM invoices WHERE "
                "COALESCE(tax_amount, 0) > 0 AND (tax_rate IS NULL OR tax_rate = 0)");
            while (st.step())
                repairs.push_back({st.text(0), st.optional_real(1), st.optional_real(2), st.real(3),
                                   st.optional_real(4), st.optional_text(5)});
        }
        for (const auto& r : repairs) {
            // With a subtotal of 100, a discount of 120 is taken as 100, and one of -5 or NULL as
            // 0. Only the calculation uses the limited value; the stored discount stays as it is.
            double discount = r.discount.value_or(0.0);
            if (discount < 0) discount = 0;
            if (discount > r.subtotal) discount = r.subtotal;
            const double rate = required_hook(hooks().effective_tax_rate, "effective_tax_rate")(
                r.rate, r.amount, r.subtotal, discount, r.tax_base);
            // A result of zero or less leaves the stored rate untouched.
            if (rate > 0)
                conn.prepare("UPDATE invoices SET tax_rate = ? WHERE id = ?").bind(1, rate).bind(2, r.id).run();
        }
        // Runs last, so it sees the invoices with their final withdrawal, status and tax rate.
        try {
            // A database without invoices has nothing to judge.
            if (conn.query_int("SELECT EXISTS (SELECT 1 FROM invoices)") != 0)
                required_hook(hooks().judge_old_invoices, "judge_old_invoices")(conn);
        } catch (const std::exception& e) {
            throw DbError(std::string("v94 row coverage: ") + e.what());
        }
    });
}

// Gives purchase orders the same withdrawal levels as step_94 gives invoices, and derives their
// status from the level and from the stock receipts that refer to them.
void step_95(Pool& pool) {
    add_column(pool, "inventory_transactions", "receipt_id", "TEXT");
    add_column(pool, "purchase_orders", "withdrawal", "INTEGER NOT NULL DEFAULT 0");
    // lot_id is NOT NULL because SQLite treats NULLs in a key as different from each other, which
    // would let the same order and item repeat.
    exec(pool, R"(CREATE TABLE IF NOT EXISTS po_receipt_baselines (
    purchase_order_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    lot_id TEXT NOT NULL DEFAULT '',
    value_before REAL NOT NULL,
    PRIMARY KEY (purchase_order_id, item_id, lot_id)
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inv_trans_reference ON inventory_transactions(reference_id)");
    // Counts receipts even if they were deleted later: goods once booked in still make an order
    // 'received'. The live variant below decides only whether a deleted order is brought back.
    const std::string any_receipt =
        "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id = "
        "purchase_orders.id AND d.transaction_type = 'add')";
    const std::string live_receipt =
        "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND d.reference_id = "
        "purchase_orders.id AND d.transaction_type = 'add' AND COALESCE(d.is_deleted, 0) = 0)";
    // Withdrawal outranks receipts, so a cancelled order with a receipt stays 'cancelled'. With
    // neither, the status is kept.
    const std::string status =
        "CASE WHEN withdrawal >= 1 THEN 'cancelled' WHEN " + any_receipt + " THEN 'received' ELSE status END";
    in_transaction(pool, [&](Connection& conn) {
        conn.execute("UPDATE purchase_orders SET withdrawal = 2 WHERE COALESCE(is_deleted, 0) = 1 AND withdrawal < 2");
        conn.execute(
            "UPDATE purchase_orders SET withdrawal = 1 WHERE COALESCE(is_deleted, 0) = 0 AND status = 'cancelled' AND "
            "withdrawal = 0");
        // Needs the levels set above. A deleted order with a live receipt becomes visible again
        // but keeps withdrawal = 2, so the next UPDATE makes it 'cancelled', not 'received'.
        conn.execute(
            "UPDATE purchase_orders SET is_deleted = 0 WHERE withdrawal = 2 AND COALESCE(is_deleted, 0) = 1 AND " +
            live_receipt);
        // The same expression serves as new value and as filter, so only rows whose status really
        // changes are written.
        conn.execute("UPDATE purchase_orders SET status = " + status + " WHERE status <> " + status);
    });
}

// UNIQUE allows one row per record. AUTOINCREMENT never hands out a seq again, even after its row
// is deleted, so a seq that was read earlier cannot come to mean a newer row.
void step_96(Pool& pool) {
    exec(pool, R"(CREATE TABLE IF NOT EXISTS sync_field_capture (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    tracked TEXT NOT NULL,
    changed TEXT NOT NULL,
    UNIQUE (entity_type, entity_id)
))");
}

// step_94 already calls this helper for invoices, so it has to bear a second call on the same
// table.
void step_97(Pool& pool) {
    auto conn = pool.acquire();
    ensure_tax_rounding_column(*conn, "branding");
    ensure_tax_rounding_column(*conn, "invoices");
}

// SQLite's schema changes are transactional, so a failure at any point leaves none of these
// columns, tables or indexes behind. That holds only while each call here uses `conn` and not the
// pool.
void step_98(Pool& pool) {
    in_transaction(pool, [&](Connection& conn) {
        add_column(conn, "appointment_materials_used", "completion_id", "TEXT");
        add_column(conn, "inventory_transactions", "completion_id", "TEXT");
        conn.execute(R"(CREATE TABLE IF NOT EXISTS visit_completions (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT
))");
        // completion_id has no foreign key, so the database accepts a line whose completion row is
        // not there yet. The appointment is repeated on each line, which lets lines be found by
        // appointment without a join.
        conn.execute(R"(CREATE TABLE IF NOT EXISTS visit_completion_lines (
    id TEXT PRIMARY KEY,
    completion_id TEXT NOT NULL,
    appointment_id TEXT NOT NULL,
    used_id TEXT NOT NULL,
    item_id TEXT,
    quantity_used REAL NOT NULL,
    unit_cost REAL NOT NULL,
    is_other_expense INTEGER NOT NULL DEFAULT 0,
    other_expense_description TEXT,
    removed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT
))");
        conn.execute("CREATE INDEX IF NOT EXISTS idx_visit_completions_apt ON visit_completions(appointment_id)");
        // SQLite can use an index from its leftmost column on, so this one serves lookups by
        // appointment alone, by appointment and completion, or by all three columns.
        conn.execute(
            "CREATE INDEX IF NOT EXISTS idx_visit_completion_lines_apt ON visit_completion_lines(appointment_id, "
            "completion_id, used_id)");
        conn.execute(
            "CREATE INDEX IF NOT EXISTS idx_apt_materials_used_completion ON "
            "appointment_materials_used(appointment_id, "
            "completion_id)");
        conn.execute(
            "CREATE INDEX IF NOT EXISTS idx_inv_trans_ref_completion ON inventory_transactions(reference_type, "
            "reference_id, completion_id)");
    });
}

}  // namespace talvenora::db::migrations
