// Steps 27-37: backup settings, the member mirror, the template-based
// clinical tables, branding defaults, field fingerprints, column clean-up,
// performance indexes, the reminder lead time and the sample-flag backfill.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

// Adds the later tables, columns and indexes, and replaces the clinical tables of steps 9 and 10
// with template-based ones. New tables are made with IF NOT EXISTS and most new columns go through
// add_column, sometimes for a column that the CREATE just above already lists, so that a table
// which existed in an earlier shape is completed too. Some steps undo others: step_30 drops whole
// tables with their rows, and step_33 drops columns from steps 11 and 29. The functions share no
// state except the database, so their numeric order is what ties them together.
void step_27(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS backup_settings (
    id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    destination_path TEXT NOT NULL DEFAULT '',
    schedule_kind TEXT NOT NULL DEFAULT 'daily',
    schedule_hour INTEGER NOT NULL DEFAULT 2,
    schedule_minute INTEGER NOT NULL DEFAULT 0,
    schedule_day_of_week INTEGER,
    schedule_day_of_month INTEGER,
    retention_count INTEGER NOT NULL DEFAULT 7,
    last_backup_at TEXT,
    last_attempt_at TEXT,
    last_backup_path TEXT,
    last_backup_size_bytes INTEGER,
    last_backup_result TEXT,
    last_backup_error TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // The CREATE above already lists this column, but it does nothing when backup_settings exists
    // in a shape without it. This call covers that case and relies on add_column accepting a
    // column that is already there.
    add_column(pool, "backup_settings", "last_attempt_at", "TEXT");
    // Only the id is given, which works because the other NOT NULL columns have defaults: backups
    // off, daily at 2:00, a retention count of 7. On a later run the key 'singleton' is taken and
    // OR IGNORE keeps the stored settings.
    exec(pool, "INSERT OR IGNORE INTO backup_settings (id) VALUES ('singleton')");
}

void step_28(Pool& pool) {
    // Nullable and without a default, so invitations created before this step read NULL here.
    add_column(pool, "sync_invitations", "auth_secret_b64", "TEXT");
}

void step_29(Pool& pool) {
    add_column(pool, "staff", "qf_user_id", "TEXT");
    // The default marks all staff present at this point with 1, and also later rows that do not
    // set the column. Step_33 drops it again.
    add_column(pool, "staff", "is_legacy_local_only", "INTEGER NOT NULL DEFAULT 1");
    // One row per member, keyed by qf_user_id. Email, display name, role, status and
    // last_synced_at have no default, so an insert has to supply all of them, while the two flags
    // fall back to 0.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS org_member_mirror (
    qf_user_id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    display_name TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    sponsored INTEGER NOT NULL DEFAULT 0,
    is_vip INTEGER NOT NULL DEFAULT 0,
    last_synced_at TEXT NOT NULL
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_org_member_mirror_status ON org_member_mirror(status)");
}

// Swaps the per-patient plans and prescriptions for reusable templates that appointments point to.
// The old rows are not carried over: the drops come first and nothing copies from them. A second
// run drops nothing that is still wanted, because none of the new tables shares a name with an old
// one.
void step_30(Pool& pool) {
    // Tables that refer to others go first: sessions, materials and milestones before
    // treatment_plans, and prescription_items before prescriptions. In the reverse order, with
    // foreign keys enforced, dropping a parent would first delete its rows and cascade into the
    // children.
    for (const char* t : {"treatment_sessions", "treatment_plan_materials", "treatment_milestones", "treatment_plans",
                          "prescription_items", "prescriptions", "medications"}) {
        exec(pool, std::string("DROP TABLE IF EXISTS ") + t);
    }
    // The column points at treatment_plans, which has just been dropped. The ALTER is tolerant, so
    // the step goes on to the new tables even if the column cannot be removed.
    if (has_column(pool, "appointments", "treatment_plan_id"))
        exec_tolerant(pool, "ALTER TABLE appointments DROP COLUMN treatment_plan_id");

    // The array runs in order, each table ahead of its indexes and after the template table it
    // refers to. The delete rules differ by use. A template that an appointment refers to cannot
    // be deleted (RESTRICT), whereas deleting the appointment removes its links (CASCADE). An
    // inventory item used in a treatment template cannot be deleted either, but one used in a
    // prescription template can: inventory_item_id becomes NULL and medication_name still says
    // what was prescribed. New rows start at sync_version 0, where the columns added by step_13
    // and sync_columns start at 1.
    static const char* const statements[] = {
        R"(CREATE TABLE IF NOT EXISTS treatment_plan_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    diagnosis TEXT,
    expected_sessions INTEGER NOT NULL DEFAULT 1,
    estimated_duration_days INTEGER,
    color TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    notes TEXT,
    created_by TEXT REFERENCES staff(id) ON DELETE SET NULL,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_tpt_active ON treatment_plan_templates(is_active)",
        "CREATE INDEX IF NOT EXISTS idx_tpt_name ON treatment_plan_templates(name)",
        R"(CREATE TABLE IF NOT EXISTS treatment_template_milestones (
    id TEXT PRIMARY KEY,
    template_id TEXT NOT NULL REFERENCES treatment_plan_templates(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    day_offset INTEGER,
    order_index INTEGER NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_ttm_template ON treatment_template_milestones(template_id)",
        R"(CREATE TABLE IF NOT EXISTS treatment_template_materials (
    id TEXT PRIMARY KEY,
    template_id TEXT NOT NULL REFERENCES treatment_plan_templates(id) ON DELETE CASCADE,
    inventory_item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE RESTRICT,
    planned_quantity REAL NOT NULL,
    notes TEXT,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_ttmat_template ON treatment_template_materials(template_id)",
        "CREATE INDEX IF NOT EXISTS idx_ttmat_item ON treatment_template_materials(inventory_item_id)",
        R"(CREATE TABLE IF NOT EXISTS prescription_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    diagnosis TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    notes TEXT,
    created_by TEXT REFERENCES staff(id) ON DELETE SET NULL,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_pt_active ON prescription_templates(is_active)",
        "CREATE INDEX IF NOT EXISTS idx_pt_name ON prescription_templates(name)",
        R"(CREATE TABLE IF NOT EXISTS prescription_template_items (
    id TEXT PRIMARY KEY,
    template_id TEXT NOT NULL REFERENCES prescription_templates(id) ON DELETE CASCADE,
    inventory_item_id TEXT REFERENCES inventory_items(id) ON DELETE SET NULL,
    medication_name TEXT NOT NULL,
    dosage TEXT NOT NULL,
    frequency TEXT NOT NULL,
    duration TEXT,
    quantity_per_dispense REAL NOT NULL DEFAULT 1,
    instructions TEXT,
    refills_allowed INTEGER NOT NULL DEFAULT 0,
    order_index INTEGER NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_pti_template ON prescription_template_items(template_id)",
        "CREATE INDEX IF NOT EXISTS idx_pti_item ON prescription_template_items(inventory_item_id)",
        R"(CREATE TABLE IF NOT EXISTS appointment_treatment_plans (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL REFERENCES appointments(id) ON DELETE CASCADE,
    template_id TEXT NOT NULL REFERENCES treatment_plan_templates(id) ON DELETE RESTRICT,
    session_number INTEGER NOT NULL DEFAULT 1,
    is_final_session INTEGER NOT NULL DEFAULT 0,
    clinician_notes TEXT,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_atp_appt ON appointment_treatment_plans(appointment_id)",
        "CREATE INDEX IF NOT EXISTS idx_atp_template ON appointment_treatment_plans(template_id)",
        R"(CREATE TABLE IF NOT EXISTS appointment_prescriptions (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL REFERENCES appointments(id) ON DELETE CASCADE,
    template_id TEXT NOT NULL REFERENCES prescription_templates(id) ON DELETE RESTRICT,
    dosage_override TEXT,
    frequency_override TEXT,
    duration_override TEXT,
    dispensed_quantity REAL,
    clinician_notes TEXT,
    issued_at TEXT NOT NULL DEFAULT (datetime('now')),
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_ap_appt ON appointment_prescriptions(appointment_id)",
        "CREATE INDEX IF NOT EXISTS idx_ap_template ON appointment_prescriptions(template_id)",
        R"(CREATE TABLE IF NOT EXISTS patient_followups (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    treatment_template_id TEXT REFERENCES treatment_plan_templates(id) ON DELETE SET NULL,
    reason TEXT NOT NULL,
    notes TEXT,
    channel TEXT NOT NULL DEFAULT 'phone',
    contact_snapshot TEXT,
    due_at TEXT NOT NULL,
    assigned_to_staff_id TEXT REFERENCES staff(id) ON DELETE SET NULL,
    completed_at TEXT,
    completed_by_staff_id TEXT REFERENCES staff(id) ON DELETE SET NULL,
    outcome TEXT,
    sync_version INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    is_sample INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))",
        "CREATE INDEX IF NOT EXISTS idx_pf_patient ON patient_followups(patient_id)",
        "CREATE INDEX IF NOT EXISTS idx_pf_due ON patient_followups(due_at)",
        "CREATE INDEX IF NOT EXISTS idx_pf_assigned ON patient_followups(assigned_to_staff_id)",
        "CREATE INDEX IF NOT EXISTS idx_pf_completed ON patient_followups(completed_at)",
    };
    for (const char* s : statements) exec(pool, s);

    // The order matters: the five template tables come first, because the last loop of this step
    // picks them by position.
    static const char* const tables[] = {"treatment_plan_templates",     "treatment_template_milestones",
                                         "treatment_template_materials", "prescription_templates",
                                         "prescription_template_items",  "appointment_treatment_plans",
                                         "appointment_prescriptions",    "patient_followups"};
    // The tables just created have these columns already. The loop is for a table that existed
    // before in a shape without them, which IF NOT EXISTS left unchanged.
    for (const char* t : tables) {
        add_column(pool, t, "is_deleted", "INTEGER NOT NULL DEFAULT 0");
        add_column(pool, t, "last_modified_device", "TEXT");
        add_column(pool, t, "sync_version", "INTEGER NOT NULL DEFAULT 0");
    }
    // Covers tables[0] to tables[4], from treatment_plan_templates to prescription_template_items.
    // The three left out, appointment_treatment_plans, appointment_prescriptions and
    // patient_followups, are in the list of step_37. A table inserted among the first five would
    // push the last of them out of this loop.
    for (int i = 0; i < 5; ++i) add_column(pool, tables[i], "is_sample", "INTEGER NOT NULL DEFAULT 0");
}

