// The notification scans and the reminder worklist on an encrypted database
// of a busy practice: 10,000 items below their stock alert, 10,000 lots
// expiring within 30 days, 10,000 overdue invoices and 100,000 appointments,
// 20,000 of them in the scans' nine-day window (40,000 more in the following
// 52 days, 40,000 in the past year). Targets: a scan that creates everything
// and a second scan that finds nothing new each under 1 s; the 60-day
// worklist, with the text of its answer, under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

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

constexpr int kPatients = 5'000;
constexpr int kItems = 10'000;
constexpr int kLots = 10'000;
constexpr int kInvoices = 10'000;
constexpr int kWindowAppointments = 20'000;
constexpr int kLaterAppointments = 40'000;
constexpr int kPastAppointments = 40'000;

// 2026-03-05 10:00 in America/Chicago.
constexpr chr::seconds kNow{1'772'726'400};

std::string day(int offset) {
    const chr::year_month_day ymd{chr::sys_days{chr::year{2026} / 3 / 5} + chr::days{offset}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

struct Data {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;

    Data() {
        pool = db::open_database(std::nullopt, states, nullptr);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto patient = conn->prepare("INSERT INTO patients (id, first_name, last_name, phone) VALUES (?, ?, 'Bench', ?)");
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
        for (int i = 0; i < kItems; ++i) {
            item.reset();
            item.bind(1, fmt::format("item-{:05d}", i)).bind(2, fmt::format("Item {:05d}", i)).bind(3, static_cast<double>(i % 10)).run();
        }
        auto lot = conn->prepare(
            "INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES (?, ?, ?, ?, 5)");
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
        for (int v = 0; v < kInvoices; ++v) {
            invoice.reset();
            invoice.bind(1, fmt::format("inv-{:05d}", v))
                .bind(2, fmt::format("F-{:05d}", v))
                .bind(3, fmt::format("pat-{:05d}", v % kPatients))
                .bind(4, day(-(v % 60) - 1))
                .run();
        }
        auto appointment = conn->prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, reminder_minutes_before) "
            "VALUES (?, ?, ?, ?, '23:59', 'scheduled', ?)");
        int n = 0;
        auto add = [&](int offset) {
            appointment.reset();
            appointment.bind(1, fmt::format("appt-{:06d}", n))
                .bind(2, fmt::format("pat-{:05d}", n % kPatients))
                .bind(3, day(offset))
                .bind(4, fmt::format("{:02d}:{:02d}", 8 + n % 10, n % 4 * 15))
                .bind(5, n % 5 == 0 ? std::optional<std::int64_t>(120) : std::nullopt)
                .run();
            ++n;
        };
        for (int a = 0; a < kWindowAppointments; ++a) add(a % 9);
        for (int a = 0; a < kLaterAppointments; ++a) add(9 + a % 52);
        for (int a = 0; a < kPastAppointments; ++a) add(-1 - a % 365);
        auto recall = conn->prepare(
            "INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at) VALUES (?, ?, 'hygiene', ?)");
        for (int p = 0; p < kPatients; ++p) {
            recall.reset();
            recall.bind(1, fmt::format("rc-{:05d}", p))
                .bind(2, fmt::format("pat-{:05d}", p))
                .bind(3, fmt::format("{}T09:00:00Z", day(p % 120 - 90)))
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

void clear_notifications() { data().pool->execute("DELETE FROM notifications"); }

}  // namespace

// Every notification is new.
static void BM_ScanFirstRun(benchmark::State& state) {
    notifications::NotificationScanCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        clear_notifications();
        state.ResumeTiming();
        counts = notifications::run_notification_generators(*data().pool, "user-1", false);
    }
    state.counters["created"] = static_cast<double>(
        counts.low_stock_created + counts.expiring_lots_created + counts.overdue_invoices_created +
        counts.appointment_reminders_created + counts.recare_reminders_created);
}
BENCHMARK(BM_ScanFirstRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// Nothing changed since the last run.
static void BM_ScanSecondRun(benchmark::State& state) {
    clear_notifications();
    notifications::run_notification_generators(*data().pool, "user-1", false);
    std::int64_t created = 0;
    for (auto _ : state) {
        auto counts = notifications::run_notification_generators(*data().pool, "user-1", false);
        created = counts.low_stock_created + counts.expiring_lots_created + counts.overdue_invoices_created +
                  counts.appointment_reminders_created + counts.recare_reminders_created + counts.resolved_dismissed;
    }
    state.counters["created_or_dismissed"] = static_cast<double>(created);
}
BENCHMARK(BM_ScanSecondRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The command's whole answer: the list and its text.
static void BM_Worklist60Days(benchmark::State& state) {
    std::size_t items = 0;
    for (auto _ : state) {
        auto list = notifications::get_reminder_worklist(*data().pool, 60);
        items = list.size();
        auto text = core::list_text(list);
        benchmark::DoNotOptimize(text);
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Worklist60Days)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
    setenv("TZ", "America/Chicago", 1);
    tzset();
    core::Clock::set_source([] { return core::TimePoint{kNow}; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
