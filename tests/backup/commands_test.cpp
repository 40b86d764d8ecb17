// The backup commands through the real dispatcher, on real migrated SQLCipher
// files in a private home.
#include "backup/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/manual.hpp"
#include "backup/schedule.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "documents/attachments.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"
#include "table_rows.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Drives backup commands by name through the fixture's ok() and error() helpers and compares the
// JSON results, the error texts and the exact set of files left on disk. Tests that hand a path to
// a command first grant it, and tests that predict a file name first pin the clock, since backup
// names carry the time to the second. The fixture records progress events as they are emitted, so
// a test can check the order of phases afterwards. Finished files are judged by reopening them
// with the database key or by hashing their bytes. A few checks call the backup functions
// directly, where a separate database or an unusual target name is needed.
const std::string kRefusal = backup::kLocationRefusal;

// A plaintext file opened read-write, created when missing.
db::Connection open_plain(const fs::path& p) {
    db::ConnectOptions o;
    o.path = p;
    return db::Connection::open(o);
}

// Names of the direct entries, subfolders included. The error_code constructor yields an end
// iterator for a folder that does not exist, so a missing folder reads as an empty set and can be
// compared like an empty one.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Opens an encrypted file for inspection. With create off, a missing file is an error and not a
// fresh empty database that would pass some checks; read-only keeps the inspection from changing
// bytes that tests hash or compare.
db::Connection open_keyed(const fs::path& p) {
    db::ConnectOptions o;
    o.path = p;
    o.key = db::get_or_create_db_key();
    o.create = false;
    o.read_only = true;
    o.foreign_keys = false;
    return db::Connection::open(o);
}

// Path grants and the clock source are process-wide, so this fixture resets them around each test;
// a grant left over from an earlier test could turn an expected refusal into a success.
class BackupCommands : public CommandFixture {
protected:
    void SetUp() override {
        platform::clear_grants();
        CommandFixture::SetUp();
        events_id_ = app_->events.subscribe([this](const std::string& name, const Json& payload) {
            if (name != "backup://progress") return;
            std::lock_guard lock(events_mutex_);
            progress_.push_back(payload);
        });
    }
    void TearDown() override {
        // An empty source drops the time set by pin_clock, so the next test does not inherit it.
        core::Clock::set_source({});
        CommandFixture::TearDown();
        platform::clear_grants();
    }

    fs::path backups() { return platform::app_data_dir() / "backups"; }
    fs::path folder(const std::string& name) {
        fs::path p = home_.root() / name;
        fs::create_directories(p);
        return p;
    }
    // The kind is taken from what is on disk at the time of the call. A path that does not exist
    // is not a directory and is therefore granted as a file, so a missing folder has to be granted
    // through platform::grant_path directly.
    void grant(const fs::path& p) {
        platform::grant_path(p, fs::is_directory(p) ? platform::GrantKind::Folder : platform::GrantKind::File);
    }
    // Returns a copy made under the lock, so callers can walk the list without holding the mutex.
    std::vector<Json> progress() {
        std::lock_guard lock(events_mutex_);
        return progress_;
    }
    // Later clock readings return this one instant, so two backups in a test meet the same second.
    // A text that does not parse fails the test and leaves the clock source as it was.
    void pin_clock(const std::string& rfc3339) {
        core::TimePoint t;
        ASSERT_TRUE(core::parse_time(rfc3339, t));
        core::Clock::set_source([t] { return t; });
    }

    // The attachment store with rows of this database's scope ("personal"),
    // of another organization, and shared rows of the earlier layout: one the
    // open database names and one it does not.
    void fill_attachment_store() {
        // Opened through the application's own function, so the store gets its real tables and
        // version and the test does not rebuild the layout by hand.
        auto store = documents::open_attachment_db(platform::app_data_dir() / "attachments.db");
        auto put = [&](const char* sql, std::vector<std::string> values) {
            auto conn = store->acquire();
            auto st = conn->prepare(sql);
            // SQLite numbers parameters from 1, so values[0] goes to the first question mark.
            for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
            st.run();
        };
        // The literal byte_size of 3 holds because the data strings passed below are three
        // characters long; a longer value needs the statement changed too.
        const char* scoped = "INSERT INTO attachments (org_id, id, sha256, byte_size, data) VALUES (?, ?, 'h', 3, ?)";
        put(scoped, {"personal", "ours-1", "our"});
        put(scoped, {"personal", "ours-2", "own"});
        put(scoped, {"org-b", "theirs", "bbb"});
        const char* shared = "INSERT INTO attachments_shared (id, sha256, byte_size, data) VALUES (?, 'h', 3, ?)";
        put(shared, {"shared-named", "snd"});
        put(shared, {"shared-other", "oth"});
        store->close();
        // This row is what makes "shared-named" belong to the open database. No document inserted
        // here names "shared-other", so the companion has to leave that row out.
        sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, uploaded_at, attachment_id) "
            "VALUES ('d1', 'f', 'f', 'pdf', 3, '2026-01-01 00:00:00', 'shared-named')");
    }

    std::mutex events_mutex_;
    std::vector<Json> progress_;
    int events_id_ = 0;
};

