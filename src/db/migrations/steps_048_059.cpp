// Steps 48-59: stock locations, lots, purchase orders and billing columns.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

// Builds the stock tables first and then widens existing tables with further columns. Locations
// come first because stock rows and lots refer to them, and later steps add columns to tables
// created earlier, so the numeric order matters. Tables and indexes use IF NOT EXISTS, and most
// added columns are nullable text, which leaves existing rows with NULL.
void step_48(Pool& pool) {
    // parent_id points back into this same table. Deleting a location sets it to NULL on the
    // children, which then become top-level locations and are not deleted. The key doesn't stop a
    // location from being its own ancestor, so code that walks upwards needs its own guard.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_locations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'storage',
    parent_id TEXT,
    color TEXT DEFAULT '#6B7280',
    is_active INTEGER NOT NULL DEFAULT 1,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (parent_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inventory_locations_parent ON inventory_locations(parent_id)");
}

// Each item has at most one row per location. The UNIQUE rule also counts rows with is_deleted =
// 1, so stocking a pair again means reviving the old row, as a second insert would fail.
void step_49(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_stock (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    location_id TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 0,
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
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inventory_stock_item ON inventory_stock(item_id)");
    // The index behind UNIQUE starts with item_id, so it can't serve a search by location alone.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inventory_stock_location ON inventory_stock(location_id)");
}

// A lot outlives its location: location_id becomes NULL, whereas the stock row for that location
// is deleted. Deleting the item removes both. lot_number is required but not unique, so it can't
// identify a row.
void step_50(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_lots (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    location_id TEXT,
    lot_number TEXT NOT NULL,
    expiry_date TEXT,
    quantity REAL NOT NULL DEFAULT 0,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
    FOREIGN KEY (location_id) REFERENCES inventory_locations(id) ON DELETE SET NULL
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inventory_lots_item ON inventory_lots(item_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inventory_lots_expiry ON inventory_lots(expiry_date)");
    // SQLite accepts a new NOT NULL column only with a non-null default; existing items get 0.
    add_column(pool, "inventory_items", "tracks_lots", "INTEGER NOT NULL DEFAULT 0");
}

// The order lines are held as JSON text in the order row, not in a child table, so the database
// can't check what they refer to. The default '[]' lets an order without lines still parse.
void step_51(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS purchase_orders (
    id TEXT PRIMARY KEY,
    vendor TEXT,
    status TEXT NOT NULL DEFAULT 'draft',
    order_date TEXT,
    expected_date TEXT,
    received_date TEXT,
    notes TEXT,
    lines TEXT NOT NULL DEFAULT '[]',
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_purchase_orders_status ON purchase_orders(status)");
}

// inventory_locations is created in step_48, so that step must have run.
void step_52(Pool& pool) {
    for (const char* t : {"inventory_items", "inventory_categories", "inventory_locations"})
        add_column(pool, t, "image_url", "TEXT");
}

void step_53(Pool& pool) {
    for (const char* c : {"card_colors", "text_color_mode", "text_color"}) add_column(pool, "branding", c, "TEXT");
}

// The unique index turns a repeated key into a failed insert: a second payment with key "k1" is
// refused. Payments with a NULL key stay outside the index, so there can be many of them.
void step_54(Pool& pool) {
    add_column(pool, "payments", "idempotency_key", "TEXT");
    exec(pool,
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_payments_idempotency ON payments(idempotency_key) "
         "WHERE idempotency_key IS NOT NULL");
}

// patient_recare comes from step_44. Existing rows start with NULL in both tables.
void step_55(Pool& pool) {
    add_column(pool, "appointments", "reminded_at", "TEXT");
    add_column(pool, "patient_recare", "reminded_at", "TEXT");
}

void step_56(Pool& pool) {
    add_column(pool, "branding", "tax_base", "TEXT");
}

// The invoice has a column of its own beside the one on branding, so it can hold a value that
// later changes to branding don't touch.
void step_57(Pool& pool) {
    add_column(pool, "invoices", "tax_base", "TEXT");
}

// The two tables spell one column differently: regimen_fiscal on branding, fiscal_regimen on
// patients. fiscal_name exists on both, so a join has to qualify it.
void step_58(Pool& pool) {
    for (const char* c : {"regimen_fiscal", "fiscal_name"}) add_column(pool, "branding", c, "TEXT");
    for (const char* c : {"fiscal_rfc", "fiscal_name", "fiscal_postal_code", "fiscal_regimen", "fiscal_uso_cfdi"})
        add_column(pool, "patients", c, "TEXT");
}

void step_59(Pool& pool) {
    add_column(pool, "branding", "acquisition_folder", "TEXT");
}

}  // namespace talvenora::db::migrations
