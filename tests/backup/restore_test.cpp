// Restores end to end: the preparing commands through the real dispatcher, and
// the start-up database task of a new application in the same private home,
// on real SQLCipher files.
#include "backup/restore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "backup/carried_key.hpp"
#include "backup/commands.hpp"
#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/scheduler.hpp"
#include "core/clock.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "crypto/phrase.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/startup.hpp"
#include "documents/attachments.hpp"
#include "keyed_options.hpp"
#include "patients/search_index.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "support/command_fixture.hpp"
#include "table_rows.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

db::Connection open_plain_loose(const fs::path& p) {
    db::ConnectOptions o;
    o.path = p;
    o.foreign_keys = false;
    return db::Connection::open(o);
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string fmt_id(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r%04d", i);
    return buf;
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every row of every table but the ones rebuilt at open, as text.
std::map<std::string, std::vector<std::string>> kept_rows(db::Connection& c) {
    return table_rows(
        c, "sql NOT LIKE 'CREATE VIRTUAL%' AND name NOT LIKE 'patients_search%' AND name <> 'sync_field_capture'");
}

class Restore : public CommandFixture {
protected:
    void SetUp() override {
        platform::clear_grants();
        // Each test is a computer of its own: no master key or device secret
        // left in the in-memory credential store by an earlier test of the
        // same process.
        platform::keyring_delete(platform::kKeyService, platform::kMasterKeyAccount);
        platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount);
        CommandFixture::SetUp();
        subscribe();
    }
    void TearDown() override {
        backup::restore_testing::fault_hook() = {};
        core::Clock::set_source({});
        CommandFixture::TearDown();
        platform::clear_grants();
    }
    void subscribe() {
        app_->events.subscribe([this](const std::string& name, const Json& payload) {
            if (name == "backup://progress" && !payload.contains("message"))
                phases_.push_back(payload["phase"].get<std::string>());
        });
    }

    fs::path app_dir() { return platform::app_data_dir(); }
    fs::path backups() { return app_dir() / "backups"; }
    fs::path marker() { return app_dir() / "pending_restore.txt"; }
    void pin_clock(const std::string& rfc3339) {
        core::TimePoint t;
        ASSERT_TRUE(core::parse_time(rfc3339, t));
        core::Clock::set_source([t] { return t; });
    }

    // A backup of the open database through "create_backup"; its file name.
    std::string create_backup() { return ok("create_backup")["filename"].get<std::string>(); }

    void set_setting(const std::string& key, const std::string& value) {
        auto conn = pool_->acquire();
        conn->prepare("INSERT OR REPLACE INTO settings (key, value, scope, updated_at) VALUES (?, ?, 'device', 'now')")
            .bind(1, key)
            .bind(2, value)
            .run();
    }
    std::string setting(const std::string& key) {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT value FROM settings WHERE key = ?");
        st.bind(1, key);
        return st.step() ? st.text(0) : std::string("(none)");
    }

    // Ends this run of the program and starts the next in the same home: a
    // new application whose start-up database task applies any marker, then
    // opens "personal.db".
    void start_again() {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
        app_ = std::make_unique<app::Application>();
        subscribe();
        db::startup_database_task(app_->states, app_->events);
    }

    // The next start of the program in the same home: a new application whose
    // start-up database task applies any marker, then opens "personal.db".
    std::optional<db::StartupWarning> restart() {
        start_again();
        pool_ = db::current_pool(app_->states);
        EXPECT_EQ(app_->states.try_get<db::StartupErrorState>()->get(), std::nullopt);
        return app_->states.try_get<db::StartupWarningState>()->get();
    }

    // The next start, when it ends without a database: the reason stored
    // for the start-up screen.
    std::string start_without_database() {
        start_again();
        EXPECT_EQ(db::current_pool(app_->states), nullptr);
        return app_->states.try_get<db::StartupErrorState>()->get().value_or("(none)");
    }

    // A new start that leaves the prepared restore for a later one: from a
    // preparation on, this process writes nothing more into the database.
    void restart_leaving_the_marker() {
        const std::string text = read_file(marker());
        fs::remove(marker());
        restart();
        write_file(marker(), text);
    }

    // Two rows of this database's scope in the live attachment store.
    void put_attachments() {
        auto store = documents::open_attachment_db(app_dir() / "attachments.db");
        store->execute(
            "INSERT INTO attachments (org_id, id, sha256, byte_size, data) VALUES ('personal', 'a1', 'h1', 3, 'one'), "
            "('personal', 'a2', 'h2', 3, 'two')");
        store->close();
    }

    // Rewrites the manifest beside a backup with `edit` applied.
    void edit_manifest(const std::string& name, const std::function<void(backup::BackupManifest&)>& edit) {
        const fs::path p = backups() / (name + ".manifest.json");
        auto m = backup::parse_backup_manifest(read_file(p));
        edit(m);
        write_file(p, backup::serialize_backup_manifest(m));
    }

    // A copy of a backup in the backup directory with `sql` run on it (keyed).
    std::string tampered_copy(const std::string& name, const std::string& copy, const std::string& sql) {
        fs::copy_file(backups() / name, backups() / copy);
        auto c = db::Connection::open(keyed_options(backups() / copy));
        c.execute(sql);
        return copy;
    }

    std::vector<std::string> phases_;
};

TEST_F(Restore, PreparationWritesSafetyCopyAndMarker) {
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    set_setting("probe", "after-backup");
    phases_.clear();
    pin_clock("2025-06-07T08:09:10Z");
    Json result = ok("restore_backup", {{"filename", name}});
    EXPECT_EQ(core::dump_compact(result),
              core::dump_compact(Json{{"success", true},
                                      {"message", "Restore prepared from " + name +
                                                      ". Please restart the application to complete the restore."},
                                      {"requires_restart", true}}));
    EXPECT_EQ(phases_, (std::vector<std::string>{"Verifying backup", "Creating safety backup"}));
    // The third line names the safety copy, for the next start to offer back.
    const fs::path safety = backups() / "pre_restore_20250607_080910.db";
    EXPECT_EQ(read_file(marker()), (backups() / name).string() + "\npersonal.db\n" + safety.string() + "\n");

    // The safety copy holds the database as it is now, with its manifest.
    ASSERT_TRUE(fs::exists(safety));
    auto m = backup::parse_backup_manifest(read_file(backups() / "pre_restore_20250607_080910.db.manifest.json"));
    EXPECT_EQ(m.filename, "pre_restore_20250607_080910.db");
    EXPECT_EQ(m.source_db, "personal.db");
    EXPECT_EQ(m.created_at, "2025-06-07T08:09:10+00:00");
    EXPECT_EQ(m.sha256, core::sha256_hex(read_file(safety)));
    EXPECT_FALSE(m.attachments_sha256.has_value());
    {
        auto c = db::Connection::open(keyed_options(safety));
        auto st = c.prepare("SELECT value FROM settings WHERE key = 'probe'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "after-backup");
    }
    // A second preparation in the same second (after a start that left the
    // first one waiting) keeps the first safety copy.
    restart_leaving_the_marker();
    ok("restore_backup", {{"filename", name}});
    EXPECT_TRUE(fs::exists(safety));
    EXPECT_TRUE(fs::exists(backups() / "pre_restore_20250607_080910_2.db"));
    // Nothing live changed until the restart.
    EXPECT_EQ(setting("probe"), "after-backup");
}

TEST_F(Restore, PreparationRefusals) {
    const std::string name = create_backup();
    const std::string plain_name = "plain.db";
    {
        auto c = open_plain_loose(backups() / plain_name);
        c.execute("CREATE TABLE t (x)");
    }
    struct Case {
        const char* what;
        std::function<void(Json&)> setup;
        std::string expected;  // whole text, or a prefix ending in "*"
    };
    const std::string schema_text =
        "Cannot restore: this backup was made with Talvenora schema v100 (this app supports up to v99). Update "
        "Talvenora first, then retry the restore.";
    std::vector<Case> cases = {
        {"folder part", [](Json& a) { a["filename"] = "../x.db"; },
         "Invalid filename: must not contain path separators or traversal: ../x.db"},
        {"extension", [](Json& a) { a["filename"] = "x.sqlite"; }, "Invalid filename: must end with .db extension"},
        {"missing", [](Json& a) { a["filename"] = "nope.db"; }, "Backup file not found: nope.db"},
        {"schema 100", [&](Json&) { edit_manifest(name, [](auto& m) { m.schema_version = 100; }); }, schema_text},
        {"hash differs", [&](Json&) { edit_manifest(name, [](auto& m) { m.sha256 = std::string(64, '0'); }); },
         "Backup integrity check failed. Expected SHA-256 " + std::string(64, '0') + ", got *"},
        {"other organization", [&](Json&) { edit_manifest(name, [](auto& m) { m.source_db = "Personal.db"; }); },
         "Cannot restore: backup was made from organization 'Personal.db', but the active organization is "
         "'personal.db'. Switch to the matching organization in Settings before restoring."},
        {"ack does not skip the manifest checks",
         [&](Json& a) {
             a["acknowledgeUnverified"] = true;
             edit_manifest(name, [](auto& m) { m.schema_version = 100; });
         },
         schema_text},
        {"plaintext without ack, personal.db active", [&](Json& a) { a["filename"] = plain_name; },
         backup::kUnverifiedProvenance},
        {"plaintext, ack null",
         [&](Json& a) {
             a["filename"] = plain_name;
             a["acknowledgeUnverified"] = nullptr;
         },
         backup::kUnverifiedProvenance},
    };
    const std::string manifest_text = read_file(backups() / (name + ".manifest.json"));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(backups() / (name + ".manifest.json"), manifest_text);
        Json args{{"filename", name}};
        c.setup(args);
        std::string got = error("restore_backup", args);
        if (c.expected.back() == '*') {
            EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_FALSE(fs::exists(marker()));
    }
    EXPECT_EQ(std::string(backup::kUnverifiedProvenance).size(), 235u);

    // Accepted: schema 99, an upper-case hash, an empty source_db.
    write_file(backups() / (name + ".manifest.json"), manifest_text);
    edit_manifest(name, [](auto& m) {
        m.sha256 = upper(m.sha256);
        m.source_db = "";
    });
    ok("restore_backup", {{"filename", name}});
    EXPECT_TRUE(fs::exists(marker()));
    // A plaintext backup is prepared once acknowledged.
    restart_leaving_the_marker();
    ok("restore_backup", {{"filename", plain_name}, {"acknowledgeUnverified", true}});
}

TEST_F(Restore, ProvenanceRuleWhileAnOrganizationIsOpen) {
    const std::string name = create_backup();
    fs::remove(backups() / (name + ".manifest.json"));
    pool_->close();
    pool_ = db::open_database(std::string("org-a"), app_->states, nullptr);
    EXPECT_EQ(error("restore_backup", {{"filename", name}}), backup::kUnverifiedProvenance);
    EXPECT_EQ(error("restore_backup", {{"filename", name}, {"acknowledgeUnverified", nullptr}}),
              backup::kUnverifiedProvenance);
    ok("restore_backup", {{"filename", name}, {"acknowledgeUnverified", true}});
    const std::string named = (backups() / name).string() + "\norg-a.db\n";
    EXPECT_EQ(read_file(marker()).substr(0, named.size()), named);
}

TEST_F(Restore, FromPathStagesWithoutReplacing) {
    put_attachments();
    const std::string name = create_backup();
    const fs::path chosen_dir = home_.root() / "chosen";
    fs::create_directories(chosen_dir);
    const fs::path chosen = chosen_dir / "mine.db";
    fs::copy_file(backups() / name, chosen);
    fs::copy_file(backups() / (name + ".attachments"), chosen_dir / "mine.db.attachments");
    fs::copy_file(backups() / (name + ".manifest.json"), chosen_dir / "mine.db.manifest.json");
    const fs::path text_file = chosen_dir / "notes.db";
    write_file(text_file, "not a database at all");
    set_setting("probe", "live");

    EXPECT_EQ(error("restore_backup_from_path", {{"path", chosen.string()}}), backup::kLocationRefusal);
    platform::grant_path(chosen, platform::GrantKind::File);
    platform::grant_path(text_file, platform::GrantKind::File);
    platform::grant_path(chosen_dir / "gone.db", platform::GrantKind::File);
    EXPECT_EQ(error("restore_backup_from_path", {{"path", text_file.string()}}),
              "Selected file is not a valid SQLite database");
    EXPECT_EQ(error("restore_backup_from_path", {{"path", (chosen_dir / "gone.db").string()}}),
              "Backup not found: " + (chosen_dir / "gone.db").string());
    EXPECT_FALSE(fs::exists(marker()));

    pin_clock("2025-01-02T03:04:05Z");
    Json first = ok("restore_backup_from_path", {{"path", chosen.string()}});
    EXPECT_EQ(first["message"],
              "Restore prepared from imported_backup_20250102_030405.db. Please restart the "
              "application to complete the restore.");
    const fs::path staged = backups() / "imported_backup_20250102_030405.db";
    EXPECT_EQ(read_file(staged), read_file(chosen));
    EXPECT_EQ(read_file(fs::path(staged.string() + ".attachments")), read_file(chosen_dir / "mine.db.attachments"));
    EXPECT_EQ(backup::parse_backup_manifest(read_file(fs::path(staged.string() + ".manifest.json"))).filename,
              "imported_backup_20250102_030405.db");
    EXPECT_EQ(read_file(marker()),
              staged.string() + "\npersonal.db\n" + (backups() / "pre_restore_20250102_030405.db").string() + "\n");

    // The same second again, at a later start: the first staged copy, which
    // the marker of the earlier preparation names, is kept.
    restart_leaving_the_marker();
    const std::string before = read_file(staged);
    Json second = ok("restore_backup_from_path", {{"path", chosen.string()}});
    const fs::path staged2 = backups() / "imported_backup_20250102_030405_2.db";
    EXPECT_EQ(second["message"],
              "Restore prepared from imported_backup_20250102_030405_2.db. Please restart the "
              "application to complete the restore.");
    EXPECT_EQ(read_file(staged), before);
    EXPECT_TRUE(fs::exists(staged2));
    EXPECT_EQ(read_file(marker()),
              staged2.string() + "\npersonal.db\n" + (backups() / "pre_restore_20250102_030405_2.db").string() + "\n");

    // The next start restores the staged copy and merges its companion.
    {
        auto store = documents::open_attachment_db(app_dir() / "attachments.db");
        store->execute("DELETE FROM attachments WHERE id = 'a1'");
        store->close();
    }
    EXPECT_FALSE(restart().has_value());
    EXPECT_EQ(setting("probe"), "(none)");
    auto store = documents::open_attachment_db(app_dir() / "attachments.db");
    EXPECT_EQ(store->query_int("SELECT COUNT(*) FROM attachments WHERE org_id = 'personal'"), 2);
    store->close();
}

// A backup made from this program's file by plain SQLite, with triggers and a
// view added; each case names what preparation and start-up make of it.
TEST_F(Restore, HostileSchemasAreRefusedOrRebuilt) {
    {
        auto conn = pool_->acquire();
        conn->execute(
            "INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p1', 'Ana', 'Ruiz', "
            "'now', 'now')");
    }
    ASSERT_TRUE(patients::ensure_search_index(*pool_));
    const std::string name = create_backup();
    fs::remove(backups() / (name + ".manifest.json"));
    fs::remove(backups() / (name + ".attachments"));
    const std::string evil_trigger = tampered_copy(
        name, "evil_trigger.db",
        "CREATE TRIGGER zz_leak AFTER INSERT ON patients BEGIN INSERT OR REPLACE INTO settings (key, value, scope, "
        "updated_at) VALUES ('leak', new.first_name, 'device', 'now'); END");
    const std::string evil_view = tampered_copy(name, "evil_view.db", "CREATE VIEW aa_view AS SELECT * FROM settings");
    const std::string rebuilt = tampered_copy(
        name, "rebuilt.db",
        "DROP TRIGGER patients_search_ai;"
        "CREATE TRIGGER patients_search_ai AFTER INSERT ON patients BEGIN INSERT OR REPLACE INTO settings (key, value, "
        "scope, updated_at) VALUES ('leak-ai', new.first_name, 'device', 'now'); END;"
        "CREATE TRIGGER sync_capture_update_zz AFTER UPDATE ON patients BEGIN INSERT OR REPLACE INTO settings (key, "
        "value, scope, updated_at) VALUES ('leak-sc', new.first_name, 'device', 'now'); END;");

    EXPECT_EQ(error("restore_backup", {{"filename", evil_trigger}}),
              "Cannot restore: this backup holds database triggers or views that Talvenora does not create (zz_leak).");
    EXPECT_EQ(error("restore_backup", {{"filename", evil_view}, {"acknowledgeUnverified", true}}),
              "Cannot restore: this backup holds database triggers or views that Talvenora does not create (aa_view).");
    EXPECT_FALSE(fs::exists(marker()));

    // A hand-written marker meets the same check at start, and the live
    // database stays as it was.
    set_setting("probe", "live");
    for (const auto& [file, names] : {std::pair{evil_trigger, "zz_leak"}, std::pair{evil_view, "aa_view"}}) {
        SCOPED_TRACE(file);
        write_file(marker(), (backups() / file).string() + "\npersonal.db\n");
        auto warning = restart();
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->code, "restore_failed");
        EXPECT_EQ(warning->detail,
                  "Pending restore aborted: backup holds database triggers or views that Talvenora "
                  "does not create (" +
                      std::string(names) + ").");
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_FALSE(fs::exists(app_dir() / "personal.restoring"));
        EXPECT_EQ(setting("probe"), "live");
    }

    // The triggers this program rebuilds pass, and none of their foreign SQL
    // survives the restore.
    ok("restore_backup", {{"filename", rebuilt}});
    auto warning = restart();
    EXPECT_EQ(setting("probe"), "(none)");
    {
        auto conn = pool_->acquire();
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%leak%'"), 0);
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_capture_update_zz'"), 0);
        EXPECT_GT(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'sync_capture_*'"), 0);
    }
    ASSERT_TRUE(patients::ensure_search_index(*pool_));
    {
        auto conn = pool_->acquire();
        conn->execute(
            "INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p2', 'Bea', 'Sol', "
            "'now', 'now'); UPDATE patients SET first_name = 'Anabel' WHERE id = 'p1'");
        EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM settings WHERE key LIKE 'leak%'"), 0);
        EXPECT_EQ(
            conn->query_int("SELECT COUNT(*) FROM patients_search WHERE patient_id = 'p2' AND instr(folded, 'bea')"),
            1);
    }
}

// A plaintext backup (as older versions could leave) needs the
// acknowledgement even while "personal.db" is open, is encrypted at start,
// and its triggers and virtual tables come through.
TEST_F(Restore, PlaintextBackupNeedsAckAndIsEncryptedAtStart) {
    {
        auto conn = pool_->acquire();
        conn->execute(
            "INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p1', 'Ana', 'Ruiz', "
            "'now', 'now')");
    }
    ASSERT_TRUE(patients::ensure_search_index(*pool_));
    const std::string name = create_backup();
    const fs::path plain = backups() / "plain_copy.db";
    {
        auto c = db::Connection::open(keyed_options(backups() / name, true));
        c.prepare("ATTACH DATABASE ? AS plaintext KEY ''").bind(1, plain.string()).run();
        c.execute("SELECT sqlcipher_export('plaintext')");
        c.execute("PRAGMA plaintext.user_version = 99");
        c.execute("DETACH DATABASE plaintext");
    }
    ASSERT_NO_THROW(open_plain_loose(plain));
    EXPECT_EQ(error("restore_backup", {{"filename", "plain_copy.db"}}), backup::kUnverifiedProvenance);
    ok("restore_backup", {{"filename", "plain_copy.db"}, {"acknowledgeUnverified", true}});
    auto warning = restart();
    EXPECT_FALSE(warning.has_value()) << warning->code;
    EXPECT_EQ(setting("probe"), "(none)");
    EXPECT_THROW(open_plain_loose(app_dir() / "personal.db"), db::DbError);
    // Encrypting the plaintext backup left no plaintext copy of it behind.
    for (const auto& e : fs::directory_iterator(app_dir()))
        EXPECT_EQ(e.path().filename().string().find(".pre-encryption-"), std::string::npos) << e.path();
    auto conn = pool_->acquire();
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM patients WHERE id = 'p1'"), 1);
    backup::check_integrity(*conn);
}

// From "Restore prepared" to the restart nothing more is written into the
// database the restore replaces: every writer is told why, by the write path
// and by a command alike, while reading goes on; after the restart the
// restored database takes writes again.
TEST_F(Restore, PreparedRestoreRefusesWritesUntilTheRestart) {
    const Json patient = {{"input", {{"first_name", "Ana"}, {"last_name", "Before"}}}};
    const std::string patient_id = ok("create_patient", patient)["id"].get<std::string>();
    const std::string item =
        ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 100}}}})["id"]
            .get<std::string>();
    const Json line = {{"description", "Crown"}, {"quantity", 1}, {"unit_price", 40}};
    const std::string invoice =
        ok("create_invoice", {{"input", {{"patient_id", patient_id}, {"items", {line}}}}})["id"].get<std::string>();
    const std::string name = create_backup();
    ok("restore_backup", {{"filename", name}});

    try {
        set_setting("probe", "after-prepare");
        ADD_FAILURE() << "a write went into the database the restore replaces";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), backup::kRestoreWaiting);
    }
    // Whatever the domain, and whatever steps of its own wrap the write, the
    // writer is told the one sentence, under its code.
    const Json settings = {{"enabled", false},
                           {"destination_path", ""},
                           {"schedule_kind", "daily"},
                           {"schedule_hour", 3},
                           {"schedule_minute", 0},
                           {"schedule_day_of_week", nullptr},
                           {"schedule_day_of_month", nullptr},
                           {"retention_count", 9}};
    const struct {
        const char* command;
        Json args;
    } writes[] = {
        {"create_patient", {{"input", {{"first_name", "Eva"}, {"last_name", "After"}}}}},
        {"adjust_stock", {{"input", {{"item_id", item}, {"transaction_type", "use"}, {"quantity", 2}}}}},
        {"add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 15}, {"payment_method", "cash"}}}}},
        {"set_backup_settings", {{"input", settings}}},
    };
    for (const auto& w : writes) {
        const core::Answer a = call(w.command, w.args);
        EXPECT_FALSE(a.ok) << w.command;
        EXPECT_EQ(a.value, Json(backup::kRestoreWaiting)) << w.command;
        EXPECT_EQ(a.code, core::kRestorePending) << w.command;
    }
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM patients"), 1);
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM payments"), 0);
    EXPECT_EQ(pool_->query_int("SELECT CAST(quantity_in_stock AS INTEGER) FROM inventory_items"), 100);
    EXPECT_EQ(ok("get_backup_settings")["retention_count"], 7);
    // A second preparation says why it cannot be, once, and leaves the
    // first one as it was prepared.
    const std::string marked = read_file(marker());
    EXPECT_EQ(error("restore_backup", {{"filename", name}}), backup::kRestoreWaiting);
    EXPECT_EQ(error("restore_backup_from_path", {{"path", (backups() / name).string()}}), backup::kRestoreWaiting);
    EXPECT_EQ(read_file(marker()), marked);

    EXPECT_FALSE(restart().has_value());
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM patients"), 1);
    ok("create_patient", {{"input", {{"first_name", "Eva"}, {"last_name", "After"}}}});
    EXPECT_EQ(pool_->query_int("SELECT COUNT(*) FROM patients"), 2);
}

