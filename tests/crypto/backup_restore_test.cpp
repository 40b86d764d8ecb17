// The pre-encryption backup restore on "personal.db": only the exact newest
// readable plaintext copy is ever put back, and the unopenable file is set aside.
#include "crypto/backup_restore.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/application.hpp"
#include "core/clock.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Each test gets an empty data folder and an application on top of it. Files are put straight into
// the folder, then the commands are called by name as a client would call them.
class BackupRestore : public ::testing::Test {
protected:
    // The tests write files here before any command runs, so the folder has to exist first.
    void SetUp() override { fs::create_directories(folder()); }
    fs::path folder() { return platform::app_data_dir(); }
    // A plaintext SQLite file holding one row with `marker`.
    fs::path plaintext_backup(const std::string& stamp, const std::string& marker) {
        // The stamp is part of the file name and decides which backup is the newest; tests choose
        // it freely and do not depend on file times.
        fs::path p = folder() / ("personal.pre-encryption-" + stamp + ".bak");
        db::Connection c = db::Connection::open(db::plain_connect_options("sqlite:" + p.string() + "?mode=rwc"));
        // The marker is pasted into the statement as it is, so it must not contain a single quote.
        c.execute("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('" + marker + "')");
        return p;
    }
    core::Answer call(const std::string& name, const Json& args = Json::object()) {
        return app_.dispatcher.call(name, args);
    }

    // Declared before the application so that it is built first and destroyed last.
    TempHome home_;
    app::Application app_;
};

