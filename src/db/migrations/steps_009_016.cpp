// Steps 9-16: the first prescription and treatment-plan tables (replaced by
// step 30), the audit log, roles, the sync bookkeeping and appointment
// assignment.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

// Creates and extends the schema of steps 9 to 16, one function per step, each sending its SQL
// through the shared helpers. Before changing anything a step checks what is there, with a table
// or column probe or with IF NOT EXISTS and OR IGNORE in the SQL itself, so a repeated run keeps
// existing tables and rows. In step_09 a single probe for prescriptions stands for all three of
// its tables. Order counts: step_13 alters tables made in step_09 and step_10, and step_15
// references treatment_plans. Two index helpers, called from step_11 and step_14, also correct
// databases that already hold the tables.
void step_09(Pool& pool) {
    if (has_table(pool, "prescriptions")) return;
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS prescriptions (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    prescriber_id TEXT REFERENCES staff(id) ON DELETE SET NULL,
    prescription_date TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    diagnosis TEXT,
    notes TEXT,
    valid_until TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_prescriptions_patient ON prescriptions(patient_id);
CREATE INDEX IF NOT EXISTS idx_prescriptions_date ON prescriptions(prescription_date);
CREATE INDEX IF NOT EXISTS idx_prescriptions_status ON prescriptions(status);)");
    // An item belongs to one prescription and goes with it through the cascade. The drug is held
    // as plain text in medication_name, with no foreign key to medications, so changing or
    // deleting a catalogue row leaves prescribed items as they were written.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS prescription_items (
    id TEXT PRIMARY KEY,
    prescription_id TEXT NOT NULL REFERENCES prescriptions(id) ON DELETE CASCADE,
    medication_name TEXT NOT NULL,
    dosage TEXT NOT NULL,
    frequency TEXT NOT NULL,
    duration TEXT,
    quantity INTEGER,
    instructions TEXT,
    refills_allowed INTEGER DEFAULT 0,
    refills_used INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_prescription_items_prescription ON prescription_items(prescription_id);)");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS medications (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    generic_name TEXT,
    category TEXT,
    form TEXT,
    strength TEXT,
    manufacturer TEXT,
    requires_prescription INTEGER DEFAULT 1,
    contraindications TEXT,
    side_effects TEXT,
    interactions TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_medications_name ON medications(name);
CREATE INDEX IF NOT EXISTS idx_medications_category ON medications(category);)");
}

// Needs no probe of its own, since each table and index carries IF NOT EXISTS. With foreign keys
// enforced, deleting a patient removes the plans and, through plan_id, their milestones and
// sessions. Deleting a staff member only clears created_by, so the plan itself stays.
void step_10(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS treatment_plans (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT,
    diagnosis TEXT,
    start_date TEXT NOT NULL,
    target_end_date TEXT,
    actual_end_date TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_by TEXT REFERENCES staff(id) ON DELETE SET NULL,
    total_sessions INTEGER,
    completed_sessions INTEGER DEFAULT 0,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_treatment_plans_patient ON treatment_plans(patient_id);
CREATE INDEX IF NOT EXISTS idx_treatment_plans_status ON treatment_plans(status);)");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS treatment_milestones (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES treatment_plans(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT,
    target_date TEXT,
    completed_date TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    order_index INTEGER DEFAULT 0,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_treatment_milestones_plan ON treatment_milestones(plan_id);)");
    // The two references behave differently on purpose of the data: a session cannot outlive its
    // plan, but it can outlive its appointment, in which case appointment_id becomes NULL. Code
    // that joins sessions to appointments has to allow for that NULL.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS treatment_sessions (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES treatment_plans(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    session_number INTEGER NOT NULL,
    session_date TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'scheduled',
    notes TEXT,
    progress_notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_treatment_sessions_plan ON treatment_sessions(plan_id);
CREATE INDEX IF NOT EXISTS idx_treatment_sessions_appointment ON treatment_sessions(appointment_id);)");
}

