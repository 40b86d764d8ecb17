// Steps 69-74: database-enforced bounds on the stock and material ledgers.
// SQLite cannot add a CHECK to an existing table, so these steps rebuild
// tables, clamping or repairing rows that no longer fit while copying them.
#include <functional>

#include "db/migrations/helpers.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

namespace {

// One list feeds both the CHECK in the table and the CASE tests in step 69, so a type that the
// copy keeps is also one the new table accepts. It has no parentheses because both users add their
// own. 'unknown' must stay in it, since step 69 writes that value for types it does not recognise.
constexpr const char* kKnownMovementTypes =
    "'initial', 'add', 'restock', 'return', 'remove', 'use', 'waste', 'expired', 'adjustment', 'unknown'";

// The wording doubles as a marker: steps 69 and 72 search the stored table SQL for "CHECK
// (transaction_type IN" and "CHECK (quantity >= 0)", so even a change of spacing here would make
// them rebuild a finished table. Step 69 also replaces the opening words by length, so the text
// must begin with exactly "CREATE TABLE inventory_transactions".
const std::string kTransactionsCreate = std::string(R"(CREATE TABLE inventory_transactions (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    transaction_type TEXT NOT NULL CHECK (transaction_type IN ()") +
                                        kKnownMovementTypes + R"()),
    quantity REAL NOT NULL CHECK (quantity >= 0),
    reference_type TEXT,
    reference_id TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT,
    location_id TEXT,
    lot_id TEXT,
    applied_quantity REAL,
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
    FOREIGN KEY (lot_id) REFERENCES inventory_lots(id) ON DELETE SET NULL,
    FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))";

// SQLite drops a table's indexes along with the table, so a rebuild has to create these again
// afterwards.
const std::vector<std::string> kTransactionIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_inv_trans_date ON inventory_transactions(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_inv_trans_item ON inventory_transactions(item_id)",
    "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_created ON inventory_transactions(item_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_inv_trans_lot ON inventory_transactions(lot_id)",
    "CREATE INDEX IF NOT EXISTS idx_inv_trans_type ON inventory_transactions(transaction_type)",
};

// Insert list for the copies in steps 69 and 72. Their select lists are matched to these 15 names
// by position, not by name, so a change here needs the same change in both. applied_quantity is
// left out, which gives copied rows NULL in that column.
constexpr const char* kTransactionColumns =
    "id, item_id, transaction_type, quantity, reference_type, reference_id, notes, created_at, sync_version, "
    "is_deleted, last_modified_device, is_sample, updated_at, location_id, lot_id";

// The two bounds are independent: 2 in stock with 5 reserved is accepted, while -1 in either
// column is refused. Step 70 recognises a finished table by the exact text "CHECK
// (quantity_in_stock >= 0)", so keep the two in step.
const std::string kItemsCreate = R"(CREATE TABLE inventory_items (
    id TEXT PRIMARY KEY,
    category_id TEXT,
    name TEXT NOT NULL,
    description TEXT,
    sku TEXT,
    unit TEXT NOT NULL DEFAULT 'unit',
    quantity_in_stock REAL NOT NULL DEFAULT 0 CHECK (quantity_in_stock >= 0),
    min_stock_alert REAL DEFAULT 10,
    cost_per_unit REAL NOT NULL DEFAULT 0,
    supplier TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT,
    reserved_quantity REAL NOT NULL DEFAULT 0 CHECK (reserved_quantity >= 0),
    is_sample INTEGER DEFAULT 0,
    locked_by TEXT DEFAULT NULL,
    locked_at TEXT DEFAULT NULL,
    tracks_lots INTEGER NOT NULL DEFAULT 0,
    image_url TEXT,
    FOREIGN KEY (category_id) REFERENCES inventory_categories(id) ON DELETE SET NULL
))";

// A lot outlives its location, because location_id is nullable and is set to NULL when the
// location row is deleted. It does not outlive its item, whose deletion cascades here.
const std::string kLotsCreate = R"(CREATE TABLE inventory_lots (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    location_id TEXT,
    lot_number TEXT NOT NULL,
    expiry_date TEXT,
    quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
    FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))";

// location_id is NOT NULL, so deleting a location has to remove the row instead of clearing the
// column. The UNIQUE pair ignores is_deleted: a row marked deleted still occupies its item and
// location.
const std::string kStockCreate = R"(CREATE TABLE inventory_stock (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    location_id TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
    reorder_point REAL,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (item_id, location_id),
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
    FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE CASCADE
))";