// The three columns are nullable and have no default, so the existing branding row reads NULL
// until a value is stored, and readers need a fallback. They are not in the column list with which
// step_21 rebuilds branding, so they have to be added after it.
void step_31(Pool& pool) {
    add_column(pool, "branding", "default_tax_rate", "REAL");
    add_column(pool, "branding", "default_tax_name", "TEXT");
    add_column(pool, "branding", "default_patient_id_type", "TEXT");
}

void step_32(Pool& pool) {
    // Stamps stored before this step have no hash and read NULL, which a comparison has to treat
    // as unknown rather than as a difference; in SQL, comparing with NULL gives neither true nor
    // false.
    add_column(pool, "field_timestamps", "value_hash", "TEXT");
}

void step_33(Pool& pool) {
    // Spelling out std::pair gives both entries one type, a pair of const char*, which the loop
    // needs to deduce its list; bare inner braces would not compile here.
    for (const auto& [table, column] :
         {std::pair{"staff", "is_legacy_local_only"}, std::pair{"appointments", "room"}}) {
        // SQLite has no IF EXISTS for DROP COLUMN, so the probe is what allows a second run.
        // Unlike the drop in step_30 this one is not tolerant, and a failure is passed on.
        if (has_column(pool, table, column)) exec(pool, std::string("ALTER TABLE ") + table + " DROP COLUMN " + column);
    }
}