TEST_F(BackupCommands, CreateWithCompanionHoldsOnlyThisScope) {
    fill_attachment_store();
    // One known row of the test's own, which has to come through the copy for the table comparison
    // further down to hold.
    sql("INSERT INTO settings (key, value, scope, updated_at) VALUES ('k', 'v', 'device', 'now')");
    // The quarter second shows that fractions are dropped: the file name ends in 050607 and the
    // manifest's created_at reads 05:06:07+00:00.
    pin_clock("2024-03-04T05:06:07.250Z");
    Json result = ok("create_backup");
    ASSERT_TRUE(result.is_object());
    const std::string name = "talvenora_backup_20240304_050607.db";
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["filename"], name);
    const fs::path file = backups() / name;
    EXPECT_EQ(result["path"], file.string());
    EXPECT_EQ(result["size_bytes"].get<std::uint64_t>(), fs::file_size(file));
    // Comparing the whole set, not just the presence of three files, also proves that no temporary
    // or journal file stays behind.
    EXPECT_EQ(files_in(backups()), (std::set<std::string>{name, name + ".attachments", name + ".manifest.json"}));

    auto m = backup::parse_backup_manifest(read_file(backups() / (name + ".manifest.json")));
    EXPECT_EQ(m.filename, name);
    EXPECT_EQ(m.created_at, "2024-03-04T05:06:07+00:00");
    EXPECT_EQ(m.sha256, core::sha256_hex(read_file(file)));
    EXPECT_EQ(m.size_bytes, fs::file_size(file));
    EXPECT_EQ(m.source_db, "personal.db");
    EXPECT_EQ(m.schema_version, 99u);
    EXPECT_EQ(m.attachments_filename, name + ".attachments");
    // The companion has a digest of its own in the manifest, separate from the database's, so
    // damage to either file can be told apart.
    EXPECT_EQ(m.attachments_sha256, core::sha256_hex(read_file(backups() / (name + ".attachments"))));

    // The companion needs the key, keeps the store's layout and version, and
    // holds this scope's rows and the shared row this database names only.
    const fs::path companion = backups() / (name + ".attachments");
    EXPECT_THROW(db::Connection::open(db::plain_connect_options("sqlite:" + companion.string() + "?mode=ro")),
                 db::DbError);
    auto c = open_keyed(companion);
    // First column of each row, in query order. Joining scope, id and content into one string lets
    // a single comparison catch a wrong row, a wrong owner or altered bytes.
    auto texts = [&](const std::string& q) {
        std::vector<std::string> out;
        auto st = c.prepare(q);
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    EXPECT_EQ(texts("SELECT org_id || ':' || id || ':' || CAST(data AS TEXT) FROM attachments ORDER BY id"),
              (std::vector<std::string>{"personal:ours-1:our", "personal:ours-2:own"}));
    EXPECT_EQ(texts("SELECT id FROM attachments_shared"), (std::vector<std::string>{"shared-named"}));
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_attachments_scope_sha'"), 1);
    auto live = open_keyed(platform::app_data_dir() / "attachments.db");
    // Compared with the live store and not with a fixed number, so raising the store's version
    // needs no change here.
    EXPECT_EQ(c.query_int("PRAGMA user_version"), live.query_int("PRAGMA user_version"));

    // The backup, copied into a fresh folder, opens with the key and equals
    // its source table by table.
    const fs::path elsewhere = folder("fresh") / "copy.db";
    // Only the database file is copied, without manifest or companion, so what follows proves that
    // it opens and is complete on its own.
    fs::copy_file(file, elsewhere);
    EXPECT_THROW(db::Connection::open(db::plain_connect_options("sqlite:" + elsewhere.string() + "?mode=ro")),
                 db::DbError);
    auto copy = open_keyed(elsewhere);
    EXPECT_EQ(copy.query_int("PRAGMA user_version"), 99);
    backup::check_integrity(copy);
    auto source = pool_->acquire();
    EXPECT_EQ(table_rows(copy), table_rows(*source));

    // Progress: the three phases in order, with byte counts on the long ones,
    // and the integrity check's pages of the backup while it is copied: they
    // only grow and end at the backup's page count.
    std::vector<std::string> phases;
    std::set<std::string> with_message;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> checked;
    // Progress events come in three shapes: "message" carries byte counts, "check" carries page
    // counts, and an event with neither announces a new phase. Only the last shape goes into
    // phases, otherwise repeated figures would break the exact comparison below.
    for (const auto& p : progress()) {
        EXPECT_EQ(p["op"], "create");
        if (p.contains("message")) {
            with_message.insert(p["phase"]);
            EXPECT_NE(p["message"].get<std::string>().find(" of "), std::string::npos);
        }
        if (p.contains("check")) {
            // The page check runs ahead while the copy is still going on, so its figures can
            // arrive under either phase name.
            EXPECT_TRUE(p["phase"] == "Copying" || p["phase"] == "Checking") << p.dump();
            checked.emplace_back(p["check"]["done"].get<std::uint64_t>(), p["check"]["total"].get<std::uint64_t>());
        }
        if (!p.contains("message") && !p.contains("check")) phases.push_back(p["phase"]);
    }
    // The phase reads what runs: the copy, then the check it runs ahead of.
    EXPECT_EQ(phases,
              (std::vector<std::string>{"Preparing", "Copying", "Checking", "Backing up imaging", "Writing manifest"}));
    EXPECT_TRUE(with_message.count("Copying"));
    // The last figure of the check is sent once, however often it is reached.
    EXPECT_EQ(std::count_if(checked.begin(), checked.end(), [&](const auto& c) { return c.first == c.second; }), 1);
    EXPECT_TRUE(with_message.count("Backing up imaging"));
    // A database file is a whole number of pages, so the division is exact: 409600 bytes at 4096
    // per page would give 100. The expected total thus comes from the finished file and not from
    // the events under test.
    const std::uint64_t pages = fs::file_size(file) / static_cast<std::uint64_t>(copy.query_int("PRAGMA page_size"));
    // Fatal on purpose: back() on an empty vector is undefined, so the test must stop here if no
    // check figure arrived.
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.back(), std::make_pair(pages, pages));
    // The total stays fixed from the first event on, while the done count may repeat but not fall.
    for (std::size_t i = 0; i < checked.size(); ++i) {
        EXPECT_EQ(checked[i].second, pages);
        if (i > 0) {
            EXPECT_GE(checked[i].first, checked[i - 1].first);
        }
    }
}

