// Opening a large practice whose patient search must be made again (the
// first open after an upgrade, a file restored from an older version): the
// open until the practice is published, and the fill of the search's table
// that follows it in the background, until the search answers. 100,000
// patients, or the number TALVENORA_BENCH_PATIENTS gives. Goals: the open does
// not grow with the practice, the fill of 100,000 patients ≤ 10 s quiet.
// Run pinned to two processors (taskset -c 4,5) as the goals are stated.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/application.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

int patient_count() {
    const char* n = std::getenv("TALVENORA_BENCH_PATIENTS");
    return n ? std::atoi(n) : 100'000;
}

const char* const kLastNames[] = {
    "Garcia",  "Hernandez", "Lopez",   "Martinez", "González", "Perez",   "Sánchez", "Ramirez",   "Cruz",   "Flores",
    "Gomez",   "Morales",   "Vázquez", "Reyes",    "Jimenez",  "Torres",  "Diaz",    "Gutiérrez", "Ruiz",   "Mendoza",
    "Aguilar", "Ortiz",     "Moreno",  "Castillo", "Romero",   "Alvarez", "Méndez",  "Chavez",    "Rivera", "Juarez"};

// The practice's file, built once through the schema steps, its patients as
// the bench of the search writes them.
struct Practice {
    testing::TempHome home;
    int patients = patient_count();

    Practice() {
        core::SharedStates states;
        auto pool = db::open_database(std::nullopt, states, nullptr);
        {
            auto conn = pool->acquire();
            db::Transaction tx(*conn);
            auto st = conn->prepare(
                "INSERT INTO patients (id, first_name, last_name, email, phone, country, id_type, id_number, "
                "identifiers, "
                "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'MX', 'CURP', ?, ?, 1, ?, ?)");
            for (int i = 0; i < patients; ++i) {
                const std::string curp = fmt::format("CURP{:08d}HDF", i);
                st.reset();
                st.bind(1, fmt::format("patient-{:06d}", i))
                    .bind(2, fmt::format("Nombre{}", i))
                    .bind(3, kLastNames[(i / 7) % 30])
                    .bind(4, fmt::format("user{}@example.com", i))
                    .bind(5, fmt::format("55 {:04d}-{:04d}", i % 10'000, (i * 7) % 10'000))
                    .bind(6, curp)
                    .bind(7, fmt::format(R"([{{"type":"CURP","value":"{}"}}])", curp))
                    .bind(8, "2025-01-01T00:00:00+00:00")
                    .bind(9, "2025-01-01T00:00:00+00:00");
                st.run();
            }
            tx.commit();
        }
        pool->close();
    }

    // Leaves the file as an older version left it: one of the search's
    // triggers written otherwise.
    void age() const {
        core::SharedStates states;
        auto pool = db::open_database(std::nullopt, states, nullptr);
        pool->execute(
            "DROP TRIGGER patients_search_ad; CREATE TRIGGER patients_search_ad AFTER DELETE ON patients BEGIN "
            "DELETE FROM patients_search WHERE patient_id = old.id; SELECT 1; END");
        pool->close();
    }
};

Practice& practice() {
    static Practice p;
    return p;
}

}  // namespace

// Manual time: the open, until the practice is published; counters: the
// fill after it, until the search's table is complete.
static void BM_OpenLargePracticeWithSearchToRebuild(benchmark::State& state) {
    auto& p = practice();
    double fill_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        p.age();
        app::Application app;
        std::mutex mutex;
        std::condition_variable cv;
        bool ready = false;
        app.events.subscribe([&](const std::string& name, const core::Json& payload) {
            if (name != "db://search-index-progress" || payload["ready"] != true) return;
            std::lock_guard lock(mutex);
            ready = true;
            cv.notify_all();
        });
        const auto start = std::chrono::steady_clock::now();
        auto pool = db::open_database(std::nullopt, app.states, &app.events);
        const auto opened = std::chrono::steady_clock::now();
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return ready; });
        }
        const auto filled = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(opened - start).count());
        fill_ms += std::chrono::duration<double, std::milli>(filled - opened).count();
        ++runs;
        if (pool->query_int("SELECT COUNT(*) FROM patients_search") != p.patients) state.SkipWithError("incomplete");
        pool->close();
    }
    state.counters["fill_ms"] = runs ? fill_ms / runs : 0;
    state.counters["patients"] = p.patients;
}
BENCHMARK(BM_OpenLargePracticeWithSearchToRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
