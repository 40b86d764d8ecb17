/*
 * Brings a database to the current schema by walking a fixed table of steps, or tops up a file
 * that already stands there. The stored user_version picks the path: a file at the current version
 * or above gets late additions and fresh capture triggers, while a lower one goes through the
 * whole table. On the long path the capture triggers come off first, the steps run in table order,
 * then indexes, patient search and triggers are built on the finished tables. The version is
 * written last, so a run that throws leaves the old number and the next open starts again from
 * step 1.
 */
#include "db/migrations/runner.hpp"

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/refusals.hpp"
#include "db/hooks.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db {

using namespace migrations;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Vector order is execution order; the number field is not consulted by run_migrations, so
// a new step belongs at the end.
const std::vector<MigrationStep>& migration_steps() {
    static const std::vector<MigrationStep> steps = {
        {1, "Core tables", step_01},
        {2, "Schema alignment", step_02},
        {3, "Inventory system", step_03},
        {4, "Billing & invoicing", step_04},
        {5, "Staff management", step_05},
        {6, "Recurring appointments", step_06},
        {7, "Documents", step_07},
        {8, "Authentication & users", step_08},
        {9, "Prescriptions", step_09},
        {10, "Treatment plans", step_10},
        {11, "Audit log", step_11},
        {12, "Roles management", step_12},
        {13, "Sync versioning", step_13},
        {14, "Field-level LWW timestamps", step_14},
        {15, "Appointment assignment", step_15},
        {16, "Treatment-plan link", step_16},
        {17, "Sample-data flag", step_17},
        {18, "Inventory reservation triggers", step_18},
        {19, "Record locking", step_19},
        {20, "Sync schema foundation", step_20},
        {21, "Branding singleton", step_21},
        {22, "Invoice items sync", step_22},
        {23, "Documents sync", step_23},
        {24, "Pattern-A child tables sync", step_24},
        {25, "Service-materials uniqueness", step_25},
        {26, "Reservation trigger cleanup", step_26},
        {27, "Backup settings", step_27},
        {28, "LAN sync peer auth secret", step_28},
        {29, "Org member mirror", step_29},
        {30, "Template-based clinical entities", step_30},
        {31, "Branding invoice defaults", step_31},
        {32, "Field-timestamp value fingerprints", step_32},
        {33, "Removing redundant legacy columns", step_33},
        {34, "Branding currency", step_34},
        {35, "Performance indexes", step_35},
        {36, "Appointment reminder lead time", step_36},
        {37, "Sample-data flag coverage backfill", step_37},
        {38, "Patient identifiers", step_38},
        {39, "Practice specialty profile", step_39},
        {40, "Dental odontogram", step_40},
        {41, "Dental images", step_41},
        {42, "Periodontal charting", step_42},
        {43, "Treatment planning", step_43},
        {44, "Dental operations", step_44},
        {45, "Member specialty profiles", step_45},
        {46, "Clinical record templates", step_46},
        {47, "Notifications rebuild", step_47},
        {48, "Inventory locations", step_48},
        {49, "Inventory stock assignments", step_49},
        {50, "Inventory lots", step_50},
        {51, "Purchase orders", step_51},
        {52, "Item images", step_52},
        {53, "Branding color settings", step_53},
        {54, "Payment idempotency", step_54},
        {55, "Reminder worklist", step_55},
        {56, "Invoice tax base", step_56},
        {57, "Per-invoice tax base", step_57},
        {58, "CFDI fiscal fields", step_58},
        {59, "Imaging acquisition folder", step_59},
        {60, "Schema convergence cleanup", step_60},
        {61, "Calendar sync links", step_61},
        {62, "Device revocation", step_62},
        {63, "Stock movement ledger", step_63},
        {64, "Recall history", step_64},
        {65, "Audit retention", step_65},
        {66, "Service materials", step_66},
        {67, "Material provenance", step_67},
        {68, "Invoice currency", step_68},
        {69, "Ledger integrity", step_69},
        {70, "Stock safeguards", step_70},
        {71, "Document encryption", step_71},
        {72, "Ledger bounds", step_72},
        {73, "Delivery records", step_73},
        {74, "Material bounds", step_74},
        {75, "Tooth loss reason", step_75},
        {76, "Invoice thank-you line", step_76},
        {77, "Custom imaging types", step_77},
        {78, "Custom document categories", step_78},
        {79, "Link findings to a treatment plan", step_79},
        {80, "Organization chat", step_80},
        {81, "Chat redesign schema", step_81},
        {82, "Device key directory", step_82},
        {83, "Chat message search index", step_83},
        {84, "Device identity on the key directory", step_84},
        {85, "Chat room-key offline queue", step_85},
        {86, "Prescriber credential", step_86},
        {87, "Calendar link identity", step_87},
        {88, "Material provenance", step_88},
        {89, "Assignment acceptance", step_89},
        {90, "Reminder slot", step_90},
        {91, "Other-expense item links", step_91},
        {92, "Room key sealer", step_92},
        {93, "Stuck sync changes", step_93},
        {94, "Cancelled invoices and their payments", step_94},
        {95, "Purchase order receipts and cancellations", step_95},
        {96, "Changes made on this computer", step_96},
        {97, "Tax rounding", step_97},
        {98, "Visit completion identity", step_98},
        {99, "Calendar link failure codes", step_99},
    };
    return steps;
}

namespace {

void emit_migration_progress(std::uint32_t& counter, core::EventBus* events, std::uint32_t total, const char* name) {
    // Counted before the null check and before the step runs: the first event says 1 of 99 while
    // step 1 is still to start, and 99 of 99 does not yet mean finished.
    ++counter;
    if (!events) return;
    core::Json payload = core::Json::object();
    payload["current"] = counter;
    payload["total"] = total;
    payload["name"] = name;
    try {
        events->emit("db://migration-progress", payload);
    } catch (...) {
        // A failure to tell the interface never fails the run.
    }
}

}  // namespace

