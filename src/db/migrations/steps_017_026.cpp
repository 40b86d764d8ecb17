// Steps 17-26: the sample flag, record locks, the sync columns of the tables
// the first sync step missed, and the branding and service-material rebuilds.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

// Extends existing tables with sync, lock and sample columns and rebuilds two tables whose
// definition ALTER TABLE cannot change. Steps 20, 22, 23 and 24 pass table names to sync_columns,
// which adds what is missing; steps 21 and 25 fill a table with the suffix _new and let
// swap_tables put it in place of the old one. Those two copy the sync columns by name, so step_20
// has to run before them. The trigger text here is installed by step_18 and removed by step_26.
const char* const kInventoryReservationTriggerSql = R"(
CREATE TRIGGER inventory_reservation_update_trigger
AFTER UPDATE OF reserved_quantity ON inventory_items
FOR EACH ROW
WHEN NEW.reserved_quantity != OLD.reserved_quantity
BEGIN
    UPDATE inventory_items SET sync_version = COALESCE(sync_version, 0) + 1, updated_at = datetime('now') WHERE id = NEW.id;
END)";

namespace {

// The sync-column sequence of steps 20, 22, 23 and 24; every probe and
// statement tolerant. `backfill_from` names the column whose value fills a
// newly added updated_at (none: updated_at is left alone).
void sync_columns(Pool& pool, const std::string& t, const char* backfill_from) {
    // Without a source column the whole block is skipped. Otherwise updated_at is added without a
    // default, since SQLite does not allow an expression such as datetime('now') as the default of
    // an added column, and is then filled from the source. A table that already has updated_at is
    // not backfilled, even where values are NULL.
    if (backfill_from && !has_column_tolerant(pool, t, "updated_at")) {
        exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN updated_at TEXT");
        exec_tolerant(pool, "UPDATE " + t + " SET updated_at = " + backfill_from + " WHERE updated_at IS NULL");
    }
    // Each column is probed by itself, unlike in step_13, so a table that has only some of them
    // receives just the rest. That also lets a table pass through here twice, as service_materials
    // does in steps 20 and 24.
    if (!has_column_tolerant(pool, t, "sync_version"))
        exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN sync_version INTEGER DEFAULT 1");
    if (!has_column_tolerant(pool, t, "is_deleted"))
        exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN is_deleted INTEGER DEFAULT 0");
    if (!has_column_tolerant(pool, t, "last_modified_device"))
        exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN last_modified_device TEXT");
    if (!has_column_tolerant(pool, t, "is_sample"))
        exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN is_sample INTEGER DEFAULT 0");
}

// Drops `from` and renames `to` into its place in one transaction on one
// connection, so the database never lacks both tables.
void swap_tables(Pool& pool, const std::string& old_name, const std::string& new_name) {
    auto conn = pool.acquire();
    // Declared after conn and so destroyed before it: the write turn ends before the connection
    // goes back to the pool. It covers the whole transaction, including a rollback.
    WriteTurn turn(conn->write_queue());
    // Stays outside the try, because if BEGIN fails there is no transaction to undo.
    conn->execute("BEGIN");
    try {
        // The name must be free before the rename can take it. Indexes and triggers of the old
        // table disappear with it, so the caller has to create again the ones it needs.
        conn->execute("DROP TABLE IF EXISTS " + old_name);
        conn->execute("ALTER TABLE " + new_name + " RENAME TO " + old_name);
        conn->execute("COMMIT");
    } catch (...) {
        try {
            // SQLite ends the transaction by itself after some errors, and a ROLLBACK with none
            // open would be an error of its own.
            if (conn->in_transaction()) conn->execute("ROLLBACK");
        } catch (...) {
            // The first failure is rethrown below; a failed rollback adds nothing to it.
        }
        throw;
    }
}

}  // namespace

