// One recorded update through the shared write path (the domain's UPDATE,
// then sync version, device, field stamps, the change-log row and the audit
// row, in one transaction) against the same bare UPDATE in a transaction, on the same
// migrated, encrypted database. The ratio of the two is the write path's cost,
// read from BM_InterleavedRecordedToBare, which takes both in turns.
#include "db/write_path.hpp"

#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

struct BenchDatabase {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    explicit BenchDatabase(const char* name = "bench.db") {
        db::install_field_capture_hook();
        auto path = home.data_dir() / name;
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
        pool->execute(
            "INSERT INTO patients (id, first_name, last_name, phone, email) VALUES ('p1', 'Ana', 'Ruiz', '0', "
            "'a@example.invalid')");
    }
    ~BenchDatabase() { pool->close(); }
};

BenchDatabase& database() {
    static BenchDatabase d;
    return d;
}

// A database whose audit trail and change log have grown for a while: 200,000
// rows in each, written the way the write path writes them (random
// version-4 ids after the "audit-" prefix, one row per write to one of 5,000
// patients, nearly all of the change log sent). That is far more than the
// connection's page cache holds, so a write that lands on a cold leaf reads
// and decrypts it first.
void grow_logs(BenchDatabase& g) {
    auto conn = g.pool->acquire();
    db::Transaction tx(*conn);
    conn->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000), "
        "r(i, h) AS (SELECT i, lower(hex(randomblob(16))) FROM n) "
        "INSERT INTO audit_log (id, action, entity_type, entity_id, created_at) "
        "SELECT 'audit-' || substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-a' || "
        "substr(h, 18, 3) || '-' || substr(h, 21, 12), 'mutate', 'patient', 'g' || (i % 5000), "
        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 1700000000 + i * 30, 'unixepoch') FROM r");
    conn->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000), "
        "r(i, h) AS (SELECT i, lower(hex(randomblob(16))) FROM n) "
        "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
        "created_at, synced_at, is_synced) "
        "SELECT substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-a' || "
        "substr(h, 18, 3) || '-' || substr(h, 21, 12), 'patient', 'g' || (i % 5000), 'update', "
        "'{\"email\":\"a@example.invalid\",\"phone\":\"' || i || '\"}', i / 5000 + 1, 'bench-device', "
        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 1700000000 + i * 30, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%f+00:00', 1700000000 + i * 30 + 5, 'unixepoch'), "
        "CASE WHEN i > 199990 THEN 0 ELSE 1 END FROM r");
    tx.commit();
    conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

BenchDatabase& grown_database() {
    static BenchDatabase d("grown.db");
    static const bool grown = (grow_logs(d), true);
    (void)grown;
    return d;
}

// Pages the connection wrote since the last call: what a commit puts in the
// log, each page encrypted and authenticated on its own.
int pages_written(db::Connection& conn) {
    int current = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    return current;
}

// Pages the connection had to read from the file (and decrypt) since the
// last call.
int pages_read(db::Connection& conn) {
    int current = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    return current;
}

constexpr const char* kUpdate = "UPDATE patients SET phone = ?, email = ?, updated_at = ? WHERE id = ?";

// One recorded update of patient p1's phone (the n-th value) and e-mail,
// committed; answers the scope, which still holds its connection.
// The UPDATE itself on `conn`, with `phone` as the new phone.
void run_update(db::Connection& conn, const std::string& phone) {
    conn.prepare(kUpdate)
        .bind(1, phone)
        .bind(2, "a@example.invalid")
        .bind(3, "2025-01-01T00:00:00+00:00")
        .bind(4, "p1")
        .run();
}

// One bare update (no write path), committed on its own transaction.
void bare_update(db::Connection& conn, std::int64_t n) {
    db::Transaction tx(conn);
    run_update(conn, std::to_string(n));
    tx.commit();
}

