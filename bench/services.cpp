// The service catalogue with its materials, as get_services_with_materials
// answers it: 1,000 active services of 8 material lines each over 10,000
// items, every line with its item's figures, the cost and the capacity.
// Target: under 250 ms for the list and its JSON text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "services/store.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// With 1,000 services of 8 lines, 8,000 of these items are named by a line; the other 2,000 only
// add to the table's size.
constexpr int kItems = 10'000;
constexpr int kServices = 1'000;
constexpr int kLinesPerService = 8;

// Member order matters: `home` and `states` are built before the constructor body opens the pool,
// and, as members go in reverse order, they outlive it.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // One transaction holds all 19,000 inserts, which spares SQLite a commit per row.
        db::Transaction tx(*conn);
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, cost_per_unit, "
            "is_active, created_at, updated_at) VALUES (?, ?, 'unit', ?, ?, 1.25, 1, '2025-01-01T00:00:00+00:00', "
            "'2025-01-01T00:00:00+00:00')");
        for (int i = 0; i < kItems; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each pass resets first.
            item.reset();
            // Stock cycles through 0 to 49 and reservations through 0 to 3, so the rows include
            // empty stock and reservations above it: item 50 has 0 in stock and 2 reserved.
            item.bind(1, fmt::format("item-{:05d}", i))
                .bind(2, fmt::format("Item {:05d}", i))
                .bind(3, static_cast<double>(i % 50))
                .bind(4, static_cast<double>(i % 4))
                .run();
        }
        auto service = conn->prepare(
            "INSERT INTO services (id, name, category, default_duration, base_price, is_active, created_at, "
            "updated_at) VALUES (?, ?, ?, 30, 80, 1, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
        auto line = conn->prepare(
            "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, created_at) VALUES (?, ?, ?, "
            "?, ?)");
        for (int s = 0; s < kServices; ++s) {
            const std::string sid = fmt::format("service-{:04d}", s);
            service.reset();
            service.bind(1, sid)
                .bind(2, fmt::format("Service {:04d}", s))
                .bind(3, fmt::format("Category {}", s % 12))
                .run();
            for (int l = 0; l < kLinesPerService; ++l) {
                line.reset();
                line.bind(1, fmt::format("sk-2025-01-01T00:00:00.{:06d}{:03d}Z-bench", s, l))
                    .bind(2, sid)
                    .bind(3, fmt::format("item-{:05d}", (s * kLinesPerService + l) % kItems))
                    .bind(4, 1.0 + l % 3)
                    .bind(5, fmt::format("2025-01-01T00:00:{:02d}+00:00", l))
                    .run();
            }
        }
        tx.commit();
        // Runs after the commit so that the planner's statistics count the inserted rows.
        pool->execute("ANALYZE");
    }
};

Data& data() {
    // Built on the first call, then shared by both benchmarks for the rest of the process.
    static Data d;
    return d;
}

}  // namespace

static void BM_GetServicesWithMaterials(benchmark::State& state) {
    // This call also triggers the seeding, which keeps it out of the timed loop.
    benchmark::DoNotOptimize(services::get_services_with_materials(*data().pool));  // warm-up, untimed
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The dump is inside the loop, so its cost is part of the figure.
        const std::string text = services::get_services_with_materials(*data().pool).dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Baseline: the services alone, without their lines.
static void BM_BaselineGetServices(benchmark::State& state) {
    // No dump here, so the gap to the benchmark above includes writing the text.
    for (auto _ : state) benchmark::DoNotOptimize(services::get_services(*data().pool));
}

BENCHMARK(BM_GetServicesWithMaterials)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineGetServices)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
