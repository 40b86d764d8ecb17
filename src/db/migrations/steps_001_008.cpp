// Steps 1-8: the first tables of every domain in the shape they had when
// first introduced.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

namespace {

// Starts at the table name and has no closing semicolon, because step_02 puts either CREATE TABLE
// or CREATE TABLE IF NOT EXISTS in front. Both ways of arriving at the table therefore give the
// same columns.
constexpr const char* kAppointmentsCreate = R"(appointments (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    date TEXT NOT NULL,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'scheduled',
    appointment_type TEXT NOT NULL DEFAULT 'consultation',
    service_id TEXT,
    service_fee REAL DEFAULT 0,
    notes TEXT,
    cancellation_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// Index names are unique across the whole database, not per table, so IF NOT EXISTS also skips one
// whose name is still held by an index on another table. That matters for the order in step_02.
constexpr const char* kAppointmentIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_appointments_patient ON appointments(patient_id);
CREATE INDEX IF NOT EXISTS idx_appointments_date ON appointments(date);
CREATE INDEX IF NOT EXISTS idx_appointments_status ON appointments(status);
)";

}  // namespace

// Leaves the appointments table to step_02, which must first find out whether an older shape is
// present. IF NOT EXISTS looks at the name alone, so an older patients table keeps its columns
// here and is widened in the next step.
void step_01(Pool& pool) {
    // The datetime('now') defaults give UTC text and apply at insert only; an UPDATE has to set
    // updated_at itself. In records, patient_id is an enforced link that cascades, while
    // appointment_id is plain text that SQLite does not check.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS patients (
    id TEXT PRIMARY KEY,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    email TEXT,
    phone TEXT,
    date_of_birth TEXT,
    gender TEXT,
    address TEXT,
    city TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS records (
    id TEXT PRIMARY KEY,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT,
    record_type TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_records_patient ON records(patient_id);
CREATE INDEX IF NOT EXISTS idx_records_type ON records(record_type);
CREATE TABLE IF NOT EXISTS branding (
    id INTEGER PRIMARY KEY DEFAULT 1,
    practice_name TEXT NOT NULL DEFAULT 'My Practice',
    tagline TEXT,
    logo_path TEXT,
    primary_color TEXT DEFAULT '#0066CC',
    secondary_color TEXT DEFAULT '#004499',
    address TEXT,
    phone TEXT,
    email TEXT,
    website TEXT,
    tax_id TEXT,
    invoice_footer TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)");
}

// Widens patients, then brings appointments to one shape. With title but no appointment_type the
// table is converted; with neither, as in a new file, it is created; where appointment_type is
// already there, it is left alone.
void step_02(Pool& pool) {
    // The first of the eleven columns stands for the whole group: where it exists, none of the
    // ALTER statements is run.
    if (!has_column(pool, "patients", "postal_code")) {
        static const char* const additions[] = {
            "postal_code TEXT",
            "country TEXT DEFAULT 'AR'",
            "id_type TEXT",
            "id_number TEXT",
            "blood_type TEXT",
            "allergies TEXT",
            "emergency_contact_name TEXT",
            "emergency_contact_phone TEXT",
            "insurance_provider TEXT",
            "insurance_number TEXT",
            "is_active INTEGER DEFAULT 1",
        };
        // SQLite adds one column per ALTER TABLE. Existing patients take the defaults at once, so
        // they read 'AR' for country and 1 for is_active, and NULL in the other new columns.
        for (const char* a : additions) exec_tolerant(pool, std::string("ALTER TABLE patients ADD COLUMN ") + a);
    }

    // This state arises when a conversion stopped between its rename and its CREATE. Putting the
    // old name back lets the conversion below start over with the rows intact.
    if (has_table(pool, "appointments_old") && !has_table(pool, "appointments")) {
        exec(pool, "ALTER TABLE appointments_old RENAME TO appointments");
    }
    // Both probes must follow the rename above, or a restored table would look absent and an empty
    // one would be created.
    const bool has_title = has_column(pool, "appointments", "title");
    const bool has_type = has_column(pool, "appointments", "appointment_type");
    if (has_title && !has_type) {
        // The older shape is converted on one connection with foreign-key
        // enforcement off and the legacy rename rule on: renaming the table
        // must not re-point other tables' references at appointments_old, and
        // dropping appointments_old must not run their ON DELETE actions.
        auto conn = pool.acquire();
        // Both settings belong to a single connection, so the statements up to the return go
        // through conn and not the pool. SQLite ignores a change of foreign_keys inside an open
        // transaction, so none may be open here.
        conn->execute("PRAGMA foreign_keys = OFF");
        conn->execute("PRAGMA legacy_alter_table = ON");
        // Puts the connection's settings back on the normal return and when a statement below
        // throws. It is declared after conn and so destroyed before it, while the connection is
        // still held and not yet back in the pool.
        struct Restore {
            Connection& c;
            ~Restore() {
                try {
                    c.execute("PRAGMA legacy_alter_table = OFF");
                    c.execute("PRAGMA foreign_keys = ON");
                } catch (...) {
                    // A destructor must not throw; the migration's outcome is already decided.
                }
            }
        } restore{*conn};
        conn->execute("ALTER TABLE appointments RENAME TO appointments_old");
        // Plain CREATE, without IF NOT EXISTS: the name has just been freed, and a table still
        // holding it should be an error, not a silent target for the copy.
        conn->execute(std::string("CREATE TABLE ") + kAppointmentsCreate);
        // Splits combined timestamps by position: '2030-05-04T14:30:00' gives date '2030-05-04'
        // from characters 1 to 10 and time '14:30' from 12 to 16. A value of ten characters or
        // fewer has no time and becomes 09:00 or 10:00; a NULL end_time also falls to 10:00. The
        // date comes from start_time alone, so a NULL there breaks the NOT NULL rule and fails the
        // copy. A NULL title becomes 'consultation', and columns not listed take their defaults.
        conn->execute(
            R"(INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, notes, created_at, updated_at)
SELECT id, patient_id,
       substr(start_time, 1, 10),
       CASE WHEN length(start_time) > 10 THEN substr(start_time, 12, 5) ELSE '09:00' END,
       CASE WHEN length(end_time) > 10 THEN substr(end_time, 12, 5) ELSE '10:00' END,
       status,
       COALESCE(title, 'consultation'),
       description,
       created_at, updated_at
FROM appointments_old)");
        // Must come before the indexes: a renamed table keeps its indexes under their old names,
        // and IF NOT EXISTS would then skip the new ones, leaving the new table without them.
        conn->execute("DROP TABLE appointments_old");
        conn->execute(kAppointmentIndexes);
        return;
    }
    if (!has_title && !has_type) {
        // The semicolon between the parts closes the table fragment, which has none, so that table
        // and indexes can go in one call.
        exec(pool, std::string("CREATE TABLE IF NOT EXISTS ") + kAppointmentsCreate + ";" + kAppointmentIndexes);
    }
}

// Has no probe of its own: the creates use IF NOT EXISTS and the seed rows INSERT OR IGNORE, so a
// repeated run adds only what is absent. The tables that link to appointments rely on step_02
// having settled that table.
void step_03(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    color TEXT DEFAULT '#6B7280',
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);)");
    // Deleting a category clears category_id and keeps the items. Quantities are REAL, so
    // fractional stock such as 0.5 of a unit can be held.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_items (
    id TEXT PRIMARY KEY,
    category_id TEXT REFERENCES inventory_categories(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    description TEXT,
    sku TEXT,
    unit TEXT NOT NULL DEFAULT 'unit',
    quantity_in_stock REAL NOT NULL DEFAULT 0,
    min_stock_alert REAL DEFAULT 10,
    cost_per_unit REAL NOT NULL DEFAULT 0,
    supplier TEXT,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_inventory_category ON inventory_items(category_id);
CREATE INDEX IF NOT EXISTS idx_inventory_sku ON inventory_items(sku);
CREATE INDEX IF NOT EXISTS idx_inventory_active ON inventory_items(is_active);)");
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS service_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    color TEXT DEFAULT '#6366f1',
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_service_categories_active ON service_categories(is_active);)");
    // The category column is free text with no reference to service_categories, so renaming or
    // deleting a category there changes nothing in this table.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS services (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    category TEXT,
    default_duration INTEGER DEFAULT 30,
    base_price REAL NOT NULL DEFAULT 0,
    is_active INTEGER DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_services_active ON services(is_active);