// A backup appears under its name only once its manifest and companion are
// in place: while they are written the folder holds no backup file, and a
// manifest that cannot be written leaves neither the backup nor any of its
// parts behind. The operation's end is announced either way.
TEST_F(BackupCommands, ABackupAppearsOnlyWithItsManifest) {
    fill_attachment_store();
    std::vector<std::string> seen_while_writing;
    int finished = 0;
    // Looks into the folder at the moment a phase is announced, which a check after the command
    // returns could not do. Events with figures are skipped, so each of the two late phases is
    // looked at when it begins.
    int hook = app_->events.subscribe([&](const std::string& name, const Json& payload) {
        if (name == "backup://finished") ++finished;
        if (name != "backup://progress" || payload.contains("message") || payload.contains("check")) return;
        if (payload["phase"] != "Writing manifest" && payload["phase"] != "Backing up imaging") return;
        // The length test comes first because size() - 3 would wrap around for shorter names. Only
        // names that end in ".db" count, so "x.db.attachments" or a temporary name ending in
        // ".tmp" is not taken for a backup.
        for (const auto& f : files_in(backups()))
            if (f.size() > 3 && f.compare(f.size() - 3, 3, ".db") == 0) seen_while_writing.push_back(f);
    });
    const std::string name = ok("create_backup")["filename"];
    // The streamed front() is evaluated only when the expectation fails, that is, when the vector
    // has an element.
    EXPECT_TRUE(seen_while_writing.empty()) << seen_while_writing.front();
    EXPECT_EQ(files_in(backups()), (std::set<std::string>{name, name + ".attachments", name + ".manifest.json"}));
    EXPECT_EQ(finished, 1);

    // The manifest's name is taken (by a folder): the backup is abandoned whole.
    pin_clock("2024-03-04T05:06:07Z");
    const std::string second = "talvenora_backup_20240304_050607.db";
    // A folder under the manifest's final name makes the write fail without relying on file
    // permissions.
    fs::create_directories(backups() / (second + ".manifest.json"));
    const std::string text = error("create_backup");
    // rfind with position 0 tests for a prefix. The rest of the text is the reason for the failure
    // and is left open.
    EXPECT_EQ(text.rfind("Backup aborted, manifest could not be written: Failed to write manifest: ", 0), 0u) << text;
    // The earlier backup must survive the failed one untouched, and the blocking folder stays;
    // nothing else with the second name may be there.
    EXPECT_EQ(files_in(backups()),
              (std::set<std::string>{name, name + ".attachments", name + ".manifest.json", second + ".manifest.json"}));
    EXPECT_EQ(finished, 2);
    // The hook captures locals of this test by reference, while app_ lives on into TearDown, so it
    // has to go before those locals do.
    app_->events.unsubscribe(hook);
}

