// An argument object of many keys the command does not know, as anyone who
// may call a command can send one: {"patientId":"…","k00000":0,…} of 5,000,
// 20,000 and 60,000 keys (60,000 are about 650 KB), read by the strict
// reader with the bridge's tree budget and answered by get_patient through
// the real dispatcher on an open database. Reading the arguments must stay
// linear in their size: the time per key ("ns_per_key") about the same at
// every count, where a reader that looks each key up among those before it
// multiplies it by the count (its "_BigO" line fits N^2, with no scatter).
//
// Baseline: the same count of values as an array of the same key texts,
// which the reader never looks up, read in the same run; "x_array" is the
// object's time over the array's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "db/database.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// The bridge reads a body with a tree budget of three times its size, and
// never less than 32 MiB.
std::size_t bridge_budget(const std::string& text) {
    return std::max<std::size_t>(std::size_t{32} << 20, 3 * text.size());
}

// {"patientId":"patient-none","k00000":0,"k00001":0,…}
std::string object_text(int keys) {
    std::string t = R"({"patientId":"patient-none")";
    for (int i = 0; i < keys; ++i) t += fmt::format(R"(,"k{:05d}":0)", i);
    t += '}';
    return t;
}

// ["k00000","k00001",…]: as many values, as much text to read, no keys.
std::string array_text(int keys) {
    std::string t = "[";
    for (int i = 0; i < keys; ++i) t += fmt::format(R"({}"k{:05d}")", i ? "," : "", i);
    t += ']';
    return t;
}

struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool;
    Data() { pool = db::open_database(std::nullopt, app->states, nullptr); }
};

Data& data() {
    static Data d;
    return d;
}

// Seconds per read of the array of `keys` texts, measured once per count.
std::map<int, double>& array_seconds() {
    static std::map<int, double> seconds;
    return seconds;
}

void report(benchmark::State& state, int keys, double seconds_per_read) {
    state.SetComplexityN(keys);
    state.counters["keys"] = keys;
    state.counters["ns_per_key"] = seconds_per_read * 1e9 / keys;
    auto baseline = array_seconds().find(keys);
    if (baseline != array_seconds().end()) state.counters["x_array"] = seconds_per_read / baseline->second;
}

double seconds_per_iteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(state.iterations());
}

}  // namespace

// The baseline: runs first, so that the object's figures can be put over it.
static void BM_ReadArrayOfKeyTexts(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = array_text(keys);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        core::Json v = core::parse_strict(text, bridge_budget(text));
        benchmark::DoNotOptimize(v);
    }
    array_seconds()[keys] = seconds_per_iteration(state, start);
    state.SetComplexityN(keys);
    state.counters["ns_per_key"] = array_seconds()[keys] * 1e9 / keys;
}
BENCHMARK(BM_ReadArrayOfKeyTexts)->Arg(5000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Complexity();

// The strict reader alone on the object.
static void BM_ReadObjectOfUnknownKeys(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = object_text(keys);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        core::Json v = core::parse_strict(text, bridge_budget(text));
        benchmark::DoNotOptimize(v);
    }
    report(state, keys, seconds_per_iteration(state, start));
    state.counters["KiB_text"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_ReadObjectOfUnknownKeys)->Arg(5000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Complexity();

// The command road: the body read as the bridge reads it, then the command
// through the dispatcher, which answers that no such patient exists.
static void BM_CommandWithUnknownKeys(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::string text = object_text(keys);
    auto& app = *data().app;
    bool answered = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        core::Payload payload;
        payload.value = core::parse_strict(text, bridge_budget(text));
        core::Answer answer = app.dispatcher.call("get_patient", std::move(payload));
        answered = answered && !answer.ok && !answer.value.get<std::string>().empty();
        benchmark::DoNotOptimize(answer);
    }
    if (!answered) state.SkipWithError("get_patient did not refuse the unknown patient");
    report(state, keys, seconds_per_iteration(state, start));
}
BENCHMARK(BM_CommandWithUnknownKeys)->Arg(5000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->Complexity();
