// Steps 60-68: convergence clean-up, calendar links, movement columns, audit
// actor, material provenance and invoice currency.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

// Removes surplus columns from older tables, then adds calendar links, extra columns on stock
// movements and a table that splits planned materials by source. Where a step adds a column
// itself, it tests for it first, since SQLite has no IF NOT EXISTS for columns. Indexes and
// backfills follow the columns they read. The index functions between the steps repeat safely
// through IF NOT EXISTS and need the tables they name to exist already.
void step_60(Pool& pool) {
    static const char* const tables[] = {
        "appointment_prescriptions",    "appointment_treatment_plans",  "patient_followups",
        "prescription_template_items",  "prescription_templates",       "treatment_plan_templates",
        "treatment_template_materials", "treatment_template_milestones"};
    static const char* const columns[] = {"deleted_at", "field_timestamps", "last_modified_at", "last_modified_by"};
    for (const char* t : tables) {
        for (const char* c : columns) {
            // Table and column names can't be bound as parameters, so they are joined into the
            // text from the fixed lists above. SQLite refuses to drop a column that an index or
            // key still uses; the tolerant call lets the loop go on to the remaining columns.
            if (has_column(pool, t, c)) exec_tolerant(pool, std::string("ALTER TABLE ") + t + " DROP COLUMN " + c);
        }
    }
}

// SQLite uses a partial index only when the query's own conditions imply its WHERE clause, so the
// queue query should repeat these conditions in the same form. COALESCE is there because
// is_deleted may be NULL in this table. With provider fixed, entries come out in updated_at order.
const char* const kCalendarQueueIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_cal_links_queue ON calendar_sync_links(provider, updated_at) "
    "WHERE sync_status IN ('pending', 'pending_delete') AND COALESCE(is_deleted, 0) = 0";