void step_34(Pool& pool) {
    // NULL in the existing row, as with the defaults of step_31.
    add_column(pool, "branding", "default_currency", "TEXT");
}

// The top search reads each type's and each status's latest appointments
// from these, in the schedule's order, without reading the others.
const char* const kAppointmentSearchIndexesSql =
    "CREATE INDEX IF NOT EXISTS idx_appointments_type ON appointments(appointment_type, date, start_time);"
    "CREATE INDEX IF NOT EXISTS idx_appointments_status_date ON appointments(status, date, start_time)";

// Adds indexes only, so no query result changes, just the work needed to get it. IF NOT EXISTS
// compares names and not columns: to change one of these indexes later, drop it or give it a new
// name, or databases that have it will keep the old columns.
void step_35(Pool& pool) {
    // The leading column decides what an index is good for. This one serves a day or a range of
    // days, narrowed by status; idx_appointments_status_date starts with the status and gives that
    // status's appointments already sorted by date and start time.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_appointments_date_status ON appointments(date, status)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_appointments_patient_status ON appointments(patient_id, status)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_invoices_appointment ON invoices(appointment_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_records_appointment ON records(appointment_id)");
    // The string holds two statements parted by a semicolon and is run in one call, like the
    // batches of the earlier steps.
    exec(pool, kAppointmentSearchIndexesSql);
}