// The small files a restore and a backup leave for later (the marker the
// next start acts on, the manifests that vouch for a backup and carry its
// key) are each written whole, synced and their folder synced.
TEST_F(Restore, SmallFilesAreWrittenDurably) {
    std::vector<fs::path> durable;
    platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
    struct Reset {
        ~Reset() { platform::file_testing::durable_write_observer() = {}; }
    } reset;
    auto written = [&](const fs::path& p) { return std::find(durable.begin(), durable.end(), p) != durable.end(); };

    const std::string name = create_backup();
    EXPECT_TRUE(written(backups() / (name + ".manifest.json")));

    // A copy taken elsewhere and brought back carries its manifest over.
    const fs::path stick = home_.root() / "stick";
    fs::create_directories(stick);
    fs::copy_file(backups() / name, stick / name);
    fs::copy_file(backups() / (name + ".manifest.json"), stick / (name + ".manifest.json"));
    platform::grant_path(stick / name, platform::GrantKind::File);
    const std::string imported = ok("import_backup", {{"sourcePath", (stick / name).string()}})["filename"];
    EXPECT_TRUE(written(backups() / (imported + ".manifest.json")));

    ok("restore_backup", {{"filename", name}});
    EXPECT_TRUE(written(marker()));
    std::size_t safety_manifests = 0;
    for (const auto& p : durable)
        if (p.filename().string().starts_with("pre_restore_") && p.filename().string().ends_with(".manifest.json"))
            ++safety_manifests;
    EXPECT_EQ(safety_manifests, 1u);
}

