// A received 10-field row applied through the merge apply (column rules,
// stamp re-check, UPDATE, field stamps, repairs, applied change-log row and
// capture clean-up in one transaction) against the same 10-column bare
// UPDATE in a transaction, on the same migrated, encrypted database. The
// ratio of the two is the cost of applying a peer's row.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/data/apply.hpp"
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
        pool->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    }
    ~BenchDatabase() { pool->close(); }
};

BenchDatabase& database() {
    static BenchDatabase d;
    return d;
}

const char* const kFields[] = {"first_name", "last_name", "phone",  "email", "address",
                               "city",       "country",   "gender", "notes", "postal_code"};

}  // namespace

static void BM_BareUpdate(benchmark::State& state) {
    auto& d = database();
    std::string sql = "UPDATE patients SET ";
    for (const char* f : kFields) sql += std::string(f) + " = ?, ";
    sql += "updated_at = ? WHERE id = ?";
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string v = std::to_string(++n);
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        auto st = conn->prepare(sql);
        int i = 1;
        for (const char* f : kFields) st.bind(i++, std::string(f) + v);
        st.bind(i, "2025-01-01T00:00:00+00:00");
        st.bind(i + 1, "p1");
        st.run();
        tx.commit();
        // Nothing consumes the capture the UPDATE left; clear it unmeasured.
        state.PauseTiming();
        conn->execute("DELETE FROM sync_field_capture");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMicrosecond);

static void BM_ApplyReceivedRow(benchmark::State& state) {
    auto& d = database();
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string v = std::to_string(++n);
        lan::data::ReceivedRow row{"patient", "p1", "dev-a", n, core::Json::object()};
        lan::data::MergeReport report;
        const std::string stamp = db::hlc_now();
        for (const char* f : kFields) {
            row.data[f] = std::string(f) + v;
            report.fields[f] = {row.data[f], {stamp, "dev-a"}, true};
        }
        state.ResumeTiming();
        lan::data::apply_received_row(*d.pool, row, report, nullptr);
    }
}
BENCHMARK(BM_ApplyReceivedRow)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