// No attachment store is created here, so the backup has no companion and the manifest leaves out
// the attachment fields entirely, names included.
TEST_F(BackupCommands, CreateWithoutStoreAndExport) {
    pin_clock("2024-03-04T05:06:07Z");
    Json created = ok("create_backup");
    const std::string name = created["filename"];
    EXPECT_EQ(files_in(backups()), (std::set<std::string>{name, name + ".manifest.json"}));
    const std::string manifest = read_file(backups() / (name + ".manifest.json"));
    EXPECT_EQ(manifest.find("attachments"), std::string::npos);
    // The same second again: the name is taken and nothing is replaced.
    const std::string before = read_file(backups() / name);
    EXPECT_EQ(error("create_backup"),
              "Failed to create backup: A backup with this name already exists: " + (backups() / name).string());
    EXPECT_EQ(read_file(backups() / name), before);

    // Export into the folder of a file a save dialog returned.
    const fs::path usb = folder("usb");
    // The granted file need not exist. The export is then asked for its parent folder, which the
    // grant of a file covers for this command.
    platform::grant_path(usb / "talvenora_backup.db", platform::GrantKind::File);
    Json exported = ok("export_backup", {{"destinationPath", usb.string()}});
    // The clock is still pinned, so the export gets the same name as the backup made above; the
    // two do not clash because they lie in different folders.
    EXPECT_EQ(exported["path"], (usb / name).string());
    EXPECT_EQ(files_in(usb), (std::set<std::string>{name, name + ".manifest.json"}));
    auto m = backup::parse_backup_manifest(read_file(usb / (name + ".manifest.json")));
    EXPECT_EQ(m.sha256, core::sha256_hex(read_file(usb / name)));
    for (const auto& p : progress()) EXPECT_TRUE(p["op"] == "create" || p["op"] == "export") << p.dump();

    // A granted folder that does not exist: the copy fails and leaves nothing.
    const fs::path missing = home_.root() / "gone";
    // Granted directly as a folder, because grant() would record a path that does not exist as a
    // file. With the grant in place the failure comes from the copy and not from the refusal of
    // the path.
    platform::grant_path(missing, platform::GrantKind::Folder);
    const std::string text = error("export_backup", {{"destinationPath", missing.string()}});
    EXPECT_EQ(text.rfind("Failed to export backup: attach encrypted backup target: ", 0), 0u) << text;
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(BackupCommands, FailuresLeaveNothing) {
    // A store this device cannot open: the companion fails, and the backup
    // file and every temporary file go again.
    {
        // The inner block closes this connection before the command runs, so the file is complete
        // on disk when the backup reaches it.
        auto conn = db::Connection::open(db::plain_connect_options(
            "sqlite:" + (platform::app_data_dir() / "attachments.db").string() + "?mode=rwc"));
        // The key has to be set before the first table is created, so that the new file is
        // encrypted under it from the start. The x'...' form hands SQLCipher 64 hex digits as the
        // raw key, without deriving one from a passphrase.
        conn.execute("PRAGMA key = \"x'" + std::string(64, '7') + "'\"; CREATE TABLE t (x INTEGER)");
    }
    const std::string text = error("create_backup");
    EXPECT_EQ(text.rfind("Backup aborted, imaging companion could not be written: ", 0), 0u) << text;
    EXPECT_TRUE(files_in(backups()).empty());
    std::vector<std::string> phases;
    for (const auto& p : progress())
        if (!p.contains("message") && !p.contains("check")) phases.push_back(p["phase"]);
    // The database copy and its check had already succeeded when the companion failed, so the
    // empty folder above shows that finished work is taken back as well. "Writing manifest" is
    // never announced.
    EXPECT_EQ(phases, (std::vector<std::string>{"Preparing", "Copying", "Checking", "Backing up imaging"}));

    // A damaged database is never copied.
    const fs::path damaged = folder("damaged") / "d.db";
    {
        auto c = open_plain(damaged);
        c.execute("CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t(x);");
        // 200 rows of 100 characters make about 20000 bytes of text in the table and as much again
        // in the index, enough to reach well past the page that is overwritten below.
        for (int i = 0; i < 200; ++i) c.execute("INSERT INTO t VALUES ('" + std::string(100, 'a' + i % 26) + "')");
    }
    {
        // Page 3 onward belongs to the table and its index: scramble one.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // With 4096-byte pages this is offset 12388, 100 bytes into the fourth page. The first
        // page with the file header and schema stays intact, so the database still opens and the
        // damage is left for the integrity check to find.
        f.seekp(4096 * 3 + 100);
        f << std::string(200, '\x5a');
    }
    db::ConnectOptions o;
    o.path = damaged;
    auto pool = db::Pool::open(o);
    const fs::path target = folder("out") / "b.db";
    try {
        // Called directly with a pool of its own, since the create command would work on the
        // application's database and not on the damaged one.
        backup::write_backup_file(*pool, target);
        FAIL() << "a damaged database was copied";
    } catch (const core::CommandError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("integrity_check", 0), 0u) << e.what();
    }
    pool->close();
    // Neither the target nor a temporary file may remain after the refusal.
    EXPECT_TRUE(files_in(folder("out")).empty());
}

