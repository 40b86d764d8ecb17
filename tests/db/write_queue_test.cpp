// Many writers and long readers on one real encrypted file: writers take
// turns in arrival order, readers never keep a writer from committing, reads
// stop at their deadline, and a byte copy holds every committed row.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/ids.hpp"
#include "db/pool.hpp"
#include "db/wal.hpp"
#include "db/write_path.hpp"
#include "temp_folder.hpp"

using namespace talvenora;
using namespace std::chrono_literals;
using db::testing::TempFolder;

namespace {

db::ConnectOptions keyed_wal(const std::filesystem::path& path) {
    db::ConnectOptions o;
    o.path = path;
    o.key = db::SecretBytes(core::Bytes(32, 9));
    o.wal = true;
    // Short, so that a writer left to SQLite's busy wait would soon be refused.
    o.busy_timeout = 50ms;
    return o;
}

// Waits until `n` writers hold or wait for the file's turn.
void wait_for_queue(const db::Pool& pool, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.write_queue()->length() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.write_queue()->length(), n);
}

std::int64_t count_rows(const std::filesystem::path& file) {
    db::ConnectOptions o = keyed_wal(file);
    o.wal = false;
    auto c = db::Connection::open(o);
    EXPECT_EQ(c.prepare("PRAGMA integrity_check").step_text(), "ok");
    return c.query_int("SELECT COUNT(*) FROM t");
}

}  // namespace