void run_migrations(Pool& pool, core::EventBus* events, const std::atomic<bool>* cancelled) {
    // A step may read a whole large table; none is cut short.
    UnboundedReads unbounded;
    // SQLite reports 0 for a new, empty file, so such a file takes the long path like an old one.
    const std::int64_t version = pool.query_int("PRAGMA user_version");
    // With a schema version of 99 this tests version > 98: 98 still runs the whole table, 99 takes
    // the short path, and so does a higher number, which is never lowered because the return comes
    // before the version write.
    if (version > kSchemaVersion - 1) {
        // A file that reached this version before an index joined the schema
        // gets it here; the statement is a no-op once the index exists.
        ensure_late_indexes(pool);
        // Step 99 came after files stood at this version; its columns are
        // added where missing (a probe each once they exist).
        step_99(pool);
        // Comes after the two calls above so that the triggers are matched against tables that
        // already have any column just added.
        rebuild_capture_triggers(pool);
        return;
    }
    // The steps rewrite rows and reshape tables. Triggers left in place would fire for those
    // writes, and SQLite can refuse an ALTER TABLE that a trigger's text depends on.
    drop_capture_triggers(pool);
    std::uint32_t counter = 0;
    const auto& steps = migration_steps();
    const auto total = static_cast<std::uint32_t>(steps.size());
    for (const auto& step : steps) {
        // Checked between steps only, so a step that has begun runs to its end. A flag set during
        // the last step no longer stops the run.
        if (cancelled && cancelled->load()) throw DbError(core::refusal("DATABASE_OPENING_ABANDONED"));
        emit_migration_progress(counter, events, total, step.name);
        step.run(pool);
    }
    // These need the tables in their final shape, hence their place after the loop. The result of
    // ensure_patient_search is not needed here: rows it leaves for later are written by
    // fill_patient_search_step.
    ensure_figure_indexes(pool);
    ensure_patient_search(pool);
    rebuild_capture_triggers(pool);
    pool.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

// Names and column lists go into the SQL unquoted, so they must be plain identifiers written in
// code. A caller that wants all or nothing opens the transaction itself, and it also settles
// foreign keys beforehand: with enforcement on, DROP TABLE deletes the rows first and sets off ON
// DELETE actions in child tables.
void rebuild_tables(Connection& conn, const std::vector<TableRebuildSpec>& rebuilds) {
    for (const auto& rebuild : rebuilds) {
        // A copy left behind by an interrupted rebuild would make the CREATE below fail.
        conn.execute("DROP TABLE IF EXISTS " + rebuild.table + "_new");
        std::string create = rebuild.create_sql;
        const std::string from = "CREATE TABLE " + rebuild.table;
        const std::string to = "CREATE TABLE " + rebuild.table + "_new";
        // The new text begins with the old one, so the search must resume behind the replacement
        // or it would find the same spot forever. For invoices, 21 characters become 25 and the
        // search goes on at position 25. The match is exact: a statement written with IF NOT
        // EXISTS would not be renamed.
        for (std::size_t pos = create.find(from); pos != std::string::npos; pos = create.find(from, pos + to.size())) {
            create.replace(pos, from.size(), to);
        }
        conn.execute(create);
        // Values are paired by position, not by name. A new column left out of both lists takes
        // its default.
        conn.execute("INSERT INTO " + rebuild.table + "_new (" + rebuild.insert_columns + ") SELECT " +
                     rebuild.select_list + " FROM " + rebuild.table);
        // Frees the name for the rename and takes the old table's indexes and triggers with it,
        // which is why the follow-up statements run last.
        conn.execute("DROP TABLE " + rebuild.table);
        conn.execute("ALTER TABLE " + rebuild.table + "_new RENAME TO " + rebuild.table);
        for (const auto& s : rebuild.follow_up_statements) conn.execute(s);
    }
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and rejects a duplicate, so the column is counted
// first. Existing rows read NULL in the new column.
void ensure_tax_rounding_column(Connection& conn, const std::string& table) {
    if (conn.query_int("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = 'tax_rounding'") != 0)
        return;
    conn.execute("ALTER TABLE " + table + " ADD COLUMN tax_rounding TEXT");
}

const std::vector<std::pair<std::string, std::string>>& schema_step_triggers_and_views() {
    static const std::vector<std::pair<std::string, std::string>> objects = {
        {"inventory_reservation_update_trigger", migrations::kInventoryReservationTriggerSql},
    };
    return objects;
}

// Collects the names first and drops afterwards, so that the query on sqlite_master is closed
// before the drops change that same table.
void drop_capture_triggers(Pool& pool) {
    auto conn = pool.acquire();
    std::vector<std::string> names;
    {
        // An underscore is a wildcard in LIKE, so it is escaped to match only itself; the doubled
        // backslashes are C++ spelling for one each.
        auto st = conn->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync\\_capture\\_%' ESCAPE '\\'");
        while (st.step()) names.push_back(st.text(0));
    }
    for (const auto& name : names) {
        std::string quoted;
        // A double quote inside a quoted SQL name is written twice: a"b becomes "a""b".
        for (char c : name) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
        conn->execute("DROP TRIGGER IF EXISTS \"" + quoted + "\"");
    }
}

void rebuild_capture_triggers(Pool& pool) {
    // The work is reached through a hook; with none set this does nothing, and triggers dropped
    // earlier in the run stay absent.
    if (hooks().rebuild_capture_triggers) hooks().rebuild_capture_triggers(pool);
}

}  // namespace talvenora::db
