// The 99 schema steps on real encrypted files: a new database, re-runs,
// files stopped part-way and the older shapes the steps convert.
#include <fstream>

#include "db/encryption.hpp"
#include "db/field_capture.hpp"
#include "db/hooks.hpp"
#include "db_fixture.hpp"

using namespace talvenora;
using namespace talvenora::db;
using namespace talvenora::db::testing;

namespace {

// Reads one step per line, the number before the first tab and the name after it, in file order.
// Each line must begin with a number: an empty line, even at the end, would make the conversion to
// int throw.
std::vector<std::pair<int, std::string>> expected_step_names() {
    std::ifstream in(data_file("migration_steps.txt"));
    std::vector<std::pair<int, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        out.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return out;
}

// Each row of `sql` as its values joined by "|" (NULL written as such).
std::vector<std::string> row_texts(db::Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
        std::string row;
        // The bar follows each value, the last one too, so an empty text shows as "|" and stays
        // distinct from "NULL|".
        for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
        out.push_back(row);
    }
    return out;
}

}  // namespace

TEST_F(DbTest, NewInstallCreatesAnEncryptedPersonalDatabaseAtVersion99) {
    // Attached before the open, so that it catches the events from the first step on.
    EventLog log(events);
    // The folder is spelled out here instead of taken from the helper, which pins where a new
    // install puts its data, and the check makes sure the open below starts from nothing.
    ASSERT_FALSE(std::filesystem::exists(home.data_dir() / "com.quill-fen.talvenora" / "personal.db"));
    auto pool = open_database(std::nullopt, states, &events);
    const auto path = app_dir() / "personal.db";
    ASSERT_TRUE(std::filesystem::exists(path));

    // Progress: 99 events in step order with the step names.
    auto progress = log.payloads("db://migration-progress");
    auto names = expected_step_names();
    ASSERT_EQ(names.size(), 99u);
    ASSERT_EQ(progress.size(), 99u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Comparing the compact JSON text catches a missing or additional field as well as a wrong
        // value.
        EXPECT_EQ(
            core::dump_compact(progress[i]),
            core::dump_compact(core::Json{{"current", names[i].first}, {"total", 99}, {"name", names[i].second}}));
    }

    // Encrypted: it does not open as plaintext, and opens with the key.
    EXPECT_FALSE(probe_database("sqlite:" + path.string() + "?mode=rw", std::nullopt));
    auto conn = pool->acquire();
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);

    // The schema equals the expected one table by table and index by index.
    auto diff = compare_schema(load_expected_schema(data_file("schema_v99.txt")), read_schema(*conn));
    EXPECT_TRUE(diff.empty()) << join_lines(diff);
    // The counts are pinned apart from the comparison, so a table or index added to both the steps
    // and the expected file still calls for a deliberate change here.
    EXPECT_EQ(read_schema(*conn).tables.size(), 75u);
    EXPECT_EQ(read_schema(*conn).indexes.size(), 135u);

    // Seeded rows: five inventory categories, four roles, the backup singleton.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM inventory_categories"), 5);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM roles WHERE is_system = 1"), 4);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM backup_settings WHERE id = 'singleton' AND retention_count = 7"),
              1);
    // The only triggers: the three that keep the patient search's folded
    // table and the two that keep its trigram index.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 5);
    // In GLOB '?' stands for exactly one character, so this pattern takes names with a single
    // letter after "_a" and leaves out the trigram triggers, whose names go on differently.
    EXPECT_EQ(
        conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'patients_search_a?'"),
        3);
    EXPECT_EQ(
        conn->query_int(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'patients_search_trigrams_a?'"),
        2);

    // Both states name the new file.
    auto current = current_database(states);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->path, path);
    // The personal database is told from an organization's by the empty organization id.
    EXPECT_FALSE(current->organization_id);
    EXPECT_EQ(current_pool(states), pool);
}

TEST_F(DbTest, ReopeningAVersion99FileRunsNoStepAndChangesNothing) {
    open_database(std::nullopt, states, &events);
    auto before_pool = current_pool(states);
    std::map<std::string, std::vector<std::string>> before;
    {
        // The inner scope gives the connection back to its pool before the file is opened a second
        // time.
        auto conn = before_pool->acquire();
        conn->execute(
            "INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');"
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2024-05-01', "
            "'09:00', '10:00')");
        before = dump_rows(*conn);
    }
    // Attached after the first open, so the 99 events of the creation are not in it and an empty
    // list speaks for the second open alone.
    EventLog log(events);
    auto pool = open_database(std::nullopt, states, &events);
    EXPECT_TRUE(log.payloads("db://migration-progress").empty());
    auto conn = pool->acquire();
    EXPECT_EQ(dump_rows(*conn), before);
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
}

// The version number alone does not prove that an index is there. Since a file at 99 runs no
// numbered step, these indexes have to be checked on each open, outside the steps.
TEST_F(DbTest, AVersion99FileWithoutALaterIndexGetsItOnItsNextOpen) {
    for (const std::string index :
         {"idx_cal_links_queue", "idx_chat_delivery_queue_queued", "idx_appointments_type",
          "idx_appointments_status_date", "idx_appointments_day_figures", "idx_payments_figures",
          "idx_payments_invoice_figures", "idx_apt_materials_used_figures", "idx_patients_figures"}) {
        SCOPED_TRACE(index);
        const std::string probe = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + index + "'";
        // The first round creates the file; later rounds reopen it, complete again after the round
        // before.
        open_database(std::nullopt, states, &events);
        current_pool(states)->acquire()->execute("DROP INDEX " + index);
        // Confirms that the index is really gone, since otherwise the check after the reopen would
        // pass without any repair.
        EXPECT_EQ(current_pool(states)->acquire()->query_int(probe), 0);
        auto pool = open_database(std::nullopt, states, &events);
        auto conn = pool->acquire();
        EXPECT_EQ(conn->query_int(probe), 1);
        EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
    }
}