// Rows already present read as 0, that is, not sample data. Step_37 later goes over a longer list
// of tables for the same column.
void step_17(Pool& pool) {
    static const char* const tables[] = {"patients",
                                         "appointments",
                                         "inventory_items",
                                         "inventory_categories",
                                         "services",
                                         "service_categories",
                                         "treatment_plans",
                                         "staff",
                                         "records",
                                         "prescriptions",
                                         "invoices",
                                         "treatment_plan_materials",
                                         "appointment_materials_planned",
                                         "appointment_materials_used",
                                         "appointment_services",
                                         "service_materials"};
    for (const char* t : tables) {
        if (!has_column(pool, t, "is_sample"))
            exec_tolerant(pool, std::string("ALTER TABLE ") + t + " ADD COLUMN is_sample INTEGER DEFAULT 0");
    }
}

// The trigger raises sync_version and refreshes updated_at when a reservation changes, so a
// version of 4 becomes 5 and a NULL becomes 1. Its own UPDATE does not touch reserved_quantity, so
// it does not set itself off. The CREATE has no IF NOT EXISTS, hence the probe before it.
void step_18(Pool& pool) {
    if (has_object(pool, "trigger", "inventory_reservation_update_trigger")) return;
    exec(pool, kInventoryReservationTriggerSql);
}

void step_19(Pool& pool) {
    // The elements are string literals; taking them as std::string is what makes the + joins below
    // work. For services the index name becomes idx_services_locked_by.
    for (const std::string t : {"inventory_items", "services"}) {
        if (!has_column(pool, t, "locked_by"))
            exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN locked_by TEXT DEFAULT NULL");
        if (!has_column(pool, t, "locked_at"))
            exec_tolerant(pool, "ALTER TABLE " + t + " ADD COLUMN locked_at TEXT DEFAULT NULL");
        const std::string index = "idx_" + t + "_locked_by";
        if (!has_object(pool, "index", index))
            exec_tolerant(pool, "CREATE INDEX " + index + " ON " + t + "(locked_by)");
    }
}

// Users and branding pass no source, so their updated_at is left as it is. The settings table is
// handled by hand: it gets a scope, with existing rows set to 'device', and three sync columns for
// which sync_version alone is the test, but no is_sample.
void step_20(Pool& pool) {
    sync_columns(pool, "users", nullptr);
    sync_columns(pool, "branding", nullptr);
    sync_columns(pool, "service_materials", "created_at");
    if (!has_column_tolerant(pool, "settings", "scope")) {
        exec_tolerant(pool, "ALTER TABLE settings ADD COLUMN scope TEXT NOT NULL DEFAULT 'device'");
        exec_tolerant(pool, "CREATE INDEX IF NOT EXISTS idx_settings_scope ON settings(scope)");
    }
    if (!has_column_tolerant(pool, "settings", "sync_version")) {
        exec_tolerant(pool, "ALTER TABLE settings ADD COLUMN sync_version INTEGER DEFAULT 1");
        exec_tolerant(pool, "ALTER TABLE settings ADD COLUMN is_deleted INTEGER DEFAULT 0");
        exec_tolerant(pool, "ALTER TABLE settings ADD COLUMN last_modified_device TEXT");
    }
}