CREATE INDEX IF NOT EXISTS idx_services_category ON services(category);)");
    // One row per service and item: a larger need goes into quantity_needed, and a second insert
    // of the same pair fails. Deleting either side removes the row.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS service_materials (
    id TEXT PRIMARY KEY,
    service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE CASCADE,
    quantity_needed REAL NOT NULL DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (service_id, item_id)
);
CREATE INDEX IF NOT EXISTS idx_service_materials_service ON service_materials(service_id);
CREATE INDEX IF NOT EXISTS idx_service_materials_item ON service_materials(item_id);)");
    // Unlike service_materials this has no UNIQUE rule, so an item may be planned in several rows
    // of one appointment, and a reader has to add them up.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS appointment_materials_planned (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL REFERENCES appointments(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE CASCADE,
    quantity_planned REAL NOT NULL DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_apt ON appointment_materials_planned(appointment_id);
CREATE INDEX IF NOT EXISTS idx_apt_materials_planned_item ON appointment_materials_planned(item_id);)");
    // Use is kept when the item is deleted: item_id turns NULL, while the quantity and the
    // unit_cost stored in the row remain, so a past cost does not follow a later price. The
    // nullable item_id also leaves room for other expenses, which carry a description instead.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS appointment_materials_used (
    id TEXT PRIMARY KEY,
    appointment_id TEXT NOT NULL REFERENCES appointments(id) ON DELETE CASCADE,
    item_id TEXT REFERENCES inventory_items(id) ON DELETE SET NULL,
    quantity_used REAL NOT NULL DEFAULT 1,
    unit_cost REAL NOT NULL DEFAULT 0,
    is_other_expense INTEGER DEFAULT 0,
    other_expense_description TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_apt_materials_used_apt ON appointment_materials_used(appointment_id);