// A file already at this version from before calendar links kept their
// failure's code gains the two columns on its next open; a failure stored
// then keeps its text and has no code.
TEST_F(DbTest, AVersion99FileGainsTheCalendarFailureCodeColumns) {
    open_database(std::nullopt, states, &events);
    // Dropping the two columns gives a file that is already at version 99 the older shape,
    // together with a failure stored in that shape.
    current_pool(states)->acquire()->execute(
        "ALTER TABLE calendar_sync_links DROP COLUMN last_error_code;"
        "ALTER TABLE calendar_sync_links DROP COLUMN last_error_params;"
        "INSERT INTO calendar_sync_links (id, appointment_id, sync_status, last_error) VALUES "
        "('cal-a1-microsoft', 'a1', 'error', 'calendar error: 400 Bad Request: old')");
    EventLog log(events);
    auto pool = open_database(std::nullopt, states, &events);
    EXPECT_TRUE(log.payloads("db://migration-progress").empty());
    auto conn = pool->acquire();
    // COALESCE shows a NULL as "-", so the ending "|-|-" means that both columns exist and are
    // empty. No code is derived from the old text, although it contains a status number.
    EXPECT_EQ(conn->prepare("SELECT last_error || '|' || COALESCE(last_error_code, '-') || '|' || "
                            "COALESCE(last_error_params, '-') FROM calendar_sync_links")
                  .step_text(),
              "calendar error: 400 Bad Request: old|-|-");
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
}

// The member index of the audit log covers only rows that name a member: a
// file with the index over every row, or without it, has it so after its next
// open, and a search by member still goes through it.
TEST_F(DbTest, AuditMemberIndexLeavesOutRowsWithoutAMember) {
    // The stored SQL text of the index is compared, because the name alone would not tell the
    // index over all rows from the partial one.
    const char* probe = "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_audit_log_user'";
    // The two starting points need different work. Where the index is missing, creating it is
    // enough; where an index of the same name covers all rows, a plain "create if missing" would
    // leave it as it is, so it has to be replaced.
    for (const char* before : {"DROP INDEX idx_audit_log_user; CREATE INDEX idx_audit_log_user ON audit_log(user_id)",
                               "DROP INDEX idx_audit_log_user"}) {
        SCOPED_TRACE(before);
        open_database(std::nullopt, states, &events);
        current_pool(states)->acquire()->execute(before);
        auto pool = open_database(std::nullopt, states, &events);
        auto conn = pool->acquire();
        EXPECT_EQ(conn->prepare(probe).step_text(),
                  "CREATE INDEX idx_audit_log_user ON audit_log(user_id) WHERE user_id IS NOT NULL");
        EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
        conn->execute(
            "INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ann', 'x', 'user');"
            "INSERT INTO audit_log (id, user_id, action, entity_type, entity_id) VALUES "
            "('a1', 'u1', 'login', 'user', 'u1'), ('a2', NULL, 'mutate', 'patient', 'p1')");
        // An equality on user_id cannot hold for NULL, so SQLite can tell that the partial index
        // covers each possible match and may use it even with a bound value.
        auto plan = conn->prepare("EXPLAIN QUERY PLAN SELECT id FROM audit_log WHERE user_id = ?");
        plan.bind(1, "u1");
        std::string detail;
        while (plan.step()) detail += plan.text(3) + "\n";
        EXPECT_NE(detail.find("idx_audit_log_user"), std::string::npos) << detail;
        auto found = conn->prepare("SELECT group_concat(id) FROM audit_log WHERE user_id = ?");
        found.bind(1, "u1");
        EXPECT_EQ(found.step_text(), "a1");
        // The next round works on the same file and inserts the same ids again. The log rows go
        // before the user they name.
        conn->execute("DELETE FROM audit_log; DELETE FROM users");
    }
}

// A file that still has the entity index of field stamps loses it on its
// next open; reading a row's stamps, or a whole type's in order, then goes
// through the primary key, without a sort.
TEST_F(DbTest, FieldStampsAreReadByEntityThroughTheirKey) {
    open_database(std::nullopt, states, &events);
    // Puts the old index back, so the reopen has something to remove.
    current_pool(states)->acquire()->execute(
        "CREATE INDEX idx_field_ts_entity ON field_timestamps(entity_type, entity_id)");
    auto pool = open_database(std::nullopt, states, &events);
    auto conn = pool->acquire();
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_field_ts_entity'"), 0);
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
    conn->execute(
        "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES "
        "('patient', 'p1', 'phone', 't1', 'd1'), ('patient', 'p1', 'city', 't2', 'd1'), "
        "('patient', 'p2', 'city', 't3', 'd2'), ('staff', 'p1', 'city', 't4', 'd1')");
    // The first query reads one row's stamps, the second a whole type in order. The fixture
    // inserts phone before city, so the expected order comes from the key and not from insertion;
    // the staff row sharing the id p1 must stay out.
    const struct {
        const char* sql;
        const char* rows;
    } reads[] = {
        {"SELECT group_concat(field_name || '=' || updated_at) FROM field_timestamps WHERE entity_type = 'patient' "
         "AND entity_id = 'p1'",
         "city=t2,phone=t1"},
        {"SELECT group_concat(entity_id || '.' || field_name) FROM (SELECT entity_id, field_name FROM "
         "field_timestamps WHERE entity_type = 'patient' ORDER BY entity_id, field_name)",
         "p1.city,p1.phone,p2.city"},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.sql);
        EXPECT_EQ(conn->prepare(read.sql).step_text(), read.rows);
        auto plan = conn->prepare(std::string("EXPLAIN QUERY PLAN ") + read.sql);
        std::string detail;
        while (plan.step()) detail += plan.text(3) + "\n";
        // This is the name SQLite gives the index it makes itself for the table's primary key.
        EXPECT_NE(detail.find("sqlite_autoindex_field_timestamps_1"), std::string::npos) << detail;
        // A query plan names a temporary B-tree where it has to sort, so its absence shows that
        // the rows already arrive in key order.
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
    }
}