// Rebuilds branding with a text id, because SQLite cannot change the type of an existing column.
// The one row kept gets the id 'singleton'.
void step_21(Pool& pool) {
    {
        auto conn = pool.acquire();
        // A TEXT id shows that the rebuild is done, and the step ends. With no branding table the
        // query gives no row, so the step goes on and ends with an empty new table. The block
        // returns the connection before the calls below ask the pool for one.
        auto st = conn->prepare("SELECT type FROM pragma_table_info('branding') WHERE name = 'id'");
        if (st.step() && st.text(0) == "TEXT") return;
    }
    // Clears what an interrupted run may have left; otherwise IF NOT EXISTS would keep that table
    // and its rows.
    exec(pool, "DROP TABLE IF EXISTS branding_new");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS branding_new (
    id TEXT PRIMARY KEY,
    practice_name TEXT NOT NULL DEFAULT 'My Practice',
    tagline TEXT,
    logo_path TEXT,
    primary_color TEXT NOT NULL DEFAULT '#0066CC',
    secondary_color TEXT,
    accent_color TEXT,
    contact_email TEXT,
    contact_phone TEXT,
    address TEXT,
    city TEXT,
    state TEXT,
    postal_code TEXT,
    country TEXT,
    phone TEXT,
    email TEXT,
    website TEXT,
    tax_id TEXT,
    invoice_footer TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER DEFAULT 0
))");
    if (has_table(pool, "branding")) {
        // The COALESCE calls supply a value where the new column is NOT NULL or should not start
        // as NULL. Columns missing from the list, such as accent_color and created_at, take the
        // defaults of the new table.
        exec(pool, R"(
INSERT OR IGNORE INTO branding_new (id, practice_name, tagline, logo_path, primary_color, secondary_color, address, phone, email, website, tax_id, invoice_footer, updated_at, sync_version, is_deleted, last_modified_device, is_sample)
SELECT 'singleton', COALESCE(practice_name, 'My Practice'), tagline, logo_path, COALESCE(primary_color, '#0066CC'), secondary_color, address, phone, email, website, tax_id, invoice_footer, COALESCE(updated_at, datetime('now')), COALESCE(sync_version, 1), COALESCE(is_deleted, 0), last_modified_device, COALESCE(is_sample, 0)
FROM branding LIMIT 1)");
    }
    // Field stamps and change log entries refer to the row by id, so those for '1' must follow it
    // to 'singleton' or they would point at no record.
    exec_tolerant(
        pool, "UPDATE field_timestamps SET entity_id = 'singleton' WHERE entity_type = 'branding' AND entity_id = '1'");
    exec_tolerant(
        pool, "UPDATE sync_changelog SET entity_id = 'singleton' WHERE entity_type = 'branding' AND entity_id = '1'");
    swap_tables(pool, "branding", "branding_new");
}

void step_22(Pool& pool) {
    sync_columns(pool, "invoice_items", "created_at");
    sync_columns(pool, "payments", "created_at");
}

void step_23(Pool& pool) {
    sync_columns(pool, "documents", "uploaded_at");
}

void step_24(Pool& pool) {
    // Each table is paired with the column that holds its creation time, because the name differs:
    // appointment_services and treatment_plan_materials have added_at, the others created_at. A
    // wrong name would make the backfill fail in sync_columns, where the statement is tolerant,
    // and leave updated_at NULL.
    static const std::pair<const char*, const char*> pairs[] = {
        {"appointment_services", "added_at"},         {"appointment_materials_planned", "created_at"},
        {"appointment_materials_used", "created_at"}, {"treatment_plan_materials", "added_at"},
        {"service_materials", "created_at"},          {"medications", "created_at"},
        {"prescription_items", "created_at"}};
    for (const auto& [table, source] : pairs) sync_columns(pool, table, source);
}

// Removes a UNIQUE constraint from service_materials by rebuilding it, as SQLite has no ALTER for
// that. The word in the stored table text is the test; the new definition does not contain it, so
// a second run returns here.
void step_25(Pool& pool) {
    auto sql = table_sql(pool, "service_materials");
    if (!sql || sql->find("UNIQUE") == std::string::npos) return;
    exec(pool, "DROP TABLE IF EXISTS service_materials_new");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS service_materials_new (
    id TEXT PRIMARY KEY,
    service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE CASCADE,
    quantity_needed REAL NOT NULL DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    sync_version INTEGER DEFAULT 1,
    is_deleted INTEGER DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER DEFAULT 0
))");
    // A plain INSERT, so a row that cannot be copied stops the step while the old table is still
    // in place.
    exec(pool, R"(
INSERT INTO service_materials_new (id, service_id, item_id, quantity_needed, notes, created_at, updated_at, sync_version, is_deleted, last_modified_device, is_sample)
SELECT id, service_id, item_id, quantity_needed, notes, created_at, updated_at, sync_version, is_deleted, last_modified_device, is_sample
FROM service_materials)");
    swap_tables(pool, "service_materials", "service_materials_new");
    // These come after the swap for a reason: index names are shared across the database, so
    // before it the old table could still own them, IF NOT EXISTS would do nothing, and the drop
    // would then take them away.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_service_materials_service ON service_materials(service_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_service_materials_item ON service_materials(item_id)");
}

// From here on a change of reserved_quantity no longer raises sync_version through the trigger. IF
// EXISTS covers a database where it is already gone.
void step_26(Pool& pool) {
    exec(pool, "DROP TRIGGER IF EXISTS inventory_reservation_update_trigger");
}

}  // namespace talvenora::db::migrations
