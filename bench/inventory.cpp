// The inventory reads over 100,000 items in 50 categories, as the commands run
// them (store call plus the JSON the interface receives). Targets: the full
// list under 500 ms, a search under 200 ms, the low-stock list under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "inventory/item.hpp"
#include "inventory/store.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kItems = 100'000;
constexpr int kCategories = 50;

const char* const kKinds[] = {"Gloves", "Gauze", "Syringe", "Needle", "Composite", "Anesthetic", "Suture", "Mask",
                              "Swab",   "Bur",   "Resin",   "Cement", "Floss",     "Bib",        "Cup",    "Tip"};

// One migrated database with the items, shared by every benchmark.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto cat = conn->prepare("INSERT INTO inventory_categories (id, name, color) VALUES (?, ?, '#10B981')");
        for (int c = 0; c < kCategories; ++c) {
            cat.reset();
            cat.bind(1, fmt::format("bench-cat-{:02d}", c)).bind(2, fmt::format("Category {:02d}", c)).run();
        }
        auto st = conn->prepare(
            "INSERT INTO inventory_items (id, category_id, name, description, sku, unit, quantity_in_stock, "
            "reserved_quantity, min_stock_alert, cost_per_unit, supplier, is_active, created_at, updated_at) VALUES "
            "(?, ?, ?, ?, ?, 'unit', ?, ?, ?, 2.5, 'Dental Supply Co', 1, '2025-01-01T00:00:00+00:00', "
            "'2025-01-01T00:00:00+00:00')");
        for (int i = 0; i < kItems; ++i) {
            st.reset();
            st.bind(1, fmt::format("item-{:06d}", i))
                .bind(2, fmt::format("bench-cat-{:02d}", i % kCategories))
                .bind(3, fmt::format("{} {:06d}", kKinds[i % 16], i))
                .bind(4, fmt::format("Size {} box", i % 7))
                .bind(5, fmt::format("SKU-{:06d}", i))
                .bind(6, static_cast<double>(i % 40))
                .bind(7, static_cast<double>(i % 3))
                .bind(8, 10.0);
            st.run();
        }
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    static Data d;
    return d;
}

template <class F>
void run(benchmark::State& state, F&& read) {
    data();
    std::size_t rows = 0;
    for (auto _ : state) {
        core::Json result = read(*data().pool);
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

static void BM_GetInventoryItems(benchmark::State& s) {
    run(s, [](db::Pool& p) { return inventory::get_inventory_items(p); });
}
// One kind of item: a sixteenth of the rows match by name.
static void BM_SearchInventoryItems(benchmark::State& s) {
    run(s, [](db::Pool& p) { return inventory::search_inventory_items(p, "gauze"); });
}
// One SKU: the cost of looking at every row for a single match.
static void BM_SearchInventoryItemsOneSku(benchmark::State& s) {
    run(s, [](db::Pool& p) { return inventory::search_inventory_items(p, "SKU-054321"); });
}
static void BM_GetLowStockItems(benchmark::State& s) {
    run(s, [](db::Pool& p) { return inventory::get_low_stock_items(p); });
}
// Baseline: reading every row of the list without building any JSON.
static void BM_BaselineReadRowsOnly(benchmark::State& s) {
    data();
    std::size_t rows = 0;
    for (auto _ : s) {
        auto conn = data().pool->acquire();
        auto st = conn->prepare(std::string("SELECT ") + inventory::kItemColumns +
                                " FROM inventory_items WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) "
                                "ORDER BY name");
        rows = 0;
        while (st.step()) {
            auto item = inventory::read_item(st);
            benchmark::DoNotOptimize(item);
            ++rows;
        }
    }
    s.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_GetInventoryItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchInventoryItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchInventoryItemsOneSku)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetLowStockItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineReadRowsOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
