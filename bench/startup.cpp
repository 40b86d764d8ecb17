// From process start to the first answered command: the real executable
// started headless on an existing database (created by a first start that is
// not measured), the address line read, one command sent and answered, the
// process ended. Target: a median ("p50_ms") of at most 150 ms on an idle
// machine. The keys live in a file keyring so that every start opens the
// same encrypted database.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

std::map<std::string, std::string> home_env(const testing::TempHome& home) {
    return {{"HOME", (home.root() / "home").string()},  {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()}, {"XDG_CONFIG_HOME", (home.root() / "config").string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()}, {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_DIR", (home.root() / "keyring").string()}, {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// Starts the program, waits for its address and the answer to one command,
// then ends it. Returns the milliseconds from the start to the answer, or a
// negative number when either does not come; `to_address` is set to the
// milliseconds until the address line.
double start_and_ask(const testing::TempHome& home, double* to_address = nullptr) {
    auto start = std::chrono::steady_clock::now();
    testing::ChildProcess core({TALVENORA_BIN, "--headless", "--port", "0"}, home_env(home));
    std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
    if (to_address) {
        *to_address = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::smatch m;
    if (!std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
        return -1;
    }
    auto r = testing::http_request(static_cast<std::uint16_t>(std::stoi(m[2])), "POST", "/ipc/get_patients",
                                   {{"X-Talvenora-Token", m[3].str()}}, "{}", m[1].str());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    core.terminate();
    return r.body.rfind("{\"", 0) == 0 ? ms : -1;
}

}  // namespace

// With `register_again`, the desktop's default is removed before every start,
// so each start runs xdg-mime again as every start did before a registration
// still in place was left alone: the figure before.
static void run_starts(benchmark::State& state, bool register_again) {
    testing::TempHome home;
    if (start_and_ask(home) < 0) {  // the first start creates and migrates the database
        state.SkipWithError("the first start gave no answer");
        return;
    }
    std::vector<double> millis, address;
    for (auto _ : state) {
        if (register_again) std::filesystem::remove(home.root() / "config" / "mimeapps.list");
        double to_address = 0;
        double ms = start_and_ask(home, &to_address);
        if (ms < 0) state.SkipWithError("no answer");
        millis.push_back(ms);
        address.push_back(to_address);
        state.SetIterationTime(ms / 1000.0);
    }
    std::nth_element(millis.begin(), millis.begin() + millis.size() / 2, millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    std::nth_element(address.begin(), address.begin() + address.size() / 2, address.end());
    state.counters["p50_address_ms"] = address[address.size() / 2];
}
static void BM_StartToFirstAnswer(benchmark::State& state) {
    run_starts(state, false);
}
static void BM_StartToFirstAnswerRegisteringAgain(benchmark::State& state) {
    run_starts(state, true);
}
BENCHMARK(BM_StartToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_StartToFirstAnswerRegisteringAgain)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

BENCHMARK_MAIN();
