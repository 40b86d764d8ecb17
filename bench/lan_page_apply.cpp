// One catch-up page of 2,048 received patient rows (10 stamped fields each)
// applied through apply_sync_response, against the same rows and stamps
// written by INSERT OR REPLACE in one transaction, on the same migrated,
// encrypted database. The ratio is the cost of applying a page.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/data/page_apply.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// Both benchmarks share one database, built on first use. With the clock paused, each round
// empties the tables and builds a page whose texts and stamps are new, so only the write is timed.
// BM_BareCopy writes the page with two prepared statements, while BM_PageApply hands an equally
// shaped page to apply_sync_response.
constexpr int kRows = 2048;
// BM_BareCopy binds these by position, so their order must match the column list of its INSERT.
const char* const kFields[] = {"first_name", "last_name", "phone",  "email", "address",
                               "city",       "country",   "gender", "notes", "postal_code"};

struct BenchDatabase {
    // Declared before the pool, so the directory outlives it on destruction.
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    BenchDatabase() {
        db::install_field_capture_hook();
        auto path = home.data_dir() / "bench.db";
        // With mode=rwc SQLite creates a missing file but not its missing directory.
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
    }
    ~BenchDatabase() { pool->close(); }
    // Every page reuses the ids p-0 to p-2047, so rows left from the last round would turn inserts
    // into replacements.
    void clear() { pool->execute("DELETE FROM patients; DELETE FROM field_timestamps; DELETE FROM sync_changelog"); }
};

BenchDatabase& database() {
    static BenchDatabase d;
    return d;
}

// Round 2 gives row 5 the city "city-2-5" and sync_version 3; current_version stays 2,048 in every
// round.
lan::wire::SyncResponsePayload make_page(int round) {
    lan::wire::SyncResponsePayload page;
    page.sender_device_id = "dev-a";
    page.current_version = kRows;
    for (int i = 0; i < kRows; ++i) {
        lan::wire::EntitySyncPayload e;
        e.entity_type = "patient";
        e.entity_id = "p-" + std::to_string(i);
        e.sync_version = round + 1;
        e.entity_data = core::Json::object();
        for (const char* f : kFields) {
            e.entity_data[f] = std::string(f) + "-" + std::to_string(round) + "-" + std::to_string(i);
            // One clock reading per field makes 20,480 stamps a page, a cost kept out of the
            // timing by the callers' pause.
            e.field_timestamps[f] = {db::hlc_now(), "dev-a"};
        }
        page.changes.push_back(std::move(e));
    }
    return page;
}

}  // namespace

static void BM_BareCopy(benchmark::State& state) {
    auto& d = database();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.clear();
        const auto page = make_page(round++);
        state.ResumeTiming();
        // Taking the connection, preparing both statements and committing all count towards the
        // bare copy's time.
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        auto row = conn->prepare(
            "INSERT OR REPLACE INTO patients (id, first_name, last_name, phone, email, address, city, country, "
            "gender, notes, postal_code, sync_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        auto stamp = conn->prepare(
            "INSERT OR REPLACE INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
            "VALUES ('patient', ?, ?, ?, ?)");
        for (const auto& e : page.changes) {
            // SQLite refuses new bindings on a statement that has run until it is reset.
            row.reset();
            row.bind(1, e.entity_id);
            int i = 2;
            for (const char* f : kFields) row.bind(i++, e.entity_data[f].get<std::string>());
            // The ten fields took parameters 2 to 11, so i is 12 here.
            row.bind(i, e.sync_version);
            row.run();
            for (const auto& [field, ts] : e.field_timestamps) {
                stamp.reset();
                stamp.bind(1, e.entity_id).bind(2, field).bind(3, ts.updated_at).bind(4, ts.device_id);
                stamp.run();
            }
        }
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_PageApply(benchmark::State& state) {
    auto& d = database();
    // Rounds 100 to 102 keep these texts apart from the bare copy's rounds 0 to 2.
    int round = 100;
    for (auto _ : state) {
        state.PauseTiming();
        d.clear();
        const auto page = make_page(round++);
        state.ResumeTiming();
        // The "dev-b" passed here differs from "dev-a", which sends the page and stamps its
        // fields.
        lan::data::apply_sync_response(*d.pool, page, {}, "dev-b", nullptr, nullptr);
    }
    // Items are patient rows, not fields: three iterations count 6,144.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PageApply)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
