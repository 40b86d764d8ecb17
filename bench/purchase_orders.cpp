// Purchase-order reads over 10,000 orders and 100,000 receipt movements, as
// the commands run them (store call plus the JSON the interface receives).
// Targets: the order list (one delivery test per row on the movements'
// reference index) under 150 ms, the receipt-conflict report under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kOrders = 10'000;
constexpr int kItems = 1'000;
constexpr int kItemsPerReceipt = 5;  // two receipts per order: 10 movements each

// One migrated database, shared by every benchmark. Every order was received
// on two computers (10,000 x 2 receipts x 5 lines); one order in ten got a
// different quantity on the second computer, one in fifty was cancelled
// afterwards, and the second receipt of each order is set aside.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, is_active, created_at, "
            "updated_at) VALUES (?, ?, 'unit', 100, 2.5, 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
        for (int i = 0; i < kItems; ++i) {
            item.reset();
            item.bind(1, fmt::format("item-{:04d}", i)).bind(2, fmt::format("Supply {:04d}", i)).run();
        }
        auto order = conn->prepare(
            "INSERT INTO purchase_orders (id, vendor, status, order_date, lines, created_at, updated_at, withdrawal) "
            "VALUES (?, ?, ?, '2025-03-01', ?, ?, ?, ?)");
        auto move = conn->prepare(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, "
            "notes, created_at, receipt_id, is_deleted) VALUES (?, ?, 'add', ?, 'purchase_order', ?, 'Received PO', ?, "
            "?, ?)");
        int movement = 0;
        for (int o = 0; o < kOrders; ++o) {
            const std::string id = fmt::format("po-{:05d}", o);
            const bool cancelled = o % 50 == 0;
            std::string lines = "[";
            for (int l = 0; l < kItemsPerReceipt; ++l)
                lines += fmt::format(
                    "{}{{\"item_id\":\"item-{:04d}\",\"name\":\"Supply\",\"quantity\":4.0,\"unit_cost\":2.5}}",
                    l ? "," : "", (o * kItemsPerReceipt + l) % kItems);
            lines += "]";
            const std::string created =
                fmt::format("2025-{:02d}-{:02d}T{:02d}:{:02d}:00Z", 1 + o % 12, 1 + o % 28, o % 24, o % 60);
            order.reset();
            order.bind(1, id)
                .bind(2, fmt::format("Vendor {}", o % 40))
                .bind(3, cancelled ? "cancelled" : "received")
                .bind(4, lines)
                .bind(5, created)
                .bind(6, created)
                .bind(7, cancelled ? 1 : 0)
                .run();
            for (int r = 0; r < 2; ++r) {
                const std::string clock =
                    fmt::format("2025-04-01T{:02d}:{:02d}:00.000000000Z", r * 12 + o % 12, o % 60);
                const std::string receipt = fmt::format("rc-{}-{:08d}-0000-4000-8000-00000000000{}", clock, o, r);
                for (int l = 0; l < kItemsPerReceipt; ++l) {
                    const double quantity = (r == 1 && o % 10 == 0 && l == 0) ? 3.0 : 4.0;
                    move.reset();
                    move.bind(1, fmt::format("mv-{:07d}", movement++))
                        .bind(2, fmt::format("item-{:04d}", (o * kItemsPerReceipt + l) % kItems))
                        .bind(3, quantity)
                        .bind(4, id)
                        .bind(5, clock)
                        .bind(6, receipt)
                        .bind(7, r)
                        .run();
                }
            }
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
    benchmark::DoNotOptimize(read(*data().pool));  // warm the page cache and the allocator first
    std::size_t rows = 0;
    for (auto _ : state) {
        core::Json result = read(*data().pool);
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

static void BM_GetPurchaseOrders(benchmark::State& s) {
    run(s, [](db::Pool& p) { return purchasing::get_purchase_orders(p); });
}
static void BM_GetPoReceiptConflicts(benchmark::State& s) {
    run(s, [](db::Pool& p) { return purchasing::get_po_receipt_conflicts(p); });
}
// Baseline: the order rows alone, without the delivery test or any JSON.
static void BM_BaselineOrderRowsOnly(benchmark::State& s) {
    std::size_t rows = 0;
    for (auto _ : s) {
        auto conn = data().pool->acquire();
        auto st = conn->prepare(
            "SELECT id, vendor, status, order_date, expected_date, received_date, notes, lines, created_at, updated_at "
            "FROM purchase_orders WHERE COALESCE(is_deleted, 0) = 0 ORDER BY created_at DESC");
        rows = 0;
        while (st.step()) {
            benchmark::DoNotOptimize(st.text(7));
            ++rows;
        }
    }
    s.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_GetPurchaseOrders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPoReceiptConflicts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineOrderRowsOnly)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
