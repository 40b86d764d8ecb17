// The database key in the credential store and the encryption of database
// files at rest, on real files.
#include <algorithm>
#include <thread>

#include "db/encryption.hpp"
#include "db_fixture.hpp"
#include "platform/keyring.hpp"

using namespace talvenora;
using namespace talvenora::db;
using namespace talvenora::db::testing;

namespace {

// Runs each test against the real credential-store entry and the key cached in this process. Both
// outlast a single test, so the reset runs before and after: the first clears what an earlier run
// left behind, the second keeps a test's key away from the suites that follow. The tests then move
// between three views of one key: the stored text, the cached key and what a database file
// accepts.
class KeyTest : public DbTest {
protected:
    void SetUp() override { reset_key(); }
    void TearDown() override { reset_key(); }
    // The injected failure is lifted first, so the delete meets a store that works normally. The
    // cache goes too, because a filled cache answers without asking the store and would carry the
    // old key into the next test.
    static void reset_key() {
        platform::keyring_inject_failure(kKeyringService, kDbKeyAccount, false);
        platform::keyring_delete(kKeyringService, kDbKeyAccount);
        db::testing::forget_cached_db_key();
    }
    static std::string stored() { return platform::keyring_get(kKeyringService, kDbKeyAccount); }

    // A plaintext SQLite file with rows and a user_version.
    static void write_plaintext(const std::filesystem::path& path) {
        // No key is set, so SQLite writes an ordinary readable file. The connection closes when
        // the method returns, before a test hands the file to the conversion.
        ConnectOptions o;
        o.path = path;
        auto c = Connection::open(o);
        // The version number lives in the file header and not in a table, so a conversion that
        // copied just the rows would lose the 42.
        c.execute("CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('kept'); PRAGMA user_version = 42");
    }
};

}  // namespace

TEST_F(KeyTest, KeyIsCreatedOnceAndThenServedFromTheCache) {
    EXPECT_FALSE(cached_db_key());  // never creates one
    EXPECT_THROW(stored(), platform::KeyringError);

    const std::string pragma = get_or_create_db_key_pragma();
    // The text is a quoted hex literal: 3 opening characters, 64 hex digits for 32 bytes and 2
    // closing characters make 69. The closing pair therefore starts at offset 67.
    EXPECT_EQ(pragma.size(), 69u);
    EXPECT_EQ(pragma.substr(0, 3), "\"x'");
    EXPECT_EQ(pragma.substr(67), "'\"");
    const std::string entry = stored();
    auto key = cached_db_key();
    ASSERT_TRUE(key);
    // The store holds the raw key bytes as base64, not the hex text handed to the connection.
    EXPECT_EQ(core::base64_encode(key->bytes()), entry);

    // With the cache filled, an unreadable store is not even asked.
    platform::keyring_inject_failure(kKeyringService, kDbKeyAccount, true);
    EXPECT_EQ(get_or_create_db_key_pragma(), pragma);
}

// An entry that exists but cannot be used must lead to an error, not to a new key: writing a fresh
// key over it would lock out the files encrypted under the old one.
TEST_F(KeyTest, AKeyThatCannotBeReadIsNeverReplaced) {
    // Wrong length: refused, entry unchanged, no key cached.
    const std::string short_key = core::base64_encode(core::Bytes(31, 1));
    // The text is valid base64 and decodes cleanly to 31 bytes, one short of 32, so it is the
    // length check that refuses it.
    platform::keyring_set(kKeyringService, kDbKeyAccount, short_key);
    try {
        get_or_create_db_key();
        FAIL() << "a 31-byte key must be refused";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(stored(), short_key);
    EXPECT_FALSE(cached_db_key());

    // Not base64: refused alike.
    platform::keyring_set(kKeyringService, kDbKeyAccount, "%%% not base64");
    // The refused load above cached nothing, so this call goes to the store again and meets the
    // new entry.
    EXPECT_THROW(get_or_create_db_key(), DbError);
    EXPECT_EQ(stored(), "%%% not base64");

    // A store that fails to read: refused, nothing written.
    platform::keyring_delete(kKeyringService, kDbKeyAccount);
    // With the entry deleted, a missing key and an unreadable store look alike from outside. The
    // first calls for a new key, the second must not, since a key may well be there.
    platform::keyring_inject_failure(kKeyringService, kDbKeyAccount, true);
    try {
        get_or_create_db_key();
        FAIL() << "an unreadable store must be refused";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("could not be read"), std::string::npos) << e.what();
    }
    // Lifted before the check below, so that the exception there stands for a missing entry and
    // not for the injected failure.
    platform::keyring_inject_failure(kKeyringService, kDbKeyAccount, false);
    EXPECT_THROW(stored(), platform::KeyringError);  // still no entry
}

