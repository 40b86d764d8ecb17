// Opening a database: a new file through all 98 schema steps, and a file
// already at version 99 (only the pool, the key and the version check).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/state.hpp"
#include "db/database.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

static void BM_OpenNewDatabase(benchmark::State& state) {
    talvenora::testing::TempHome home;
    int n = 0;
    for (auto _ : state) {
        core::SharedStates states;
        auto pool = db::open_database("bench-new-" + std::to_string(n++), states, nullptr);
        benchmark::DoNotOptimize(pool);
        pool->close();
    }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_OpenExistingVersion99(benchmark::State& state) {
    talvenora::testing::TempHome home;
    {
        core::SharedStates states;
        db::open_database(std::nullopt, states, nullptr)->close();
    }
    for (auto _ : state) {
        core::SharedStates states;
        auto pool = db::open_database(std::nullopt, states, nullptr);
        benchmark::DoNotOptimize(pool);
        pool->close();
    }
}
BENCHMARK(BM_OpenExistingVersion99)->Unit(benchmark::kMillisecond);