std::unique_ptr<db::WriteScope> recorded_update(db::Pool& pool, std::int64_t n) {
    const std::string phone = std::to_string(n);
    auto w = std::make_unique<db::WriteScope>(pool);
    run_update(w->conn(), phone);
    w->record_update("patients", "p1", core::Json{{"phone", phone}, {"email", "a@example.invalid"}});
    w->commit();
    return w;
}

}  // namespace

static void BM_BareUpdate(benchmark::State& state) {
    auto& d = database();
    std::int64_t n = 0;
    double pages = 0;
    for (auto _ : state) {
        auto conn = d.pool->acquire();
        bare_update(*conn, ++n);
        pages += pages_written(*conn);
        // The capture the UPDATE left behind would grow with every round
        // (nothing consumes it here); clear it outside the measured time.
        state.PauseTiming();
        conn->execute("DELETE FROM sync_field_capture");
        pages_written(*conn);
        state.ResumeTiming();
    }
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMicrosecond);

static void BM_RecordedUpdate(benchmark::State& state) {
    auto& d = database();
    std::int64_t n = 0;
    double pages = 0;
    for (auto _ : state) {
        auto w = recorded_update(*d.pool, ++n);
        pages += pages_written(w->conn());
    }
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordedUpdate)->Unit(benchmark::kMicrosecond);

// The two in turns, one of each per round, so that whatever the computer
// does meanwhile weighs on both alike: manual time is the recorded update's,
// and `ratio` the recorded time over the bare time of the same rounds.
static void BM_InterleavedRecordedToBare(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& d = database();
    std::int64_t n = 0;
    Clock::duration bare{0};
    Clock::duration recorded{0};
    for (auto _ : state) {
        {
            auto conn = d.pool->acquire();
            conn->execute("DELETE FROM sync_field_capture");
            const auto start = Clock::now();
            bare_update(*conn, ++n);
            bare += Clock::now() - start;
        }
        const auto start = Clock::now();
        auto w = recorded_update(*d.pool, ++n);
        const auto took = Clock::now() - start;
        recorded += took;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / rounds;
    state.counters["recorded_us"] = std::chrono::duration<double, std::micro>(recorded).count() / rounds;
    state.counters["ratio"] = std::chrono::duration<double>(recorded) / std::chrono::duration<double>(bare);
}
BENCHMARK(BM_InterleavedRecordedToBare)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The recorded update on a database with a long audit trail and change log
// behind it (grown_database): where each new row's keys land decides how many
// cold pages a write reads and decrypts before it can write. `read` counts
// them.
static void BM_RecordedUpdateOnAGrownLog(benchmark::State& state) {
    auto& d = grown_database();
    std::int64_t n = 0;
    double pages = 0, read = 0;
    {
        auto conn = d.pool->acquire();
        pages_written(*conn);
        pages_read(*conn);
    }
    for (auto _ : state) {
        auto w = recorded_update(*d.pool, ++n);
        pages += pages_written(w->conn());
        read += pages_read(w->conn());
    }
    state.counters["pages"] = benchmark::Counter(pages, benchmark::Counter::kAvgIterations);
    state.counters["read"] = benchmark::Counter(read, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordedUpdateOnAGrownLog)->Unit(benchmark::kMicrosecond);

// The recorded update as it was while parent rows were left to the interface
// to log: the same write with its change-log insert skipped by a trigger
// (RAISE(IGNORE)), so the difference to BM_RecordedUpdate is the one INSERT.
static void BM_RecordedUpdateWithoutChangeLogRow(benchmark::State& state) {
    auto& d = database();
    d.pool->execute(
        "CREATE TRIGGER IF NOT EXISTS bench_skip_changelog BEFORE INSERT ON sync_changelog "
        "BEGIN SELECT RAISE(IGNORE); END");
    std::int64_t n = 0;
    double pages = 0;
    for (auto _ : state) {
        auto w = recorded_update(*d.pool, ++n);
        pages += pages_written(w->conn());
    }
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
    d.pool->execute("DROP TRIGGER IF EXISTS bench_skip_changelog");
}
BENCHMARK(BM_RecordedUpdateWithoutChangeLogRow)->Unit(benchmark::kMicrosecond);
