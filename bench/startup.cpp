// From process start to the first answered command: the real executable
// started headless on an existing database (created by a first start that is
// not measured), the address line read, one command sent and answered, the
// process ended. Target: a median ("p50_ms") of at most 150 ms on an idle
// machine. The keys live in a file keyring so that every start opens the
// same encrypted database.
//
// From process start to the signed-in window of a practice's computer, with
// and without LAN sync (StartToSignedInWindow*): the computer asks what the
// window asks once its session is restored (the start-up state, the open
// database, the practice's database opened, the first page's patients and
// permissions). With LAN sync, another computer hosts the practice and
// writes 300 patients before every start, so each start has a catch-up to
// take; the window starts sync once the practice's database is open, while
// the first page loads. "SyncBeforeDatabase" is the order the window had
// before: sync started right after the address, before the practice's
// database was open. Each start with LAN sync waits, after its first page,
// for the host's first catch-up page to be applied ("p50_caught_up_ms"), so
// the figure is known to include a real catch-up. Target: with and without
// LAN sync within 1.5 s of each other on an idle machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "lan_core.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

std::map<std::string, std::string> home_env(const testing::TempHome& home) {
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_CONFIG_HOME", (home.root() / "config").string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_DIR", (home.root() / "keyring").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// Starts the program, waits for its address and the answer to one command,
// then ends it. Returns the milliseconds from the start to the answer, or a
// negative number when either does not come; `to_address` is set to the
// milliseconds until the address line.
double start_and_ask(const testing::TempHome& home, double* to_address = nullptr, const char* binary = TALVENORA_BIN) {
    auto start = std::chrono::steady_clock::now();
    testing::ChildProcess core({binary, "--headless", "--port", "0"}, home_env(home));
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
// The same starts, each followed by one of another build of the program named
// by TALVENORA_BENCH_BASELINE_BIN (a copy kept from before a change): both
// medians come from one run under the same load. Each program has a data
// folder of its own: the desktop's link handler names the executable, so two
// programs taking turns on one folder would each register it again (xdg-mime
// and its children) at every start, and that would be the figure.
static void BM_StartToFirstAnswerAgainstBaseline(benchmark::State& state) {
    const char* baseline = std::getenv("TALVENORA_BENCH_BASELINE_BIN");
    if (!baseline || !*baseline) {
        state.SkipWithError("TALVENORA_BENCH_BASELINE_BIN names no program to compare with");
        return;
    }
    testing::TempHome home, baseline_home;
    if (start_and_ask(baseline_home, nullptr, baseline) < 0 || start_and_ask(home) < 0) {
        state.SkipWithError("the first starts gave no answer");
        return;
    }
    std::vector<double> millis, before;
    for (auto _ : state) {
        const double then = start_and_ask(baseline_home, nullptr, baseline);
        const double now = start_and_ask(home);
        if (then < 0 || now < 0) state.SkipWithError("no answer");
        before.push_back(then);
        millis.push_back(now);
        state.SetIterationTime(now / 1000.0);
    }
    std::sort(millis.begin(), millis.end());
    std::sort(before.begin(), before.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p50_baseline_ms"] = before[before.size() / 2];
    state.counters["ratio"] = millis[millis.size() / 2] / before[before.size() / 2];
}
BENCHMARK(BM_StartToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_StartToFirstAnswerAgainstBaseline)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();
BENCHMARK(BM_StartToFirstAnswerRegisteringAgain)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// ---- a practice's computer, alone and with LAN sync -----------------------

namespace {

const std::string kPractice = "org-startup-practice";

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One computer of the practice (see lan_core.hpp).
struct Computer : bench::LanCore {
    void start_sync(const std::string& name) const { LanCore::start_sync(kPractice, name); }
};

// The host, running for the whole program with sync on, and the computer
// whose starts are measured, joined to it by invitation once.
struct Practice {
    testing::TempHome home;
    Computer host, desk;
    std::string targets;
    int written = 0;

    Practice() {
        host.device_id = "a1000000000000000000000000000000";
        desk.device_id = "b2000000000000000000000000000000";
        for (Computer* c : {&host, &desk}) {
            c->discovery_port = bench::free_udp_port();
            c->home = home.root() / c->device_id;
            targets += (targets.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(c->discovery_port);
        }
        host.launch(targets);
        host.call("crypto_bootstrap");
        host.ok("switch_organization_database", {{"organizationId", kPractice}});
        host.start_sync("Front desk");
        const std::string code = host.ok("local_sync_create_invite", {{"deviceId", host.device_id}})["code"];
        desk.launch(targets);
        desk.call("crypto_bootstrap");
        desk.ok("switch_organization_database", {{"organizationId", kPractice}});
        desk.ok("local_sync_join_with_invite", {{"inviteCode", code}});
        desk.start_sync("Desk 1");
        if (desk.process->wait_for_line("[LocalSync] Snapshot imported: ", std::chrono::seconds(120)).empty())
            throw std::runtime_error("the desk received no first copy");
        desk.stop();
    }
    ~Practice() {
        if (desk.process) desk.stop();
        if (host.process) host.stop();
    }
    // The host's work while the desk is off: what the desk's next start catches up on.
    void host_writes(int patients) {
        for (int i = 0; i < patients; ++i, ++written)
            host.ok("create_patient",
                    {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz " + std::to_string(written)}}}});
    }
};

enum class Sync { Off, AfterDatabase, BeforeDatabase };

struct WindowStart {
    double first_page_ms = 0;  // from the process start until the first page's answers are in
    double sync_start_ms = 0;  // how long the sync start the window asks for takes to answer
    double caught_up_ms = 0;   // from the process start until the host's first catch-up page is applied
};

// One start of the desk.
WindowStart start_to_signed_in_window(Practice& practice, Sync sync) {
    Computer& desk = practice.desk;
    const auto begin = std::chrono::steady_clock::now();
    desk.launch(sync == Sync::Off ? std::string() : practice.targets);
    std::future<double> started;
    auto start_sync = [&] {
        started = std::async(std::launch::async, [&desk] {
            const auto asked = std::chrono::steady_clock::now();
            desk.start_sync("Desk 1");
            return ms_since(asked);
        });
    };
    desk.ok("get_startup_error");
    desk.ok("get_current_database_info");
    if (sync == Sync::BeforeDatabase) start_sync();
    desk.ok("switch_organization_database", {{"organizationId", kPractice}});
    if (sync == Sync::AfterDatabase) start_sync();
    auto patients = std::async(std::launch::async, [&desk] { return desk.ok("get_patients"); });
    desk.ok("get_my_permissions");
    if (!patients.get().is_array()) throw std::runtime_error("the first page got no patient list");
    WindowStart out;
    out.first_page_ms = ms_since(begin);
    if (started.valid()) {
        out.sync_start_ms = started.get();
        // The catch-up really ran beside the first page.
        if (desk.process->wait_for_line("[SyncBridge] Sync response processed: ", std::chrono::seconds(60)).empty())
            throw std::runtime_error("the desk applied no catch-up page from the host");
        out.caught_up_ms = ms_since(begin);
    }
    return out;
}

}  // namespace

static void run_window_starts(benchmark::State& state, Sync sync) {
    static std::unique_ptr<Practice> practice;
    try {
        if (!practice) practice = std::make_unique<Practice>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> millis, sync_starts, caught_up;
    for (auto _ : state) {
        try {
            if (sync != Sync::Off) practice->host_writes(300);
            const WindowStart start = start_to_signed_in_window(*practice, sync);
            millis.push_back(start.first_page_ms);
            sync_starts.push_back(start.sync_start_ms);
            caught_up.push_back(start.caught_up_ms);
            state.SetIterationTime(start.first_page_ms / 1000.0);
            practice->desk.stop();
        } catch (const std::exception& e) {
            if (practice->desk.process) practice->desk.stop();
            state.SkipWithError(e.what());
            return;
        }
    }
    std::sort(millis.begin(), millis.end());
    std::sort(sync_starts.begin(), sync_starts.end());
    std::sort(caught_up.begin(), caught_up.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
    state.counters["p50_sync_start_ms"] = sync_starts[sync_starts.size() / 2];
    state.counters["p50_caught_up_ms"] = caught_up[caught_up.size() / 2];
}
static void BM_StartToSignedInWindowAlone(benchmark::State& state) {
    run_window_starts(state, Sync::Off);
}
static void BM_StartToSignedInWindowWithLanSync(benchmark::State& state) {
    run_window_starts(state, Sync::AfterDatabase);
}
static void BM_StartToSignedInWindowSyncBeforeDatabase(benchmark::State& state) {
    run_window_starts(state, Sync::BeforeDatabase);
}
BENCHMARK(BM_StartToSignedInWindowAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_StartToSignedInWindowWithLanSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_StartToSignedInWindowSyncBeforeDatabase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

BENCHMARK_MAIN();