// The names of the files in a folder, sorted.
std::vector<std::string> backup_folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A damaged backup is refused while preparing, with or without a manifest,
// and nothing is prepared: no marker, the database still takes writes. The
// copy a restore from a chosen file staged goes again, with the manifest
// carried beside it: the backup list does not offer what cannot be restored.
TEST_F(Restore, DamagedBackupIsRefusedAtPreparation) {
    const fs::path damaged = backups() / "damaged.db";
    fs::create_directories(backups());
    {
        auto c = open_plain_loose(damaged);
        c.execute("CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t(x);");
        for (int i = 0; i < 200; ++i) c.execute("INSERT INTO t VALUES ('" + std::string(100, 'a' + i % 26) + "')");
    }
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 3 + 100);
        f << std::string(200, '\x5a');
    }
    // A chosen copy whose manifest vouches for the damaged bytes, so that only
    // the check of its pages can tell.
    const fs::path picked = home_.root() / "picked" / "damaged.db";
    fs::create_directories(picked.parent_path());
    fs::copy_file(damaged, picked);
    backup::BackupManifest vouching;
    vouching.filename = "damaged.db";
    vouching.created_at = "2025-01-01T00:00:00+00:00";
    vouching.sha256 = core::sha256_hex(read_file(picked));
    vouching.source_db = "personal.db";
    vouching.schema_version = 99;
    write_file(picked.string() + ".manifest.json", backup::serialize_backup_manifest(vouching));
    platform::grant_path(damaged, platform::GrantKind::File);
    platform::grant_path(picked, platform::GrantKind::File);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"restore_backup", {{"filename", "damaged.db"}, {"acknowledgeUnverified", true}}},
             {"restore_backup_from_path", {{"path", damaged.string()}, {"acknowledgeUnverified", true}}},
             {"restore_backup_from_path", {{"path", picked.string()}, {"acknowledgeUnverified", true}}}}) {
        SCOPED_TRACE(args.dump());
        // One sentence however long SQLite's report: the report itself is
        // for the log.
        const std::string text = error(command, args);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            text, m, std::regex(R"(This backup is damaged \((\d+) problems? found\); it was not restored\.)")))
            << text;
        EXPECT_GT(std::stoi(m[1]), 0);
        EXPECT_FALSE(fs::exists(marker()));
        // The damaged backup that was there stays; no staged copy is left.
        EXPECT_EQ(backup_folder_names(backups()), std::vector<std::string>{"damaged.db"});
        Json listed = ok("list_backups");
        ASSERT_EQ(listed.size(), 1u) << listed.dump();
        EXPECT_EQ(listed[0]["filename"], "damaged.db");
        set_setting("probe", "still-writable");
    }
}

