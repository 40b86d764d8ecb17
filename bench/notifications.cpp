// The notification scans and the reminder worklist on an encrypted database
// of a busy practice: 10,000 items below their stock alert, 10,000 lots
// expiring within 30 days, 10,000 overdue invoices and 100,000 appointments,
// 20,000 of them in the scans' nine-day window (40,000 more in the following
// 52 days, 40,000 in the past year). Targets: a scan that creates everything
// and a second scan that finds nothing new each under 1 s; the 60-day
// worklist, with the text of its answer, under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "core/clock.hpp"
#include "core/json_list.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "notifications/scans.hpp"
#include "notifications/worklist.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace chr = std::chrono;

namespace {

// Rows refer to each other by number: lots take the item of the same number, so kLots must not
// exceed kItems, while invoices and appointments wrap round the patients with a modulo and may
// outnumber them.
constexpr int kPatients = 5'000;
constexpr int kItems = 10'000;
constexpr int kLots = 10'000;
constexpr int kInvoices = 10'000;
constexpr int kWindowAppointments = 20'000;
constexpr int kLaterAppointments = 40'000;
constexpr int kPastAppointments = 40'000;

// 2026-03-05 10:00 in America/Chicago.
constexpr chr::seconds kNow{1'772'726'400};

// The date this many days from 2026-03-05 as YYYY-MM-DD. Adding to sys_days carries over month
// ends, so day(-5) is 2026-02-28 and day(60) is 2026-05-04. The base date is the local date of
// kNow; the two must be changed together.
std::string day(int offset) {
    const chr::year_month_day ymd{chr::sys_days{chr::year{2026} / 3 / 5} + chr::days{offset}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// The one database the benchmarks share. Members are destroyed in reverse order, so the pool's
// reference is dropped before the states and the home it was opened with.
struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        // One transaction holds all the inserts, which spares a commit for each row.
        db::Transaction tx(*conn);
        auto patient =
            conn->prepare("INSERT INTO patients (id, first_name, last_name, phone) VALUES (?, ?, 'Bench', ?)");
        // Patients whose number divides by three have no phone, 1,667 of the 5,000, so readers
        // also meet nulls.
        for (int p = 0; p < kPatients; ++p) {
            patient.reset();
            patient.bind(1, fmt::format("pat-{:05d}", p))
                .bind(2, fmt::format("Patient {:05d}", p))
                .bind(3, p % 3 ? std::optional<std::string>(fmt::format("555-{:05d}", p)) : std::nullopt)
                .run();
        }
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, min_stock_alert, "
            "is_active) VALUES (?, ?, 'unit', ?, 0, 10, 1)");
        // Stock runs from 0 to 9 with nothing reserved, so every item stays under its alert of 10.
        for (int i = 0; i < kItems; ++i) {
            item.reset();
            item.bind(1, fmt::format("item-{:05d}", i))
                .bind(2, fmt::format("Item {:05d}", i))
                .bind(3, static_cast<double>(i % 10))
                .run();
        }
        auto lot = conn->prepare(
            "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES (?, ?, ?, ?, 5)");
        // Expiry dates run from ten days ago to 29 days ahead, 250 lots on each day: lot 0 expired
        // on 2026-02-23, lot 10 expires today.
        for (int l = 0; l < kLots; ++l) {
            lot.reset();
            lot.bind(1, fmt::format("lot-{:05d}", l))
                .bind(2, fmt::format("item-{:05d}", l))
                .bind(3, fmt::format("L{:05d}", l))
                .bind(4, day(l % 40 - 10))
                .run();
        }
        auto invoice = conn->prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, issue_date, total, amount_paid, due_date, status) "
            "VALUES (?, ?, ?, '2026-01-01', 120.5, 20, ?, 'sent')");
        // Due dates lie 1 to 60 days back, from 2026-03-04 to 2026-01-04, so none comes before the
        // fixed issue date. Each invoice still owes 100.5, and each patient has two.
        for (int v = 0; v < kInvoices; ++v) {
            invoice.reset();
            invoice.bind(1, fmt::format("inv-{:05d}", v))
                .bind(2, fmt::format("F-{:05d}", v))
                .bind(3, fmt::format("pat-{:05d}", v % kPatients))
                .bind(4, day(-(v % 60) - 1))
                .run();
        }
        // Appointments are booked up to three weeks ahead of their day, so
        // the table holds them roughly in date order, as a practice's would.
        struct Booking {
            // Days relative to day(0) for the booking and the visit, and the number the row's id,
            // patient and times are made from.
            int booked, offset, n;
        };
        std::vector<Booking> bookings;
        // A fixed seed and a plain modulo give the same bookings on each run and with each
        // standard library, which a distribution class would not promise.
        std::mt19937 random(7);
        auto book = [&](int offset) {
            const int n = static_cast<int>(bookings.size());
            // The booking falls 0 to 20 days before the visit. The remainder is cast to int first,
            // since subtracting an unsigned value would wrap round instead of going negative.
            bookings.push_back({offset - static_cast<int>(random() % 21), offset, n});
        };
        // The three loops cover days -365 to -1, 0 to 8 and 9 to 60 without overlap, so an
        // appointment's group can be told from its number: 40,000 to 59,999 are the window's.
        for (int a = 0; a < kPastAppointments; ++a) book(-1 - a % 365);
        for (int a = 0; a < kWindowAppointments; ++a) book(a % 9);
        for (int a = 0; a < kLaterAppointments; ++a) book(9 + a % 52);
        // Only the insert order changes here, as n was given before. A stable sort keeps bookings
        // of the same day in a fixed order, so the table's layout is repeatable.
        std::stable_sort(bookings.begin(), bookings.end(),
                         [](const Booking& x, const Booking& y) { return x.booked < y.booked; });
        auto appointment = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, reminder_minutes_before) "
            "VALUES (?, ?, ?, ?, '23:59', 'scheduled', ?)");
        // Starts fall on quarter hours from 08:00 to 17:45, before the shared end of 23:59: number
        // 13 starts at 11:15. Every fifth appointment has its own reminder time of 120 minutes,
        // the others null.
        for (const auto& b : bookings) {
            appointment.reset();
            appointment.bind(1, fmt::format("appt-{:06d}", b.n))
                .bind(2, fmt::format("pat-{:05d}", b.n % kPatients))
                .bind(3, day(b.offset))
                .bind(4, fmt::format("{:02d}:{:02d}", 8 + b.n % 10, b.n % 4 * 15))
                .bind(5, b.n % 5 == 0 ? std::optional<std::int64_t>(120) : std::nullopt)
                .run();
        }
        auto recall = conn->prepare(
            "INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at) VALUES (?, ?, 'hygiene', ?)");
        // Due days run from 90 days ago to 29 ahead; 3,770 of the 5,000 recalls are due before
        // today.
        for (int p = 0; p < kPatients; ++p) {
            recall.reset();
            recall.bind(1, fmt::format("rc-{:05d}", p))
                .bind(2, fmt::format("pat-{:05d}", p))
                .bind(3, fmt::format("{}T09:00:00Z", day(p % 120 - 90)))
                .run();
        }
        tx.commit();
        // Run after the commit, so that the planner's statistics count the rows just written.
        pool->execute("ANALYZE");
    }
};