CREATE INDEX IF NOT EXISTS idx_apt_materials_used_item ON appointment_materials_used(item_id);)");
    // The history goes with its item, since item_id cascades. The reference_type and reference_id
    // pair is not checked by SQLite, so it may name a row that is gone.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS inventory_transactions (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES inventory_items(id) ON DELETE CASCADE,
    transaction_type TEXT NOT NULL,
    quantity REAL NOT NULL,
    reference_type TEXT,
    reference_id TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_inv_trans_item ON inventory_transactions(item_id);
CREATE INDEX IF NOT EXISTS idx_inv_trans_type ON inventory_transactions(transaction_type);
CREATE INDEX IF NOT EXISTS idx_inv_trans_date ON inventory_transactions(created_at);)");
    // The fixed ids make this repeatable. A category the practice has renamed keeps its new name,
    // because its id is already present; one it has deleted comes back if the step runs again.
    exec(pool, R"(
INSERT OR IGNORE INTO inventory_categories (id, name, description, color) VALUES
    ('cat-consumables', 'Consumables', 'Single-use items like gloves, syringes, gauze', '#10B981'),
    ('cat-medications', 'Medications', 'Medicines and pharmaceutical products', '#3B82F6'),
    ('cat-equipment', 'Equipment', 'Reusable medical equipment', '#8B5CF6'),
    ('cat-anesthesia', 'Anesthesia', 'Anesthetic supplies and medications', '#F59E0B'),
    ('cat-tools', 'Tools', 'Medical tools and instruments', '#6366F1');)");
}

void step_04(Pool& pool) {
    // With foreign keys enforced, deleting a patient removes the invoices and, through them, their
    // lines and payments, while deleting an appointment only clears the link. The amounts are
    // stored columns, not computed ones, so whoever changes a line must also write subtotal,
    // tax_amount and total.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS invoices (
    id TEXT PRIMARY KEY,
    invoice_number TEXT NOT NULL UNIQUE,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    issue_date TEXT NOT NULL,
    due_date TEXT,
    subtotal REAL NOT NULL DEFAULT 0,
    tax_rate REAL DEFAULT 0,
    tax_amount REAL DEFAULT 0,
    discount_amount REAL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    amount_paid REAL DEFAULT 0,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_invoices_patient ON invoices(patient_id);
CREATE INDEX IF NOT EXISTS idx_invoices_status ON invoices(status);
CREATE INDEX IF NOT EXISTS idx_invoices_date ON invoices(issue_date);
CREATE INDEX IF NOT EXISTS idx_invoices_number ON invoices(invoice_number);)");
    // Each line holds its own description and price, and reference_id is not a foreign key, so a
    // later change to a service or item leaves issued lines as they were.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS invoice_items (
    id TEXT PRIMARY KEY,
    invoice_id TEXT NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    description TEXT NOT NULL,
    quantity REAL NOT NULL DEFAULT 1,
    unit_price REAL NOT NULL DEFAULT 0,
    total REAL NOT NULL DEFAULT 0,
    item_type TEXT DEFAULT 'service',
    reference_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_invoice_items_invoice ON invoice_items(invoice_id);)");
    // The amount has no default and must be given. Nothing in this table updates
    // invoices.amount_paid, so the code that adds or removes a payment has to keep the two in
    // step.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS payments (
    id TEXT PRIMARY KEY,
    invoice_id TEXT NOT NULL REFERENCES invoices(id) ON DELETE CASCADE,
    amount REAL NOT NULL,
    payment_method TEXT NOT NULL DEFAULT 'cash',
    payment_date TEXT NOT NULL,
    reference_number TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_payments_invoice ON payments(invoice_id);