// No foreign keys are declared, so deleting an appointment, a plan or an item does not by itself
// remove or change rows in this table.
const std::string kSourcesCreate = R"(CREATE TABLE appointment_material_sources (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    planned_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    source_id TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 0 CHECK (quantity >= 0),
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// A plan needs its item, so deleting the item deletes the plan. Compare
// appointment_materials_used, where the row is kept.
const std::string kPlannedCreate = R"(CREATE TABLE appointment_materials_planned (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    quantity_planned REAL NOT NULL DEFAULT 1 CHECK (quantity_planned >= 0),
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_sample INTEGER DEFAULT 0,
    updated_at TEXT,
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT,
    FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE
))";

// item_id may be NULL, which leaves room for rows that name no stock item and lets a usage row
// with its unit_cost survive the deletion of its item.
const std::string kUsedCreate = R"(CREATE TABLE appointment_materials_used (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    item_id TEXT,
    quantity_used REAL NOT NULL DEFAULT 1 CHECK (quantity_used >= 0),
    unit_cost REAL NOT NULL DEFAULT 0,
    is_other_expense INTEGER DEFAULT 0,
    other_expense_description TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_sample INTEGER DEFAULT 0,
    updated_at TEXT,
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT,
    FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE CASCADE,
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE SET NULL
))";

// Joins the fixed parts of the table's rebuild with the caller's select list, which must yield 15
// values in the order of kTransactionColumns.
TableRebuildSpec transactions_spec(const std::string& select_list) {
    return {"inventory_transactions", kTransactionsCreate, kTransactionColumns, select_list, kTransactionIndexes};
}

// A rebuild on one connection in one transaction, optionally with
// foreign-key enforcement switched off around it (the guarded form).
void transactional_rebuild(Pool& pool, const std::vector<TableRebuildSpec>& rebuilds, const char* guard_label) {
    auto conn = pool.acquire();
    if (guard_label) conn->execute("PRAGMA foreign_keys = OFF");
    // A DbError is held here instead of leaving the function at once, so that enforcement is
    // switched back on before the caller sees it.
    std::optional<DbError> failure;
    try {
        WriteTurn turn(conn->write_queue());
        conn->execute("BEGIN");
        try {
            // All the given tables are rebuilt inside the one transaction, so a failure in the
            // third also undoes the first two.
            rebuild_tables(*conn, rebuilds);
        } catch (...) {
            try {
                conn->execute("ROLLBACK");
            } catch (...) {
                // The first failure is rethrown below; a failed rollback adds nothing to it.
            }
            throw;
        }
        conn->execute("COMMIT");
    } catch (const DbError& e) {
        failure = e;
    }
    if (!guard_label) {
        if (failure) throw *failure;
        return;
    }
    std::optional<DbError> restore_failure;
    bool restored = false;
    try {
        conn->execute("PRAGMA foreign_keys = ON");
        restored = conn->query_int("PRAGMA foreign_keys") == 1;
    } catch (const DbError& e) {
        restore_failure = e;
    }
    if (!restored) conn.discard();  // never hand out a connection without enforcement
    // The rebuild's own error takes precedence, then an error from the restore. The message below
    // is for the case where no call failed and yet the setting did not come back.
    if (failure) throw *failure;
    if (restore_failure) throw *restore_failure;
    if (!restored) {
        throw DbError(std::string(guard_label) +
                      " could not restore foreign key enforcement, which means its transaction is still open; the "
                      "connection was discarded rather than returned to the pool");
    }
}

}  // namespace

