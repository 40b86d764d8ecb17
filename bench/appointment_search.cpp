// The top search's appointments over an encrypted database of 60,000
// appointments of 20,000 patients over one year (about 165 a day), as a
// practice keeps them: two types share most rows, a few typed by hand are
// rare, and no statistics were gathered (the program never runs ANALYZE).
//
// Each query asks for the five rows the top search shows. Target: every
// case <= 5 ms, so that the search's answer follows the typing pause at
// once. BM_ScanBaseline is one pass over the same rows that folds and
// matches each type and date (what a search without indexes costs): the
// search cases are read as ratios to it.
#include "scheduling/appointment_search.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "schedule_rows.hpp"

using namespace talvenora;

namespace {

constexpr int kAppointments = 60'000;
constexpr int kPatients = 20'000;
constexpr int kDays = 365;

// The type of the i-th appointment: one in three a check-up, one in a
// thousand a hand-typed one, the rest consultations.
std::string type_of(int i) {
    if (i % 1000 == 7) return "Revisión de ortodoncia";
    if (i % 1000 == 507) return "Extracción";
    return i % 3 == 0 ? "checkup" : "consultation";
}

struct Data : bench::ScheduleDatabase {
    Data() {
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        bench::add_patients(*conn, kPatients);
        auto st = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "service_fee, staff_id, created_at, updated_at, is_deleted) VALUES (?, ?, ?, ?, ?, ?, ?, 450.0, ?, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?)");
        const char* statuses[] = {"scheduled", "confirmed", "completed", "completed", "cancelled", "completed"};
        constexpr int kPerDay = (kAppointments + kDays - 1) / kDays;
        for (int i = 0; i < kAppointments; ++i) {
            int k = i % kPerDay, slot = k / 10;
            st.reset();
            st.bind(1, fmt::format("appt-{:06d}", i))
                .bind(2, fmt::format("patient-{:05d}", (i * 7919) % kPatients))
                .bind(3, bench::day_text(2026, i / kPerDay))
                .bind(4, fmt::format("{:02d}:{:02d}", 8 + slot / 2, slot % 2 * 30))
                .bind(5, fmt::format("{:02d}:{:02d}", 8 + (slot + 1) / 2, (slot + 1) % 2 * 30))
                .bind(6, statuses[i % 6])
                .bind(7, type_of(i))
                .bind(8, fmt::format("staff-{:02d}", k % 10))
                .bind(9, i % 50 == 0 ? 1 : 0)
                .run();
        }
        tx.commit();
    }
};

Data& data() {
    static Data d;
    return d;
}

struct Case {
    const char* name;
    scheduling::AppointmentSearch search;
};

// What the top search sends for these texts typed in Spanish.
const Case kCases[] = {
    {"nothing", {"zzqx", {}, {}, {}, 5}},
    {"common type", {"consult", {}, {}, {}, 5}},
    {"rare type", {"ortodon", {}, {}, {}, 5}},
    {"date fragment", {"03-1", {}, {}, {}, 5}},
    {"status", {"cancel", {}, {}, {"cancelled"}, 5}},
    {"status without rows", {"no asist", {}, {}, {"no-show"}, 5}},
    {"named patients", {"ruiz123", {"patient-01230", "patient-01231", "patient-01232"}, {}, {}, 5}},
};

}  // namespace

static void BM_SearchAppointments(benchmark::State& state) {
    auto& pool = *data().pool;
    const Case& c = kCases[state.range(0)];
    state.SetLabel(c.name);
    std::size_t found = 0;
    for (auto _ : state) {
        auto rows = scheduling::search_appointments(pool, c.search);
        found = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchAppointments)->DenseRange(0, std::size(kCases) - 1)->Unit(benchmark::kMicrosecond);

// One pass over every live row folding its type and matching it and its
// date against a text found nowhere.
static void BM_ScanBaseline(benchmark::State& state) {
    auto& pool = *data().pool;
    for (auto _ : state) {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM appointments WHERE (is_deleted = 0 OR is_deleted IS NULL) AND "
            "(casefold(appointment_type) LIKE '%zzqx%' OR date LIKE '%zzqx%')");
        st.step();
        benchmark::DoNotOptimize(st.int64(0));
    }
}
BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMicrosecond);
