// Visit completion over an encrypted database holding 100,000 stock
// movements: completing a visit with 50 material lines of lot-keeping items
// (each drawn from its lots, journalled and recorded), and the convergence
// replay that takes a losing completion's use out of an item whose history
// has 100,000 live movements after it (with purchase-order receipts whose
// baselines move and lots that are re-derived).
//
// Targets: complete_visit under 100 ms; the replay under 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "app/application.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"
#include "visits/complete_visit.hpp"
#include "visits/convergence.hpp"

using namespace talvenora;

namespace {

constexpr int kMovements = 100'000;
constexpr int kItems = 100;
constexpr int kLines = 50;

struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool;
    int next_appointment = 0;

    Data() {
        pool = db::open_database(std::nullopt, app->states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        conn->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p-1', 'Ana', 'Ruiz')");
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, reserved_quantity, "
            "tracks_lots) VALUES (?, ?, 'box', 1e9, 2, 0, 1)");
        auto lot = conn->prepare(
            "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES (?, ?, ?, ?, 5e8)");
        for (int i = 0; i < kItems; ++i) {
            const std::string id = fmt::format("item-{:03d}", i);
            item.reset();
            item.bind(1, id).bind(2, "Item " + id).run();
            for (int l = 0; l < 2; ++l) {
                lot.reset();
                lot.bind(1, fmt::format("lot-{}-{}", i, l)).bind(2, id).bind(3, fmt::format("L{}", l));
                lot.bind(4, l == 0 ? "2099-01-01" : "2099-06-01").run();
            }
        }
        // The visit whose second completion the replay sets aside: its two
        // uses sit at the start of item-000's history.
        conn->execute(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('twice', 'p-1', "
            "'2026-03-07', '09:00', '10:00', 'completed')");
        conn->execute("INSERT INTO visit_completions (id, appointment_id) VALUES ('vc-1', 'twice'), ('vc-2', 'twice')");
        conn->execute(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, created_at, lot_id, completion_id) VALUES ('kept', 'item-000', 'use', 2, 'appointment', "
            "'twice', '2026-01-01T00:00:00.000000000Z', 'lot-0-0', 'vc-1'), ('later', 'item-000', 'use', 3, "
            "'appointment', 'twice', '2026-01-01T00:00:00.000000001Z', 'lot-0-0', 'vc-2')");
        // 100,000 movements: item-000 holds all of them, with ten
        // purchase orders' receipts among them.
        auto mv = conn->prepare(
            "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
            "reference_id, receipt_id, created_at, lot_id) VALUES (?, 'item-000', ?, ?, ?, ?, ?, ?, ?)");
        auto baseline = conn->prepare(
            "INSERT INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES (?, "
            "'item-000', ?, 100)");
        for (int m = 0; m < kMovements; ++m) {
            const bool receipt = m % 10'000 == 5'000;
            const std::string order = fmt::format("po-{}", m / 10'000);
            mv.reset();
            mv.bind(1, fmt::format("m-{:06d}", m)).bind(2, receipt ? "add" : (m % 2 ? "use" : "add"));
            mv.bind(3, 1.0);
            if (receipt) {
                mv.bind(4, "purchase_order").bind(5, order).bind(6, "rc-" + order);
            } else {
                mv.bind(4, nullptr).bind(5, nullptr).bind(6, nullptr);
            }
            mv.bind(7, fmt::format("2026-02-01T00:00:00.{:09d}Z", m)).bind(8, fmt::format("lot-0-{}", m % 2)).run();
            if (receipt) {
                for (const char* lot_id : {"", "lot-0-0", "lot-0-1"}) {
                    baseline.reset();
                    baseline.bind(1, order).bind(2, lot_id).run();
                }
            }
        }
        tx.commit();
    }

    std::string new_appointment() {
        const std::string id = fmt::format("appt-{:06d}", next_appointment++);
        pool->execute("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('" + id +
                      "', 'p-1', '2026-03-07', '09:00', '10:00', 'scheduled')");
        return id;
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_CompleteVisit50LotLines(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();
        visits::CompleteVisitInput input;
        input.appointment_id = d.new_appointment();
        for (int l = 0; l < kLines; ++l) {
            input.materials.push_back({fmt::format("item-{:03d}", 1 + l), 1.5, std::nullopt, std::nullopt});
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(visits::complete_visit(*d.pool, input));
    }
}
BENCHMARK(BM_CompleteVisit50LotLines)->Unit(benchmark::kMillisecond);

void BM_ReplayVisitCompletionStock(benchmark::State& state) {
    Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();
        auto conn = d.pool->acquire();
        // Rolled back after each run, so every iteration sets the same use aside.
        auto tx = std::make_unique<db::Transaction>(*conn);
        state.ResumeTiming();
        visits::replay_visit_completion_stock(*conn, "twice", "vc-1", std::nullopt);
        state.PauseTiming();
        if (conn->query_int("SELECT is_deleted FROM inventory_transactions WHERE id = 'later'") != 1) {
            state.SkipWithError("the later completion's use was not set aside");
        }
        tx->rollback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReplayVisitCompletionStock)->Unit(benchmark::kMillisecond);

}  // namespace