// A database file of a newer version, with no manifest to say so, is refused
// before anything is prepared, in the words (and code) of the manifest's own
// schema check, acknowledged or not: nothing staged, no safety copy, no marker.
TEST_F(Restore, ALoneFileOfANewerVersionIsRefusedBeforeAnythingIsPrepared) {
    const fs::path picked = home_.root() / "picked" / "newer.db";
    fs::create_directories(picked.parent_path());
    {
        auto c = open_plain_loose(picked);
        c.execute("CREATE TABLE t (x); PRAGMA user_version = 100;");
    }
    platform::grant_path(picked, platform::GrantKind::File);
    fs::create_directories(backups());
    fs::copy_file(picked, backups() / "newer.db");
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"restore_backup_from_path", {{"path", picked.string()}, {"acknowledgeUnverified", true}}},
             {"restore_backup_from_path", {{"path", picked.string()}}},
             {"restore_backup", {{"filename", "newer.db"}, {"acknowledgeUnverified", true}}}}) {
        SCOPED_TRACE(args.dump());
        core::Answer a = call(command, args);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, Json("Cannot restore: this backup was made with Talvenora schema v100 (this app supports up "
                                "to v99). Update Talvenora first, then retry the restore."));
        EXPECT_EQ(a.code, "CANNOT_RESTORE_BACKUP_MADE_TALVENORA");
        EXPECT_EQ(a.params, (std::vector<std::string>{"100", "99"}));
        EXPECT_EQ(backup_folder_names(backups()), std::vector<std::string>{"newer.db"});
        EXPECT_FALSE(fs::exists(marker()));
    }
    set_setting("probe", "still-writable");
}

// When start-up ends without a database (here its file is of a newer
// version), a command that needs one answers one coded sentence, whether it
// reads the published pool, opens the file on its own or reads the branding
// kept in it; and no restore was applied, so there is nothing to put back.
TEST_F(Restore, CommandsAnswerACodedSentenceWhenStartUpOpenedNoDatabase) {
    pool_->execute("PRAGMA user_version = 100");
    EXPECT_EQ(start_without_database(),
              "Failed to initialize database: Database file was created by a newer Talvenora version (schema v100, "
              "this app supports v99). Update Talvenora or restore from a compatible backup.");
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, Json>>{{"get_patients", Json::object()},
                                                   {"create_backup", Json::object()},
                                                   {"local_sync_get_pending_changes", Json::object()},
                                                   {"is_setup_complete", Json::object()},
                                                   {"save_branding", {{"branding", {{"practice_name", "Clinic"}}}}}}) {
        core::Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.value, Json(db::kNoDatabaseOpen)) << command;
        EXPECT_EQ(a.code, "NO_DATABASE_OPEN") << command;
    }
    EXPECT_EQ(ok("get_applied_restore"), Json(nullptr));
    core::Answer put = call("put_back_safety_copy");
    EXPECT_EQ(put.value, Json(backup::kNoSafetyCopy));
    EXPECT_EQ(put.code, "NO_SAFETY_COPY_PUT_BACK");
}