CREATE INDEX IF NOT EXISTS idx_payments_date ON payments(payment_date);)");
}

// The staff table comes before step_08, whose users table refers to it. It also gives appointments
// a staff link, which needs that table to exist already from step_02.
void step_05(Pool& pool) {
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS staff (
    id TEXT PRIMARY KEY,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    email TEXT,
    phone TEXT,
    role TEXT NOT NULL DEFAULT 'assistant',
    specialty TEXT,
    license_number TEXT,
    hire_date TEXT,
    hourly_rate REAL DEFAULT 0,
    is_active INTEGER DEFAULT 1,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_staff_role ON staff(role);
CREATE INDEX IF NOT EXISTS idx_staff_active ON staff(is_active);)");
    // The probe is needed because a second ADD COLUMN of the same name is an error. The column has
    // no REFERENCES clause, so deleting a staff member leaves the id in the appointment.
    if (!has_column(pool, "appointments", "staff_id")) exec(pool, "ALTER TABLE appointments ADD COLUMN staff_id TEXT");
}

void step_06(Pool& pool) {
    // One column answers for the four added together. They have no defaults, so existing
    // appointments read NULL in each, and recurrence_parent_id is plain text that SQLite does not
    // check against appointments.
    if (has_column(pool, "appointments", "recurrence_pattern")) return;
    exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN recurrence_pattern TEXT");
    exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN recurrence_end_date TEXT");
    exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN recurrence_parent_id TEXT");
    exec_tolerant(pool, "ALTER TABLE appointments ADD COLUMN recurrence_count INTEGER");
}

void step_07(Pool& pool) {
    // The probe covers the indexes as well: a documents table that already exists, whatever its
    // columns, is passed over whole. This is also why the CREATE below can do without IF NOT
    // EXISTS.
    if (has_table(pool, "documents")) return;
    // The links end differently: a deleted patient takes the document rows along, while a deleted
    // record or appointment only empties its column. All three may be NULL, so a document need not
    // belong to a patient.
    exec(pool, R"(
CREATE TABLE documents (
    id TEXT PRIMARY KEY,
    patient_id TEXT REFERENCES patients(id) ON DELETE CASCADE,
    record_id TEXT REFERENCES records(id) ON DELETE SET NULL,
    appointment_id TEXT REFERENCES appointments(id) ON DELETE SET NULL,
    filename TEXT NOT NULL,
    original_filename TEXT NOT NULL,
    file_type TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    mime_type TEXT,
    category TEXT DEFAULT 'general',
    description TEXT,
    uploaded_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_documents_patient ON documents(patient_id);
CREATE INDEX IF NOT EXISTS idx_documents_record ON documents(record_id);
CREATE INDEX IF NOT EXISTS idx_documents_category ON documents(category);)");
}

// Creates users before the sessions that refer to them.
void step_08(Pool& pool) {
    // UNIQUE lets any number of rows have a NULL email, but an empty string counts as a value and
    // fits only once. Deleting a staff member clears staff_id and keeps the account. The
    // failed-attempt count and locked_until are only stored here; the schema applies no lock by
    // itself.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    email TEXT UNIQUE,
    password_hash TEXT NOT NULL,
    staff_id TEXT REFERENCES staff(id) ON DELETE SET NULL,
    role TEXT NOT NULL DEFAULT 'user',
    permissions TEXT,
    is_active INTEGER DEFAULT 1,
    last_login TEXT,
    failed_login_attempts INTEGER DEFAULT 0,
    locked_until TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username ON users(username);
CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);
CREATE INDEX IF NOT EXISTS idx_users_staff ON users(staff_id);)");
    // Deleting a user ends the sessions too, through the cascade. An expired row is not removed by
    // the schema, so a reader must compare expires_at with the current time.
    exec(pool, R"(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token TEXT NOT NULL UNIQUE,
    expires_at TEXT NOT NULL,
    ip_address TEXT,
    user_agent TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_sessions_token ON sessions(token);
CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions(expires_at);)");
}

}  // namespace talvenora::db::migrations
