// The analytics commands over a large practice, as the commands run them:
// 10,000 patients, 100,000 appointments over the last two years, 100,000
// used-material rows, 50,000 payments on 25,000 invoices, 60 services of 3
// materials each. Target for each of get_financial_trends,
// get_monthly_trends, get_dashboard_stats, get_patient_cost_analysis and
// get_service_capacity_overview: under 500 ms.
#include "billing/analytics.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// Patients, appointments and used materials tie together by modulo: 100,000 appointments over
// 10,000 patients give each patient ten.
constexpr int kPatients = 10'000;
constexpr int kAppointments = 100'000;
// Two payments share an invoice, so this count also sets the invoices: 50,000 / 2 = 25,000.
constexpr int kPayments = 50'000;
constexpr int kItems = 300;
constexpr int kServices = 60;

// Picked by a % 5, so the length must stay in step with that literal. "completed" stands twice to
// make up two fifths of the appointments, 40,000 rows.
const char* const kStatuses[] = {"completed", "completed", "scheduled", "cancelled", "confirmed"};
// Picked by invoice number % 4, a literal tied to this length. The lower-case and empty codes put
// uneven currency values among the rows, 6,250 invoices for each entry.
const char* const kCurrencies[] = {"MXN", "USD", "eur", ""};

struct Data {
    // Members are built in this order and destroyed in reverse, so the home exists before the
    // constructor body opens the pool and outlives the pool member.
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // One transaction holds all 285,540 inserts; without it SQLite would commit each row by
        // itself and seeding would take far longer.
        db::Transaction tx(*conn);
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, cost_per_unit) VALUES "
            "(?, ?, 'unit', ?, ?, ?)");
        for (int i = 0; i < kItems; ++i) {
            // SQLite takes no new bindings on a statement that has been stepped until it is reset,
            // hence the reset before each reuse.
            item.reset();
            // Stock runs from 50 to 349 and the reserved part from 0 to 10, so at least 50 units
            // of every item stay free.
            item.bind(1, fmt::format("item-{:03d}", i))
                .bind(2, fmt::format("Item {}", i))
                .bind(3, 50.0 + i)
                .bind(4, double(i % 11))
                .bind(5, 1.5 + i % 9)
                .run();
        }
        auto service = conn->prepare("INSERT INTO services (id, name, base_price) VALUES (?, ?, ?)");
        auto material = conn->prepare(
            "INSERT INTO service_materials (id, service_id, item_id, quantity_needed) VALUES (?, ?, ?, ?)");
        for (int s = 0; s < kServices; ++s) {
            const std::string sid = fmt::format("service-{:02d}", s);
            service.reset();
            service.bind(1, sid).bind(2, fmt::format("Service {}", s)).bind(3, 100.0 + s).run();
            for (int k = 0; k < 3; ++k) {
                material.reset();
                // The steps of 17 give a service three different items, and the modulo wraps the
                // last ones: service 59 takes items 295, 12 (312 - 300) and 29 (329 - 300).
                material.bind(1, fmt::format("sm-{}-{}", s, k))
                    .bind(2, sid)
                    .bind(3, fmt::format("item-{:03d}", (s * 5 + k * 17) % kItems))
                    .bind(4, 1.0 + k)
                    .run();
            }
        }
        auto patient = conn->prepare("INSERT INTO patients (id, first_name, last_name) VALUES (?, 'Ana', ?)");
        for (int p = 0; p < kPatients; ++p) {
            patient.reset();
            patient.bind(1, fmt::format("patient-{:05d}", p)).bind(2, fmt::format("Ruiz{}", p)).run();
        }
        auto appt = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES (?, ?, date('now', "
            "'-' || ? || ' days'), '09:00', '09:30', ?)");
        auto used = conn->prepare(
            "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost) VALUES (?, "
            "?, ?, ?, ?)");
        for (int a = 0; a < kAppointments; ++a) {
            const std::string aid = fmt::format("appt-{:06d}", a);
            appt.reset();
            // Dates count back from the day of the run, 0 to 729 days, about 137 appointments a
            // day, so the data never ages out of a recent window.
            appt.bind(1, aid)
                .bind(2, fmt::format("patient-{:05d}", a % kPatients))
                .bind(3, a % 730)
                .bind(4, kStatuses[a % 5])
                .run();
            // Every appointment gets one material row, whatever its status, cancelled ones
            // included.
            used.reset();
            used.bind(1, fmt::format("used-{:06d}", a))
                .bind(2, aid)
                .bind(3, fmt::format("item-{:03d}", a % kItems))
                .bind(4, 1.0 + a % 4)
                .bind(5, 2.5 + a % 7)
                .run();
        }
        auto invoice = conn->prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, currency, total, amount_paid) "
            "VALUES (?, ?, ?, 'paid', date('now', '-' || ? || ' days'), ?, ?, ?)");
        auto payment = conn->prepare(
            "INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES (?, ?, ?, date('now', '-' || ? || ' "
            "days'))");
        for (int n = 0; n < kPayments; ++n) {
            const std::string inv = fmt::format("inv-{:05d}", n / 2);
            // The even payment of each pair first inserts the invoice both refer to: n = 6 creates
            // inv-00003, and payments 6 and 7 of 100 each add up to its total of 200.
            if (n % 2 == 0) {
                invoice.reset();
                invoice.bind(1, inv)
                    .bind(2, inv)
                    .bind(3, fmt::format("patient-{:05d}", (n / 2) % kPatients))
                    .bind(4, n % 700)
                    .bind(5, kCurrencies[(n / 2) % 4])
                    .bind(6, 200.0)
                    .bind(7, 200.0)
                    .run();
            }
            payment.reset();
            payment.bind(1, fmt::format("pay-{:05d}", n)).bind(2, inv).bind(3, 100.0).bind(4, n % 700).run();
        }
        // The commit has to come before ANALYZE, which runs through the pool and not through conn:
        // the planner's statistics must cover the seeded rows.
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    // Seeded on the first call and then shared by all the benchmarks of this program part.
    static Data d;
    return d;
}

template <core::Json (*Command)(db::Pool&)>
void run(benchmark::State& state) {
    // Fetched before the loop, so the seeding stays out of the measured time.
    auto& d = data();
    for (auto _ : state) {
        core::Json out = Command(*d.pool);
        // A null answer is reported as an error, so that a command that yields nothing does not
        // pass for a fast one.
        if (out.is_null()) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(out);
    }
}

void BM_GetFinancialTrends(benchmark::State& state) {
    run<billing::get_financial_trends>(state);
}
void BM_GetMonthlyTrends(benchmark::State& state) {
    run<billing::get_monthly_trends>(state);
}
void BM_GetDashboardStats(benchmark::State& state) {
    run<billing::get_dashboard_stats>(state);
}
void BM_GetPatientCostAnalysis(benchmark::State& state) {
    run<billing::get_patient_cost_analysis>(state);
}
void BM_GetServiceCapacityOverview(benchmark::State& state) {
    run<billing::get_service_capacity_overview>(state);
}
// No iteration count is fixed, so the library chooses it; milliseconds make the figures directly
// comparable with the 500 ms target.
BENCHMARK(BM_GetFinancialTrends)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMonthlyTrends)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDashboardStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPatientCostAnalysis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetServiceCapacityOverview)->Unit(benchmark::kMillisecond);

}  // namespace