// Copies the ledger into a side table that carries the new CHECKs, then swaps it in under the old
// name. The old table stays in place until the swap, so a failed copy costs no rows. It returns
// early when the table does not exist or its SQL already has the type CHECK.
void step_69(Pool& pool) {
    auto sql = table_sql(pool, "inventory_transactions");
    if (!sql || sql->find("CHECK (transaction_type IN") != std::string::npos) return;
    // Clears a side table left by an earlier attempt that stopped before the swap; otherwise the
    // CREATE below would fail on the existing name.
    exec(pool, "DROP TABLE IF EXISTS inventory_transactions_new");
    std::string create = kTransactionsCreate;
    create.replace(0, std::string("CREATE TABLE inventory_transactions").size(),
                   "CREATE TABLE inventory_transactions_new");
    exec(pool, create);
    const std::string known = std::string("(") + kKnownMovementTypes + ")";
    // Repairs each row to fit while copying. Type 'theft' with the note 'shelf 2' becomes
    // 'unknown' with 'shelf 2 [unrecognised movement type: theft]', so the original word is kept.
    // A NULL type also falls to ELSE, since NULL IN (...) is not true. A quantity of -4 becomes 0.
    // Location and lot ids with no matching row become NULL, as the new foreign keys would not
    // accept them.
    exec(pool, std::string("INSERT INTO inventory_transactions_new (") + kTransactionColumns + R"()
SELECT t.id, t.item_id,
       CASE WHEN t.transaction_type IN )" +
                   known + R"( THEN t.transaction_type ELSE 'unknown' END,
       MAX(0, t.quantity),
       t.reference_type, t.reference_id,
       CASE WHEN t.transaction_type IN )" +
                   known + R"( THEN t.notes
            ELSE TRIM(COALESCE(t.notes, '') || ' [unrecognised movement type: ' || COALESCE(t.transaction_type, '') || ']') END,
       t.created_at,
       COALESCE(t.sync_version, 1), COALESCE(t.is_deleted, 0), t.last_modified_device, COALESCE(t.is_sample, 0),
       t.updated_at,
       CASE WHEN t.location_id IN (SELECT id FROM inventory_locations) THEN t.location_id ELSE NULL END,
       CASE WHEN t.lot_id IN (SELECT id FROM inventory_lots) THEN t.lot_id ELSE NULL END
FROM inventory_transactions t)");
    {
        auto conn = pool.acquire();
        WriteTurn turn(conn->write_queue());
        // Drop and rename share a transaction, so a failure between them cannot leave the database
        // without an inventory_transactions table.
        conn->execute("BEGIN");
        try {
            conn->execute("DROP TABLE IF EXISTS inventory_transactions");
            conn->execute("ALTER TABLE inventory_transactions_new RENAME TO inventory_transactions");
            conn->execute("COMMIT");
        } catch (...) {
            try {
                // SQLite ends the transaction by itself after some errors, such as a full disk,
                // and a ROLLBACK would then fail for want of one.
                if (conn->in_transaction()) conn->execute("ROLLBACK");
            } catch (...) {
                // The first failure is rethrown below; a failed rollback adds nothing to it.
            }
            throw;
        }
    }
    // Only possible after the swap: until then the old table holds these index names, and IF NOT
    // EXISTS would silently skip them.
    for (const auto& s : kTransactionIndexes) exec(pool, s);
}

// Rebuilds items, lots and stock together. Testing inventory_items alone is enough to detect
// finished work, because the three tables change in one transaction. The rebuild is guarded, since
// lots and stock reference items with ON DELETE CASCADE.
void step_70(Pool& pool) {
    auto sql = table_sql(pool, "inventory_items");
    if (!sql || sql->find("CHECK (quantity_in_stock >= 0)") != std::string::npos) return;
    std::vector<TableRebuildSpec> rebuilds;
    // The two column strings pair up by position, so each MAX must sit where its target column
    // does. SQLite's two-argument MAX returns NULL if either argument is NULL, hence the COALESCE
    // inside it for reserved_quantity: NULL becomes 0 instead of breaking NOT NULL.
    rebuilds.push_back(
        {"inventory_items",
         kItemsCreate,
         "id, category_id, name, description, sku, unit, quantity_in_stock, min_stock_alert, cost_per_unit, "
         "supplier, is_active, created_at, updated_at, sync_version, is_deleted, last_modified_device, "
         "reserved_quantity, is_sample, locked_by, locked_at, tracks_lots, image_url",
         "id, category_id, name, description, sku, unit, MAX(0, quantity_in_stock), min_stock_alert, "
         "cost_per_unit, supplier, is_active, created_at, updated_at, sync_version, is_deleted, "
         "last_modified_device, MAX(0, COALESCE(reserved_quantity, 0)), is_sample, locked_by, locked_at, "
         "tracks_lots, image_url",
         {"CREATE INDEX IF NOT EXISTS idx_inventory_active ON inventory_items(is_active)",
          "CREATE INDEX IF NOT EXISTS idx_inventory_category ON inventory_items(category_id)",
          "CREATE INDEX IF NOT EXISTS idx_inventory_items_locked_by ON inventory_items(locked_by)",
          "CREATE INDEX IF NOT EXISTS idx_inventory_sku ON inventory_items(sku)"}});
    rebuilds.push_back({"inventory_lots",
                        kLotsCreate,
                        "id, item_id, location_id, lot_number, expiry_date, quantity, note, sync_version, is_deleted, "
                        "last_modified_device, is_sample, created_at, updated_at",
                        "id, item_id, location_id, lot_number, expiry_date, MAX(0, quantity), note, sync_version, "
                        "is_deleted, last_modified_device, is_sample, created_at, updated_at",
                        {"CREATE INDEX IF NOT EXISTS idx_inventory_lots_expiry ON inventory_lots(expiry_date)",
                         "CREATE INDEX IF NOT EXISTS idx_inventory_lots_item ON inventory_lots(item_id)"}});
    rebuilds.push_back(
        {"inventory_stock",
         kStockCreate,
         "id, item_id, location_id, quantity, reorder_point, sync_version, is_deleted, last_modified_device, "
         "is_sample, created_at, updated_at",
         "id, item_id, location_id, MAX(0, quantity), reorder_point, sync_version, is_deleted, "
         "last_modified_device, is_sample, created_at, updated_at",
         {"CREATE INDEX IF NOT EXISTS idx_inventory_stock_item ON inventory_stock(item_id)",
          "CREATE INDEX IF NOT EXISTS idx_inventory_stock_location ON inventory_stock(location_id)"}});
    transactional_rebuild(pool, rebuilds, "v70");
}

