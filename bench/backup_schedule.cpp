// The backup scheduler's two costs. Targets: a pass that finds nothing due
// under 5 ms; a scheduled backup of a 1 GB database (TALVENORA_BENCH_BACKUP_MB
// changes the size) measured beside a plain sequential copy of the same file.
//
//   IdlePass       backup_scheduler_tick with the schedule enabled and the
//                  latest slot backed up: one select and the date arithmetic
//   Baseline       1 MiB blocks read and written, then fdatasync
//   ScheduledRun   run_backup_to_destination whole (probe, sweep, integrity
//                  check, copy, checksum, manifest, renames, prune to 1)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/application.hpp"
#include "backup/schedule.hpp"
#include "backup/scheduled_run.hpp"
#include "backup/scheduler.hpp"
#include "core/clock.hpp"
#include "db/database.hpp"
#include "db/db_key.hpp"
#include "patients/local_time.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// Shared fixture for the baseline and the scheduled run, so both measure the same database file
// and write under the same temporary root. The idle pass doesn't use it and opens a small database
// of its own.
struct Source {
    testing::TempHome home;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<db::Pool> pool;
    fs::path out;
    std::uint64_t bytes = 0;
};

Source& source() {
    // Built on the first call and returned as is afterwards. Both callers fetch it ahead of their
    // timing loops, so filling the database never counts as measured time.
    static Source* s = [] {
        // Has to be in the environment before the Application is constructed and the database
        // opened.
        setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
        auto* src = new Source;
        src->app = std::make_unique<app::Application>();
        src->pool = db::open_database(std::nullopt, src->app->states, nullptr);
        src->out = src->home.root() / "out";
        fs::create_directories(src->out);
        const char* mb = std::getenv("TALVENORA_BENCH_BACKUP_MB");
        // The variable is in MiB; unset means 1024, or 1073741824 bytes. Text that isn't a number
        // makes atoll return 0, which leaves the table empty.
        const std::int64_t target = (mb ? std::atoll(mb) : 1024) * 1024 * 1024;
        auto conn = src->pool->acquire();
        conn->execute("CREATE TABLE bench_blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
        const std::int64_t blobs = target / 4096;
        // One transaction per 4096 rows, about 16 MiB of blobs, avoids a commit for each row. The
        // default size gives 262144 rows in 64 batches; 20 MiB gives 5120 rows, a batch of 4096
        // and then, through std::min, one of 1024.
        for (std::int64_t done = 0; done < blobs; done += 4096) {
            db::Transaction tx(*conn);
            auto st = conn->prepare("INSERT INTO bench_blobs (data) VALUES (randomblob(4096))");
            for (std::int64_t i = done; i < std::min(blobs, done + 4096); ++i) {
                st.reset();
                st.run();
            }
            tx.commit();
        }
        src->bytes = fs::file_size(src->pool->path());
        return src;
    }();
    return *s;
}

// A clock that moves one second per call, so each run gets a name of its own.
void stepping_clock() {
    static std::atomic<std::int64_t> tick{0};
    const core::TimePoint start = std::chrono::system_clock::now();
    // The start time is captured by value, while the static counter carries on across calls:
    // installing the clock again doesn't take it back to zero.
    core::Clock::set_source([start] { return start + std::chrono::seconds(tick++); });
}

}  // namespace

static void BM_IdlePass(benchmark::State& state) {
    testing::TempHome home;
    setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
    app::Application app;
    auto pool = db::open_database(std::nullopt, app.states, nullptr);
    const fs::path dest = home.root() / "dest";
    fs::create_directories(dest);
    // This is an UPDATE, so it relies on open_database having already created the 'singleton' row.
    // Both timestamps are set to now so that the tick finds no slot outstanding.
    pool->acquire()
        ->prepare(
            "UPDATE backup_settings SET enabled = 1, destination_path = ?, last_backup_at = ?, "
            "last_attempt_at = ?, last_backup_result = 'success' WHERE id = 'singleton'")
        .bind(1, dest.string())
        .bind(2, core::rfc3339_now())
        .bind(3, core::rfc3339_now())
        .run();
    // Looked up once, outside the loop, to keep the zone lookup out of the per-tick figure.
    const auto* zone = patients::local_zone();
    for (auto _ : state) {
        auto error = backup::backup_scheduler_tick(app.states, app.events, zone);
        if (error) {
            state.SkipWithError(error->c_str());
            break;
        }
    }
    // A default-constructed iterator is the end, so inequality means dest holds at least one
    // entry. The result is then reported as an error instead of as a slow idle pass.
    if (fs::directory_iterator(dest) != fs::directory_iterator()) state.SkipWithError("an idle pass wrote a backup");
    pool->close();
}

static void BM_Baseline(benchmark::State& state) {
    Source& s = source();
    const fs::path dest = s.out / "baseline.db";
    for (auto _ : state) {
        // Removal is untimed but required: O_EXCL makes the open below fail if the previous
        // iteration's copy still exists. The sync flushes earlier dirty pages so their writeback
        // isn't charged to this copy.
        state.PauseTiming();
        fs::remove(dest);
        ::sync();
        state.ResumeTiming();
        int in = ::open(s.pool->path().c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n <= 0) break;
            // write may accept fewer bytes than asked, so the loop resumes at the offset reached
            // until the whole block is out.
            for (ssize_t done = 0; done < n;)
                done += ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        }
        ::fdatasync(out);
        ::close(out);
        ::close(in);
    }
    fs::remove(dest);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
    state.counters["source_mib"] = static_cast<double>(s.bytes) / (1024.0 * 1024.0);
}

static void BM_ScheduledRun(benchmark::State& state) {
    Source& s = source();
    const fs::path dest = s.out / "scheduled";
    fs::create_directories(dest);
    // Installed before the first run, since the iterations share one destination directory and
    // their names must differ.
    stepping_clock();
    backup::RunEnvironment env;
    env.events = &s.app->events;
    env.runtime = &s.app->runtime;
    env.app_data = platform::app_data_dir();
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        try {
            backup::run_backup_to_destination(*s.pool, dest.string(), "personal.db", 1, env, 99);
        } catch (const std::exception& e) {
            // Catching here rather than letting the exception escape means the clock reset and the
            // cleanup below still run after a failed backup.
            state.SkipWithError(e.what());
            break;
        }
    }
    // The clock source is global to the process, so the stepping one must not outlive this
    // benchmark.
    core::Clock::set_source({});
    fs::remove_all(dest);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.bytes));
    state.counters["source_mib"] = static_cast<double>(s.bytes) / (1024.0 * 1024.0);
}

BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);
// The count is fixed at three, the same as for the scheduled run, instead of letting the library
// pick one; at the default size that is already about 3 GiB copied.
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScheduledRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