void step_36(Pool& pool) {
    // No default is given, so existing appointments read NULL, which remains distinct from a
    // stored 0 minutes.
    add_column(pool, "appointments", "reminder_minutes_before", "INTEGER");
}

// Makes sure that the listed tables have is_sample, whichever step or shape they came from. Many
// received it earlier, from step_17, sync_columns or step_30. Where the older form was added it
// was declared without NOT NULL, and this step does not rebuild the table to change that, so a
// NULL flag is still possible there.
void step_37(Pool& pool) {
    static const char* const tables[] = {"payments",
                                         "appointment_treatment_plans",
                                         "appointment_prescriptions",
                                         "appointment_materials_planned",
                                         "appointment_material_sources",
                                         "appointment_materials_used",
                                         "appointment_services",
                                         "invoice_items",
                                         "service_materials",
                                         "treatment_template_materials",
                                         "prescription_template_items",
                                         "records",
                                         "invoices",
                                         "appointments",
                                         "treatment_plan_templates",
                                         "prescription_templates",
                                         "inventory_transactions",
                                         "inventory_lots",
                                         "inventory_stock",
                                         "purchase_orders",
                                         "inventory_items",
                                         "inventory_locations",
                                         "inventory_categories",
                                         "services",
                                         "service_categories",
                                         "staff",
                                         "patient_followups",
                                         "patients",
                                         "dental_conditions",
                                         "dental_procedures",
                                         "dental_treatment_items",
                                         "dental_images",
                                         "perio_exams",
                                         "perio_measurements",
                                         "lab_cases",
                                         "patient_recare",
                                         "operatories"};
    // The order of the list has no effect, since each table is altered independently of the
    // others.
    for (const char* t : tables) {
        // A listed table may be absent from a given database, and ALTER TABLE on a missing table
        // is an error. Skipping it means the column is not added later by this step, so whatever
        // creates such a table afterwards has to include is_sample itself.
        if (!has_table(pool, t)) continue;
        // NOT NULL is possible on a table with rows only because of DEFAULT 0, which also marks
        // the rows already there as not being samples.
        add_column(pool, t, "is_sample", "INTEGER NOT NULL DEFAULT 0");
    }
}

}  // namespace talvenora::db::migrations
