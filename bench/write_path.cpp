// One recorded update through the shared write path (the domain's UPDATE,
// then sync version, device, field stamps, the change-log row and the audit
// row, in one transaction) against the same bare UPDATE in a transaction, on the same
// migrated, encrypted database. The ratio of the two is the write path's cost.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

struct BenchDatabase {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    BenchDatabase() {
        db::install_field_capture_hook();
        auto path = home.data_dir() / "bench.db";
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

// Pages the connection wrote since the last call: what a commit puts in the
// log, each page encrypted and authenticated on its own.
int pages_written(db::Connection& conn) {
    int current = 0, highest = 0;
    sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    return current;
}

constexpr const char* kUpdate = "UPDATE patients SET phone = ?, email = ?, updated_at = ? WHERE id = ?";

}  // namespace

static void BM_BareUpdate(benchmark::State& state) {
    auto& d = database();
    std::int64_t n = 0;
    double pages = 0;
    for (auto _ : state) {
        const std::string phone = std::to_string(++n);
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        conn->prepare(kUpdate).bind(1, phone).bind(2, "a@example.invalid").bind(3, "2025-01-01T00:00:00+00:00").bind(
            4, "p1").run();
        tx.commit();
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
        const std::string phone = std::to_string(++n);
        db::WriteScope w(*d.pool);
        w.conn().prepare(kUpdate).bind(1, phone).bind(2, "a@example.invalid").bind(3, "2025-01-01T00:00:00+00:00").bind(
            4, "p1").run();
        w.record_update("patients", "p1", core::Json{{"phone", phone}, {"email", "a@example.invalid"}});
        w.commit();
        pages += pages_written(w.conn());
    }
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordedUpdate)->Unit(benchmark::kMicrosecond);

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
        const std::string phone = std::to_string(++n);
        db::WriteScope w(*d.pool);
        w.conn().prepare(kUpdate).bind(1, phone).bind(2, "a@example.invalid").bind(3, "2025-01-01T00:00:00+00:00").bind(
            4, "p1").run();
        w.record_update("patients", "p1", core::Json{{"phone", phone}, {"email", "a@example.invalid"}});
        w.commit();
        pages += pages_written(w.conn());
    }
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
    d.pool->execute("DROP TRIGGER IF EXISTS bench_skip_changelog");
}
BENCHMARK(BM_RecordedUpdateWithoutChangeLogRow)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