TEST_F(KeyTest, OpeningsAtTheSameMomentShareOneNewKey) {
    constexpr int kThreads = 8;
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop goes on changing it while threads start.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = get_or_create_db_key_pragma(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    // Without this the next call would be served from memory and would not show that the key
    // written to the store is the one the threads received.
    db::testing::forget_cached_db_key();
    EXPECT_EQ(get_or_create_db_key_pragma(), seen[0]);  // the stored key is the one handed out
}

// A recovered key goes into the store in the same base64 form as a created one, and the next
// request returns it instead of making another.
TEST_F(KeyTest, RecoveredKeyReplacesTheStoredOne) {
    SecretBytes recovered(core::Bytes(32, 9));
    store_recovered_db_key(recovered);
    EXPECT_EQ(stored(), core::base64_encode(recovered.bytes()));
    EXPECT_EQ(get_or_create_db_key().bytes(), recovered.bytes());
}

TEST_F(KeyTest, ConnectOptionsFromUrls) {
    // No file exists at this path: the options are built from the url alone. The store was emptied
    // before the test, yet a key is present, so building the options obtains one.
    auto ro = db_connect_options("sqlite:/srv/x.db?mode=ro");
    EXPECT_TRUE(ro.read_only);
    EXPECT_TRUE(ro.key);
    EXPECT_EQ(ro.busy_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(ro.path, "/srv/x.db");
    // Mode rwc may create a missing file, while rw demands an existing one.
    EXPECT_TRUE(db_connect_options("sqlite:/srv/x.db?mode=rwc").create);
    EXPECT_FALSE(db_connect_options("sqlite:/srv/x.db?mode=rw").create);
    try {
        db_connect_options("sqlite:/srv/x.db?mode=bogus");
        FAIL();
    } catch (const DbError& e) {
        // A search that may match just at position 0 is a prefix test. The reason after the colon
        // is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid sqlite url 'sqlite:/srv/x.db?mode=bogus': ", 0), 0u) << e.what();
    }
    // Backslashes turn into slashes, the drive letter gets a slash before it and the blank becomes
    // %20.
    EXPECT_EQ(sqlite_file_uri("C:\\Data\\My Clinic\\clinic.db"), "file:///C:/Data/My%20Clinic/clinic.db");
    EXPECT_EQ(sqlite_file_uri("/srv/x.db"), "file:///srv/x.db");
    // In a URI '#' starts the fragment and '%' an escape, so an unescaped name would point at
    // another file. They become %23 and %25.
    EXPECT_EQ(sqlite_file_uri("/a/#b%.db"), "file:///a/%23b%25.db");
    // An unescaped '?' would turn the rest of the folder name into open options, here mode=ro. The
    // accented letter is escaped byte by byte, C3 and A9.
    EXPECT_EQ(sqlite_file_uri("/x/b?mode=ro/d'e/\xC3\xA9.db"), "file:///x/b%3Fmode%3Dro/d%27e/%C3%A9.db");
}

TEST_F(KeyTest, PlaintextFileIsConvertedInPlaceWithItsBackup) {
    // The apostrophe, blank and '#' in the folder name must not change which
    // file is converted.
    const auto folder = home.root() / "it's a #clinic";
    std::filesystem::create_directories(folder);
    const auto path = folder / "clinic.db";
    write_plaintext(path);

    ensure_database_encrypted(path);

    // Probing without a key answers whether the file still reads as plaintext. False here means
    // the converted file has taken the original's place.
    EXPECT_FALSE(probe_database("sqlite:" + path.string() + "?mode=rw", std::nullopt));
    auto opts = db_connect_options("sqlite:" + path.string() + "?mode=rw");
    auto conn = Connection::open(opts);
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM notes WHERE v = 'kept'"), 1);
    EXPECT_EQ(conn.query_int("PRAGMA user_version"), 42);

    // The open connection keeps the file's write-ahead log beside it; no
    // other file is left.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != "clinic.db-wal" && name != "clinic.db-shm") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << join_lines(names);
    EXPECT_EQ(names[0], "clinic.db");
    EXPECT_EQ(names[1].rfind("clinic.pre-encryption-", 0), 0u);
    // The time stamp differs on each run, so the name is checked by its prefix and its length: 22
    // characters, 14 digits and ".bak" make 40.
    EXPECT_EQ(names[1].size(), std::string("clinic.pre-encryption-20260101120000.bak").size());
    // The backup is the untouched plaintext original, so it opens without a key.
    EXPECT_TRUE(probe_database("sqlite:" + (folder / names[1]).string() + "?mode=rw", std::nullopt));

    // A second call finds it encrypted and touches nothing.
    conn.close();
    // The connection is closed first because SQLite then removes the log files beside the
    // database. The count of 2 below is the database and its one backup; a second conversion would
    // add another.
    ensure_database_encrypted(path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST_F(KeyTest, PlaintextFileWithUnfoldedWriteAheadLogKeepsEveryRow) {
    // A plaintext file in WAL mode whose writer stopped before folding its
    // log into the file: the rows live only in "-wal" beside it.
    const auto source = home.root() / "src";
    const auto folder = home.root() / "db";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(folder);
    {
        ConnectOptions o;
        o.path = source / "clinic.db";
        auto writer = Connection::open(o);
        // Switching off the automatic checkpoint keeps SQLite from moving the rows into the main
        // file on its own.
        writer.execute(
            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE notes (v TEXT);"
            "INSERT INTO notes VALUES ('a'), ('b'), ('c'); PRAGMA user_version = 7");
        // The copies are taken while the writer is still open, since closing the last connection
        // would fold the log and delete it. The "-shm" file is left out: SQLite rebuilds it from
        // the log.
        std::filesystem::copy_file(source / "clinic.db", folder / "clinic.db");
        std::filesystem::copy_file(source / "clinic.db-wal", folder / "clinic.db-wal");
    }
    // Guards the setup: with an empty log the row counts below would prove nothing about it.
    ASSERT_GT(std::filesystem::file_size(folder / "clinic.db-wal"), 0u);

    ensure_database_encrypted(folder / "clinic.db");

    auto conn = Connection::open(db_connect_options("sqlite:" + (folder / "clinic.db").string() + "?mode=rw"));
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM notes"), 3);
    EXPECT_EQ(conn.query_int("PRAGMA user_version"), 7);
    conn.close();
    // The open connection keeps the file's write-ahead log beside it; no
    // other file is left.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != "clinic.db-wal" && name != "clinic.db-shm") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << join_lines(names);
    // The plaintext copy holds the logged rows as well.
    ConnectOptions plain;
    // After sorting, "clinic.db" comes before "clinic.pre-encryption-", so the second name is the
    // backup. It is opened without a key and read-only. A backup copied from the main file alone
    // would lack the three rows.
    plain.path = folder / names[1];
    plain.read_only = true;
    EXPECT_EQ(Connection::open(plain).query_int("SELECT COUNT(*) FROM notes"), 3);
}

// When the database is missing but traces of a conversion lie beside it, going on would start an
// empty database while the records sit in the leftover. Each kind of leftover must stop the open
// by itself.
TEST_F(KeyTest, LeftoversOfAnUnfinishedConversionStopTheOpen) {
    const auto folder = home.root() / "db";
    std::filesystem::create_directories(folder);
    const auto path = folder / "clinic.db";
    ensure_database_encrypted(path);  // missing, no leftovers: nothing happens
    EXPECT_FALSE(std::filesystem::exists(path));

    for (const char* leftover :
         {"clinic.encrypting.tmp", "clinic.pre-swap.old", "clinic.pre-encryption-20240101000000.bak"}) {
        SCOPED_TRACE(leftover);
        // The content is no database at all, so the refusal rests on the file's name and presence.
        // The temporary stream closes the file at the end of the statement.
        std::ofstream(folder / leftover) << "x";
        try {
            ensure_database_encrypted(path);
            FAIL() << "the leftover must stop the open";
        } catch (const DbError& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "The database file is missing but a recovery artifact was found (" + (folder / leftover).string() +
                    "). A previous encryption step did not finish. Do NOT continue; restore from that file (or your "
                    "latest backup) before reopening.");
        }
        // Removed so that the next round meets its own leftover alone and the path in the message
        // is the expected one.
        std::filesystem::remove(folder / leftover);
    }
    // Another database's backup does not block this one.
    std::ofstream(folder / "clinic2.pre-encryption-20240101000000.bak") << "x";
    // The match has to include the dot after the database name; a bare "clinic" prefix would take
    // clinic2's backup for this database's.
    EXPECT_NO_THROW(ensure_database_encrypted(path));
}

TEST_F(KeyTest, AFileUnderAnotherKeyIsRefusedUntouched) {
    const auto folder = home.root() / "db";
    std::filesystem::create_directories(folder);
    const auto path = folder / "clinic.db";
    {
        ConnectOptions o;
        o.path = path;
        // A well-formed 32-byte key that differs from the one in this computer's store, as if the
        // file came from another machine.
        o.key = SecretBytes(core::Bytes(32, 0x55));
        Connection::open(o).execute("CREATE TABLE t (v INTEGER)");
    }
    const auto size = std::filesystem::file_size(path);
    // Turns both outcomes into text, so a call that does not throw fails the comparison with "no
    // refusal" instead of ending the test.
    auto refusal = [&] {
        try {
            ensure_database_encrypted(path);
        } catch (const DbError& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(refusal(), "Database at " + path.string() +
                             " is encrypted with a key this device does not have. Your records are intact but the key "
                             "is not on this device and no recovery data was found here. Open the database on the "
                             "computer that created it, or restore a backup. Nothing has been changed.");
    // A recovery file beside the database changes the advice from going to the other computer to
    // signing in. An empty JSON object is enough for that, so its content is not judged at this
    // point.
    std::ofstream(folder / "db-key-recovery.json") << "{}";
    EXPECT_NE(refusal().find("sign in on the startup screen"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    // The two entries are the database and the recovery file; a backup or a temporary file would
    // make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST_F(KeyTest, BackupFilesOpenEncryptedOrPlain) {
    const auto folder = home.root() / "b";
    std::filesystem::create_directories(folder);
    write_plaintext(folder / "plain.db");
    {
        auto o = db_connect_options("sqlite:" + (folder / "enc.db").string() + "?mode=rwc");
        Connection::open(o).execute("CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('x')");
    }
    // One page of a repeated byte: it has no SQLite header and does not decrypt under the key
    // either, so both attempts fail.
    std::ofstream(folder / "noise.db") << std::string(4096, '\x5a');
    // A plaintext file whose header reads but whose first page is damaged.
    write_plaintext(folder / "damaged.db");
    {
        std::fstream f(folder / "damaged.db", std::ios::in | std::ios::out | std::ios::binary);
        // The SQLite header takes the first 100 bytes, so this leaves it whole and overwrites the
        // start of the schema page behind it. A check of the header alone would accept the file.
        // Opening for both reading and writing avoids truncating it.
        f.seekp(100);
        f << std::string(60, '\xff');
    }
    EXPECT_EQ(open_backup_database(folder / "plain.db").query_int("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_EQ(open_backup_database(folder / "enc.db").query_int("SELECT COUNT(*) FROM notes"), 1);
    for (const char* unreadable : {"noise.db", "damaged.db"}) {
        try {
            open_backup_database(folder / unreadable);
            // Records the failure without leaving the test, so the second file is tried as well.
            ADD_FAILURE() << unreadable << " opened";
        } catch (const DbError& e) {
            EXPECT_STREQ(e.what(), "backup file is not a readable database") << unreadable;
        }
    }
    try {
        // A missing file gets a message of its own, apart from the one for a file that is there
        // but unreadable.
        open_backup_database(folder / "missing.db");
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot open backup (tried encrypted and plaintext): ", 0), 0u)
            << e.what();
    }
}

// The opening routine tries the file with this computer's key first; a file
// that is plain or under another key must still take the checked road.
TEST_F(KeyTest, OpeningAPlainOrForeignFileTakesTheCheckedRoad) {
    // The test places its file before the application opens anything, so the folder has to be made
    // here.
    std::filesystem::create_directories(app_dir());
    const auto path = app_dir() / "personal.db";
    // Comparing the sorted names before and after shows a stray backup or temporary file that the
    // size check alone would miss.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(app_dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    {  // Under a key this computer does not hold: refused, nothing written.
        ConnectOptions o;
        o.path = path;
        o.key = SecretBytes(core::Bytes(32, 0x55));
        Connection::open(o).execute("CREATE TABLE t (v INTEGER)");
    }
    const auto size = std::filesystem::file_size(path);
    const auto before = listing();
    try {
        // Without an organization id the personal database is opened, which is the file written
        // above.
        open_database(std::nullopt, states, nullptr);
        ADD_FAILURE() << "a file under another key was opened";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("is encrypted with a key this device does not have"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(current_database(states));

    // Plain: converted, its rows kept, then opened and published.
    std::filesystem::remove(path);
    {
        ConnectOptions o;
        o.path = path;
        Connection::open(o).execute("CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('kept')");
    }
    auto pool = open_database(std::nullopt, states, nullptr);
    EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM notes WHERE v = 'kept'"), 1);
    // Checked while the pool is open: the file at the original path is now the encrypted one.
    EXPECT_FALSE(probe_database("sqlite:" + path.string() + "?mode=rw", std::nullopt));
    ASSERT_TRUE(current_database(states));
    EXPECT_EQ(current_database(states)->path, path);
}
