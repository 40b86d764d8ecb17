// The records page's visit history over an encrypted database shaped as a
// practice's year: 20,000 patients, 60,000 appointments over 365 days (a
// fifth of the past ones confirmed, a tenth with two materials used) and an
// invoice for every twelfth visit, without ANALYZE (a practice's file never
// gets it). Measures list_appointment_history as the page asks it: the
// latest 500 visits, and one patient's.
//
// Target: the latest 500 within 100 ms on a quiet processor.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "patients/history.hpp"
#include "schedule_rows.hpp"

using namespace talvenora;

namespace {

constexpr int kAppointments = 60'000;
constexpr int kPatients = 20'000;
constexpr int kDays = 365;
constexpr int kFirstYear = 2025;

struct Data : bench::ScheduleDatabase {
    Data() {
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        bench::add_patients(*conn, kPatients);
        for (int m = 0; m < 8; ++m) {
            conn->prepare(
                    "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, min_stock_alert, cost_per_unit, "
                    "created_at, updated_at) VALUES (?, ?, 'unit', 1000000, 10, 1.5, '2025-01-01T00:00:00Z', "
                    "'2025-01-01T00:00:00Z')")
                .bind(1, fmt::format("item-{}", m))
                .bind(2, fmt::format("Material {}", m))
                .run();
        }
        auto appt = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'consultation', '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z')");
        auto used = conn->prepare(
            "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
            "created_at, updated_at) VALUES (?, ?, ?, 1, 1.5, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
        auto invoice = conn->prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, total, issue_date, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, 'pending', 40, ?, '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z')");
        constexpr int kPerDay = (kAppointments + kDays - 1) / kDays;
        for (int i = 0; i < kAppointments; ++i) {
            const int slot = i % kPerDay;
            const std::string id = fmt::format("appt-{:06d}", i),
                              patient = fmt::format("patient-{:05d}", (i * 7919) % kPatients);
            const std::string day = bench::day_text(kFirstYear, i / kPerDay);
            appt.reset();
            appt.bind(1, id)
                .bind(2, patient)
                .bind(3, day)
                .bind(4, fmt::format("{:02d}:{:02d}", 8 + slot / 12, slot % 12 * 5))
                .bind(5, fmt::format("{:02d}:{:02d}", 8 + slot / 12, slot % 12 * 5 + 4))
                .bind(6, i % 5 == 0 ? "confirmed" : "scheduled")
                .run();
            if (i % 10 == 1) {
                for (int k = 0; k < 2; ++k) {
                    used.reset();
                    used.bind(1, fmt::format("use-{}-{}", i, k))
                        .bind(2, id)
                        .bind(3, fmt::format("item-{}", (i + k) % 8))
                        .run();
                }
            }
            if (i % 12 == 0) {
                invoice.reset();
                invoice.bind(1, fmt::format("inv-{}", i))
                    .bind(2, fmt::format("INV-{:06d}", i))
                    .bind(3, patient)
                    .bind(4, id)
                    .bind(5, day)
                    .run();
            }
        }
        tx.commit();
    }
};

Data& data() {
    static Data d;
    return d;
}

}  // namespace

// The records page's first read: the latest 500 visits of everyone.
static void BM_LatestVisits(benchmark::State& state) {
    auto& pool = *data().pool;
    std::size_t bytes = 0;
    for (auto _ : state) {
        patients::HistoryFilter f;
        f.limit = 500;
        auto text = patients::list_appointment_history(pool, f);
        bytes = text.text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["KB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_LatestVisits)->Unit(benchmark::kMillisecond);

// One patient's visits, as the page asks them with the patient filter set.
static void BM_OnePatientsVisits(benchmark::State& state) {
    auto& pool = *data().pool;
    int n = 0;
    for (auto _ : state) {
        patients::HistoryFilter f;
        f.patient_id = fmt::format("patient-{:05d}", (n++ * 37) % kPatients);
        f.limit = 500;
        auto text = patients::list_appointment_history(pool, f);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_OnePatientsVisits)->Unit(benchmark::kMillisecond);