void step_71(Pool& pool) {
    add_column(pool, "documents", "attachment_id", "TEXT");
    add_column(pool, "documents", "sha256", "TEXT");
}

// Brings the ledger to the form that has both applied_quantity and the quantity bound. A table
// built by step 69 from the present kTransactionsCreate already has both, so this returns early
// for it.
void step_72(Pool& pool) {
    auto sql = table_sql(pool, "inventory_transactions");
    if (!sql) return;
    const std::int64_t applied = pool.query_int(
        "SELECT COUNT(*) FROM pragma_table_info('inventory_transactions') WHERE name = 'applied_quantity'");
    if (applied == 1 && sql->find("CHECK (quantity >= 0)") != std::string::npos) return;
    // Runs without the foreign-key guard: none of the tables defined here references
    // inventory_transactions, so dropping it triggers no cascade into them.
    transactional_rebuild(
        pool,
        {transactions_spec("id, item_id, transaction_type, MAX(0, quantity), reference_type, reference_id, notes, "
                           "created_at, sync_version, is_deleted, last_modified_device, is_sample, updated_at, "
                           "location_id, lot_id")},
        nullptr);
}

// Links old 'add' movements to the purchase order they came from by comparing their note and item
// with the received orders. Rows that already have a reference_type are not touched, so existing
// links survive and a second run looks only at what is still unlinked.
void step_73(Pool& pool) {
    if (pool.query_int("SELECT EXISTS (SELECT 1 FROM purchase_orders WHERE status = 'received' AND "
                       "COALESCE(is_deleted, 0) = 0)") == 0)
        return;
    // Correlated with the outer row t. Vendor 'North' gives the note 'Received PO (North)'; a NULL
    // vendor makes the bracketed part NULL, so COALESCE leaves plain 'Received PO'. The item id is
    // searched for with its double quotes, so item-7 does not match "item-70".
    const std::string match =
        "SELECT po.id FROM purchase_orders po WHERE po.status = 'received' AND COALESCE(po.is_deleted, 0) = 0 "
        "AND t.notes = 'Received PO' || COALESCE(' (' || po.vendor || ')', '') "
        "AND po.lines LIKE '%' || '\"' || t.item_id || '\"' || '%'";
    // The link is written only when exactly one order fits. With two orders from one vendor that
    // both list the item, the subquery would just return one of them, so the row is left unlinked.
    exec(pool, "UPDATE inventory_transactions AS t SET reference_type = 'purchase_order', reference_id = (" + match +
                   ") WHERE t.transaction_type = 'add' AND t.reference_type IS NULL AND t.notes IS NOT NULL AND "
                   "(SELECT COUNT(*) FROM (" +
                   match + ")) = 1");
}

