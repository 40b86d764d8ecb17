// The SQLCipher layer and the pool on real encrypted files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "temp_folder.hpp"

using namespace talvenora;
using db::testing::TempFolder;

namespace {

// Options for a database whose 32-byte key repeats one value. Calls with the same fill can reopen
// each other's files, while another fill stands for a wrong key.
db::ConnectOptions keyed(const std::filesystem::path& path, std::uint8_t fill = 7) {
    db::ConnectOptions o;
    o.path = path;
    o.key = db::SecretBytes(core::Bytes(32, fill));
    return o;
}

}  // namespace

TEST(Sqlite, StatementBindsAndReadsTypedColumns) {
    TempFolder dir;
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    conn.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB)");
    auto ins = conn.prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    // The integer needs more than 32 bits, so a narrowing bind or read would show up. The blob
    // starts with a zero byte, which is why its length is passed: treated as a C string it would
    // be empty.
    ins.bind(1, std::int64_t{1} << 40).bind(2, 2.5).bind(3, std::string("héllo")).bind_blob(4, "\0\1", 2);
    EXPECT_EQ(ins.run(), 1);
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins.reset();
    // An empty optional and nullptr must both arrive as NULL, which the second row checks below.
    ins.bind(1, std::optional<std::int64_t>{}).bind(2, nullptr).bind(3, std::optional<std::string>{}).bind(4, nullptr);
    ins.run();

    auto st = conn.prepare("SELECT i, r, s, b FROM t ORDER BY rowid");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(st.real(1), 2.5);
    EXPECT_EQ(st.text(2), "héllo");
    EXPECT_EQ(st.blob(3), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(st.optional_text(2), std::optional<std::string>("héllo"));
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.is_null(0));
    EXPECT_EQ(st.optional_int64(0), std::nullopt);
    EXPECT_EQ(st.optional_real(1), std::nullopt);
    EXPECT_EQ(st.optional_text(2), std::nullopt);
    EXPECT_FALSE(st.step());
}

TEST(Sqlite, ErrorsCarrySqliteText) {
    TempFolder dir;
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    try {
        conn.prepare("SELECT * FROM missing_table");
        FAIL() << "prepare should fail";
    } catch (const db::DbError& e) {
        // The comparison is exact, so the message must be SQLite's own text with nothing added
        // around it.
        EXPECT_STREQ(e.what(), "no such table: missing_table");
    }
    conn.execute("CREATE TABLE u (id TEXT PRIMARY KEY)");
    conn.execute("INSERT INTO u VALUES ('a')");
    EXPECT_THROW(conn.execute("INSERT INTO u VALUES ('a')"), db::DbError);
}

TEST(Sqlite, KeptStatementsComeBackResetUnboundAndFollowTheSchema) {
    TempFolder dir;
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    const char* insert = "INSERT INTO t (id, v) VALUES (?, ?)";
    const char* read = "SELECT id, v FROM t ORDER BY id";
    // The statement is a temporary, so it goes back to the connection at the end of this line and
    // can be lent out again below.
    conn.prepare_cached(insert).bind(1, 1).bind(2, "one").run();
    {
        // Handed out again: the earlier value is unbound (NULL), not reused.
        auto again = conn.prepare_cached(insert);
        // Parameter 2 is left unbound on purpose. If the "one" from the earlier use survived, row
        // 2 would hold it instead of NULL.
        again.bind(1, 2);
        again.run();
        // The same text while the first is still out: a statement of its own.
        conn.prepare_cached(insert).bind(1, 3).bind(2, "three").run();
    }
    {
        // Left after one row: the next lending starts from the first row.
        auto st = conn.prepare_cached(read);
        // Takes one of three rows and then lets the statement go in mid-result. Without a reset on
        // return, the next user would start at row 2.
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), 1);
    }
    std::vector<std::optional<std::string>> values;
    {
        auto st = conn.prepare_cached(read);
        while (st.step()) values.push_back(st.optional_text(1));
    }
    // Row 1 has both values bound, row 2 only its id, and row 3 comes from the second statement
    // prepared while the first was in use.
    EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"one", std::nullopt, "three"}));

    // A changed schema is followed; a dropped table fails as prepare() would.
    conn.execute("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'");
    {
        auto st = conn.prepare_cached("SELECT * FROM t WHERE id = ?");
        st.bind(1, 1);
        ASSERT_TRUE(st.step());
        // Two original columns plus the added one make three.
        EXPECT_EQ(st.column_count(), 3);
    }
    conn.execute("DROP TABLE t");
    try {
        // This text was kept from before the drop, so the error has to surface even though the
        // statement once compiled.
        conn.prepare_cached(read).step();
        FAIL() << "reading a dropped table should fail";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "no such table: t");
    }
    EXPECT_FALSE(conn.has_table("t"));
    conn.execute("CREATE TABLE u (id INTEGER); CREATE VIEW w AS SELECT 1");
    EXPECT_TRUE(conn.has_table("u"));
    // Here w is a view, and has_table must count only real tables.
    EXPECT_FALSE(conn.has_table("w"));

    // A kept statement still out when the connection closes ends cleanly.
    std::optional<db::Statement> out;
    // The optional lets the test end the statement's life after close(), the reverse of the usual
    // order.
    out.emplace(conn.prepare_cached("SELECT id FROM u"));
    conn.close();
    out.reset();
    EXPECT_THROW(conn.prepare_cached("SELECT 1"), db::DbError);
}