// An appointment has at most one link per provider. A row inserted with defaults is 'pending' and
// so enters the queue index at once. appointment_id is not a foreign key, so the link remains when
// the appointment row is deleted.
void step_61(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS calendar_sync_links (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT 'microsoft',
    external_event_id TEXT,
    external_calendar_id TEXT,
    etag TEXT,
    sync_status TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT,
    detail_level TEXT NOT NULL DEFAULT 'busy',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_version INTEGER DEFAULT 1,
    last_modified_device TEXT,
    is_deleted INTEGER DEFAULT 0,
    is_sample INTEGER DEFAULT 0,
    UNIQUE (appointment_id, provider)
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_cal_links_status ON calendar_sync_links(sync_status)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_cal_links_appointment ON calendar_sync_links(appointment_id)");
    // The push worker's queue, oldest first, without sorting every link.
    exec(pool, kCalendarQueueIndexSql);
}

// The indexes the practice's figures read (month counts, money in and held
// per invoice, materials used, new and removed patients): each holds every
// column its figures need, so a figure over a year of appointments reads a
// few index pages, never the rows themselves.
void ensure_figure_indexes(Pool& pool) {
    // Each on its own: a file of an older shape that lacks a column keeps the
    // others, and its figures stay right, only slower.
    for (const char* sql :
         {"CREATE INDEX IF NOT EXISTS idx_appointments_day_figures ON appointments(date, status, is_deleted, "
          "appointment_type, service_id, start_time, staff_id, id)",
          "CREATE INDEX IF NOT EXISTS idx_payments_figures ON payments(payment_date, is_deleted, invoice_id, amount)",
          "CREATE INDEX IF NOT EXISTS idx_payments_invoice_figures ON payments(invoice_id, is_deleted, amount, "
          "payment_method)",
          "CREATE INDEX IF NOT EXISTS idx_apt_materials_used_figures ON appointment_materials_used(appointment_id, "
          "is_deleted, item_id, quantity_used, unit_cost)",
          "CREATE INDEX IF NOT EXISTS idx_patients_figures ON patients(is_deleted, created_at, is_active, gender, "
          "city, "
          "date_of_birth, id)"})
        exec_tolerant(pool, sql);
}

// Must run after step_61, because the calendar index needs its table. Only the figure indexes go
// through the tolerant helper here; the statements issued directly use the plain one.
void ensure_late_indexes(Pool& pool) {
    ensure_figure_indexes(pool);
    exec(pool, kCalendarQueueIndexSql);
    exec(pool, kChatDeliveryQueueAgeIndexSql);
    exec(pool, kAppointmentSearchIndexesSql);
    ensure_audit_user_index(pool);
    drop_field_stamp_entity_index(pool);
    ensure_patient_search(pool);
}

void step_62(Pool& pool) {
    if (!has_column_tolerant(pool, "sync_invitations", "revoked_at"))
        exec(pool, "ALTER TABLE sync_invitations ADD COLUMN revoked_at TEXT");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_sync_invitations_used_by_device ON sync_invitations(used_by_device)");
}

// updated_at is added without a default because SQLite rejects a changing default such as
// datetime('now') in ADD COLUMN. The backfill below fills it instead.
void step_63(Pool& pool) {
    static const std::pair<const char*, const char*> columns[] = {{"sync_version", "INTEGER NOT NULL DEFAULT 1"},
                                                                  {"is_deleted", "INTEGER NOT NULL DEFAULT 0"},
                                                                  {"last_modified_device", "TEXT"},
                                                                  {"is_sample", "INTEGER NOT NULL DEFAULT 0"},
                                                                  {"updated_at", "TEXT"},
                                                                  {"location_id", "TEXT"}};
    for (const auto& [column, decl] : columns) {
        if (!has_column_tolerant(pool, "inventory_transactions", column))
            exec(pool, std::string("ALTER TABLE inventory_transactions ADD COLUMN ") + column + " " + decl);
    }
    // Old movements take their creation time, so they don't all look freshly changed. Rows that
    // already have a value are left alone.
    exec(pool, "UPDATE inventory_transactions SET updated_at = created_at WHERE updated_at IS NULL");
    // Finds one item's movements and returns them in time order without a separate sort.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_created ON inventory_transactions(item_id, created_at)");
}

// Movements already stored keep a NULL lot_id. The index has to come after the column it covers.
void step_64(Pool& pool) {
    if (!has_column_tolerant(pool, "inventory_transactions", "lot_id"))
        exec(pool, "ALTER TABLE inventory_transactions ADD COLUMN lot_id TEXT");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_inv_trans_lot ON inventory_transactions(lot_id)");
}

// Entries written before this step have a NULL actor_account_id, so readers must allow for that.
void step_65(Pool& pool) {
    if (!has_column_tolerant(pool, "audit_log", "actor_account_id"))
        exec(pool, "ALTER TABLE audit_log ADD COLUMN actor_account_id TEXT");
}

// One planned material may have several rows, each giving the quantity from one source. source_id
// has meaning only together with source_kind, so no foreign key can be declared on it.
void step_66(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS appointment_material_sources (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL,
    planned_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    source_id TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // The kind leads the index because a source is looked up by the pair, never by an id whose
    // kind is unknown.
    exec(pool,
         "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_source ON appointment_material_sources(source_kind, "
         "source_id)");
    exec(pool,
         "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_apt ON appointment_material_sources(appointment_id)");
    exec(pool,
         "CREATE INDEX IF NOT EXISTS idx_apt_material_sources_planned ON appointment_material_sources(planned_id)");
}

// Gives each live planned material a 'legacy' row for the quantity its live sources don't cover.
// Planned 5 with sources of 3 yields a row of 2; with no sources the sum is NULL, COALESCE makes
// it 0 and the row gets 5; with sources of 5 the remainder is 0 and nothing is added. A NULL
// planned quantity fails the comparison and is skipped too.
void step_67(Pool& pool) {
    // The id is built from the planned id, so "7" always gives "ams-legacy-7-7". On a repeat run
    // the legacy row counts in the sum and leaves no remainder. If it has since been marked
    // deleted, its id is still taken and OR IGNORE keeps it from being added again.
    exec(pool, R"(
INSERT OR IGNORE INTO appointment_material_sources
    (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, sync_version, is_deleted,
     last_modified_device, is_sample, created_at, updated_at)
SELECT 'ams-legacy-' || p.id || '-' || p.id, p.appointment_id, p.id, p.item_id, 'legacy', p.id,
       p.quantity_planned - COALESCE((SELECT SUM(s.quantity) FROM appointment_material_sources s
                                      WHERE s.planned_id = p.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL)), 0.0),
       1, 0, NULL, COALESCE(p.is_sample, 0), COALESCE(p.created_at, datetime('now')), datetime('now')
FROM appointment_materials_planned p
WHERE (p.is_deleted = 0 OR p.is_deleted IS NULL)
  AND p.quantity_planned - COALESCE((SELECT SUM(s.quantity) FROM appointment_material_sources s
                                     WHERE s.planned_id = p.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL)), 0.0) > 0)");
}

// Existing invoices get NULL, not an assumed currency, so code that shows amounts has to handle
// its absence.
void step_68(Pool& pool) {
    add_column(pool, "invoices", "currency", "TEXT");
}

}  // namespace talvenora::db::migrations