TEST_F(BackupCommands, ListingDeleteAndInfo) {
    fs::create_directories(backups());
    // One byte each, and no real databases: the listing goes by name and size and does not open
    // the files. "upper.DB" is left out because the backup directory takes the lower-case ending
    // only, unlike a listing at another path.
    for (const char* name : {"talvenora_backup_20240101_000000.db", "pre_restore_20240102_000000.db",
                             "imported_backup_20240103_000000.db", "other.db", "upper.DB", "notes.txt"})
        std::ofstream(backups() / name) << "x";
    // A folder with a matching name must not be listed as a backup.
    fs::create_directories(backups() / "folder.db");
    std::set<std::string> listed;
    for (const auto& e : ok("list_backups")) {
        listed.insert(e["filename"]);
        EXPECT_EQ(e["size_formatted"], "1 bytes");
    }
    EXPECT_EQ(listed, (std::set<std::string>{"talvenora_backup_20240101_000000.db", "pre_restore_20240102_000000.db",
                                             "imported_backup_20240103_000000.db", "other.db"}));

    EXPECT_EQ(error("delete_backup", {{"filename", "../x.db"}}),
              "Invalid filename: must not contain path separators or traversal: ../x.db");
    EXPECT_EQ(error("delete_backup", {{"filename", "absent.db"}}), "Backup file not found: absent.db");
    // Gives "other.db" a manifest, which has to disappear with it. The pre_restore file has none,
    // and deleting it succeeds all the same.
    std::ofstream(backups() / "other.db.manifest.json") << "{}";
    EXPECT_EQ(ok("delete_backup", {{"filename", "other.db"}}), true);
    EXPECT_EQ(ok("delete_backup", {{"filename", "pre_restore_20240102_000000.db"}}), true);
    EXPECT_FALSE(fs::exists(backups() / "other.db"));
    EXPECT_FALSE(fs::exists(backups() / "other.db.manifest.json"));

    Json info = ok("get_database_info");
    EXPECT_EQ(info["filename"], "personal.db");
    EXPECT_EQ(info["size_bytes"].get<std::uint64_t>(), fs::file_size(platform::app_data_dir() / "personal.db"));
    EXPECT_EQ(ok("get_backup_directory"), backups().string());

    // Another folder: only "talvenora_backup_" names, any case of ".db",
    // newest name first; a missing folder has none; a file is refused.
    const fs::path dest = folder("dest");
    // The capital prefix and the pre_restore name must be left out, while the ".DB" ending is
    // accepted here.
    for (const char* name : {"talvenora_backup_20240101_090000.db", "talvenora_backup_20240102_080000.db",
                             "talvenora_backup_x.DB", "TALVENORA_BACKUP_y.db", "pre_restore_20240101_000000.db"})
        std::ofstream(dest / name) << "x";
    std::ofstream(dest / "talvenora_backup_20240101_090000.db.manifest.json") << "{}";
    grant(dest);
    std::vector<std::string> names;
    std::vector<bool> manifests;
    for (const auto& e : ok("list_backups_at_path", {{"path", dest.string()}})) {
        names.push_back(e["filename"]);
        manifests.push_back(e["has_manifest"]);
        EXPECT_EQ(e["path"], (dest / e["filename"].get<std::string>()).string());
    }
    // Names are compared as text in descending order: 'x' sorts after the digit '2' and so comes
    // first, then 20240102 before 20240101. The time part matters only between equal days.
    EXPECT_EQ(names, (std::vector<std::string>{"talvenora_backup_x.DB", "talvenora_backup_20240102_080000.db",
                                               "talvenora_backup_20240101_090000.db"}));
    EXPECT_EQ(manifests, (std::vector<bool>{false, false, true}));
    // The missing folder lies below the granted one, so the path is allowed and the answer is an
    // empty list, not a refusal.
    EXPECT_EQ(ok("list_backups_at_path", {{"path", (dest / "nothing-here").string()}}), Json::array());
    EXPECT_EQ(error("list_backups_at_path", {{"path", (dest / "talvenora_backup_x.DB").string()}}),
              "Not a folder: " + (dest / "talvenora_backup_x.DB").string());
}