// Bounds the three appointment material tables, then recalculates the plans whose source rows held
// negative quantities. It does nothing if one of the tables is absent, and rebuilds all three if
// even one lacks its CHECK.
void step_74(Pool& pool) {
    static const std::pair<const char*, const char*> checks[] = {
        {"appointment_material_sources", "CHECK (quantity >= 0)"},
        {"appointment_materials_planned", "CHECK (quantity_planned >= 0)"},
        {"appointment_materials_used", "CHECK (quantity_used >= 0)"}};
    bool needed = false;
    for (const auto& [table, fragment] : checks) {
        auto sql = table_sql(pool, table);
        if (!sql) return;
        if (sql->find(fragment) == std::string::npos) needed = true;
    }
    if (!needed) return;

    // Collected before the rebuild, because clamping to 0 erases the only sign of which plans were
    // affected. Sources of -2 and 5 add up to 3 before it and 5 after it. The inner block gives up
    // the statement and connection before the rebuild acquires its own.
    std::vector<std::string> negative_plans;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT DISTINCT planned_id FROM appointment_material_sources WHERE quantity < 0");
        while (st.step()) negative_plans.push_back(st.text(0));
    }

    const char* sources_cols =
        "id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, sync_version, is_deleted, "
        "last_modified_device, is_sample, created_at, updated_at";
    const char* planned_cols =
        "id, appointment_id, item_id, quantity_planned, notes, created_at, is_sample, updated_at, sync_version, "
        "is_deleted, last_modified_device";
    const char* used_cols =
        "id, appointment_id, item_id, quantity_used, unit_cost, is_other_expense, other_expense_description, notes, "
        "created_at, is_sample, updated_at, sync_version, is_deleted, last_modified_device";
    std::vector<TableRebuildSpec> rebuilds;
    rebuilds.push_back(
        {"appointment_material_sources",
         kSourcesCreate,
         sources_cols,
         "id, appointment_id, planned_id, item_id, source_kind, source_id, MAX(0, quantity), sync_version, "
         "is_deleted, last_modified_device, is_sample, created_at, updated_at",
         {"CREATE INDEX IF NOT EXISTS idx_apt_material_sources_source ON appointment_material_sources(source_kind, "
          "source_id)",
          "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_apt ON appointment_material_sources(appointment_id)",
          "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_planned ON appointment_material_sources(planned_id)"}});
    rebuilds.push_back(
        {"appointment_materials_planned",
         kPlannedCreate,
         planned_cols,
         "id, appointment_id, item_id, MAX(0, quantity_planned), notes, created_at, is_sample, updated_at, "
         "sync_version, is_deleted, last_modified_device",
         {"CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_apt ON appointment_materials_planned(appointment_id)",
          "CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_item ON appointment_materials_planned(item_id)"}});
    rebuilds.push_back(
        {"appointment_materials_used",
         kUsedCreate,
         used_cols,
         "id, appointment_id, item_id, MAX(0, quantity_used), unit_cost, is_other_expense, "
         "other_expense_description, notes, created_at, is_sample, updated_at, sync_version, is_deleted, "
         "last_modified_device",
         {"CREATE INDEX IF NOT EXISTS idx_apt_materials_used_apt ON appointment_materials_used(appointment_id)",
          "CREATE INDEX IF NOT EXISTS idx_apt_materials_used_item ON appointment_materials_used(item_id)"}});
    transactional_rebuild(pool, rebuilds, "v74");

    // Has to follow the rebuild so that the hooks read the clamped quantities. For each plan the
    // planned quantity comes first, and the item id that hook returns selects the reservation to
    // recompute.
    for (const auto& planned_id : negative_plans) {
        std::optional<std::string> item;
        try {
            auto conn = pool.acquire();
            // The hook lookup is inside the try as well, so an error from it gets the same step
            // prefix as an error from the hook itself.
            item = required_hook(hooks().rederive_planned_quantity, "rederive_planned_quantity")(*conn, planned_id);
        } catch (const std::exception& e) {
            throw DbError(std::string("v74 plan re-derivation: ") + e.what());
        }
        // No item came back for this plan, so there is no reservation to recompute.
        if (!item) continue;
        try {
            auto conn = pool.acquire();
            required_hook(hooks().recompute_reserved_quantity, "recompute_reserved_quantity")(*conn, *item);
        } catch (const std::exception& e) {
            throw DbError(std::string("v74 reservation re-derivation: ") + e.what());
        }
    }
}

}  // namespace talvenora::db::migrations
