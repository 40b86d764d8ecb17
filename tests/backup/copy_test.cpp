// The database copy while writers keep committing: in rollback-journal and in
// write-ahead-log mode the copy holds one moment of the database.
#include "backup/copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"
#include "db/db_key.hpp"
#include "keyed_options.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;

// Copies a keyed SQLite database while other connections are using it, then opens the copy and
// compares its rows with what the source had committed. One test runs once per journal mode with
// four writer threads, each on its own connection; its list of finished batches is taken before
// the copy starts, so that list is the least the copy must hold. The other test pins an old
// snapshot in write-ahead-log mode and expects the route where SQLite makes the copy. Both open
// the pool only after the source exists and its journal mode is set.
class CopyUnderLoad : public ::testing::TestWithParam<const char*> {};

TEST_P(CopyUnderLoad, HoldsEveryCommittedBatchAndNoPartOfOne) {
    TempHome home;
    const fs::path source = home.root() / "clinic.db";
    {
        auto c = db::Connection::open(keyed_options(source, true));
        // Write-ahead-log mode is recorded in the database file, so connections opened later find
        // it there; the pool's check below confirms it.
        c.execute(std::string("PRAGMA journal_mode = ") + GetParam());
        c.execute(
            "PRAGMA user_version = 99; CREATE TABLE rows (batch INTEGER, n INTEGER, pad BLOB); "
            "CREATE INDEX rows_batch ON rows(batch)");
    }
    auto pool = db::Pool::open(keyed_options(source, false));
    {
        auto conn = pool->acquire();
        auto st = conn->prepare("PRAGMA journal_mode");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), std::string(GetParam()) == "WAL" ? "wal" : "delete");
    }

    // Four writers commit batches of ten rows; each notes its batch once the
    // commit has returned.
    constexpr int kRows = 10;
    std::atomic<bool> stop{false};
    std::atomic<int> next_batch{0};
    std::mutex committed_mutex;
    std::vector<int> committed;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            auto c = db::Connection::open(keyed_options(source, false));
            while (!stop.load()) {
                // Each number is handed out once, so the rows of a batch come from one
                // transaction. A busy batch leaves its number unused, so gaps are normal.
                int batch = next_batch.fetch_add(1);
                try {
                    db::Transaction tx(c);
                    // Ten blobs of 3000 bytes make about 30,000 bytes, several pages at 4096 bytes
                    // each, so a copy taken in the middle of a commit has a torn batch to show.
                    for (int n = 0; n < kRows; ++n)
                        c.prepare("INSERT INTO rows VALUES (?, ?, randomblob(3000))").bind(1, batch).bind(2, n).run();
                    tx.commit();
                } catch (const db::DbError&) {
                    continue;  // busy: this batch never committed
                }
                std::lock_guard lock(committed_mutex);
                committed.push_back(batch);
            }
        });
    }
    while (next_batch.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<int> before;
    {
        std::lock_guard lock(committed_mutex);
        // Taken before the export begins: batches that finish later may or may not be in the copy
        // and are held only to the all-or-nothing check.
        before = committed;
    }
    const fs::path copy = home.root() / "copy.db";
    backup::CopyResult result;
    std::string failure;
    try {
        result = backup::export_database_copy(*pool, copy);
    } catch (const std::exception& e) {
        // The error is kept and asserted after the join, because leaving the test while the
        // threads are joinable would end the program through std::terminate.
        failure = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(failure, "");
    // Writers alone never keep the file from being held still.
    EXPECT_FALSE(result.by_sqlite);

    // Needs the key, passes the check, keeps user_version, stands alone.
    EXPECT_THROW(db::Connection::open(db::plain_connect_options("sqlite:" + copy.string() + "?mode=ro")), db::DbError);
    auto options = keyed_options(copy, false);
    options.read_only = true;
    auto c = db::Connection::open(options);
    backup::check_integrity(c);
    EXPECT_EQ(c.query_int("PRAGMA user_version"), 99);
    auto mode = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "delete");
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    EXPECT_EQ(result.size_bytes, fs::file_size(copy));
    if (result.sha256) {
        EXPECT_EQ(*result.sha256, core::sha256_hex(read_file(copy)));
    }

    for (int batch : before) {
        auto st = c.prepare("SELECT COUNT(*) FROM rows WHERE batch = ?");
        st.bind(1, batch);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), kRows) << "batch " << batch << " committed before the copy is missing";
    }
    // This also covers batches committed during the copy: each must have ten rows or be absent,
    // and an absent one forms no group.
    auto partial = c.prepare("SELECT batch, COUNT(*) FROM rows GROUP BY batch HAVING COUNT(*) <> ?");
    partial.bind(1, kRows);
    EXPECT_FALSE(partial.step()) << "batch " << partial.int64(0) << " copied in part";
    pool->close();
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CopyUnderLoad, ::testing::Values("DELETE", "WAL"));

// A reader of an older moment keeps the log from being folded in: the copy
// is then made by SQLite and is just as whole.
TEST(CopyFallback, LongReaderInWalMode) {
    TempHome home;
    const fs::path source = home.root() / "clinic.db";
    {
        auto c = db::Connection::open(keyed_options(source, true));
        c.execute(
            "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 99; "
            "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
    }
    auto pool = db::Pool::open(keyed_options(source, false));
    auto reader = db::Connection::open(keyed_options(source, false));
    // BEGIN alone takes no snapshot; the SELECT that follows does, so it has to run before the
    // second row is inserted.
    reader.execute("BEGIN");
    EXPECT_EQ(reader.query_int("SELECT COUNT(*) FROM t"), 1);
    pool->execute("INSERT INTO t VALUES (2)");
    const fs::path copy = home.root() / "copy.db";
    backup::CopyResult result = backup::export_database_copy(*pool, copy);
    // The old snapshot lasts until the export has returned. The count of 2 below shows that the
    // copy holds the newest commit, not the reader's view of one row.
    reader.execute("ROLLBACK");
    EXPECT_FALSE(result.sha256);
    EXPECT_TRUE(result.by_sqlite);
    auto c = db::Connection::open(keyed_options(copy, false));
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM t"), 2);
    EXPECT_EQ(c.query_int("PRAGMA user_version"), 99);
    backup::check_integrity(c);
    pool->close();
}

}  // namespace
}  // namespace talvenora::testing
