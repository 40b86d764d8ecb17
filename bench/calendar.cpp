// The calendar push on an encrypted database of a busy practice, against the
// stand-in providers on 127.0.0.1: 100,000 appointments.
//   BM_PassWithNothingToPush: every appointment has a synced link; a drain
//     (access token, the two reconciliations, the queue read) finds nothing.
//     Target: 200 ms.
//   BM_QueueReadOverPendingLinks: every link is pending; the read of the 25
//     oldest. Target: 20 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "calendar/oauth.hpp"
#include "calendar/worker.hpp"
#include "cloud/org_name.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/fake_calendar.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// Ids are padded to six digits, enough for this count, so their text order is their numeric order.
constexpr int kAppointments = 100'000;

struct Data {
    testing::TempHome home;
    testing::FakeCalendar provider;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;
    calendar::CalendarSyncState sync_state;

    // link_status goes into every link, and it is the only thing that differs between the two
    // benchmarks. Each therefore builds its own database instead of sharing one.
    explicit Data(const char* link_status) {
        // Set before anything calls the calendar code, and with overwrite on: a later Data has its
        // own provider, and its address must replace the one left by the Data before it.
        for (const char* name : {"TALVENORA_CALENDAR_MS_LOGIN_URL", "TALVENORA_CALENDAR_GRAPH_URL"})
            setenv(name, provider.url().c_str(), 1);
        pool = db::open_database(std::nullopt, states, nullptr);
        {
            // The connection lives only in this block, so it is gone before the settings below are
            // written through the pool.
            auto conn = pool->acquire();
            db::Transaction tx(*conn);
            conn->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
            auto appt = conn->prepare(
                "INSERT INTO appointments (id, patient_id, date, start_time, end_time, updated_at) VALUES "
                "(?, 'p1', '2026-03-05', '09:00', '09:30', '2026-03-01T10:00:00.000+00:00')");
            auto link = conn->prepare(
                "INSERT INTO calendar_sync_links (id, appointment_id, provider, external_event_id, sync_status, "
                "updated_at) VALUES (?, ?, 'microsoft', ?, ?, ?)");
            // Each link's time is a day later than its appointment's updated_at. The clock part
            // wraps after 86,400 rows, so the last 13,600 links share their times with the first
            // ones: links 0 and 86,400 both have 00:00:00.
            for (int i = 0; i < kAppointments; ++i) {
                const std::string id = fmt::format("appt-{:06d}", i);
                appt.reset();
                appt.bind(1, id).run();
                link.reset();
                link.bind(1, "cal-" + id + "-microsoft")
                    .bind(2, id)
                    .bind(3, fmt::format("AAMk/{:06d}+Q==", i))
                    .bind(4, link_status)
                    .bind(5, fmt::format("2026-03-02 {:02d}:{:02d}:{:02d}.000", i / 3600 % 24, i / 60 % 60, i % 60))
                    .run();
            }
            tx.commit();
        }
        cloud::write_device_setting(*pool, "calendar_sync_enabled", "1");
        cloud::write_device_setting(*pool, "calendar_client_id", "ms-client");
        // The token is issued for the same client id that was stored just above; the two strings
        // have to stay equal.
        calendar::write_calendar_secret("ms-refresh-token", provider.issue_refresh_token("microsoft", "ms-client"));
    }
    // This body runs before any member is destroyed, so the pool is closed and the provider
    // stopped while both still exist.
    ~Data() {
        pool->close();
        provider.stop();
    }
};

void BM_PassWithNothingToPush(benchmark::State& state) {
    Data data("synced");
    for (auto _ : state) {
        auto outcome = calendar::drain_calendar_queue(*data.pool, data.sync_state);
        // A missing result is tested first, so the counts are read only when there is one. Any
        // create, update or delete means the pass had work, and its time would not be that of an
        // idle pass.
        if (!outcome.result || outcome.result->created + outcome.result->updated + outcome.result->deleted != 0)
            state.SkipWithError(outcome.error ? outcome.error->what() : "the pass pushed something");
    }
}
BENCHMARK(BM_PassWithNothingToPush)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_QueueReadOverPendingLinks(benchmark::State& state) {
    Data data("pending");
    for (auto _ : state) {
        auto rows = calendar::read_calendar_queue(*data.pool, "microsoft");
        // Every iteration must find a full batch again, so this also shows that reading leaves the
        // links pending.
        if (rows.size() != calendar::kQueueBatch) state.SkipWithError("the queue read no full batch");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_QueueReadOverPendingLinks)->Unit(benchmark::kMillisecond);

}  // namespace