// Stops a file after a chosen step, adds a patient and lets the normal open finish. Whatever the
// stopping point, the outcome must equal the expected schema, with the patient kept and the seeded
// rows present once.
TEST_F(DbTest, AFileStoppedPartWayEndsWithTheSameSchemaAndRows) {
    // The reference: a database created in one run.
    const SchemaShape reference = load_expected_schema(data_file("schema_v99.txt"));
    for (int stopped_after : {1, 29, 47, 69, 73, 97}) {
        SCOPED_TRACE("stopped after step " + std::to_string(stopped_after));
        // Each round gets an organization, and so a file, of its own; a file finished in one round
        // would hide the stop in the next.
        const std::string org = "org-partial-" + std::to_string(stopped_after);
        {
            auto pool = raw_pool(org + ".db");
            // Runs the steps from 1 to the stopping point directly, without the open routine. The
            // scope then closes this pool before the same file is opened the normal way.
            run_steps(*pool, 1, stopped_after);
            pool->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
        }
        auto pool = open_database(org, states, nullptr);
        auto conn = pool->acquire();
        EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
        auto diff = compare_schema(reference, read_schema(*conn));
        EXPECT_TRUE(diff.empty()) << join_lines(diff);
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM patients WHERE id = 'p1'"), 1);
        // The open starts again at step 1, so the seeding steps may run a second time; a count of
        // 5 shows that they insert nothing twice.
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM inventory_categories"), 5);
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM roles"), 4);

        // Running every step once more (a file at version 50) changes no row.
        auto rows = dump_rows(*conn);
        // Lowering the number is enough to make the runner repeat the steps over a finished
        // schema. A new step must therefore bear being run on data it has already converted, or
        // the row comparison below fails.
        conn->execute("PRAGMA user_version = 50");
        run_migrations(*pool, nullptr);
        EXPECT_EQ(dump_rows(*conn), rows);
    }
}

TEST_F(DbTest, CaptureTriggersGoBeforeTheStepsAndComeBackAfterThem) {
    install_field_capture_hook();
    // The hook is shared by the whole program. Clearing it in a destructor also works when an
    // ASSERT leaves the test early; left in place it would add capture triggers to the databases
    // of later tests, among them the one that expects exactly five.
    struct Unhook {
        ~Unhook() { hooks().rebuild_capture_triggers = nullptr; }
    } unhook;
    // In LIKE an underscore matches any single character, so it is escaped to stand for itself.
    const char* count_sql =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync\\_capture\\_%' ESCAPE '\\'";
    auto pool = open_database(std::nullopt, states, nullptr);
    const std::int64_t triggers = pool->query_int(count_sql);
    ASSERT_GT(triggers, 0);

    // A run on an older file that stops before its first step has already
    // dropped them, emits nothing and leaves the version as it was.
    pool->execute("PRAGMA user_version = 50");
    EventLog log(events);
    // The flag is set before the run starts, so the run gives up ahead of its first step. The
    // triggers are dropped even earlier, which is why the count falls to 0 although no step ran.
    std::atomic<bool> stop{true};
    EXPECT_THROW(run_migrations(*pool, &events, &stop), DbError);
    EXPECT_EQ(pool->query_int(count_sql), 0);
    // With the version still at 50, the next open sees an unfinished file and does the whole run,
    // which also brings the triggers back.
    EXPECT_EQ(pool->query_int("PRAGMA user_version"), 50);
    EXPECT_TRUE(log.payloads("db://migration-progress").empty());

    // The next run goes through all 99 steps and builds them again.
    run_migrations(*pool, &events);
    // The log has been collecting since before the stopped run, which added nothing, so the 99
    // events belong to this run. Starting from version 50 it still begins at step 1.
    EXPECT_EQ(log.payloads("db://migration-progress").size(), 99u);
    EXPECT_EQ(pool->query_int(count_sql), triggers);
    EXPECT_EQ(pool->query_int("PRAGMA user_version"), 99);

    // At 99 no step runs, but a missing trigger is put back.
    std::string one;
    {
        auto conn = pool->acquire();
        auto st = conn->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync\\_capture\\_%' ESCAPE '\\' "
            "ORDER BY name LIMIT 1");
        ASSERT_TRUE(st.step());
        // The name is picked at run time, so the test does not depend on which tables have capture
        // triggers.
        one = st.text(0);
    }
    pool->execute("DROP TRIGGER \"" + one + "\"");
    run_migrations(*pool, &events);
    // Still 99 in total: the trigger came back without a single step being repeated.
    EXPECT_EQ(log.payloads("db://migration-progress").size(), 99u);
    EXPECT_EQ(pool->query_int(count_sql), triggers);
}