TEST(Sqlite, FileIsEncryptedAndNeedsItsKey) {
    TempFolder dir;
    {
        auto conn = db::Connection::open(keyed(dir / "a.db"));
        conn.execute("CREATE TABLE secret (v TEXT); INSERT INTO secret VALUES ('patient name')");
    }
    auto plain = keyed(dir / "a.db");
    // Opening with no key at all must fail, just as the wrong key does on the next line.
    plain.key.reset();
    EXPECT_THROW(db::Connection::open(plain), db::DbError);
    EXPECT_THROW(db::Connection::open(keyed(dir / "a.db", 8)), db::DbError);
    // The right key still works after both failed attempts, and the row is intact.
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    EXPECT_EQ(conn.query_int("SELECT count(*) FROM secret"), 1);
}

TEST(Sqlite, ForeignKeysAreEnforced) {
    TempFolder dir;
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    // SQLite normally leaves foreign key checks off for a new connection, so reading 1 here shows
    // that open() turned them on.
    EXPECT_EQ(conn.query_int("PRAGMA foreign_keys"), 1);
    conn.execute("CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE c (id TEXT, p TEXT REFERENCES p(id))");
    EXPECT_THROW(conn.execute("INSERT INTO c VALUES ('1', 'nope')"), db::DbError);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    TempFolder dir;
    auto conn = db::Connection::open(keyed(dir / "a.db"));
    conn.execute("CREATE TABLE t (v INTEGER)");
    {
        // Leaving the scope without commit() must undo the insert.
        db::Transaction tx(conn);
        conn.execute("INSERT INTO t VALUES (1)");
    }
    EXPECT_EQ(conn.query_int("SELECT count(*) FROM t"), 0);
    try {
        db::Transaction tx(conn);
        conn.execute("INSERT INTO t VALUES (1)");
        // The same rollback has to happen while an exception unwinds the stack.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(conn.query_int("SELECT count(*) FROM t"), 0);
    {
        db::Transaction tx(conn);
        conn.execute("INSERT INTO t VALUES (2)");
        tx.commit();
    }
    // Only the committed row with value 2 is left; both earlier inserts are gone.
    EXPECT_EQ(conn.query_int("SELECT count(*) FROM t"), 1);
    EXPECT_FALSE(conn.in_transaction());
}

TEST(Sqlite, BeginImmediateWaitsForTheOtherWriterThenTimesOut) {
    TempFolder dir;
    auto opts = keyed(dir / "a.db");
    // A short wait keeps the test quick, since the second writer has to sit out the whole timeout.
    opts.busy_timeout = std::chrono::milliseconds(200);
    auto a = db::Connection::open(opts);
    auto b = db::Connection::open(opts);
    a.execute("CREATE TABLE t (v INTEGER)");
    db::Transaction held(a);
    try {
        // The failure must come from the constructor, before any statement runs. A deferred BEGIN
        // would succeed here and fail only at the first write.
        db::Transaction second(b);
        FAIL() << "a second writer must not begin";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
}

TEST(Pool, NeverExceedsItsLimitAndServesEveryone) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 3;
    auto pool = db::Pool::open(keyed(dir / "a.db"), po);
    EXPECT_EQ(pool->size(), 1u);  // the first connection opens at once
    pool->execute("CREATE TABLE t (v INTEGER)");
    std::atomic<int> in_use{0}, peak{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                auto c = pool->acquire();
                // Counted only while the lease is held: the decrement below comes before c is
                // destroyed, so in_use cannot exceed the number of leases out.
                int now = ++in_use;
                int p = peak.load();
                // Raises peak to now unless another thread has already set it as high. A failed
                // exchange reloads p, so the test is repeated against the latest value.
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                c->execute("SELECT count(*) FROM t");
                --in_use;
                ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 12 threads with 20 rounds each make 240, so no acquire failed or was skipped.
    EXPECT_EQ(done.load(), 240);
    EXPECT_LE(peak.load(), 3);
    EXPECT_LE(pool->size(), 3u);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 1;
    auto pool = db::Pool::open(keyed(dir / "a.db"), po);
    // Takes the only connection, so every thread started below has to queue.
    auto held = std::make_optional(pool->acquire());
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // A waiter has queued once its thread sleeps inside the acquire.
    const auto asleep = [](pid_t tid) {
        std::string stat;
        std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat"), stat);
        // The name field is in parentheses and may itself contain spaces or ")", so the search is
        // for the last one. In "123 (a b) S 1" it sits at index 8 and the state letter at 10,
        // where S means sleeping.
        const auto end_of_name = stat.rfind(')');
        return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'S';
    };
    // Sized up front because atomics cannot be moved, and the threads hold references to the
    // elements. Zero means the thread has not reported its id yet.
    std::vector<std::atomic<pid_t>> tids(5);
    for (int i = 0; i < 5; ++i) {
        std::atomic<pid_t>& tid = tids[i];
        // The loop counter is copied because it changes while the thread runs.
        threads.emplace_back([&, i] {
            tid = ::gettid();
            auto c = pool->acquire();
            std::lock_guard lock(m);
            // Recorded while c is still held. With a single connection, the next waiter cannot be
            // served before this entry is in, so the list shows the order of service.
            order.push_back(i);
        });
        // The next thread starts only after this one sleeps, which fixes the arrival order. The
        // 20-second limit keeps a failure from hanging the test.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             (tid.load() == 0 || !asleep(tid.load())) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must come after all five have queued; each finished thread then frees the connection for the
    // next.
    held.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Pool, AcquireTimesOutAndClosedPoolRefuses) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 1;
    po.acquire_timeout = std::chrono::milliseconds(100);
    auto pool = db::Pool::open(keyed(dir / "a.db"), po);
    {
        auto held = pool->acquire();
        try {
            // The same thread already holds the only connection, so nothing can free it and the
            // 100 ms must run out.
            pool->acquire();
            FAIL() << "second acquire should time out";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "pool timed out while waiting for an open connection");
        }
    }
    // close() waits for a lease still out, then every later acquire fails.
    auto lease = std::make_optional(pool->acquire());
    // close() blocks until the lease is back, so calling it on this thread, which holds the lease,
    // would never return.
    std::thread closer([&] { pool->close(); });
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !pool->is_closed() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The pool already reports itself closed while a lease is still out.
    EXPECT_TRUE(pool->is_closed());
    (*lease)->execute("SELECT 1");  // the holder finishes its work
    // Must come before the join, because the closer is waiting for this lease.
    lease.reset();
    closer.join();
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_THROW(pool->acquire(), db::DbError);
}

TEST(Pool, ConnectionReturnedInsideATransactionIsRolledBack) {
    TempFolder dir;
    db::PoolOptions po;
    po.max_connections = 1;
    auto pool = db::Pool::open(keyed(dir / "a.db"), po);
    pool->execute("CREATE TABLE t (v INTEGER)");
    {
        auto c = pool->acquire();
        // Leaves the transaction open when the lease ends, so the pool has to clean up.
        c->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
    }
    auto c = pool->acquire();
    EXPECT_FALSE(c->in_transaction());
    // The next holder must find neither an open transaction nor the uncommitted row.
    EXPECT_EQ(c->query_int("SELECT count(*) FROM t"), 0);
}

TEST(Pool, IdleConnectionsPastTheirTimeAreReplaced) {
    TempFolder dir;
    db::PoolOptions po;
    // With zero idle time, a returned connection has already expired by the next acquire.
    po.idle_timeout = std::chrono::seconds(0);
    auto pool = db::Pool::open(keyed(dir / "a.db"), po);
    {
        auto c = pool->acquire();
        // A temp table exists only on the connection that created it, so it marks that connection.
        c->execute("CREATE TEMP TABLE only_on_this_connection (v INTEGER)");
    }
    auto c = pool->acquire();
    // A count of 0 means the marker is gone and this is a new connection.
    EXPECT_EQ(c->query_int("SELECT count(*) FROM temp.sqlite_master"), 0);
    // The replaced connection must no longer be counted.
    EXPECT_EQ(pool->size(), 1u);
}