TEST(WriteQueue, SixteenThreadsOfFiftyWritesAllCommit) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 16;
    auto pool = db::Pool::open(keyed_wal(dir / "a.db"), po);
    pool->execute("CREATE TABLE t (thread INTEGER, n INTEGER, payload TEXT)");
    std::atomic<int> failures{0};
    std::mutex first_mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 50; ++n) {
                try {
                    auto conn = pool->acquire();
                    if (n % 2 == 0) {
                        // A transaction that reads, then writes a few rows.
                        db::Transaction tx(*conn);
                        conn->query_int("SELECT COUNT(*) FROM t");
                        for (int k = 0; k < 3; ++k)
                            conn->prepare("INSERT INTO t VALUES (?, ?, randomblob(2000))").bind(1, t).bind(2, n).run();
                        tx.commit();
                    } else {
                        // A write outside any transaction.
                        conn->prepare("INSERT INTO t VALUES (?, ?, randomblob(2000))").bind(1, t).bind(2, n).run();
                    }
                } catch (const std::exception& e) {
                    if (failures++ == 0) {
                        std::lock_guard lock(first_mutex);
                        first_failure = e.what();
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM t"), 16 * 25 * 3 + 16 * 25);
}

TEST(WriteQueue, WritersGoInTheOrderTheyArrived) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 8;
    auto pool = db::Pool::open(keyed_wal(dir / "a.db"), po);
    pool->execute("CREATE TABLE t (seq INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER)");

    // Each kind of writer: a transaction, a write on its own, a write scope.
    const std::vector<std::function<void(int)>> kinds = {
        [&](int w) {
            auto conn = pool->acquire();
            db::Transaction tx(*conn);
            conn->prepare("INSERT INTO t (writer) VALUES (?)").bind(1, w).run();
            tx.commit();
        },
        [&](int w) { pool->acquire()->prepare("INSERT INTO t (writer) VALUES (?)").bind(1, w).run(); },
        [&](int w) {
            db::WriteScope scope(*pool);
            scope.conn().prepare("INSERT INTO t (writer) VALUES (?)").bind(1, w).run();
            scope.commit();
        },
    };
    std::vector<std::thread> writers;
    {
        db::WriteTurn holder(pool->write_queue());
        for (int w = 0; w < 6; ++w) {
            writers.emplace_back([&, w] { kinds[static_cast<std::size_t>(w) % kinds.size()](w); });
            wait_for_queue(*pool, static_cast<std::size_t>(w) + 2);
        }
    }
    for (auto& th : writers) th.join();
    auto st = pool->acquire();
    auto rows = st->prepare("SELECT writer FROM t ORDER BY seq");
    std::vector<std::int64_t> order;
    while (rows.step()) order.push_back(rows.int64(0));
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(WriteQueue, ANestedWriteOnTheSameThreadIsNotKeptWaitingOnItself) {
    TempFolder dir;
    auto pool = db::Pool::open(keyed_wal(dir / "a.db"));
    pool->execute("CREATE TABLE t (v INTEGER)");
    db::WriteTurn outer(pool->write_queue());
    ASSERT_TRUE(outer.owns());
    // Neither the lease nor the write waits for the turn this thread holds.
    auto conn = pool->acquire();
    conn->prepare("INSERT INTO t VALUES (1)").run();
    db::WriteTurn inner(pool->write_queue());
    EXPECT_FALSE(inner.owns());
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM t"), 1);
}

TEST(WriteQueue, ATurnHolderIsLeasedAConnectionWhileReadersHoldThemAll) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 2;
    po.acquire_timeout = 200ms;
    auto pool = db::Pool::open(keyed_wal(dir / "a.db"), po);
    pool->execute("CREATE TABLE t (v INTEGER)");
    auto r1 = pool->acquire();
    auto r2 = pool->acquire();
    EXPECT_THROW(pool->acquire(), db::DbError);  // a reader waits, then is refused
    db::WriteScope w(*pool);                     // the writer is served at once
    w.conn().prepare("INSERT INTO t VALUES (1)").run();
    w.commit();
    EXPECT_EQ(r1->query_int("SELECT COUNT(*) FROM t"), 1);
}

TEST(Wal, EveryCommitWaitsForTheDiskUnlessTheConnectionIsForABatch) {
    TempFolder dir;
    for (const auto& [sync_each_commit, level] : {std::pair{true, 2}, std::pair{false, 1}}) {
        auto o = keyed_wal(dir / "a.db");
        o.sync_each_commit = sync_each_commit;
        db::Connection c = db::Connection::open(o);
        EXPECT_EQ(c.query_int("PRAGMA synchronous"), level) << "sync_each_commit " << sync_each_commit;
    }
}

TEST(Wal, AReaderInsideALongTransactionDoesNotStopAWriterCommitting) {
    TempFolder dir;
    auto pool = db::Pool::open(keyed_wal(dir / "a.db"));
    pool->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    EXPECT_EQ(pool->acquire()->prepare("PRAGMA journal_mode").step_text(), "wal");

    auto reader = pool->acquire();
    reader->execute("BEGIN");
    EXPECT_EQ(reader->query_int("SELECT COUNT(*) FROM t"), 1);
    std::thread writer([&] {
        auto conn = pool->acquire();
        db::Transaction tx(*conn);  // busy timeout of 50 ms: a blocked commit would fail
        conn->execute("INSERT INTO t VALUES (2)");
        tx.commit();
    });
    writer.join();
    EXPECT_EQ(reader->query_int("SELECT COUNT(*) FROM t"), 1);  // its snapshot stays
    reader->execute("COMMIT");
    EXPECT_EQ(reader->query_int("SELECT COUNT(*) FROM t"), 2);
}

TEST(ReadDeadline, AReadPastItsDeadlineIsStoppedWithAClearSentence) {
    TempFolder dir;
    db::ConnectOptions o = keyed_wal(dir / "a.db");
    o.read_deadline = 1s;
    db::PoolOptions po;
    po.max_connections = 1;
    auto pool = db::Pool::open(o, po);
    try {
        pool->query_int("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c");
        FAIL() << "the read ran past its deadline";
    } catch (const db::DbError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The search or list took longer than 1 second and was stopped. Narrow it down and try again.");
        EXPECT_TRUE(db::is_read_deadline_error(e));
        EXPECT_EQ(e.refusal_code(), "READ_DEADLINE_ONE_SECOND");
    }
    // The same (only) connection answers the next statement.
    EXPECT_EQ(pool->query_int("SELECT 41 + 1"), 42);
}

TEST(ReadDeadline, WritesAndUnboundedReadsRunToTheirEnd) {
    TempFolder dir;
    db::ConnectOptions o = keyed_wal(dir / "a.db");
    o.read_deadline = 1ms;
    auto pool = db::Pool::open(o);
    pool->execute("CREATE TABLE t (v INTEGER)");
    const std::string long_read =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT COUNT(*) FROM c";
    // A write is never stopped: that would undo its whole transaction.
    pool->execute(
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT x "
        "FROM c");
    EXPECT_THROW(pool->query_int(long_read), db::DbError);
    db::UnboundedReads unbounded;
    EXPECT_EQ(pool->query_int(long_read), 2000000);
    EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM t WHERE v > 0"), 300000);
}

TEST(SearchText, IsCutWhereAPersonStopsTyping) {
    const std::string accented = "é";  // two bytes, one character
    struct Case {
        std::string typed;
        std::string kept;
    } cases[] = {
        {"", ""},
        {"ana", "ana"},
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(35'000, 'a'), std::string(100, 'a')},
        {std::string(99, 'a') + accented + "zz", std::string(99, 'a') + accented},
    };
    for (const auto& c : cases) EXPECT_EQ(db::bounded_search_text(c.typed), c.kept) << c.typed.size();
}

TEST(Wal, AByteCopyUnderAHoldHasEveryCommittedRow) {
    TempFolder dir;
    auto pool = db::Pool::open(keyed_wal(dir / "live.db"));
    auto writer = pool->acquire();
    // Every commit stays in the -wal until something folds it in.
    writer->execute("PRAGMA wal_autocheckpoint = 0");
    writer->execute("CREATE TABLE t (v INTEGER, payload BLOB)");
    for (int i = 0; i < 200; ++i) writer->prepare("INSERT INTO t VALUES (?, randomblob(500))").bind(1, i).run();
    ASSERT_GT(std::filesystem::file_size(dir / "live.db-wal"), 0u);

    // The fault the hold prevents: the file alone lacks the rows of the log.
    std::filesystem::copy_file(dir / "live.db", dir / "bare.db");
    EXPECT_THROW(count_rows(dir / "bare.db"), db::DbError);  // not even the table is there

    std::atomic<bool> copied{false};
    std::thread late_writer;
    {
        db::FileCopyHold hold(keyed_wal(dir / "live.db"));
        // A writer arriving now waits for the copy.
        late_writer = std::thread([&] {
            pool->acquire()->prepare("INSERT INTO t VALUES (-1, NULL)").run();
            EXPECT_TRUE(copied.load());
        });
        wait_for_queue(*pool, 2);
        std::filesystem::copy_file(dir / "live.db", dir / "copy.db");
        copied = true;
    }
    late_writer.join();
    EXPECT_EQ(count_rows(dir / "copy.db"), 200);
    EXPECT_EQ(pool->query_int("SELECT COUNT(*) FROM t"), 201);
}

TEST(Wal, AMovedDatabaseTakesItsLogAlong) {
    TempFolder dir;
    {
        auto live = db::Connection::open(keyed_wal(dir / "a.db"));
        live.execute("PRAGMA wal_autocheckpoint = 0");
        live.execute("CREATE TABLE t (v INTEGER)");
        for (int i = 0; i < 50; ++i) live.prepare("INSERT INTO t VALUES (?)").bind(1, i).run();
        // What a process that died leaves behind: the file and its log.
        std::filesystem::copy_file(dir / "a.db", dir / "left.db");
        std::filesystem::copy_file(dir / "a.db-wal", dir / "left.db-wal");
    }
    // A stale log already at the destination must not be applied to it.
    std::filesystem::copy_file(dir / "left.db-wal", dir / "aside.db-wal");
    std::filesystem::resize_file(dir / "aside.db-wal", 4096);
    db::move_database_file(dir / "left.db", dir / "aside.db");
    EXPECT_FALSE(std::filesystem::exists(dir / "left.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "left.db-wal"));
    EXPECT_EQ(count_rows(dir / "aside.db"), 50);
}
