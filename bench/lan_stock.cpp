// Stock under sync on a migrated, encrypted database.
//
// BM_SettleReceiptOnBusyItem: a receipt of an order that already holds
// another receipt arrives with the smaller receipt id, on an item with
// 100,000 live movements: the other receipt is set aside and the item's
// history is replayed twice (target: under 1 s per settlement). Each
// iteration inserts the row, settles it and rolls back.
//
// BM_ReceivedMovements / BM_BareMovements: 10,000 received ordinary
// movements (row insert plus the settling step: receipt and visit checks,
// adjustment lookup, total and lot update) against a bare INSERT plus total
// UPDATE, each in one transaction, spread over 100 items (aim: at most 3x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "db/db_key.hpp"
#include "db/field_capture.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/data/stock.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr int kHistory = 100000;
constexpr int kReceived = 10000;
constexpr int kItems = 100;

struct BenchDatabase {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    BenchDatabase() {
        db::install_field_capture_hook();
        auto path = home.data_dir() / "bench.db";
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        conn->execute("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('busy', 'Gloves', 1000)");
        for (int i = 0; i < kItems; ++i)
            conn->prepare("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES (?, 'Item', 0)")
                .bind(1, "it-" + std::to_string(i))
                .run();
        // The order's first receipt, then a long history after it.
        conn->execute(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, receipt_id, created_at) VALUES ('rc-held', 'busy', 'add', 50, 'purchase_order', 'po-1', "
            "'rc-5', '2026-01-01T00:00:00Z')");
        conn->execute(
            "INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES ('po-1', "
            "'busy', '', 950)");
        auto st = conn->prepare(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES (?, "
            "'busy', ?, 1, ?)");
        for (int i = 0; i < kHistory; ++i) {
            st.reset();
            st.bind(1, "h-" + std::to_string(i))
                .bind(2, i % 2 ? "use" : "add")
                .bind(3, "2026-02-01T00:00:00." + std::to_string(100000 + i) + "Z")
                .run();
        }
        tx.commit();
    }
    ~BenchDatabase() { pool->close(); }
};

BenchDatabase& database() {
    static BenchDatabase d;
    return d;
}

}  // namespace

static void BM_SettleReceiptOnBusyItem(benchmark::State& state) {
    auto& d = database();
    for (auto _ : state) {
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        conn->execute(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, receipt_id, created_at) VALUES ('rc-new', 'busy', 'add', 40, 'purchase_order', 'po-1', "
            "'rc-1', '2026-01-01T00:00:01Z')");
        lan::data::settle_received_movement(*conn, "rc-new");
        tx.rollback();
    }
}
BENCHMARK(BM_SettleReceiptOnBusyItem)->Unit(benchmark::kMillisecond);

static void BM_ReceivedMovements(benchmark::State& state) {
    auto& d = database();
    for (auto _ : state) {
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        auto st = conn->prepare(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES (?, ?, "
            "'add', 1, '2026-03-01T00:00:00Z')");
        for (int i = 0; i < kReceived; ++i) {
            const std::string id = "r-" + std::to_string(i);
            st.reset();
            st.bind(1, id).bind(2, "it-" + std::to_string(i % kItems)).run();
            lan::data::settle_received_movement(*conn, id);
        }
        tx.rollback();
    }
    state.SetItemsProcessed(state.iterations() * kReceived);
}
BENCHMARK(BM_ReceivedMovements)->Unit(benchmark::kMillisecond);

static void BM_BareMovements(benchmark::State& state) {
    auto& d = database();
    for (auto _ : state) {
        auto conn = d.pool->acquire();
        db::Transaction tx(*conn);
        auto st = conn->prepare(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at) VALUES (?, ?, "
            "'add', 1, '2026-03-01T00:00:00Z')");
        auto total = conn->prepare("UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ? WHERE id = ?");
        for (int i = 0; i < kReceived; ++i) {
            const std::string item = "it-" + std::to_string(i % kItems);
            st.reset();
            st.bind(1, "r-" + std::to_string(i)).bind(2, item).run();
            total.reset();
            total.bind(1, 1.0).bind(2, item).run();
        }
        tx.rollback();
    }
    state.SetItemsProcessed(state.iterations() * kReceived);
}
BENCHMARK(BM_BareMovements)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
