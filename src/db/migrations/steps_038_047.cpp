// Steps 38-47: patient identifiers, the practice profile, the dental charting
// tables, member specialties, record templates and the notifications rebuild.
#include "core/json.hpp"
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::db::migrations {

// Brings an existing database forward one step at a time, each step issuing its statements through
// the shared helpers on the pool it is given. Tables are created with IF NOT EXISTS, so an
// existing table is left exactly as it is, whatever its columns. Two steps also move data: the
// first turns each patient's old identifier pair into a JSON list, and the last copies
// notifications into a table without foreign keys. The steps build on tables such as patients,
// appointments and records, which must already be there.
void step_38(Pool& pool) {
    // The column has to exist before the query below can name it.
    add_column(pool, "patients", "identifiers", "TEXT");
    struct Candidate {
        std::string id;
        std::optional<std::string> id_type;
        std::string id_number;
    };
    // Candidates are collected in full first. The inner block then ends the statement and its
    // connection handle, so no read cursor is open on patients while the loop updates that table.
    std::vector<Candidate> candidates;
    {
        auto conn = pool.acquire();
        // Only rows with no identifiers yet are picked, so a list that is already filled is never
        // overwritten. Rows updated before an interruption drop out of this query, and a repeat
        // run picks up the rest.
        auto st = conn->prepare(
            "SELECT id, id_type, id_number FROM patients WHERE (identifiers IS NULL OR identifiers = '') "
            "AND id_number IS NOT NULL AND TRIM(id_number) <> ''");
        while (st.step()) candidates.push_back({st.text(0), st.optional_text(1), st.text(2)});
    }
    for (const auto& c : candidates) {
        // SQLite's TRIM strips only ordinary spaces, so a number made of tabs or other blank
        // characters still gets past the query. Such a patient is skipped and keeps an empty
        // identifiers column.
        if (platform::trim_unicode_space(c.id_number).empty()) continue;
        // A missing type and a blank one both end up as OTHER. The type is stored trimmed but the
        // number as it was: type " PASSPORT " with number "A 12" becomes
        // [{"type":"PASSPORT","value":"A 12"}].
        std::string type = c.id_type ? platform::trim_unicode_space(*c.id_type) : std::string();
        if (type.empty()) type = "OTHER";
        core::Json entry = core::Json::object();
        entry["type"] = type;
        entry["value"] = c.id_number;
        // The column holds a list, so the single old pair becomes an array of one entry, not a
        // bare object.
        core::Json list = core::Json::array({entry});
        auto conn = pool.acquire();
        conn->prepare("UPDATE patients SET identifiers = ? WHERE id = ?")
            .bind(1, core::dump_compact(list))
            .bind(2, c.id)
            .run();
    }
}

// Only tooth_numbering has a default of its own here; specialties stays NULL until it is written.
// The updated_at default applies on insert alone and no trigger refreshes it, so code that changes
// a row must set it. The same holds for the other tables below that carry this column.
void step_39(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS practice_profile (
    id TEXT PRIMARY KEY,
    specialties TEXT,
    tooth_numbering TEXT DEFAULT 'fdi',
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
}

// Deleting a patient row removes its conditions, while deleting an appointment row only clears
// appointment_id. SQLite applies these actions only on connections with foreign keys switched on,
// and setting is_deleted to 1 on the parent does not trigger them.
void step_40(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS dental_conditions (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    tooth_fdi INTEGER NOT NULL,
    surface TEXT,
    condition_code TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'existing',
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    detected_at TEXT NOT NULL DEFAULT (datetime('now')),
    resolved_at TEXT,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // SQLite does not index a referencing column by itself. Without this index, both a lookup by
    // patient and the cascade from patients would scan the whole table.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_dental_conditions_patient ON dental_conditions(patient_id)");
}

// The thumbnail bytes sit in the row itself, so a query that doesn't need them should name its
// columns. attachment_id has no foreign key: the database neither checks it nor clears it. Size,
// format and hash may be NULL, so readers can't rely on them being present.
void step_41(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS dental_images (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    tooth_fdi_list TEXT,
    image_type TEXT NOT NULL,
    is_diagnostic INTEGER NOT NULL DEFAULT 0,
    captured_at TEXT NOT NULL DEFAULT (datetime('now')),
    width INTEGER,
    height INTEGER,
    mime_type TEXT,
    original_format TEXT,
    byte_size INTEGER,
    sha256 TEXT,
    thumbnail BLOB,
    attachment_id TEXT,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_dental_images_patient ON dental_images(patient_id)");
}

// Measurements carry no patient_id and are reached through their exam. A patient delete therefore
// cascades in two stages, from patient to exams and from exams to measurements. The table doesn't
// enforce one row per exam, tooth and site, and the measured values may be NULL, which is distinct
// from a stored 0.
void step_42(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS perio_exams (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    exam_date TEXT NOT NULL DEFAULT (datetime('now')),
    examiner_staff_id TEXT,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS perio_measurements (
    id TEXT PRIMARY KEY,
    perio_exam_id TEXT NOT NULL REFERENCES perio_exams(id) ON DELETE CASCADE,
    tooth_fdi INTEGER NOT NULL,
    site TEXT NOT NULL,
    pocket_depth_mm INTEGER,
    recession_mm INTEGER,
    bleeding INTEGER,
    suppuration INTEGER,
    mobility INTEGER,
    furcation INTEGER,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_perio_exams_patient ON perio_exams(patient_id)");
    // Serves both reading one exam's measurements and the second stage of the cascade.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_perio_meas_exam ON perio_measurements(perio_exam_id)");
}

// An item has its own cost next to the procedure's default_cost, so a later change to the default
// leaves existing items alone. Deleting a procedure clears procedure_id and keeps the item. Unlike
// in dental_conditions, tooth_fdi may be NULL, so an item need not name a tooth.
void step_43(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS dental_procedures (
    id TEXT PRIMARY KEY,
    code TEXT,
    name TEXT NOT NULL,
    category TEXT,
    default_cost REAL,
    default_duration_min INTEGER,
    is_active INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS dental_treatment_items (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    procedure_id TEXT REFERENCES dental_procedures(id) ON DELETE SET NULL,
    tooth_fdi INTEGER,
    surface TEXT,
    status TEXT NOT NULL DEFAULT 'planned',
    sequence INTEGER,
    cost REAL,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    invoice_item_id TEXT,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_dental_treatment_items_patient ON dental_treatment_items(patient_id)");
}

// The first two tables belong to a patient and go with it on delete; operatories stands alone and
// is tied to appointments only by the column added further down.
void step_44(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS lab_cases (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    case_type TEXT NOT NULL,
    lab_vendor TEXT,
    sent_at TEXT,
    due_at TEXT,
    received_at TEXT,
    status TEXT NOT NULL DEFAULT 'draft',
    cost REAL,
    note TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // Nothing in the table derives next_due_at from last_visit_at and interval_months. Code that
    // changes either of those must also store the new due date.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS patient_recare (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    recare_type TEXT NOT NULL,
    interval_months INTEGER NOT NULL DEFAULT 6,
    last_visit_at TEXT,
    next_due_at TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS operatories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // This is plain TEXT with no reference to operatories, so deleting an operatory leaves its id
    // on the appointments that used it. Existing appointments get NULL.
    add_column(pool, "appointments", "operatory_id", "TEXT");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_lab_cases_patient ON lab_cases(patient_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_recare_patient ON patient_recare(patient_id)");
}

// The row has no separate member column and no foreign key, so id is the only key to look it up
// by.
void step_45(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS member_specialties (
    id TEXT PRIMARY KEY,
    specialties TEXT,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
}

// fields defaults to an empty JSON array, so a template saved without fields still holds text that
// parses. specialty may be NULL, and a filter on equality with a specialty won't return those
// templates.
void step_46(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS record_templates (
    id TEXT PRIMARY KEY,
    specialty TEXT,
    name TEXT NOT NULL,
    description TEXT,
    fields TEXT NOT NULL DEFAULT '[]',
    is_system INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_record_templates_specialty ON record_templates(specialty)");
    // Existing records get NULL in both columns. template_id is not a foreign key, so a record
    // keeps its field_values when the template row is deleted.
    add_column(pool, "records", "template_id", "TEXT");
    add_column(pool, "records", "field_values", "TEXT");
}

// SQLite has no ALTER TABLE form that drops a foreign key, so the table is rebuilt: create a copy
// without the key, fill it, swap the names in one transaction, then recreate the indexes.
void step_47(Pool& pool) {
    auto sql = table_sql(pool, "notifications");
    // A missing table and one whose definition no longer has the clause both end the step here, so
    // a rebuilt table isn't rebuilt again. The test is a case-sensitive text search and doesn't
    // match an inline REFERENCES.
    if (!sql || sql->find("FOREIGN KEY") == std::string::npos) return;
    // A leftover from an interrupted run would survive the CREATE below with its rows, and the
    // copy would then collide on their ids.
    exec(pool, "DROP TABLE IF EXISTS notifications_new");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS notifications_new (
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
    metadata TEXT
))");
    // Naming the columns on both sides makes the copy independent of their order in the old table.
    // It runs before the swap, so the original is still in place if a row can't be copied.
    exec(pool, R"(
INSERT INTO notifications_new (id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, is_dismissed, created_at, read_at, expires_at, priority, metadata)
SELECT id, user_id, type, title, message, entity_type, entity_id, action_url, is_read, is_dismissed, created_at, read_at, expires_at, priority, metadata
FROM notifications)");
    {
        auto conn = pool.acquire();
        // The turn is taken before BEGIN and held to the end of the block, so it covers the commit
        // or the rollback. Being declared after conn, it is released before the connection.
        WriteTurn turn(conn->write_queue());
        // SQLite can roll back DROP and RENAME, so a failure between them leaves the old table in
        // place. The statements must share this one connection, which is why they don't go through
        // the pool helper.
        conn->execute("BEGIN");
        try {
            conn->execute("DROP TABLE IF EXISTS notifications");
            conn->execute("ALTER TABLE notifications_new RENAME TO notifications");
            conn->execute("COMMIT");
        } catch (...) {
            try {
                // SQLite ends the transaction by itself on some errors, such as a full disk, and a
                // ROLLBACK would then fail.
                if (conn->in_transaction()) conn->execute("ROLLBACK");
            } catch (...) {
                // The first failure is rethrown below; a failed rollback adds nothing to it.
            }
            throw;
        }
    }
    // Dropping the old table took its indexes along. They can't be created before the swap: index
    // names are unique across the database, so IF NOT EXISTS would find the old ones and do
    // nothing.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_notifications_entity ON notifications(entity_type, entity_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_notifications_type ON notifications(type)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(user_id, is_read)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_notifications_user ON notifications(user_id)");
}

}  // namespace talvenora::db::migrations