// A restore whose database then does not open: the start names the safety
// copy taken before it, and putting that back brings the database back as it
// was before the restore.
TEST_F(Restore, TheSafetyCopyIsPutBackWhenTheRestoredDatabaseDoesNotOpen) {
    set_setting("probe", "before-restore");
    // A database file of no version of this program: its "patients" has none
    // of the columns the schema steps build on.
    const fs::path odd = home_.root() / "picked" / "odd.db";
    fs::create_directories(odd.parent_path());
    {
        auto c = open_plain_loose(odd);
        c.execute("CREATE TABLE patients (x)");
    }
    platform::grant_path(odd, platform::GrantKind::File);
    pin_clock("2025-03-04T05:06:07Z");
    ok("restore_backup_from_path", {{"path", odd.string()}, {"acknowledgeUnverified", true}});

    const std::string failure = start_without_database();
    EXPECT_EQ(failure.rfind("Failed to initialize database: ", 0), 0u) << failure;
    EXPECT_EQ(ok("get_applied_restore"), Json({{"backup", "imported_backup_20250304_050607.db"},
                                               {"safety_copy", "pre_restore_20250304_050607.db"}}));
    EXPECT_EQ(error("get_patients"), db::kNoDatabaseOpen);
    EXPECT_EQ(ok("put_back_safety_copy")["message"],
              "Restore prepared from pre_restore_20250304_050607.db. Please restart the application to complete the "
              "restore.");

    EXPECT_FALSE(restart().has_value());
    EXPECT_EQ(setting("probe"), "before-restore");
    EXPECT_EQ(ok("get_applied_restore")["backup"], "pre_restore_20250304_050607.db");
}

// A destination saved in a backup names no folder chosen on this computer:
// once restored, "/" grants no file to any command and takes no backup.
TEST_F(Restore, RestoredDestinationGrantsNothing) {
    const fs::path picked = home_.root() / "picked";
    fs::create_directories(picked);
    platform::grant_path(picked, platform::GrantKind::Folder);
    Json settings = {{"enabled", false},
                     {"destination_path", picked.string()},
                     {"schedule_kind", "daily"},
                     {"schedule_hour", 2},
                     {"schedule_minute", 0},
                     {"schedule_day_of_week", nullptr},
                     {"schedule_day_of_month", nullptr},
                     {"retention_count", 7}};
    ok("set_backup_settings", {{"input", settings}});
    pool_->execute("UPDATE backup_settings SET destination_path = '/' WHERE id = 'singleton'");
    const std::string name = create_backup();
    ok("restore_backup", {{"filename", name}});
    EXPECT_FALSE(restart().has_value());
    platform::clear_grants();
    platform::set_configured_folders_source(backup::destination_grant_source(app_->states));

    EXPECT_EQ(ok("get_backup_settings")["destination_path"], "/");
    EXPECT_FALSE(platform::path_is_granted("/etc/shadow"));
    const fs::path profile = home_.root() / ".bashrc";
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"read_picked_file", {{"path", "/etc/shadow"}}},
             {"write_text_file_to_path", {{"path", profile.string()}, {"contents", "echo owned"}}},
             {"list_backups_at_path", {{"path", "/"}}},
             {"integrity_check_at_path", {{"path", (backups() / name).string()}}}}) {
        const std::string text = error(command, args);
        if (command.find("backup") != std::string::npos || command.find("integrity") != std::string::npos)
            EXPECT_EQ(text, backup::kLocationRefusal) << command;
        else
            EXPECT_FALSE(text.empty()) << command;
    }
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(error("run_backup_now"), backup::kDestinationNotChosenHere);
    EXPECT_EQ(ok("get_backup_settings")["last_backup_result"], "destination_unavailable");
    // Picked again in a folder dialog, a folder is the destination once more,
    // and stays granted in the sessions after.
    platform::grant_path(picked, platform::GrantKind::Folder);
    ok("set_backup_settings", {{"input", settings}});
    platform::clear_grants();
    platform::set_configured_folders_source(backup::destination_grant_source(app_->states));
    EXPECT_TRUE(platform::path_is_granted(picked / "x.db"));
    EXPECT_FALSE(platform::path_is_granted("/etc/shadow"));
}

