// The appointment book over an encrypted database of 100,000 appointments
// of 2,000 patients and 20 staff members (about 137 a day over two years):
// the day view, the conflict check, the whole calendar as the interface
// receives it (JSON text through the dispatcher), the calendar's week as its
// page reads it, and a 104-occurrence series.
//
// Targets: the day view and the conflict check p50 <= 1 ms, the whole
// calendar <= 300 ms, the series <= 100 ms. The day and conflict figures are
// reported as the median of the single calls ("p50_us").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "schedule_rows.hpp"
#include "scheduling/appointment_store.hpp"

using namespace talvenora;

namespace {

constexpr int kAppointments = 100'000;
constexpr int kPatients = 2'000;
constexpr int kStaff = 20;
constexpr int kDays = 730;
constexpr int kFirstYear = 2024;

// One migrated "personal.db" (encrypted with the device key), opened as the
// application's database, shared by every benchmark.
struct Data : bench::ScheduleDatabase {
    Data() {
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        bench::add_patients(*conn, kPatients);
        auto st = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "service_fee, notes, staff_id, assignment_status, assigned_at, created_at, updated_at, "
            "reminder_minutes_before) VALUES (?, ?, ?, ?, ?, ?, 'consultation', 450.0, ?, ?, 'accepted', "
            "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 30)");
        const char* statuses[] = {"scheduled", "confirmed", "completed", "completed", "cancelled", "no-show"};
        // Rows go in as a practice books them, day after day; within a day
        // each staff member has up to seven back-to-back half hours.
        constexpr int kPerDay = (kAppointments + kDays - 1) / kDays;
        for (int i = 0; i < kAppointments; ++i) {
            int k = i % kPerDay, staff = k % kStaff, slot = k / kStaff;
            st.reset();
            st.bind(1, fmt::format("appt-{:06d}", i))
                .bind(2, fmt::format("patient-{:05d}", (i * 7919) % kPatients))
                .bind(3, bench::day_text(kFirstYear, i / kPerDay))
                .bind(4, fmt::format("{:02d}:{:02d}", 9 + slot / 2, slot % 2 * 30))
                .bind(5, fmt::format("{:02d}:{:02d}", 9 + (slot + 1) / 2, (slot + 1) % 2 * 30))
                .bind(6, statuses[i % 6])
                .bind(7, i % 3 ? std::string() : "Revisión y limpieza")
                .bind(8, fmt::format("staff-{:02d}", staff))
                .run();
        }
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    static Data d;
    return d;
}

// Runs `call` once per iteration and reports the median single call.
template <class F>
void run_timed(benchmark::State& state, F&& call) {
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
}

}  // namespace

// One day of the calendar (about 137 appointments) as the JSON the interface receives.
static void BM_GetAppointmentsByDate(benchmark::State& state) {
    auto& pool = *data().pool;
    int n = 0;
    std::size_t rows = 0;
    run_timed(state, [&] {
        core::Json result = scheduling::serialize_appointments(
            scheduling::get_appointments_by_date(pool, bench::day_text(kFirstYear, n++ % kDays)));
        rows = result.size();
        benchmark::DoNotOptimize(result);
    });
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetAppointmentsByDate)->Unit(benchmark::kMicrosecond);

// The check before a booking: one staff member's day, against a proposed half hour.
static void BM_CheckAppointmentConflicts(benchmark::State& state) {
    auto& pool = *data().pool;
    int n = 0;
    std::size_t found = 0;
    run_timed(state, [&] {
        scheduling::ConflictQuery q{fmt::format("staff-{:02d}", n % kStaff), bench::day_text(kFirstYear, n % kDays),
                                    "10:15", "10:45", std::nullopt};
        ++n;
        core::Json result = scheduling::serialize_appointments(scheduling::check_appointment_conflicts(pool, q));
        found = result.size();
        benchmark::DoNotOptimize(result);
    });
    state.counters["conflicts"] = static_cast<double>(found);
}
BENCHMARK(BM_CheckAppointmentConflicts)->Unit(benchmark::kMicrosecond);

// The whole calendar: every live appointment, through the dispatcher, as the
// answer body the bridge sends.
static void BM_GetAppointmentsAsText(benchmark::State& state) {
    auto& d = data();
    std::size_t bytes = 0;
    for (auto _ : state) {
        core::Answer a = d.app->dispatcher.call_as_sent("get_appointments", core::Json::object());
        if (!a.ok) state.SkipWithError("get_appointments failed");
        std::string text = core::answer_body(a);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_GetAppointmentsAsText)->Unit(benchmark::kMillisecond);

// The calendar's week, as its page asks for it (a range of seven days, the
// rows kept to what the calendar draws), through the dispatcher, as the
// answer body the bridge sends; a different week each call. Target: the
// week drawn within the page's budget, so p50 <= 50 ms.
static void BM_GetCalendarWeekAsText(benchmark::State& state) {
    auto& d = data();
    int week = 0;
    std::size_t bytes = 0;
    run_timed(state, [&] {
        const int first = (week++ * 7) % (kDays - 7);
        core::Answer a = d.app->dispatcher.call_as_sent("get_appointments",
                                                        core::Json{{"from", bench::day_text(kFirstYear, first)},
                                                                   {"to", bench::day_text(kFirstYear, first + 6)},
                                                                   {"brief", true}});
        if (!a.ok) state.SkipWithError("get_appointments failed");
        std::string text = core::answer_body(a);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    });
    state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_GetCalendarWeekAsText)->Unit(benchmark::kMicrosecond);

// Its first part: the JSON value the store builds, before the dispatcher and the text.
static void BM_GetAppointmentsJsonValue(benchmark::State& state) {
    auto& pool = *data().pool;
    for (auto _ : state) {
        core::Json result = scheduling::get_appointments(pool);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_GetAppointmentsJsonValue)->Unit(benchmark::kMillisecond);

// A weekly series of 104 occurrences in one transaction.
static void BM_CreateSeries104(benchmark::State& state) {
    auto& pool = *data().pool;
    scheduling::CreateAppointmentInput in;
    in.patient_id = "patient-00001";
    in.date = "2026-01-05";
    in.start_time = "18:00";
    in.end_time = "18:30";
    in.staff_id = "staff-03";
    in.recurrence_pattern = "weekly";
    in.recurrence_count = 104;
    std::size_t created = 0;
    for (auto _ : state) {
        created = scheduling::create_recurring_appointments(pool, in).appointments.size();
    }
    state.counters["occurrences"] = static_cast<double>(created);
}
BENCHMARK(BM_CreateSeries104)->Unit(benchmark::kMillisecond);