// The table is created only when missing, while the user index and the room column are handled
// outside that test, so a database that already has audit_log still gets both. The room column is
// temporary in the sequence: step_33 drops it again.
void step_11(Pool& pool) {
    if (!has_table(pool, "audit_log")) {
        // Deleting a user sets user_id to NULL instead of removing the entry, so the log outlives
        // the accounts it mentions. The index on user_id is left out of this batch because
        // ensure_audit_user_index creates it with its WHERE clause.
        exec(pool, R"(
CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT,
    old_values TEXT,
    new_values TEXT,
    ip_address TEXT,
    user_agent TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_audit_log_entity ON audit_log(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_audit_log_date ON audit_log(created_at);)");
    }
    ensure_audit_user_index(pool);
    if (!has_column(pool, "appointments", "room")) exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN room TEXT");
}

// The audit log is read by member only for rows that name one (user_id =
// ?); the rows every recorded write adds name none. Leaving those out of the
// index spares each write one encrypted index page at commit.
const char* const kAuditUserIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_audit_log_user ON audit_log(user_id) WHERE user_id IS NOT NULL";

// Stamps are read by entity through the primary key, whose first two
// columns are the entity type and id; a second index over those two would
// only add one more tree to write for every stamp stored.
void drop_field_stamp_entity_index(Pool& pool) {
    // Asks the schema table first, so a database without the index returns after one read and
    // issues no DDL. IF EXISTS in the DROP below then covers the case where the index vanishes
    // between the two statements.
    const char* probe = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_field_ts_entity'";
    if (pool.query_int(probe) == 0) return;
    exec(pool, "DROP INDEX IF EXISTS idx_field_ts_entity");
}

// Brings idx_audit_log_user to its partial form, whatever state it is in. An index that already
// has a WHERE clause is left alone, one without is dropped and rebuilt, and a missing one is
// created. With no audit_log table there is nothing to index and the function returns at once. The
// test looks only for a WHERE clause, not for which one, so a later change to the condition in
// kAuditUserIndexSql would not reach databases that already have a partial index.
void ensure_audit_user_index(Pool& pool) {
    if (!has_table(pool, "audit_log")) return;
    auto conn = pool.acquire();
    // Stays empty when no index of that name exists, which sends the code past the check and
    // straight to the rebuild.
    std::optional<std::string> sql;
    {
        // The inner block ends the statement's life before the transaction starts. It has been
        // stepped to a row but not to its end, and SQLite refuses to drop an index while a read on
        // the same connection is still open.
        Statement st = conn->prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
        st.bind(1, "idx_audit_log_user");
        if (st.step()) sql = st.optional_text(0);
    }
    if (sql) {
        std::string lower = *sql;
        // SQLite keeps the CREATE INDEX text as it was typed, so the keyword may be in either
        // case. Only A to Z are shifted: 'W' is 87, and 87 + 32 = 119 is 'w', which turns " WHERE
        // " into " where " for the search below.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (lower.find(" where ") != std::string::npos) return;
    }
    // An index over every row (or none): replaced in one transaction.
    Transaction tx(*conn);
    // The drop has to come first: the CREATE uses IF NOT EXISTS, which goes by name alone and
    // would silently keep the old full index. The commit is reached only if both statements
    // succeed.
    conn->execute("DROP INDEX IF EXISTS idx_audit_log_user");
    conn->execute(kAuditUserIndexSql);
    tx.commit();
}

// The name is UNIQUE besides the primary key, so a role can be looked up by either. A role
// inserted without permissions gets '[]', an empty JSON list, and so grants nothing by itself.
void step_12(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS roles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    permissions TEXT NOT NULL DEFAULT '[]',
    color TEXT DEFAULT '#6B7280',
    is_system INTEGER DEFAULT 0,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_roles_name ON roles(name);
CREATE INDEX IF NOT EXISTS idx_roles_active ON roles(is_active);)");
    // The seeds have fixed ids, so a second run collides with the first and OR IGNORE skips the
    // row. It also skips a seed whose name is taken under another id. Either way an existing role
    // keeps its current permissions and colour, which means that editing this list does not update
    // databases that already hold these roles.
    exec(pool, R"(
INSERT OR IGNORE INTO roles (id, name, description, permissions, color, is_system) VALUES
    ('role-admin', 'admin', 'Full system administrator with all permissions', '["all"]', '#DC2626', 1),
    ('role-manager', 'manager', 'Manager with most permissions except system settings', '["patients:all","appointments:all","records:all","inventory:all","services:all","billing:all","reports:read","staff:all","documents:all"]', '#7C3AED', 1),
    ('role-user', 'user', 'Regular user with standard permissions', '["patients:read","patients:write","appointments:all","records:read","records:write","inventory:read","services:read","billing:read","documents:read"]', '#2563EB', 1),
    ('role-readonly', 'readonly', 'Read-only access to view data', '["patients:read","appointments:read","records:read","inventory:read","services:read","billing:read","documents:read"]', '#6B7280', 1);)");
}