// Built on the first call rather than at program start, because main must set the environment and
// the clock before the database is opened.
Data& data() {
    static Data d;
    return d;
}

void clear_notifications() {
    data().pool->execute("DELETE FROM notifications");
}

}  // namespace

// Every notification is new.
static void BM_ScanFirstRun(benchmark::State& state) {
    notifications::NotificationScanCounts counts;
    for (auto _ : state) {
        // The pause also keeps the building of the data, which the first call sets off, out of the
        // figure.
        state.PauseTiming();
        clear_notifications();
        state.ResumeTiming();
        counts = notifications::run_notification_generators(*data().pool, "user-1", false);
    }
    state.counters["created"] =
        static_cast<double>(counts.low_stock_created + counts.expiring_lots_created + counts.overdue_invoices_created +
                            counts.appointment_reminders_created + counts.recare_reminders_created);
}
BENCHMARK(BM_ScanFirstRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// Nothing changed since the last run.
static void BM_ScanSecondRun(benchmark::State& state) {
    clear_notifications();
    // This untimed scan creates the notifications that each timed one must then find already
    // there.
    notifications::run_notification_generators(*data().pool, "user-1", false);
    std::int64_t created = 0;
    for (auto _ : state) {
        auto counts = notifications::run_notification_generators(*data().pool, "user-1", false);
        // Dismissals are added in, so the counter is zero only if the last scan neither created
        // nor dismissed anything.
        created = counts.low_stock_created + counts.expiring_lots_created + counts.overdue_invoices_created +
                  counts.appointment_reminders_created + counts.recare_reminders_created + counts.resolved_dismissed;
    }
    state.counters["created_or_dismissed"] = static_cast<double>(created);
}
BENCHMARK(BM_ScanSecondRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The command's whole answer: the list and its text.
static void BM_Worklist60Days(benchmark::State& state) {
    // One untimed call first: the first long list of a process also pays for
    // growing the allocator's heap.
    benchmark::DoNotOptimize(core::list_text(notifications::get_reminder_worklist(*data().pool, 60)));
    std::size_t items = 0;
    for (auto _ : state) {
        // The list and its text are both freed at the end of each pass, so the time includes
        // releasing them.
        auto list = notifications::get_reminder_worklist(*data().pool, 60);
        items = list.size();
        auto text = core::list_text(list);
        benchmark::DoNotOptimize(text);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Worklist60Days)->Unit(benchmark::kMillisecond);

// Baseline: the worklist's appointment rows read and dropped.
static void BM_BaselineWindowRowsOnly(benchmark::State& state) {
    // Builds the data before the timing starts, also when a filter runs this benchmark alone.
    data();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto conn = data().pool->acquire();
        // The literal dates are day(0) and day(60), so a pass reads 60,000 rows: the window's
        // 20,000 and the later 40,000. They must follow any change of the base date.
        auto st = conn->prepare(
            "SELECT a.id, a.patient_id, p.first_name, p.last_name, p.phone, p.email, a.date, a.start_time, "
            "a.appointment_type, a.reminded_at FROM appointments a JOIN patients p ON p.id = a.patient_id "
            "WHERE a.rowid IN (SELECT rowid FROM appointments WHERE date >= '2026-03-05' AND date <= '2026-05-04')");
        rows = 0;
        while (st.step()) {
            benchmark::DoNotOptimize(st.text_view(0));
            ++rows;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BaselineWindowRowsOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
    setenv("TZ", "America/Chicago", 1);
    tzset();
    // Each reading of this clock gives the same instant, so the rows keep their place in the
    // scans' windows whatever day the benchmark is run.
    core::Clock::set_source([] { return core::TimePoint{kNow}; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