// With the clock pinned, each import wants the same name, which forces the numbering of copies.
TEST_F(BackupCommands, ImportNamesEachCopyAfresh) {
    pin_clock("2024-05-06T07:08:09Z");
    Json created = ok("create_backup");
    const std::string name = created["filename"];
    // The picked file lies elsewhere, with its manifest and companion.
    const fs::path picked = folder("picked") / name;
    fs::copy_file(backups() / name, picked);
    fs::copy_file(backups() / (name + ".manifest.json"), picked.string() + ".manifest.json");
    // Plain words in place of a database, so the comparison below shows that the companion is
    // carried over byte for byte.
    std::ofstream(picked.string() + ".attachments") << "companion bytes";
    grant(picked);

    Json first = ok("import_backup", {{"sourcePath", picked.string()}});
    Json second = ok("import_backup", {{"sourcePath", picked.string()}});
    EXPECT_EQ(first["filename"], "imported_backup_20240506_070809.db");
    EXPECT_EQ(second["filename"], "imported_backup_20240506_070809_2.db");
    EXPECT_EQ(first["created_at"], "2024-05-06 07:08:09");
    // The database bytes are unchanged, so the digest stays the same, but the manifest must name
    // the new file. A manifest copied as it was would still carry the name of the picked one.
    for (const auto& entry : {first, second}) {
        const fs::path f = backups() / entry["filename"].get<std::string>();
        EXPECT_EQ(read_file(f), read_file(picked));
        auto m = backup::parse_backup_manifest(read_file(f.string() + ".manifest.json"));
        EXPECT_EQ(m.filename, f.filename().string());
        EXPECT_EQ(m.sha256, core::sha256_hex(read_file(f)));
        EXPECT_EQ(read_file(f.string() + ".attachments"), "companion bytes");
    }
    std::vector<Json> events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Json{{"op", "import"}, {"phase", "Validating source"}}));

    // A text file is no database: nothing lands in the backup directory.
    const auto before = files_in(backups());
    const fs::path text = folder("picked") / "notes.db";
    std::ofstream(text) << "just some text, not a database at all";
    grant(text);
    // The path is granted, so this error comes from looking at the content.
    EXPECT_EQ(error("import_backup", {{"sourcePath", text.string()}}), "Invalid SQLite database file");
    EXPECT_EQ(files_in(backups()), before);
    const fs::path gone = folder("picked") / "gone.db";
    grant(gone);
    EXPECT_EQ(error("import_backup", {{"sourcePath", gone.string()}}), "Source file does not exist");

    // A plain SQLite file without manifest or companion imports as it is.
    const fs::path plain = folder("picked") / "plain.db";
    // The temporary connection closes at the end of the statement, so the file is complete before
    // it is imported.
    open_plain(plain).execute("CREATE TABLE t (x)");
    grant(plain);
    Json third = ok("import_backup", {{"sourcePath", plain.string()}});
    // The suffix follows the names already taken: the plain name and "_2" exist, so this one gets
    // "_3". The two failed imports in between used up no number.
    EXPECT_EQ(third["filename"], "imported_backup_20240506_070809_3.db");
    EXPECT_FALSE(fs::exists(backups() / "imported_backup_20240506_070809_3.db.manifest.json"));
}