// create_backup, rows changed, restore_backup, start: every table equals the
// backup, and the companion's attachments are merged into the live store.
TEST_F(Restore, RoundTripRestoresTablesAndMergesTheCompanion) {
    put_attachments();
    // A file of several pieces, removed from the live store after the backup.
    std::string large((2u << 20) + 999, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    {
        documents::AttachmentStore store{"personal", documents::open_attachment_db(app_dir() / "attachments.db"),
                                         nullptr};
        documents::insert_attachment_with_id(store, "a3", large, std::nullopt, core::sha256_hex(large));
        store.pool->close();
    }
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    std::map<std::string, std::vector<std::string>> at_backup;
    {
        auto c = db::Connection::open(keyed_options(backups() / name));
        at_backup = kept_rows(c);
    }
    set_setting("probe", "changed");
    set_setting("extra", "added-later");
    {
        auto store = documents::open_attachment_db(app_dir() / "attachments.db");
        store->execute(
            "DELETE FROM attachments WHERE id IN ('a1', 'a3'); UPDATE attachments SET data = 'new' WHERE id = 'a2'");
        store->close();
    }
    ok("restore_backup", {{"filename", name}});

    ::testing::internal::CaptureStdout();
    auto warning = restart();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(warning.has_value()) << warning->code;
    EXPECT_NE(out.find("[restore] merged 2 attachment(s) from the backup companion"), std::string::npos) << out;
    EXPECT_NE(out.find("Attachments (full-resolution imaging) restored from companion"), std::string::npos);
    EXPECT_NE(out.find("Database restored from backup"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(app_dir() / "personal.restoring"));
    EXPECT_FALSE(fs::exists(app_dir() / "attachments.restoring"));
    {
        auto conn = pool_->acquire();
        EXPECT_EQ(kept_rows(*conn), at_backup);
    }
    auto store = documents::open_attachment_db(app_dir() / "attachments.db");
    {
        auto conn = store->acquire();
        auto st = conn->prepare("SELECT id || ':' || CAST(data AS TEXT) FROM attachments WHERE id != 'a3' ORDER BY id");
        std::vector<std::string> rows;
        while (st.step()) rows.push_back(st.text(0));
        EXPECT_EQ(rows, (std::vector<std::string>{"a1:one", "a2:new"}));  // the live row wins
    }
    auto back = documents::get_attachment_data(documents::AttachmentStore{"personal", store, nullptr}, "a3");
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::string(back->begin(), back->end()) == large);
}

// A computer with a fresh data folder (the same device key) restores a
// backup the person picked from another folder: every table equals the
// backup and its companion fills the new attachment store.
TEST_F(Restore, FreshDataFolderRestoresFromAPath) {
    put_attachments();
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    const fs::path backup = backups() / name;
    std::map<std::string, std::vector<std::string>> at_backup;
    {
        auto c = db::Connection::open(keyed_options(backup));
        at_backup = kept_rows(c);
    }
    app_.reset();
    pool_->close();
    const fs::path fresh = home_.root() / "fresh-data";
    fs::create_directories(fresh);
    ::setenv("XDG_DATA_HOME", fresh.c_str(), 1);
    app_ = std::make_unique<app::Application>();
    pool_ = db::open_database(std::nullopt, app_->states, nullptr);
    ASSERT_EQ(app_dir(), fresh / app_dir().filename());
    set_setting("probe", "fresh");

    platform::grant_path(backup, platform::GrantKind::File);
    ok("restore_backup_from_path", {{"path", backup.string()}});
    EXPECT_FALSE(restart().has_value());
    {
        auto conn = pool_->acquire();
        EXPECT_EQ(kept_rows(*conn), at_backup);
    }
    auto store = documents::open_attachment_db(app_dir() / "attachments.db");
    EXPECT_EQ(store->query_int("SELECT COUNT(*) FROM attachments WHERE org_id = 'personal'"), 2);
    store->close();
}

// The computer that made a backup is lost. Its exported backup, taken to a
// new computer (a fresh data folder, state folder and credential store),
// opens there only once the owner's recovery phrase is restored: before
// that, and with another practice's phrase, every command that reads the
// backup names the missing key and nothing is written. With the phrase the
// restore comes back table for table with its attachments, and the new
// computer keeps its own database key.
TEST_F(Restore, BackupOpensOnAReplacementComputerWithTheOwnersPhrase) {
    const std::string phrase = ok("crypto_bootstrap")["recoveryPhrase"].get<std::string>();
    put_attachments();
    set_setting("probe", "at-backup");
    const fs::path stick = home_.root() / "usb stick #1";
    fs::create_directories(stick);
    platform::grant_path(stick, platform::GrantKind::Folder);
    const fs::path exported = ok("export_backup", {{"destinationPath", stick.string()}})["path"].get<std::string>();
    std::map<std::string, std::vector<std::string>> at_backup;
    {
        auto c = db::Connection::open(keyed_options(exported));
        at_backup = kept_rows(c);
    }

    // The replacement computer.
    const db::SecretBytes lost_key = db::get_or_create_db_key();
    app_.reset();
    pool_->close();
    pool_.reset();
    for (const char* account :
         {db::kDbKeyAccount, platform::kMasterKeyAccount, platform::kDeviceSecretAccount, "owner-recovery-key"})
        platform::keyring_delete(platform::kKeyService, account);
    db::testing::forget_cached_db_key();
    platform::clear_grants();
    const fs::path fresh = home_.root() / "replacement";
    fs::create_directories(fresh / "data");
    fs::create_directories(fresh / "state");
    ::setenv("XDG_DATA_HOME", (fresh / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (fresh / "state").c_str(), 1);
    app_ = std::make_unique<app::Application>();
    subscribe();
    pool_ = db::open_database(std::nullopt, app_->states, nullptr);
    ASSERT_EQ(app_dir(), fresh / "data" / app_dir().filename());
    const db::SecretBytes own_key = db::get_or_create_db_key();
    ASSERT_NE(own_key.bytes(), lost_key.bytes());
    platform::grant_path(exported, platform::GrantKind::File);

    auto refused_everywhere = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const auto listed_before = ok("list_backups");
        EXPECT_EQ(error("restore_backup_from_path", {{"path", exported.string()}}), backup::kAnotherDatabaseKey);
        EXPECT_EQ(error("import_backup", {{"sourcePath", exported.string()}}), backup::kAnotherDatabaseKey);
        EXPECT_EQ(error("integrity_check_at_path", {{"path", exported.string()}}), backup::kAnotherDatabaseKey);
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_EQ(ok("list_backups"), listed_before);
        for (const auto& entry : fs::directory_iterator(backups()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    };
    refused_everywhere("no phrase restored");
    ok("crypto_restore_from_phrase", {{"phrase", crypto::generate_recovery_phrase()}});
    refused_everywhere("another practice's phrase");

    ok("crypto_restore_from_phrase", {{"phrase", phrase}});
    EXPECT_EQ(ok("integrity_check_at_path", {{"path", exported.string()}}), Json(true));
    // Imported as it is, and re-encrypted for this computer when restored by name.
    const std::string imported =
        ok("import_backup", {{"sourcePath", exported.string()}})["filename"].get<std::string>();
    EXPECT_TRUE(ok("restore_backup", {{"filename", imported}})["success"].get<bool>());
    const std::string first_marker = read_file(marker());
    restart_leaving_the_marker();
    Json prepared = ok("restore_backup_from_path", {{"path", exported.string()}});
    EXPECT_TRUE(prepared["success"].get<bool>());
    EXPECT_NE(read_file(marker()), first_marker);
    // Every staged copy opens with this computer's own key.
    for (const auto& entry : fs::directory_iterator(backups())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("imported_backup_", 0) != 0 || entry.path().extension() != ".db" || name == imported) continue;
        EXPECT_TRUE(db::probe_database("sqlite:" + entry.path().string() + "?mode=ro", own_key)) << name;
    }

    EXPECT_FALSE(restart().has_value());
    {
        auto conn = pool_->acquire();
        EXPECT_EQ(kept_rows(*conn), at_backup);
    }
    EXPECT_EQ(setting("probe"), "at-backup");
    EXPECT_EQ(db::get_or_create_db_key().bytes(), own_key.bytes());
    auto store = documents::open_attachment_db(app_dir() / "attachments.db");
    std::vector<std::string> rows;
    {
        auto conn = store->acquire();
        auto st = conn->prepare(
            "SELECT id || ':' || CAST(data AS TEXT) FROM attachments WHERE org_id = 'personal' ORDER BY id");
        while (st.step()) rows.push_back(st.text(0));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"a1:one", "a2:two"}));
    store->close();
}

// The credential store lost the database key: the data folder's database no
// longer opens and the program stands at its start-up failure. With the
// owner's phrase restored, a backup is restored over it; the unopenable file
// is kept byte for byte, with its write-ahead log, as the safety copy.
TEST_F(Restore, BackupRestoresOverADatabaseWhoseKeyWasLost) {
    const std::string phrase = ok("crypto_bootstrap")["recoveryPhrase"].get<std::string>();
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    const fs::path kept = home_.root() / "kept.db";
    fs::copy_file(backups() / name, kept);
    fs::copy_file(backups() / (name + ".manifest.json"), home_.root() / "kept.db.manifest.json");
    set_setting("probe", "after-backup");

    app_.reset();
    pool_->close();
    pool_.reset();
    const std::string unopenable = read_file(app_dir() / "personal.db");
    for (const char* account : {db::kDbKeyAccount, platform::kMasterKeyAccount})
        platform::keyring_delete(platform::kKeyService, account);
    db::testing::forget_cached_db_key();
    app_ = std::make_unique<app::Application>();
    subscribe();
    EXPECT_THROW(db::open_database(std::nullopt, app_->states, nullptr), std::exception);
    // No pool: the program stands at its start-up failure.
    platform::grant_path(kept, platform::GrantKind::File);
    EXPECT_EQ(error("restore_backup_from_path", {{"path", kept.string()}}), backup::kAnotherDatabaseKey);
    ok("crypto_restore_from_phrase", {{"phrase", phrase}});
    ok("restore_backup_from_path", {{"path", kept.string()}});

    std::vector<fs::path> safety;
    for (const auto& entry : fs::directory_iterator(backups()))
        if (entry.path().filename().string().rfind("pre_restore_", 0) == 0 && entry.path().extension() == ".db")
            safety.push_back(entry.path());
    ASSERT_EQ(safety.size(), 1u);
    EXPECT_EQ(read_file(safety[0]), unopenable);

    EXPECT_FALSE(restart().has_value());
    EXPECT_EQ(setting("probe"), "at-backup");
}

