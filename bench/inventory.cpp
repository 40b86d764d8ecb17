// The inventory reads over 100,000 items in 50 categories, as the commands run
// them (store call plus the text of the answer the interface receives). Targets: the full
// list under 500 ms, a search under 200 ms, the low-stock list under 300 ms,
// and the recall report of one lot number among 20,000 lots and 200,000
// movements (matched on trimmed text without case, so no index serves it)
// under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "inventory/item.hpp"
#include "inventory/lot_store.hpp"
#include "inventory/store.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kItems = 100'000;
constexpr int kCategories = 50;
constexpr int kLots = 20'000;
constexpr int kMovementsPerLot = 10;
constexpr int kPatients = 2'000;
constexpr int kAppointments = 20'000;

const char* const kKinds[] = {"Gloves", "Gauze", "Syringe", "Needle", "Composite", "Anesthetic", "Suture", "Mask",
                              "Swab",   "Bur",   "Resin",   "Cement", "Floss",     "Bib",        "Cup",    "Tip"};

// Lots of every fifth item (some numbers stored with a trailing blank, as
// pasted from suppliers' papers), each with ten movements; every other
// movement went to an appointment.
void add_lots_and_movements(db::Connection& conn) {
    auto patient = conn.prepare("INSERT INTO patients (id, first_name, last_name) VALUES (?, ?, 'Bench')");
    for (int p = 0; p < kPatients; ++p) {
        patient.reset();
        patient.bind(1, fmt::format("pat-{:05d}", p)).bind(2, fmt::format("Patient {:05d}", p)).run();
    }
    auto appointment = conn.prepare(
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES (?, ?, ?, '09:00', '09:30')");
    for (int a = 0; a < kAppointments; ++a) {
        appointment.reset();
        appointment.bind(1, fmt::format("appt-{:05d}", a))
            .bind(2, fmt::format("pat-{:05d}", a % kPatients))
            .bind(3, fmt::format("2025-{:02d}-{:02d}", a % 12 + 1, a % 28 + 1))
            .run();
    }
    auto lot = conn.prepare(
        "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES (?, ?, ?, '2027-01-31', "
        "5)");
    auto movement = conn.prepare(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at, lot_id, "
        "reference_type, reference_id) VALUES (?, ?, ?, 1, ?, ?, ?, ?)");
    for (int l = 0; l < kLots; ++l) {
        const std::string lot_id = fmt::format("lot-{:05d}", l), item_id = fmt::format("item-{:06d}", l * 5);
        lot.reset();
        lot.bind(1, lot_id)
            .bind(2, item_id)
            .bind(3, l % 3 == 0 ? fmt::format("LOT-{:05d} ", l) : fmt::format("LOT-{:05d}", l))
            .run();
        for (int m = 0; m < kMovementsPerLot; ++m) {
            const bool used = m % 2 == 1;
            movement.reset();
            movement.bind(1, fmt::format("mv-{:05d}-{:02d}", l, m))
                .bind(2, item_id)
                .bind(3, used ? "use" : "add")
                .bind(4, fmt::format("2025-{:02d}-{:02d}T10:00:00.000000000Z", m + 1, l % 28 + 1))
                .bind(5, lot_id)
                .bind(6, used ? std::optional<std::string>("appointment") : std::nullopt)
                .bind(7, used ? std::optional<std::string>(fmt::format("appt-{:05d}", (l * 7 + m) % kAppointments))
                              : std::nullopt)
                .run();
        }
    }
}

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
        add_lots_and_movements(*conn);
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    static Data d;
    return d;
}

// The answer's text as the bridge sends it, from a tree or from written text.
[[maybe_unused]] std::string answer_text(const core::Json& tree) {
    return core::dump_compact(tree);
}
[[maybe_unused]] std::string answer_text(core::JsonText text) {
    return std::move(text.text);
}

template <class F>
void run(benchmark::State& state, F&& read) {
    // One untimed call first: the first list of a process also pays for
    // growing the allocator's heap, which later calls reuse.
    const std::string first = answer_text(read(*data().pool));
    const auto rows = static_cast<double>(core::parse_strict(first).size());
    for (auto _ : state) {
        std::string text = answer_text(read(*data().pool));
        benchmark::DoNotOptimize(text);
    }
    state.counters["rows"] = rows;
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
// A recall of one lot number typed in lower case with blanks around it.
static void BM_GetLotExposures(benchmark::State& s) {
    run(s, [](db::Pool& p) { return inventory::get_lot_exposures(p, "  lot-12345 "); });
}
// Baseline: reading every row of the list without building any JSON.
static void BM_BaselineReadRowsOnly(benchmark::State& s) {
    benchmark::DoNotOptimize(answer_text(inventory::get_inventory_items(*data().pool)));  // the same warm-up as above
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
BENCHMARK(BM_GetLotExposures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineReadRowsOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