TEST_F(BackupCommands, VerifyAndIntegrityAtPath) {
    Json created = ok("create_backup");
    const fs::path file = backups() / created["filename"].get<std::string>();
    const fs::path dir = folder("check");
    const fs::path copy = dir / "b.db";
    fs::copy_file(file, copy);
    grant(dir);
    const std::string actual = core::sha256_hex(read_file(copy));

    // A missing manifest is an answer and not an error: the digest is still computed, the expected
    // one is null and matches is false.
    Json none = ok("verify_backup_at_path", {{"path", copy.string()}});
    EXPECT_EQ(none, (Json{{"filename", "b.db"},
                          {"expected_sha256", nullptr},
                          {"actual_sha256", actual},
                          {"matches", false},
                          {"manifest_found", false}}));
    std::string upper = actual;
    // The cast to unsigned char is required, as toupper is undefined for a negative char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The fields are given by position, so their order must follow the struct. The digest is in
    // upper case and the size of 1 is wrong for this file, yet the result below must match: letter
    // case is ignored, and the digest decides, not the size.
    backup::BackupManifest m{"b.db",       "t",          1,           upper, "personal.db", "1.0.22", 99,
                             std::nullopt, std::nullopt, std::nullopt};
    std::ofstream(dir / "b.db.manifest.json") << backup::serialize_backup_manifest(m);
    Json found = ok("verify_backup_at_path", {{"path", copy.string()}});
    EXPECT_EQ(found["matches"], true);
    // The expected digest is reported as the manifest spells it, not turned into lower case.
    EXPECT_EQ(found["expected_sha256"], upper);
    // A digest of the right length but the wrong value gives a plain mismatch, while the broken
    // JSON further down is reported as an error.
    m.sha256 = std::string(64, '0');
    std::ofstream(dir / "b.db.manifest.json") << backup::serialize_backup_manifest(m);
    EXPECT_EQ(ok("verify_backup_at_path", {{"path", copy.string()}})["matches"], false);
    std::ofstream(dir / "b.db.manifest.json") << "{not json";
    EXPECT_EQ(error("verify_backup_at_path", {{"path", copy.string()}}).rfind("Failed to parse manifest: ", 0), 0u);
    EXPECT_EQ(error("verify_backup_at_path", {{"path", (dir / "none.db").string()}}),
              "Backup not found: " + (dir / "none.db").string());

    EXPECT_EQ(ok("integrity_check_at_path", {{"path", copy.string()}}), true);
    const fs::path plain = dir / "plain.db";
    open_plain(plain).execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    // An unencrypted database passes too, so the check at a path is not limited to files under
    // this device's key.
    EXPECT_EQ(ok("integrity_check_at_path", {{"path", plain.string()}}), true);
    std::ofstream(dir / "text.db") << "no database here, only some words that fill a header";
    EXPECT_EQ(error("integrity_check_at_path", {{"path", (dir / "text.db").string()}}),
              "backup file is not a readable database");
    EXPECT_EQ(error("integrity_check_at_path", {{"path", (dir / "none.db").string()}}),
              "Backup not found: " + (dir / "none.db").string());
    EXPECT_EQ(ok("integrity_check_active_db"), true);
}