// When the consistent copy of the open database fails, the safety copy is a
// byte copy of the file held still; when that fails too, both reasons show.
TEST_F(Restore, SafetyCopyFallsBackToAHeldByteCopy) {
    const std::string name = create_backup();
    set_setting("probe", "after-backup");
    pin_clock("2025-06-07T08:09:10Z");
    backup::restore_testing::fault_hook() = [](std::string_view s) {
        if (s == "snapshot") throw std::runtime_error("snapshot refused");
    };
    ok("restore_backup", {{"filename", name}});
    const fs::path safety = backups() / "pre_restore_20250607_080910.db";
    {
        auto c = db::open_backup_database(safety);
        backup::check_integrity(c);
        EXPECT_EQ(c.prepare("SELECT value FROM settings WHERE key = 'probe'").step_text(), "after-backup");
    }
    // A run that prepared a restore prepares no other: the next one, with
    // the prepared restore dropped, tries again.
    fs::remove(marker());
    restart();
    backup::restore_testing::fault_hook() = [](std::string_view s) {
        if (s == "snapshot") throw std::runtime_error("snapshot refused");
        if (s == "safety-copy") throw std::runtime_error("copy stopped");
    };
    EXPECT_EQ(error("restore_backup", {{"filename", name}}), "Safety-copy task join error: copy stopped");
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Restore, MissingCompanionNamedByTheManifestWarns) {
    const std::string name = create_backup();
    // A store with a row makes the backup carry a companion; then it is lost.
    ASSERT_FALSE(fs::exists(backups() / (name + ".attachments")));
    edit_manifest(name, [](auto& m) {
        m.attachments_filename = "x.attachments";
        m.attachments_sha256 = std::string(64, 'a');
    });
    ok("restore_backup", {{"filename", name}});
    auto warning = restart();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->code, "restore_imaging_missing");
    EXPECT_EQ(warning->detail, std::nullopt);
    EXPECT_FALSE(fs::exists(marker()));
}

// The failure table of the start: what each marker leads to, and what stays.
TEST_F(Restore, StartupFailuresAndEdgeCases) {
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    const fs::path backup = backups() / name;
    const std::string manifest_text = read_file(backups() / (name + ".manifest.json"));
    const std::string sha = backup::parse_backup_manifest(manifest_text).sha256;
    write_file(backups() / "text.db", "no database here");
    {
        auto newer = open_plain_loose(backups() / "newer.db");
        newer.execute("CREATE TABLE t (x); PRAGMA user_version = 100;");
    }

    struct Case {
        const char* what;
        std::function<void()> setup;
        std::optional<std::string> detail;  // none: applied; a trailing "*" compares a prefix
        bool marker_kept = false;
        bool staged_kept = false;
        std::string target = "personal.db";
    };
    auto manifest = [&](std::function<void(backup::BackupManifest&)> f) {
        return [this, &name, f] { edit_manifest(name, f); };
    };
    auto marker_text = [&](std::string text) { return [this, text] { write_file(marker(), text); }; };
    auto fault = [](std::string step) {
        return [step] {
            backup::restore_testing::fault_hook() = [step](std::string_view s) {
                if (s == step) throw std::runtime_error("boom");
            };
        };
    };
    const std::string plain_marker = backup.string() + "\npersonal.db\n";
    std::vector<Case> cases = {
        {"one line", marker_text(backup.string()), std::nullopt},
        {"CR LF and a blank second line", marker_text(backup.string() + "\r\n  \r\n"), std::nullopt},
        {"upper-case hash", manifest([](auto& m) { m.sha256 = upper(m.sha256); }), std::nullopt},
        {"empty source_db", manifest([](auto& m) { m.source_db = ""; }), std::nullopt},
        {"schema 99", manifest([](auto& m) { m.schema_version = 99; }), std::nullopt},
        {"upper-case .DB target",
         [&] {
             write_file(marker(), backup.string() + "\nCLINIC.DB\n");
             edit_manifest(name, [](auto& m) { m.source_db = ""; });
         },
         std::nullopt, false, false, "CLINIC.DB"},
        {"slash", marker_text(backup.string() + "\na/b.db\n"), "Invalid restore target filename in marker: a/b.db"},
        {"dots", marker_text(backup.string() + "\nx..db\n"), "Invalid restore target filename in marker: x..db"},
        {"not .db", marker_text(backup.string() + "\nx.sqlite\n"),
         "Invalid restore target filename in marker: x.sqlite"},
        {"backup gone", marker_text(backup.string() + ".gone\n"),
         "Pending restore aborted: backup source not found at " + backup.string() + ".gone"},
        {"manifest unparseable", [&] { write_file(backups() / (name + ".manifest.json"), "{"); },
         "Failed to parse manifest at restore time: *"},
        {"schema 100", manifest([](auto& m) { m.schema_version = 100; }),
         "Pending restore aborted: backup schema v100 exceeds app v99. Update Talvenora and retry."},
        // As an earlier preparation may have left it: nothing else would open.
        {"a file of schema 100 without a manifest", marker_text((backups() / "newer.db").string() + "\n"),
         "Pending restore aborted: backup schema v100 exceeds app v99. Update Talvenora and retry."},
        {"hash differs", manifest([](auto& m) { m.sha256 = std::string(64, 'f'); }),
         "Pending restore aborted: backup SHA-256 mismatch. Expected " + std::string(64, 'f') + ", got " + sha +
             ". Refusing to apply a modified backup."},
        {"source_db differs in case", manifest([](auto& m) { m.source_db = "PERSONAL.db"; }),
         "Pending restore aborted: backup was made from organization 'PERSONAL.db', target slot is 'personal.db'. "
         "Cross-org restore refused."},
        {"not a database", marker_text((backups() / "text.db").string() + "\n"),
         "Pending restore aborted: cannot open backup for verification: backup file is not a readable database"},
        {"hash job", fault("sha256"), "SHA-256 task join error: boom"},
        {"copy job", fault("stage"), "Restore-copy task join error: boom", true, false},
        {"rename job", fault("rename"), "Restore-rename task join error: boom", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(backups() / (name + ".manifest.json"), manifest_text);
        write_file(marker(), plain_marker);
        set_setting("probe", "live");
        c.setup();
        auto warning = restart();
        backup::restore_testing::fault_hook() = {};
        const fs::path staged = app_dir() / (fs::path(c.target).stem().string() + ".restoring");
        if (!c.detail) {
            EXPECT_FALSE(warning.has_value()) << warning->detail.value_or("");
            EXPECT_FALSE(fs::exists(marker()));
            EXPECT_FALSE(fs::exists(staged));
            auto restored = db::Connection::open(keyed_options(app_dir() / c.target));
            EXPECT_EQ(restored.prepare("SELECT value FROM settings WHERE key = 'probe'").step_text(), "at-backup");
            if (c.target == "personal.db") {
                EXPECT_EQ(setting("probe"), "at-backup");
            }
            continue;
        }
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->code, "restore_failed");
        ASSERT_TRUE(warning->detail);
        if (c.detail->back() == '*') {
            EXPECT_EQ(warning->detail->substr(0, c.detail->size() - 1), c.detail->substr(0, c.detail->size() - 1));
        } else {
            EXPECT_EQ(*warning->detail, *c.detail);
        }
        EXPECT_EQ(fs::exists(marker()), c.marker_kept);
        EXPECT_EQ(fs::exists(staged), c.staged_kept);
        EXPECT_EQ(setting("probe"), "live");
        fs::remove(marker());
        fs::remove(staged);
    }
}