// Checks the two helpers on a small table: the rebuild that swaps a table for one with a new
// definition, and the column that may be asked for repeatedly.
TEST_F(DbTest, TableRebuildKeepsRowsAndTaxRoundingColumnIsAddedOnce) {
    auto pool = raw_pool("scratch.db");
    auto conn = pool->acquire();
    // notes_new is the leftover of an attempt that stopped part-way.
    conn->execute(
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO notes VALUES (1, 'a'), (2, 'b');"
        "CREATE TABLE notes_new (junk INTEGER)");
    const std::string create =
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> ''), n INTEGER NOT NULL DEFAULT 0)";
    // The target columns and the source expressions pair up by position: v comes from upper(v) and
    // n from id * 10, so (1, 'a') becomes (1, 'A', 10) and (2, 'b') becomes (2, 'B', 20). The last
    // part lists the indexes to create again, since dropping a table drops its indexes too.
    rebuild_tables(*conn,
                   {{"notes", create, "id, v, n", "id, upper(v), id * 10", {"CREATE INDEX idx_notes_v ON notes(v)"}}});
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM notes WHERE (id, v, n) IN (VALUES (1, 'A', 10), (2, 'B', 20))"), 2);
    // The leftover had other columns, so copying into it would have failed: it has to be dropped
    // before the rebuild starts, and the working table is renamed away at the end.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes_new'"), 0);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_notes_v' AND tbl_name = 'notes'"),
              1);
    // The doubled quotes stand for v <> '' inside an SQL text. Finding the CHECK shows that the
    // table under the final name has the new definition and not the old one.
    EXPECT_EQ(
        conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes' AND sql LIKE '%CHECK (v <> '''')%'"),
        1);

    // A copy the new constraints refuse stops the rebuild with the old table whole.
    EXPECT_THROW(rebuild_tables(*conn, {{"notes", create, "id, v, n", "id, '', n", {}}}), DbError);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM notes WHERE v IN ('A', 'B')"), 2);

    ensure_tax_rounding_column(*conn, "notes");
    // SQLite refuses to add a column that exists, so the second call passes just because the
    // helper looks first.
    ensure_tax_rounding_column(*conn, "notes");
    // The highest cid is the column added last. It allows NULL, so rows from before it need no
    // value.
    auto st = conn->prepare("SELECT name, type, \"notnull\" FROM pragma_table_info('notes') ORDER BY cid DESC LIMIT 1");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "tax_rounding");
    EXPECT_EQ(st.text(1), "TEXT");
    EXPECT_EQ(st.int64(2), 0);
    // The four are id, v, n and a single tax_rounding.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pragma_table_info('notes')"), 4);
}

TEST_F(DbTest, OlderAppointmentShapeIsConverted) {
    {
        // This is the file that an open without an organization looks for, so the table built here
        // by hand meets the normal open below.
        auto pool = raw_pool("personal.db");
        pool->execute(R"(
CREATE TABLE patients (id TEXT PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE appointments (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    title TEXT, description TEXT, start_time TEXT NOT NULL, end_time TEXT NOT NULL, status TEXT NOT NULL,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO appointments VALUES ('a1', 'p1', 'Cleaning', 'Bring x-rays', '2024-05-03T14:30:00', '2024-05-03T15:15:00', 'scheduled', 'c1', 'u1');
INSERT INTO appointments VALUES ('a2', 'p1', NULL, NULL, '2024-05-04', '2024-05-04', 'completed', 'c2', 'u2');
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    auto st = conn->prepare(
        "SELECT id, date, start_time, end_time, status, appointment_type, notes, created_at, updated_at FROM "
        "appointments "
        "ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) {
        std::string row;
        for (int i = 0; i < 9; ++i) row += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
        rows.push_back(row);
    }
    // For a1 the start 2024-05-03T14:30:00 splits into the date and 14:30, the title becomes the
    // type and the description the notes. For a2 the times hold a date alone, so the slot falls
    // back to 09:00 to 10:00 and the missing title to "consultation". Status and both time stamps
    // are carried over as they were.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "a1|2024-05-03|14:30|15:15|scheduled|Cleaning|Bring x-rays|c1|u1|",
                        "a2|2024-05-04|09:00|10:00|completed|consultation|NULL|c2|u2|",
                    }));
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'appointments_old'"), 0);
    // The title column serves as the mark of the old shape, and its absence shows that the table
    // was replaced and not just extended.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pragma_table_info('appointments') WHERE name = 'title'"), 0);
}

TEST_F(DbTest, AConversionStoppedAfterItsRenameIsResumed) {
    {
        auto pool = raw_pool("personal.db");
        // The state right after the rename: the rows sit in appointments_old and there is no
        // appointments table. A step that looked for the old shape under the normal name alone
        // would create an empty table and leave a1 behind.
        pool->execute(R"(
CREATE TABLE patients (id TEXT PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE appointments_old (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL, title TEXT, description TEXT,
    start_time TEXT NOT NULL, end_time TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO appointments_old VALUES ('a1', 'p1', 'Checkup', NULL, '2024-06-01T08:05:00', '2024-06-01T08:35:00', 'scheduled', 'c', 'u');
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM appointments WHERE id = 'a1' AND date = '2024-06-01' AND "
                              "start_time = '08:05' AND appointment_type = 'Checkup'"),
              1);
    // The renamed table goes once its rows are copied, so a later run finds nothing left to
    // resume.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'appointments_old'"), 0);
}

TEST_F(DbTest, PatientIdentifiersAreBackfilledOnce) {
    {
        auto pool = raw_pool("personal.db");
        // After step 37 the table has the single id_type and id_number columns but not yet the
        // list that replaces them.
        run_steps(*pool, 1, 37);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name, id_type, id_number) VALUES
    ('p1', 'A', 'A', '  DNI  ', ' 123 '),
    ('p2', 'B', 'B', NULL, 'X-9'),
    ('p3', 'C', 'C', '   ', 'Q"1'),
    ('p4', 'D', 'D', 'DNI', char(9)),
    ('p5', 'E', 'E', 'DNI', NULL);
)");
        // Adding the column ahead of its step gives p1 to p5 a NULL in it, and lets p6 and p7
        // start with an empty text and an empty list.
        pool->execute("ALTER TABLE patients ADD COLUMN identifiers TEXT");
        pool->execute(
            "INSERT INTO patients (id, first_name, last_name, id_type, id_number, identifiers) VALUES "
            "('p6', 'F', 'F', 'RFC', 'ABC', '')");
        pool->execute(
            "INSERT INTO patients (id, first_name, last_name, id_type, id_number, identifiers) VALUES "
            "('p7', 'G', 'G', 'RFC', 'ABC', '[]')");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    std::map<std::string, std::string> got;
    auto st = conn->prepare("SELECT id, identifiers FROM patients ORDER BY id");
    while (st.step()) got[st.text(0)] = st.is_null(1) ? "NULL" : st.text(1);
    // The type is trimmed, but the number keeps its blanks.
    EXPECT_EQ(got["p1"], R"([{"type":"DNI","value":" 123 "}])");
    // A missing type becomes OTHER, and so does the blank one of p3, whose quote is also escaped
    // for JSON.
    EXPECT_EQ(got["p2"], R"([{"type":"OTHER","value":"X-9"}])");
    EXPECT_EQ(got["p3"], R"([{"type":"OTHER","value":"Q\"1"}])");
    // A number made of a single tab counts as blank, so no identifier is made from it, just as for
    // the NULL of p5.
    EXPECT_EQ(got["p4"], "NULL");
    EXPECT_EQ(got["p5"], "NULL");
    // An empty text counts as not yet filled. The "[]" of p7 is a filled, empty list and is kept
    // even though its old columns hold a number; otherwise a list the user had emptied would fill
    // up again.
    EXPECT_EQ(got["p6"], R"([{"type":"RFC","value":"ABC"}])");
    EXPECT_EQ(got["p7"], "[]");
    // The source columns stay as they were.
    EXPECT_EQ(conn->query_int(
                  "SELECT COUNT(*) FROM patients WHERE id = 'p1' AND id_type = '  DNI  ' AND id_number = ' 123 '"),
              1);
}

TEST_F(DbTest, LedgerRebuildsKeepEveryRowWithinItsBounds) {
    {
        auto pool = raw_pool("personal.db");
        // At step 68 the tables do not yet have their bounds, so negative amounts and the type
        // 'transfer' can still be stored.
        run_steps(*pool, 1, 68);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES
    ('a1', 'p1', '2024-05-01', '09:00', '10:00', 'scheduled');
INSERT INTO inventory_locations (id, name) VALUES ('loc1', 'Shelf');
INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES ('i1', 'Gloves', -3, -1), ('i2', 'Gauze', 7, 2);
INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('lot1', 'i2', 'L1', -4);
INSERT INTO inventory_stock (id, item_id, location_id, quantity) VALUES ('s1', 'i2', 'loc1', -2);
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, location_id, lot_id) VALUES
    ('t1', 'i1', 'transfer', 5, 'moved', 'loc1', 'lot1'),
    ('t2', 'i1', 'transfer', 1, NULL, 'gone', 'nolot'),
    ('t3', 'i2', 'use', -5, 'ok', NULL, NULL);
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl1', 'a1', 'i2', 5);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES ('u1', 'a1', 'i2', -1);
INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity) VALUES
    ('src1', 'a1', 'pl1', 'i2', 'manual', 'pl1', 3),
    ('src2', 'a1', 'pl1', 'i2', 'manual', 'x', -2);
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    // Gives the first row as text, or an empty text when there is none, so a lost row shows up as
    // a failed comparison.
    auto row = [&](const std::string& sql) {
        auto st = conn->prepare(sql);
        std::string out;
        if (st.step())
            for (int i = 0; i < st.column_count(); ++i) out += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
        return out;
    };
    // The rebuilt table does not allow 'transfer', so the type becomes 'unknown' and the old word
    // is kept in the notes. The quantity stays 5, and the applied quantity is left NULL because
    // nothing recorded it.
    EXPECT_EQ(row("SELECT transaction_type, quantity, notes, location_id, lot_id, applied_quantity FROM "
                  "inventory_transactions WHERE id = 't1'"),
              "unknown|5.0|moved [unrecognised movement type: transfer]|loc1|lot1|NULL|");
    // Without earlier notes the remark stands alone. The location 'gone' and the lot 'nolot' name
    // no row, so they are cleared: kept, they would break the references checked further down.
    EXPECT_EQ(row("SELECT transaction_type, notes, location_id, lot_id FROM inventory_transactions WHERE id = 't2'"),
              "unknown|[unrecognised movement type: transfer]|NULL|NULL|");
    // A known type passes unchanged, while the quantity of -5 is raised to 0, as are the stock
    // figures that follow.
    EXPECT_EQ(row("SELECT transaction_type, quantity, notes FROM inventory_transactions WHERE id = 't3'"),
              "use|0.0|ok|");
    EXPECT_EQ(row("SELECT quantity_in_stock FROM inventory_items WHERE id = 'i1'"), "0.0|");
    EXPECT_EQ(row("SELECT quantity FROM inventory_lots WHERE id = 'lot1'"), "0.0|");
    EXPECT_EQ(row("SELECT quantity FROM inventory_stock WHERE id = 's1'"), "0.0|");
    EXPECT_EQ(row("SELECT quantity_used FROM appointment_materials_used WHERE id = 'u1'"), "0.0|");
    // The provenance backfill explained the plan of 5 with a legacy row of 4
    // (5 - (3 - 2)); the rebuild then clamps the -2 row to 0, so the plan is
    // re-derived from its live sources (3 + 0 + 4) and the item's reservation
    // recomputed from it.
    EXPECT_EQ(row("SELECT quantity FROM appointment_material_sources WHERE id = 'src2'"), "0.0|");
    EXPECT_EQ(row("SELECT quantity FROM appointment_material_sources WHERE id = 'ams-legacy-pl1-pl1'"), "4.0|");
    EXPECT_EQ(row("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl1'"), "7.0|");
    // The hold stored for i2 was 2. It is now 7, the plan of its one scheduled appointment.
    EXPECT_EQ(row("SELECT reserved_quantity FROM inventory_items WHERE id = 'i2'"), "7.0|");
    // The children still point at the rebuilt parents, and the bounds hold.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    // Foreign keys are a setting of the connection. A rebuild that switches them off must switch
    // them on again, or later writes on this connection would go unchecked.
    EXPECT_EQ(conn->query_int("PRAGMA foreign_keys"), 1);
    // The clamped values could also come from a plain update. The refused writes show that the new
    // definitions themselves hold the limits.
    EXPECT_THROW(conn->execute("UPDATE inventory_items SET quantity_in_stock = -1 WHERE id = 'i2'"), DbError);
    EXPECT_THROW(conn->execute("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES "
                               "('t9', 'i2', 'bogus', 1)"),
                 DbError);
}

TEST_F(DbTest, MaterialProvenanceBackfillIsDeterministicAndRunsOnce) {
    {
        auto pool = raw_pool("personal.db");
        // Stops at step 66, before planned materials are explained by source rows.
        run_steps(*pool, 1, 66);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2024-05-01', '09:00', '10:00');
INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves');
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned, is_deleted) VALUES
    ('p1', 'a1', 'i1', 5, 0), ('p2', 'a1', 'i1', 5, 0), ('p3', 'a1', 'i1', 5, 1);
INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, is_deleted) VALUES
    ('s1', 'a1', 'p1', 'i1', 'manual', 'p1', 2, 0), ('s2', 'a1', 'p1', 'i1', 'manual', 'x', 3, 0),
    ('s3', 'a1', 'p2', 'i1', 'manual', 'p2', 2, 0), ('s4', 'a1', 'p2', 'i1', 'manual', 'y', 3, 1);
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    // Plan p1 needs no legacy row, as its sources give 2 + 3 = 5. Plan p3 is deleted and is passed
    // over though it has no source. That leaves p2 as the one plan with a gap.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'legacy'"), 1);
    // For p2 just the live source counts, so the gap is 5 - 2 = 3; the deleted s4 adds nothing.
    // The id is built from the plan's id without a random part, so computers that convert the same
    // data make the same row and not two.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM appointment_material_sources WHERE id = 'ams-legacy-p2-p2' AND "
                              "quantity = 3 AND source_id = 'p2'"),
              1);
    // Step 88 made the deleted source live with quantity 0.
    EXPECT_EQ(
        conn->query_int(
            "SELECT COUNT(*) FROM appointment_material_sources WHERE id = 's4' AND is_deleted = 0 AND quantity = 0"),
        1);
}

TEST_F(DbTest, InvoiceWithdrawalLevelsAndTaxRepair) {
    {
        auto pool = raw_pool("personal.db");
        // Step 93 leaves invoices without a withdrawal level and with rates that may not agree
        // with their tax amounts.
        run_steps(*pool, 1, 93);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount, total, amount_paid, is_deleted, sync_version) VALUES
    ('inv1', 'N1', 'p1', 'paid', '2024-01-01', 100, 0, 0, 100, 50, 1, 4),
    ('inv2', 'N2', 'p1', 'draft', '2024-01-01', 100, 0, 0, 100, 0, 1, 2),
    ('inv3', 'N3', 'p1', 'sent', '2024-01-01', 100, 0, 16, 116, 0, 0, 1),
    ('inv4', 'N4', 'p1', 'cancelled', '2024-01-01', 10, 0, 0, 10, 0, 0, 1);
INSERT INTO payments (id, invoice_id, amount, payment_date, is_deleted) VALUES ('pay1', 'inv1', 50, '2024-01-02', 0);
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('li3', 'inv3', 'x', 1, 100, 100);
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    auto row = [&](const std::string& id) {
        auto st = conn->prepare("SELECT status, withdrawal, is_deleted, tax_rate FROM invoices WHERE id = ?");
        st.bind(1, id);
        st.step();
        return st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3);
    };
    // Level 0 is a live invoice, 1 a cancelled one and 2 a deleted one, whose status becomes
    // cancelled too. A deleted invoice with a live payment is made visible again at level 2, since
    // the payment would otherwise hang on a hidden invoice.
    EXPECT_EQ(row("inv1"), "cancelled|2|0|0.0");  // revived: it still carries a live payment
    EXPECT_EQ(row("inv2"), "cancelled|2|1|0.0");
    // The stored rate was 0 although tax was charged: 16 on a base of 100 gives 16.0.
    EXPECT_EQ(row("inv3"), "sent|0|0|16.0");  // rate repaired from amount / base
    EXPECT_EQ(row("inv4"), "cancelled|1|0|0.0");
    // Just the revived inv1 is announced to other devices. Its entry carries the sync version the
    // row already had, 4, and an empty data object.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice'"), 1);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'inv1' AND operation = 'update' "
                              "AND data = '{}' AND sync_version = 4"),
              1);
    // Every old invoice was judged once.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM legacy_invoice_rows"), 4);
    // Lines count as complete when they account for the invoice: the one line of 100 equals the
    // subtotal of inv3. In the same way the payment of 50 equals the amount paid on inv1, while
    // inv1 has no lines to explain its 100.
    EXPECT_EQ(conn->query_int("SELECT lines_complete FROM legacy_invoice_rows WHERE invoice_id = 'inv3'"), 1);
    EXPECT_EQ(conn->query_int("SELECT payments_complete FROM legacy_invoice_rows WHERE invoice_id = 'inv1'"), 1);
    EXPECT_EQ(conn->query_int("SELECT lines_complete FROM legacy_invoice_rows WHERE invoice_id = 'inv1'"), 0);
}

TEST_F(DbTest, NewerSchemaIsRefusedAndNothingIsPublished) {
    {
        auto pool = raw_pool("personal.db");
        // One above the highest step this program knows.
        pool->execute("PRAGMA user_version = 100");
    }
    try {
        open_database(std::nullopt, states, nullptr);
        FAIL() << "a newer schema must be refused";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(),
                     "Database file was created by a newer Talvenora version (schema v100, this app supports v99). "
                     "Update Talvenora or restore from a compatible backup.");
    }
    // A refused file must not become the current one, or the application would go on working with
    // a schema it does not understand.
    EXPECT_FALSE(current_database(states));
    EXPECT_FALSE(current_pool(states));
}

// Lets a run fail in the middle, looks at the file in between and then clears the cause. The point
// is that a failure needs no special repair: the next open does the whole run again.
TEST_F(DbTest, AFailingStepStopsTheRunAndTheNextOpenCompletesIt) {
    {
        auto pool = raw_pool("personal.db");
        run_steps(*pool, 1, 8);
        // A view in the place of a table that step 30 indexes makes that step fail.
        pool->execute("CREATE VIEW treatment_plan_templates AS SELECT 1 AS is_active, 'x' AS name");
    }
    EventLog log(events);
    try {
        open_database(std::nullopt, states, &events);
        FAIL() << "step 30 must fail";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "views may not be indexed");
    }
    auto progress = log.payloads("db://migration-progress");
    // A step is announced before it runs, so the failing one is among the events: 29 finished
    // steps and the one that failed.
    ASSERT_EQ(progress.size(), 30u);
    EXPECT_EQ(progress.back()["name"], "Template-based clinical entities");
    EXPECT_FALSE(current_pool(states));
    {
        auto pool = raw_pool("personal.db");
        // The version is written at the end of a complete run, not step by step, so it is still 0
        // although 29 steps have changed the file.
        EXPECT_EQ(pool->query_int("PRAGMA user_version"), 0);
        // The old room column is still there, because the legacy columns go in the part of the run
        // that was not reached.
        EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM pragma_table_info('appointments') WHERE name = 'room'"), 1);
        pool->execute("DROP VIEW treatment_plan_templates");
    }
    auto pool = open_database(std::nullopt, states, &events);
    // The second run starts at step 1 again and not at 30, which is why all 99 are added to the
    // first 30.
    EXPECT_EQ(log.payloads("db://migration-progress").size(), 30u + 99u);
    auto conn = pool->acquire();
    EXPECT_EQ(conn->query_int("PRAGMA user_version"), 99);
    auto diff = compare_schema(load_expected_schema(data_file("schema_v99.txt")), read_schema(*conn));
    EXPECT_TRUE(diff.empty()) << join_lines(diff);
}

// A plaintext backup is removed when the database it was made from lies beside it, in subfolders
// as well. Without that neighbour it may be the last copy of the records, so it stays.
TEST_F(DbTest, PlaintextPreEncryptionBackupsGoOnlyBesideTheirDatabase) {
    const auto dir = app_dir();
    std::filesystem::create_directories(dir / "sub");
    for (const char* f :
         {"personal.db", "personal.pre-encryption-20240101000000.bak", "orphan.pre-encryption-20240101000000.bak",
          "sub/org.db", "sub/org.pre-encryption-20240101000000.bak", "notes.bak"}) {
        std::ofstream(dir / f) << "x";
    }
    // Of the three matching names, personal and sub/org have their database next to them and go.
    // The orphan has none, and notes.bak lacks the pre-encryption part in its name, so both stay.
    remove_pre_encryption_backups(dir);
    EXPECT_FALSE(std::filesystem::exists(dir / "personal.pre-encryption-20240101000000.bak"));
    EXPECT_FALSE(std::filesystem::exists(dir / "sub/org.pre-encryption-20240101000000.bak"));
    EXPECT_TRUE(std::filesystem::exists(dir / "orphan.pre-encryption-20240101000000.bak"));
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.bak"));
    EXPECT_TRUE(std::filesystem::exists(dir / "personal.db"));
}

TEST_F(DbTest, SingletonAndConstraintRebuildsKeepTheirRows) {
    {
        auto pool = raw_pool("personal.db");
        // At step 20 branding still has integer ids, a service and an item may be paired once, and
        // a notification must name an existing user.
        run_steps(*pool, 1, 20);
        auto conn = pool->acquire();
        // The notification names a user who does not exist, which the table still forbids at this
        // step, so foreign keys are switched off around that one insert.
        conn->execute(R"(
INSERT INTO branding (id, practice_name, primary_color, tax_id, sync_version) VALUES (1, 'Clinica Sur', NULL, 'RFC1', 3);
INSERT INTO branding (id, practice_name) VALUES (2, 'Second');
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES
    ('branding', '1', 'practice_name', '2024-01-01T00:00:00Z', 'd1'),
    ('patient', '1', 'first_name', '2024-01-01T00:00:00Z', 'd1');
INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES
    ('c1', 'branding', '1', 'update', '{}', 3, 'd1');
INSERT INTO services (id, name) VALUES ('s1', 'Cleaning');
INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves');
INSERT INTO service_materials (id, service_id, item_id, quantity_needed, is_deleted) VALUES ('sm1', 's1', 'i1', 2, 1);
PRAGMA foreign_keys = OFF;
INSERT INTO notifications (id, user_id, type, title, message, priority) VALUES ('n1', 'ghost', 'low_stock', 'T', 'M', 'high');
PRAGMA foreign_keys = ON;
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    auto rows = [&](const std::string& sql) { return row_texts(*conn, sql); };
    // Branding: one text-keyed row made from the first integer row; its
    // bookkeeping now names 'singleton', other entity types are untouched.
    EXPECT_EQ(rows("SELECT id, practice_name, primary_color, tax_id, sync_version FROM branding"),
              (std::vector<std::string>{"singleton|Clinica Sur|#0066CC|RFC1|3|"}));
    // The patient stamp has the entity id '1' too, so the renaming must look at the type as well
    // as the id.
    EXPECT_EQ(rows("SELECT entity_type, entity_id FROM field_timestamps ORDER BY entity_type"),
              (std::vector<std::string>{"branding|singleton|", "patient|1|"}));
    EXPECT_EQ(rows("SELECT entity_id FROM sync_changelog"), (std::vector<std::string>{"singleton|"}));
    // Service materials: the soft-deleted row survives, and the pair is no
    // longer unique.
    EXPECT_EQ(rows("SELECT id, quantity_needed, is_deleted FROM service_materials"),
              (std::vector<std::string>{"sm1|2.0|1|"}));
    EXPECT_NO_THROW(conn->execute(
        "INSERT INTO service_materials (id, service_id, item_id) VALUES ('sm2', 's1', 'i1'), ('sm3', 's1', 'i1')"));
    // Notifications: a row naming no user survives, and none needs a user now.
    EXPECT_EQ(rows("SELECT id, user_id, priority FROM notifications"), (std::vector<std::string>{"n1|ghost|high|"}));
    EXPECT_NO_THROW(conn->execute(
        "INSERT INTO notifications (id, user_id, type, title, message) VALUES ('n2', 'nobody', 't', 'T', 'M')"));
    // A remaining working table would mean that a rebuild had stopped before its last rename.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('branding_new', "
                              "'service_materials_new', 'notifications_new')"),
              0);
}

TEST_F(DbTest, LateStepsLinkReceiptsAndSeedDerivedFields) {
    {
        auto pool = raw_pool("personal.db");
        // Stops at step 72, so the rows below go through the late steps that link, rename and
        // derive.
        run_steps(*pool, 1, 72);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, staff_id, assignment_status, reminded_at) VALUES
    ('a1', 'p1', '2024-05-01', '09:30', '10:00', 's1', 'accepted', '2024-04-30T09:00:00Z'),
    ('a2', 'p1', '2024-05-02', '09:00', '10:00', 's2', 'pending', NULL);
INSERT INTO patient_recare (id, patient_id, recare_type, reminded_at) VALUES ('r1', 'p1', 'cleaning', '2024-04-01');
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES
    ('appointment', 'a1', 'assignment_status', '2024-04-01T10:00:00Z', 'dev-a'),
    ('appointment', 'a2', 'assignment_status', '2024-04-01T10:00:00Z', 'dev-a'),
    ('appointment', 'a1', 'reminded_at', '2024-04-30T09:00:00Z', 'dev-b'),
    ('calendar_sync_link', 'x1', 'etag', '2024-04-01T10:00:00Z', 'dev-a'),
    ('appointment', 'x1', 'notes', '2024-04-01T10:00:00Z', 'dev-a');
INSERT INTO calendar_sync_links (id, appointment_id, provider) VALUES ('x1', 'a7', 'google'), ('cal-a8-microsoft', 'a8', 'microsoft');
INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES ('i1', 'Gloves', 10, 9), ('i2', 'Gauze', 10, 0);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_other_expense, other_expense_description) VALUES
    ('u1', 'a1', 'i1', 1, 1, 'Taxi');
INSERT INTO purchase_orders (id, vendor, status, lines, is_deleted) VALUES
    ('po1', 'Acme', 'received', '[{"item_id":"i1","quantity":5}]', 0),
    ('po2', 'Acme', 'received', '[{"item_id":"i2","quantity":5}]', 0),
    ('po3', 'Acme', 'received', '[{"item_id":"i2","quantity":1}]', 0),
    ('po4', NULL, 'sent', '[]', 1),
    ('po5', NULL, 'sent', '[]', 0),
    ('po6', NULL, 'received', '[]', 1);
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, reference_type, reference_id, is_deleted) VALUES
    ('t1', 'i1', 'add', 5, 'Received PO (Acme)', NULL, NULL, 0),
    ('t2', 'i2', 'add', 5, 'Received PO (Acme)', NULL, NULL, 0),
    ('t4', 'i2', 'add', 1, NULL, 'purchase_order', 'po4', 1),
    ('t5', 'i2', 'add', 1, NULL, 'purchase_order', 'po5', 1),
    ('t6', 'i2', 'add', 1, NULL, 'purchase_order', 'po6', 0);
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    auto rows = [&](const std::string& sql) { return row_texts(*conn, sql); };
    // A receipt names its order only when exactly one live received order matches.
    EXPECT_EQ(
        rows(
            "SELECT id, reference_type, reference_id FROM inventory_transactions WHERE id IN ('t1', 't2') ORDER BY id"),
        (std::vector<std::string>{"t1|purchase_order|po1|", "t2|NULL|NULL|"}));
    // Withdrawal levels and statuses of the orders.
    EXPECT_EQ(rows("SELECT id, status, withdrawal, is_deleted FROM purchase_orders ORDER BY id"),
              (std::vector<std::string>{"po1|received|0|0|", "po2|received|0|0|", "po3|received|0|0|",
                                        "po4|cancelled|2|1|", "po5|received|0|0|", "po6|cancelled|2|0|"}));
    // Calendar links carry deterministic ids, and so do their own stamps only.
    EXPECT_EQ(rows("SELECT id FROM calendar_sync_links ORDER BY id"),
              (std::vector<std::string>{"cal-a7-google|", "cal-a8-microsoft|"}));
    // The appointment stamp also uses the id x1 but belongs to another type, so it must not follow
    // the link's new name.
    EXPECT_EQ(rows("SELECT entity_type, entity_id FROM field_timestamps WHERE field_name IN ('etag', 'notes') ORDER BY "
                   "entity_type"),
              (std::vector<std::string>{"appointment|x1|", "calendar_sync_link|cal-a7-google|"}));
    // Acceptance and reminder slots, stamped like the fields they come from.
    EXPECT_EQ(rows("SELECT id, accepted_by_staff_id, reminded_for FROM appointments ORDER BY id"),
              (std::vector<std::string>{"a1|s1|2024-05-01 09:30|", "a2|NULL|NULL|"}));
    // The single bar is an empty text and not NULL, which would read "NULL|".
    EXPECT_EQ(rows("SELECT reminded_for FROM patient_recare"), (std::vector<std::string>{"|"}));
    // Each derived field takes the time and device of the field it came from: acceptance from
    // assignment_status on dev-a, the slot from reminded_at on dev-b. The hash covers the JSON
    // form of the value, quotes included. No stamp is made for a2, which has no derived value to
    // stamp.
    EXPECT_EQ(rows("SELECT entity_id, field_name, updated_at, device_id, value_hash FROM field_timestamps WHERE "
                   "field_name IN ('accepted_by_staff_id', 'reminded_for') ORDER BY field_name"),
              (std::vector<std::string>{
                  "a1|accepted_by_staff_id|2024-04-01T10:00:00Z|dev-a|" + core::sha256_hex("\"s1\"") + "|",
                  "a1|reminded_for|2024-04-30T09:00:00Z|dev-b|" + core::sha256_hex("\"2024-05-01 09:30\"") + "|"}));
    // An other-expense line names no item, and the item's hold is recomputed.
    EXPECT_EQ(rows("SELECT item_id FROM appointment_materials_used"), (std::vector<std::string>{"NULL|"}));
    // The hold of 9 had no planned material behind it, so recomputing it gives 0.
    EXPECT_EQ(rows("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'"),
              (std::vector<std::string>{"0.0|"}));
}

TEST_F(DbTest, ChatSearchFindsAccentedWordsTypedWithoutAccents) {
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    conn->execute(R"(
INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) VALUES
    ('m1', 'r1', '2024-01-01', 'u1', 'La extracción terminó sin dolor'),
    ('m2', 'r1', '2024-01-02', 'u1', 'Nada que ver');
)");
    // The stored word is "extracción" and the search word has no accent, so a match shows that the
    // index folds accents. The row with m2 must not come back, hence the check for a second step
    // that finds nothing.
    auto st = conn->prepare("SELECT message_id FROM chat_messages_fts WHERE chat_messages_fts MATCH ?");
    st.bind(1, "extraccion");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "m1");
    EXPECT_FALSE(st.step());
    // The carried columns are not searchable.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM chat_messages_fts WHERE chat_messages_fts MATCH 'r1'"), 0);
}

TEST_F(DbTest, EarlyStepsBackfillServiceLinesAndDropLegacyTables) {
    {
        auto pool = raw_pool("personal.db");
        // At step 14 an appointment still holds its one service in its own columns; the separate
        // service lines come later.
        run_steps(*pool, 1, 14);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO services (id, name) VALUES ('s1', 'Cleaning');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, service_id, service_fee, created_at) VALUES
    ('a1', 'p1', '2024-05-01', '09:00', '10:00', 's1', NULL, '2024-01-01 10:00:00'),
    ('a2', 'p1', '2024-05-01', '09:00', '10:00', '', 20, '2024-01-01 10:00:00'),
    ('a3', 'p1', '2024-05-01', '09:00', '10:00', NULL, 20, '2024-01-01 10:00:00'),
    ('a4', 'p1', '2024-05-01', '09:00', '10:00', 's1', 50, '2024-01-02 11:00:00');
INSERT INTO treatment_plans (id, patient_id, name, start_date) VALUES ('tp1', 'p1', 'Old plan', '2024-01-01');
INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves');
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES
    ('t1', 'i1', 'add', 3, '2024-02-02 08:00:00');
)");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    auto conn = pool->acquire();
    // The new ids differ on each run, so their shape is checked instead of their value: 32
    // characters without capitals.
    auto st = conn->prepare(
        "SELECT appointment_id, service_id, service_fee, order_index, added_at, added_by, length(id), id = lower(id) "
        "FROM appointment_services ORDER BY appointment_id");
    std::vector<std::string> rows;
    while (st.step()) {
        std::string row;
        for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "NULL" : st.text(i)) + "|";
        rows.push_back(row);
    }
    // Two of the four appointments get a line. The empty service id of a2 and the NULL of a3 name
    // no service, so their fee of 20 makes none. The missing fee of a1 becomes 0, and each line
    // takes the creation time of its appointment rather than the time of the conversion.
    EXPECT_EQ(rows, (std::vector<std::string>{"a1|s1|0.0|0|2024-01-01 10:00:00|NULL|32|1|",
                                              "a4|s1|50.0|0|2024-01-02 11:00:00|NULL|32|1|"}));
    // The legacy plan tables and columns are gone after a completed run.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('treatment_plans', 'prescriptions', "
                              "'medications', 'treatment_plan_materials')"),
              0);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pragma_table_info('appointments') WHERE name IN ('room', "
                              "'treatment_plan_id')"),
              0);
    // A movement without an update time takes its creation time.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM inventory_transactions WHERE id = 't1' AND updated_at = "
                              "'2024-02-02 08:00:00'"),
              1);
}