// Adds the three sync columns to the tables listed and creates the change log. Table names cannot
// be bound as SQL parameters, so they are joined into the statement, which is why they come from a
// constant list.
void step_13(Pool& pool) {
    static const char* const tables[] = {
        "patients", "appointments", "records", "inventory_categories", "inventory_items", "service_categories",
        "services", "invoices",     "staff",   "prescriptions",        "treatment_plans"};
    for (const char* t : tables) {
        // sync_version stands for all three columns: a table that has it is skipped whole, without
        // looking for is_deleted or last_modified_device. Existing rows take the defaults, so they
        // start at version 1 and not deleted.
        if (has_column_tolerant(pool, t, "sync_version")) continue;
        const std::string alter = std::string("ALTER TABLE ") + t + " ADD COLUMN ";
        exec_tolerant(pool, alter + "sync_version INTEGER DEFAULT 1");
        exec_tolerant(pool, alter + "is_deleted INTEGER DEFAULT 0");
        exec_tolerant(pool, alter + "last_modified_device TEXT");
    }
    if (!has_table(pool, "sync_changelog")) {
        // An entry starts with is_synced 0. The index on (is_synced, created_at) lets the unsynced
        // entries be read in order of creation without a sort, and the one on (entity_type,
        // entity_id) finds the history of one record.
        exec(pool, R"(
CREATE TABLE sync_changelog (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    data TEXT NOT NULL,
    sync_version INTEGER NOT NULL,
    device_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    synced_at TEXT,
    is_synced INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_pending ON sync_changelog(is_synced, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_changelog_entity ON sync_changelog(entity_type, entity_id);)");
    }
}

void step_14(Pool& pool) {
    if (!has_table(pool, "field_timestamps")) {
        // The three-part key allows one stamp per field of a record, so a newer stamp must replace
        // the older row rather than sit beside it. The only extra index is by device; lookups by
        // record use the leading columns of the key.
        exec(pool, R"(
CREATE TABLE field_timestamps (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    field_name TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    device_id TEXT NOT NULL,
    PRIMARY KEY (entity_type, entity_id, field_name)
);
CREATE INDEX IF NOT EXISTS idx_field_ts_device ON field_timestamps(device_id);)");
    }
    // Runs outside the table test above, because the index to be removed can only be present where
    // field_timestamps already existed before this step.
    drop_field_stamp_entity_index(pool);
    if (!has_table(pool, "sync_invitations")) {
        // The code is UNIQUE, so inserting a code that was handed out before fails, even if that
        // invitation has expired or been used. Step_28 later adds a column to this table.
        exec(pool, R"(
CREATE TABLE sync_invitations (
    id TEXT PRIMARY KEY,
    code TEXT NOT NULL UNIQUE,
    created_by_device TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT,
    used_by_device TEXT,
    is_used INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_inv_code ON sync_invitations(code);
CREATE INDEX IF NOT EXISTS idx_sync_inv_expires ON sync_invitations(expires_at);)");
    }
    if (!has_table(pool, "local_sync_peers")) {
        // Keyed by device_id, so a device has one row however often it is seen, and a new address
        // or port overwrites the old one.
        exec(pool, R"(
CREATE TABLE local_sync_peers (
    device_id TEXT PRIMARY KEY,
    ip_address TEXT NOT NULL,
    ws_port INTEGER NOT NULL,
    org_hash TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    is_leader INTEGER DEFAULT 0,
    device_name TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_peers_org ON local_sync_peers(org_hash);)");
    }
}

void step_15(Pool& pool) {
    // assignment_status stands for the whole group: if it is present, the other two columns and
    // both indexes are not looked at. The column is added before the index that names it.
    if (!has_column(pool, "appointments", "assignment_status")) {
        exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN assignment_status TEXT");
        exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN assigned_by TEXT");
        exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN assigned_at TEXT");
        exec_tolerant(pool, "CREATE INDEX IF NOT EXISTS idx_appointments_staff ON appointments(staff_id)");
        exec_tolerant(pool,
                      "CREATE INDEX IF NOT EXISTS idx_appointments_assignment ON appointments(assignment_status)");
    }
    if (!has_table(pool, "appointment_services")) {
        exec(pool, R"(
CREATE TABLE appointment_services (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL REFERENCES appointments(id) ON DELETE CASCADE,
    service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
    service_fee REAL NOT NULL DEFAULT 0,
    order_index INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    added_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_appointment_services_appointment ON appointment_services(appointment_id);
CREATE INDEX IF NOT EXISTS idx_appointment_services_service ON appointment_services(service_id);
CREATE INDEX IF NOT EXISTS idx_appointment_services_order ON appointment_services(appointment_id, order_index);)");
        // Copies the single service held on each appointment into the new link table. It sits
        // inside the table test because it must run once: the ids are random, 16 bytes written as
        // 32 hex digits, so a second run would meet no key conflict and would double the rows. An
        // appointment with a service and a NULL fee becomes one row with fee 0 and order_index 0.
        // Appointments whose service_id is NULL or empty name no service and are passed over.
        exec(pool, R"(
INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at)
SELECT lower(hex(randomblob(16))), id, service_id, COALESCE(service_fee, 0), 0, created_at
FROM appointments WHERE service_id IS NOT NULL AND service_id != '')");
    }
    if (!has_table(pool, "notifications")) {
        exec(pool, R"(
CREATE TABLE notifications (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    type TEXT NOT NULL,
    title TEXT NOT NULL,
    message TEXT NOT NULL,
    entity_type TEXT,
    entity_id TEXT,
    action_url TEXT,
    is_read INTEGER DEFAULT 0,
    is_dismissed INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    read_at TEXT,
    expires_at TEXT,
    priority TEXT DEFAULT 'normal',
    metadata TEXT,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_notifications_user ON notifications(user_id);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(user_id, is_read);
CREATE INDEX IF NOT EXISTS idx_notifications_type ON notifications(type);
CREATE INDEX IF NOT EXISTS idx_notifications_entity ON notifications(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at);)");
    }
    if (!has_table(pool, "treatment_plan_materials")) {
        exec(pool, R"(
CREATE TABLE IF NOT EXISTS treatment_plan_materials (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES treatment_plans(id) ON DELETE CASCADE,
    inventory_item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE CASCADE,
    estimated_quantity REAL NOT NULL DEFAULT 1,
    unit_cost REAL NOT NULL DEFAULT 0,
    notes TEXT,
    added_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_treatment_plan_materials_plan ON treatment_plan_materials(plan_id);
CREATE INDEX IF NOT EXISTS idx_treatment_plan_materials_item ON treatment_plan_materials(inventory_item_id);)");
    }
    if (!has_column(pool, "inventory_items", "reserved_quantity")) {
        // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default, so
        // DEFAULT 0 is required here. The trigger of step_18 watches this column.
        exec(pool, "ALTER TABLE inventory_items ADD COLUMN reserved_quantity REAL NOT NULL DEFAULT 0");
    }
}

// The column is plain TEXT, with neither a foreign key nor an index. Step_30 removes it with DROP
// COLUMN, which SQLite rejects for a column that is indexed or part of a foreign key.
void step_16(Pool& pool) {
    if (!has_column(pool, "appointments", "treatment_plan_id")) {
        exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN treatment_plan_id TEXT");
    }
}

}  // namespace talvenora::db::migrations