TEST_F(BackupCommands, UngrantedPathsAreRefusedUntouched) {
    const fs::path dir = folder("private");
    const fs::path file = dir / "talvenora_backup_20240101_000000.db";
    // A real database, so a command that ignored the missing grant would get through and not fail
    // for another reason.
    open_plain(file).execute("CREATE TABLE t (x)");
    const auto before = files_in(dir);
    const auto backups_before = files_in(backups());
    // Each command that takes a path is here at least once. The last two rows spell paths
    // differently, through ".." and as a relative path, and must meet the same refusal.
    const std::pair<const char*, Json> calls[] = {
        {"import_backup", {{"sourcePath", file.string()}}},
        {"integrity_check_at_path", {{"path", file.string()}}},
        {"verify_backup_at_path", {{"path", file.string()}}},
        {"list_backups_at_path", {{"path", dir.string()}}},
        {"export_backup", {{"destinationPath", dir.string()}}},
        {"list_backups_at_path", {{"path", (dir / ".." / "private").string()}}},
        {"verify_backup_at_path", {{"path", "relative/b.db"}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(error(name, args), kRefusal) << name << " " << args.dump();
    // Opening a database can leave journal files beside it, so an unchanged folder is evidence
    // that the refusal came first.
    EXPECT_EQ(files_in(dir), before);
    EXPECT_EQ(files_in(backups()), backups_before);

    // A saved destination alone (as a restored database brings it) grants
    // nothing; the folder picked for it on this computer does.
    sql("UPDATE backup_settings SET destination_path = '" + dir.string() + "' WHERE id = 'singleton'");
    EXPECT_EQ(error("list_backups_at_path", {{"path", dir.string()}}), kRefusal);
    backup::remember_destination_chosen_here(dir.string());
    // The one entry is the talvenora_backup_ file created above. The remembered folder also covers
    // files inside it, as the integrity check on the next line shows.
    EXPECT_EQ(ok("list_backups_at_path", {{"path", dir.string()}}).size(), 1u);
    EXPECT_EQ(ok("integrity_check_at_path", {{"path", file.string()}}), true);
    // A file granted by a save dialog grants its folder to the export only.
    const fs::path other = folder("other");
    // The counterpart of the export into the "usb" folder elsewhere in these tests: the same kind
    // of grant that lets an export write there does not let the folder be listed.
    platform::grant_path(other / "x.db", platform::GrantKind::File);
    EXPECT_EQ(error("list_backups_at_path", {{"path", other.string()}}), kRefusal);
}

// Folder names that a file URI would misread: the copy lands where asked.
TEST_F(BackupCommands, AwkwardFolderNames) {
    // In a URI '#' starts the fragment, '?' starts the query and "%41" decodes to 'A', so "c%41"
    // would turn into "cA". The quote would end an SQL string literal, and the last name is a
    // non-ASCII letter in UTF-8.
    for (const char* name : {"a #1", "b?mode=ro", "c%41", "d'e", "\xC3\xA9"}) {
        const fs::path dir = folder(name);
        grant(dir);
        Json exported = ok("export_backup", {{"destinationPath", dir.string()}});
        const fs::path file = dir / exported["filename"].get<std::string>();
        EXPECT_TRUE(fs::exists(file)) << name;
        EXPECT_EQ(open_keyed(file).query_int("PRAGMA user_version"), 99) << name;
        // SQLite's own copy attaches by file name alike.
        const fs::path second = dir / "sqlite_copy.db";
        {
            auto conn = pool_->acquire();
            backup::export_with_sqlcipher(*conn, second);
            // The connection goes back to the pool, so the target must be detached again; a
            // leftover "bkp" would get in the way of the next user of the connection.
            EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'bkp'"), 0);
        }
        auto copy = open_keyed(second);
        EXPECT_EQ(copy.query_int("PRAGMA user_version"), 99) << name;
        backup::check_integrity(copy);
        // A path cut short by URI parsing would leave a file beside the folders, for example "a "
        // from "a #1". Folders are accepted under whatever name, so only stray files are reported.
        for (const auto& f : files_in(home_.root()))
            EXPECT_TRUE(f == "a #1" || f == "b?mode=ro" || f == "c%41" || f == "d'e" || f == "\xC3\xA9" ||
                        fs::is_directory(home_.root() / f))
                << "stray file " << f;
    }
}

// Calls the copy function directly, since the commands choose their file names themselves and
// could not produce these endings.
TEST(BackupDestinationNames, ExportRefusesOtherEndings) {
    TempHome home;
    db::ConnectOptions o;
    o.path = home.root() / "s.db";
    auto pool = db::Pool::open(o);
    for (const char* name : {"x.sqlite", "x.tmp", "x.db.attachments.tmp.bak"}) {
        try {
            backup::export_database_copy(*pool, home.root() / name);
            FAIL() << name;
        } catch (const core::CommandError& e) {
            EXPECT_STREQ(e.what(), "Invalid path: must end with .db extension");
        }
        // The name is judged before anything is written, so a refused target must not exist
        // afterwards.
        EXPECT_FALSE(fs::exists(home.root() / name));
    }
    // Besides ".db" in either case, the working names are accepted: the backup's or companion's
    // name, then 32 hex digits and ".tmp". A bare "x.tmp" from the list above lacks that form and
    // is refused.
    for (const char* name :
         {"X.DB", "n.db.0123456789abcdef0123456789abcdef.tmp", "n.db.attachments.0123456789abcdef0123456789abcdef.tmp"})
        EXPECT_NO_THROW(backup::export_database_copy(*pool, home.root() / name)) << name;
    pool->close();
}

}  // namespace
}  // namespace talvenora::testing