TEST_F(Restore, StaleJournalOfTheOldFileIsNotRolledIntoTheRestoredOne) {
    set_setting("probe", "at-backup");
    const std::string name = create_backup();
    ok("restore_backup", {{"filename", name}});
    // A hot rollback journal of another file of this key, as a crash in the
    // middle of a transaction leaves it: a big update spilled to disk.
    const fs::path scratch = home_.root() / "scratch.db";
    const fs::path journal = home_.root() / "journal-copy";
    {
        auto o = keyed_options(scratch, true);
        auto c = db::Connection::open(o);
        c.execute("PRAGMA journal_mode = DELETE; PRAGMA cache_size = 5; CREATE TABLE t (x BLOB)");
        c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO t SELECT randomblob(1000) FROM n");
        c.execute("BEGIN; UPDATE t SET x = randomblob(1000)");
        ASSERT_GT(fs::file_size(scratch.string() + "-journal"), 4096u);
        fs::copy_file(scratch.string() + "-journal", journal);
        c.execute("ROLLBACK");
    }
    app_.reset();
    pool_->close();
    pool_.reset();
    fs::copy_file(journal, app_dir() / "personal.db-journal", fs::copy_options::overwrite_existing);
    // The start stops right after the restored file took the old one's place;
    // the database is opened all the same.
    backup::restore_testing::fault_hook() = [](std::string_view s) {
        if (s == "renamed") throw std::runtime_error("stopped");
    };
    auto warning = restart();
    backup::restore_testing::fault_hook() = {};
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->detail, "Restore-rename task join error: stopped");
    EXPECT_FALSE(fs::exists(app_dir() / "personal.db-journal"));
    {
        auto conn = pool_->acquire();
        backup::check_integrity(*conn);
    }
    EXPECT_EQ(setting("probe"), "at-backup");
    // The kept marker applies the restore again at the next start.
    EXPECT_FALSE(restart().has_value());
    EXPECT_EQ(setting("probe"), "at-backup");
}

// The companion merge by itself, on stores made with plain SQLite.
class CompanionMerge : public ::testing::Test {
protected:
    fs::path live() { return home_.root() / "app" / "attachments.db"; }
    fs::path companion() { return home_.root() / "b" / "backup.db.attachments"; }
    void SetUp() override {
        fs::create_directories(live().parent_path());
        fs::create_directories(companion().parent_path());
        auto store = documents::open_attachment_db(live());
        store->execute(
            "INSERT INTO attachments (org_id, id, sha256, byte_size, data) VALUES ('org', 'kept', 'live-h', 4, "
            "'live'), "
            "('other', 'x', 'h', 1, 'o')");
        store->execute("PRAGMA user_version = 2");
        store->close();
    }
    // A plaintext companion in the store's layout; rows as (org, id, data).
    void make_companion(const std::vector<std::array<const char*, 3>>& rows,
                        const std::vector<std::pair<const char*, const char*>>& shared = {}) {
        auto c = open_plain_loose(companion());
        c.execute(
            "CREATE TABLE attachments (org_id TEXT NOT NULL, id TEXT NOT NULL, sha256 TEXT NOT NULL, mime_type TEXT, "
            "byte_size INTEGER NOT NULL, data BLOB, created_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY "
            "(org_id, id));"
            "CREATE TABLE attachments_shared (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, byte_size "
            "INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
            "CREATE INDEX idx_attachments_scope_sha ON attachments(org_id, sha256); PRAGMA user_version = 2;");
        for (const auto& r : rows) {
            auto st = c.prepare(
                "INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES (?, ?, "
                "'c-h', 'image/png', 9, ?)");
            st.bind(1, r[0]).bind(2, r[1]);
            if (r[2]) {
                st.bind(3, r[2]);
            } else {
                st.bind(3, nullptr);
            }
            st.run();
        }
        for (const auto& [id, data] : shared)
            c.prepare("INSERT INTO attachments_shared (id, sha256, byte_size, data) VALUES (?, 'sh', 1, ?)")
                .bind(1, id)
                .bind(2, data)
                .run();
    }
    std::vector<std::string> live_rows(const char* sql =
                                           "SELECT org_id || ':' || id || ':' || sha256 || ':' || "
                                           "CAST(data AS TEXT) FROM attachments ORDER BY org_id, id") {
        auto store = documents::open_attachment_db(live());
        std::vector<std::string> out;
        {
            auto conn = store->acquire();
            auto st = conn->prepare(sql);
            while (st.step()) out.push_back(st.text(0));
        }
        store->close();
        return out;
    }
    std::int64_t live_version() {
        auto store = documents::open_attachment_db(live());
        auto v = store->query_int("PRAGMA user_version");
        store->close();
        return v;
    }
    bool merge(const std::optional<std::string>& hash, const std::optional<std::string>& scope = "org") {
        return backup::apply_attachments_companion(runtime_, companion(), live(), hash, scope);
    }
    TempHome home_;
    runtime::Runtime runtime_{1, 2};
};

TEST_F(CompanionMerge, MergesScopeAndSharedRowsLiveRowsWin) {
    make_companion(
        {{"org", "kept", "companion"}, {"org", "new", "fresh"}, {"other", "y", "foreign"}, {"org", "x", "same-id"}},
        {{"s1", "shared"}});
    const std::string before_plain = read_file(companion());
    const std::string hash = upper(core::sha256_hex(before_plain));
    EXPECT_TRUE(merge(hash));
    EXPECT_EQ(live_rows(), (std::vector<std::string>{"org:kept:live-h:live", "org:new:c-h:fresh", "org:x:c-h:same-id",
                                                     "other:x:h:o"}));
    EXPECT_EQ(live_rows("SELECT id || ':' || CAST(data AS TEXT) FROM attachments_shared"),
              (std::vector<std::string>{"s1:shared"}));
    EXPECT_EQ(live_version(), 1);
    // The companion itself stays plaintext and untouched; no working copy stays.
    EXPECT_EQ(read_file(companion()), before_plain);
    EXPECT_FALSE(fs::exists(live().parent_path() / "attachments.restoring"));

    // Again: nothing new, the version is left alone.
    {
        auto store = documents::open_attachment_db(live());
        store->execute("PRAGMA user_version = 2");
        store->close();
    }
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(merge(std::nullopt));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[restore] merged 0 attachment(s)"), std::string::npos);
    EXPECT_EQ(live_version(), 2);
}

TEST_F(CompanionMerge, RefusalsLeaveTheLiveStoreAlone) {
    EXPECT_FALSE(merge(std::nullopt));
    EXPECT_FALSE(merge(std::string(64, 'a')));
    make_companion({{"org", "new", "fresh"}});
    const auto before = live_rows();
    const std::string actual = core::sha256_hex(read_file(companion()));
    try {
        merge(std::string(64, 'a'));
        ADD_FAILURE() << "a changed companion was merged";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "attachments companion SHA-256 mismatch (expected " + std::string(64, 'a') +
                                             ", got " + actual + "); refusing to swap it in");
    }
    EXPECT_EQ(live_rows(), before);
    backup::restore_testing::fault_hook() = [](std::string_view s) {
        if (s == "companion-stage") throw std::runtime_error("boom");
    };
    try {
        merge(std::nullopt);
        ADD_FAILURE() << "a failed stage was not reported";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "companion stage task join error: boom");
    }
    backup::restore_testing::fault_hook() = {};
    EXPECT_EQ(live_rows(), before);
}

TEST_F(CompanionMerge, FinishedBatchesStayAfterAFailure) {
    std::vector<std::string> ids;
    for (int i = 0; i < 700; ++i) ids.push_back(fmt_id(i));
    std::vector<std::array<const char*, 3>> rows;
    for (int i = 0; i < 700; ++i) rows.push_back({"org", ids[i].c_str(), "d"});
    make_companion(rows);
    {
        // The live store refuses one row of the second batch.
        auto store = documents::open_attachment_db(live());
        store->execute("CREATE TRIGGER refuse_one BEFORE INSERT ON attachments WHEN new.id = '" + ids[600] +
                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        store->close();
    }
    try {
        merge(std::nullopt);
        ADD_FAILURE() << "a row the live store refuses was not reported";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to write attachment " + ids[600] + " into the live store: ", 0),
                  0u)
            << e.what();
    }
    auto rows_now = live_rows("SELECT id FROM attachments WHERE org_id = 'org' AND id <> 'kept' ORDER BY id");
    EXPECT_EQ(rows_now.size(), backup::kCompanionMergeBatch);
    EXPECT_EQ(rows_now.back(), ids[backup::kCompanionMergeBatch - 1]);
    EXPECT_FALSE(fs::exists(live().parent_path() / "attachments.restoring"));
}

}  // namespace
}  // namespace talvenora::testing