TEST_F(BackupRestore, NothingToRestoreWithoutABackup) {
    EXPECT_EQ(call("find_database_backup").value, Json(nullptr));
    // The path offered here does not matter: with no backup in the folder the command says so and
    // does not judge the path.
    core::Answer a = call("restore_database_backup", {{"backupPath", (folder() / "personal.db").string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("No restorable pre-encryption backup was found."));
}

// Five candidates are laid out with stamps from 2025 to 2029. The three latest are unusable for
// three different reasons, so the search has to settle on the one from 2026.
TEST_F(BackupRestore, OnlyTheNewestReadableBackupIsRestored) {
    const fs::path older = plaintext_backup("20250101090000", "older");
    const fs::path newest = plaintext_backup("20260101090000", "newest");
    // A newer file whose header was damaged, an empty one and another database's copy are passed over.
    std::ofstream(folder() / "personal.pre-encryption-20270101090000.bak", std::ios::binary) << "not sqlite at all, no";
    std::ofstream(folder() / "personal.pre-encryption-20280101090000.bak", std::ios::binary);
    // This copy is readable and has the latest stamp of all; only the name in front of
    // ".pre-encryption-" keeps it out.
    fs::copy_file(newest, folder() / "org-1.pre-encryption-20290101090000.bak");
    std::ofstream(folder() / "personal.db", std::ios::binary) << "encrypted bytes nobody can open";

    Json found = call("find_database_backup").value;
    ASSERT_TRUE(found.is_object()) << found.dump();
    EXPECT_EQ(found.begin().key(), "path");
    EXPECT_EQ(found["path"], newest.string());
    EXPECT_EQ(found["taken_at"], "20260101090000");
    EXPECT_EQ(found["size_bytes"], fs::file_size(newest));

    // The last path is the right file spelled with a trailing "/.". It is refused as well, so a
    // caller has to hand back the path exactly as the search command gave it.
    for (const fs::path& refused :
         {older, folder() / "personal.pre-encryption-20270101090000.bak", fs::path(newest.string() + "/.")}) {
        core::Answer a = call("restore_database_backup", {{"backupPath", refused.string()}});
        EXPECT_EQ(a.value,
                  Json("Refusing to restore: that file is not the most recent verified backup for this database."))
            << refused;
    }
    // A refused restore must leave the existing database untouched.
    EXPECT_EQ(read_file(folder() / "personal.db"), "encrypted bytes nobody can open");

    // The time of the restore goes into the name of the file set aside. 1,800,000,000 seconds
    // after 1970 is 2027-01-15 08:00:00 UTC, hence "unopenable-20270115080000" below.
    core::Clock::set_source([] { return core::TimePoint(std::chrono::seconds(1'800'000'000)); });
    core::Answer a = call("restore_database_backup", {{"backupPath", newest.string()}});
    // The real clock is put back before the assertions, because a failing ASSERT leaves the test
    // at once and would keep the time pinned.
    core::Clock::set_source({});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // On success the answer is the stamp of the backup that was used, not a path.
    EXPECT_EQ(a.value, Json("20260101090000"));
    EXPECT_EQ(read_file(folder() / "personal.unopenable-20270115080000.db"), "encrypted bytes nobody can open");
    // The restored file is a byte-for-byte copy and still plaintext; the restore itself encrypts
    // nothing.
    EXPECT_EQ(read_file(folder() / "personal.db"), read_file(newest));
    EXPECT_TRUE(fs::exists(newest));  // the backup stays
}

TEST_F(BackupRestore, WithoutAPersonalDatabaseTheBackupIsCopiedIn) {
    const fs::path newest = plaintext_backup("20260101090000", "only");
    core::Answer a = call("restore_database_backup", {{"backupPath", newest.string()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(crypto::is_plaintext_sqlite_file(folder() / "personal.db"));
    // With no database in place there was nothing to set aside, so no such file may turn up.
    for (const auto& e : fs::directory_iterator(folder()))
        EXPECT_EQ(e.path().filename().string().find("unopenable"), std::string::npos) << e.path();
}

TEST_F(BackupRestore, TheSetAsideDatabaseKeepsTheRowsOfItsLog) {
    const fs::path newest = plaintext_backup("20260101090000", "restored");
    // A database in write-ahead-log mode whose last rows are still in its
    // -wal, as a process that ended without closing it leaves it.
    db::ConnectOptions keyed;
    keyed.path = folder() / "elsewhere.db";
    keyed.key = db::SecretBytes(core::Bytes(32, 5));
    keyed.wal = true;
    {
        db::Connection live = db::Connection::open(keyed);
        // Without this SQLite could move log pages into the main file by itself, and the rows
        // would no longer be in the -wal alone.
        live.execute("PRAGMA wal_autocheckpoint = 0");
        live.execute("CREATE TABLE t (v INTEGER)");
        for (int i = 0; i < 40; ++i) live.prepare("INSERT INTO t VALUES (?)").bind(1, i).run();
        // Both files are copied while the connection is still open. Closing the last connection
        // would write the log back and delete it, and the test would have nothing to prove.
        fs::copy_file(keyed.path, folder() / "personal.db");
        fs::copy_file(fs::path(keyed.path.string() + "-wal"), folder() / "personal.db-wal");
    }

    core::Clock::set_source([] { return core::TimePoint(std::chrono::seconds(1'800'000'000)); });
    core::Answer a = call("restore_database_backup", {{"backupPath", newest.string()}});
    core::Clock::set_source({});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // A log or shared-memory file left under the old name would lie beside the restored database,
    // to which it does not belong.
    EXPECT_FALSE(fs::exists(folder() / "personal.db-wal"));
    EXPECT_FALSE(fs::exists(folder() / "personal.db-shm"));

    // The same key now opens the file under its new name, which shows that setting it aside did
    // not change its encryption.
    keyed.path = folder() / "personal.unopenable-20270115080000.db";
    keyed.wal = false;
    db::Connection aside = db::Connection::open(keyed);
    EXPECT_EQ(aside.prepare("PRAGMA integrity_check").step_text(), "ok");
    // The table and its 40 rows were written after checkpoints were turned off, so moving the main
    // file without its log would have lost them.
    EXPECT_EQ(aside.query_int("SELECT COUNT(*) FROM t"), 40);
    // Opened read-only and without a key, so this also shows that the restored file is plaintext.
    db::Connection restored =
        db::Connection::open(db::plain_connect_options("sqlite:" + (folder() / "personal.db").string() + "?mode=ro"));
    EXPECT_EQ(restored.prepare("SELECT x FROM t").step_text(), "restored");
}

}  // namespace
}  // namespace talvenora::testing
