// Three computers of one practice on a busy machine: three `talvenora
// --headless` processes on 127.0.0.1 (a host and two followers joined by
// invitation), sharing the processors this program runs on with busy loops.
// Pin it to two processors to see a practice's older computer:
//
//     taskset -c 8,9 build/bench/bench_lan_busy_link
//
// TALVENORA_BUSY_LOOPS (default 4) busy loops `while :; do :; done` run
// beside the cores, on the same processors (they inherit this program's
// affinity); 0 measures a quiet machine. TALVENORA_BENCH_BIN runs another
// build of the core (the same benchmark before and after a change).
//
// - LiveDelivery: 1,200 mixed writes (a new patient, or a change to the notes
//   of one made earlier), 400 on each computer at 10 a second. A write is
//   delivered to another computer when a read of that computer's practice
//   file (a pass over the three every 100 ms or so) finds its notes; a later
//   write to the same row may hide an earlier one before a read sees it, so
//   `delivered` counts the deliveries seen and `missing` those of each row's
//   newest write still absent 60 s after the last write. Reports the
//   delivery p50 and p99 of those seen, the redials the followers logged
//   ("ended; dialling it again"), and whether every synchronized table is
//   equal on the three computers at the end.
// - FollowerCatchUp: one follower stops; the host makes 5,000 patients; the
//   time runs from the follower's restart until it holds all of them, with
//   its redials meanwhile.
// - PausedHost: the host is paused (SIGSTOP) for 20 s while the other two
//   write a patient every 100 ms each, three times; the time from the pause
//   to the first patient written on one of them that the other holds
//   (median and worst of the rounds), and whether every synchronized table
//   is equal on the three within 30 s of the host's return, each round.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The core the computers run: TALVENORA_BENCH_BIN, or this build's.
const char* bench_core_binary();
#define TALVENORA_BIN bench_core_binary()
#include "lan/net/computers_fixture.hpp"
#include "support/process.hpp"

const char* bench_core_binary() {
    const char* chosen = std::getenv("TALVENORA_BENCH_BIN");
    return chosen && *chosen ? chosen : TALVENORA_CORE_BIN;
}

using namespace talvenora;
using namespace talvenora::testing;

namespace {

std::size_t env_count(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The busy loops, ended when this goes.
struct BusyLoops {
    explicit BusyLoops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            loops.push_back(
                std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                               std::map<std::string, std::string>{}, "/dev/null"));
    }
    ~BusyLoops() {
        for (auto& l : loops) {
            l->terminate();
            l->wait(std::chrono::seconds(10));
        }
    }
    std::vector<std::unique_ptr<ChildProcess>> loops;
};

// How often the followers dialled their host again after a link ended.
std::size_t redials(const Computer& c) {
    std::ifstream in(c.home / "stdout.log");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::size_t n = 0;
    for (std::size_t at = text.find("ended; dialling it again at once"); at != std::string::npos;
         at = text.find("ended; dialling it again at once", at + 1))
        ++n;
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A practice of three running and following, with the busy loops on.
struct BusyPractice {
    BusyPractice() : practice(2) {
        practice.start();
        for (std::size_t i : {1, 2}) practice.all[i].line("[LocalSync] Snapshot imported: ", 120s);
        eventually({&practice.all[1], &practice.all[2]}, 120s, [&](const Computer& c) {
            const core::Json s = c.status();
            return s.value("status", "") == "Connected";
        });
        busy = std::make_unique<BusyLoops>(env_count("TALVENORA_BUSY_LOOPS", 4));
    }
    ~BusyPractice() { busy.reset(); }
    Practice practice;
    std::unique_ptr<BusyLoops> busy;
};

// Each computer's notes by patient id, read from its practice file.
std::map<std::string, std::string> notes_on(const Computer& c) {
    std::map<std::string, std::string> out;
    db::Connection conn = open_practice_file(c);
    if (!conn.is_open()) return out;
    auto st = conn.prepare("SELECT id, COALESCE(notes, '') FROM patients");
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
}

void LiveDelivery(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        BusyPractice busy;
        auto& all = busy.practice.all;
        for (auto& c : all) c.drain(10ms);
        struct Write {
            std::size_t on;
            std::string id, notes;
            Clock::time_point made;
            std::array<std::optional<Clock::time_point>, 3> seen{};
        };
        std::mutex m;
        std::vector<Write> writes;
        std::atomic<bool> writing{true};
        const auto began = Clock::now();
        std::vector<std::thread> writers;
        for (std::size_t w = 0; w < 3; ++w)
            writers.emplace_back([&, w] {
                std::vector<std::string> mine;
                for (int n = 0; n < 400; ++n) {
                    std::this_thread::sleep_until(began + std::chrono::milliseconds(100 * n));
                    const std::string notes = "w" + std::to_string(w) + "-" + std::to_string(n);
                    core::Json r;
                    std::string id;
                    if (n % 2 == 1 && !mine.empty()) {
                        id = mine[static_cast<std::size_t>(n) % mine.size()];
                        r = all[w].call("update_patient", {{"id", id}, {"input", {{"notes", notes}}}});
                    } else {
                        r = all[w].call("create_patient",
                                        {{"input", {{"first_name", notes}, {"last_name", "Busy"}, {"notes", notes}}}});
                        const core::Json made = r.value("ok", core::Json());
                        id = made.is_object() ? made.value("id", "") : "";
                        if (!id.empty()) mine.push_back(id);
                    }
                    if (!r.contains("ok") || id.empty()) continue;
                    std::lock_guard g(m);
                    writes.push_back(Write{w, id, notes, Clock::now(), {}});
                }
            });
        // The readers: a write is delivered once another computer holds its notes.
        std::thread reader([&] {
            for (;;) {
                const bool last = !writing;
                for (std::size_t c = 0; c < 3; ++c) {
                    const auto held = notes_on(all[c]);
                    const auto now = Clock::now();
                    std::lock_guard g(m);
                    for (auto& w : writes) {
                        if (w.on == c || w.seen[c]) continue;
                        auto it = held.find(w.id);
                        if (it != held.end() && it->second == w.notes) w.seen[c] = now;
                    }
                }
                if (last) return;
                std::this_thread::sleep_for(100ms);
            }
        });
        for (auto& t : writers) t.join();
        const auto last_write = Clock::now();
        // Every later write to a row hides an earlier one's notes: only the
        // newest write to each row is waited for.
        auto pending = [&] {
            std::lock_guard g(m);
            std::map<std::string, const Write*> newest;
            for (const auto& w : writes) newest[w.id] = &w;
            std::size_t n = 0;
            for (const auto& [id, w] : newest)
                for (std::size_t c = 0; c < 3; ++c) n += (c != w->on && !w->seen[c]) ? 1 : 0;
            return n;
        };
        while (pending() > 0 && Clock::now() - last_write < 60s) std::this_thread::sleep_for(200ms);
        writing = false;
        reader.join();
        std::vector<double> delays;
        std::size_t missing = 0;
        {
            std::lock_guard g(m);
            std::map<std::string, const Write*> newest;
            for (const auto& w : writes) newest[w.id] = &w;
            for (const auto& w : writes)
                for (std::size_t c = 0; c < 3; ++c) {
                    if (c == w.on) continue;
                    if (w.seen[c])
                        delays.push_back(std::chrono::duration<double>(*w.seen[c] - w.made).count());
                    else if (newest[w.id] == &w)
                        ++missing;
                }
            state.counters["writes"] = static_cast<double>(writes.size());
        }
        busy.busy.reset();
        const auto host = digest_tables(all[0]);
        const bool equal = host == digest_tables(all[1]) && host == digest_tables(all[2]);
        state.counters["delivery_p50_s"] = percentile(delays, 0.50);
        state.counters["delivery_p99_s"] = percentile(delays, 0.99);
        state.counters["delivered"] = static_cast<double>(delays.size());
        state.counters["missing"] = static_cast<double>(missing);
        state.counters["redials"] = static_cast<double>(redials(all[1]) + redials(all[2]));
        state.counters["tables_equal"] = equal ? 1 : 0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

void FollowerCatchUp(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        BusyPractice busy;
        auto& practice = busy.practice;
        Computer& host = practice.all[0];
        busy.busy.reset();  // the rows are made on a quiet machine
        practice.stop(2);
        std::vector<std::thread> makers;
        for (int t = 0; t < 4; ++t)
            makers.emplace_back([&, t] {
                for (int n = 0; n < 1250; ++n)
                    host.call(
                        "create_patient",
                        {{"input", {{"first_name", "Away" + std::to_string(t * 1250 + n)}, {"last_name", "Catch"}}}});
            });
        for (auto& t : makers) t.join();
        const std::string count = "SELECT COUNT(*) FROM patients WHERE last_name = 'Catch'";
        const std::string made = read_practice(host, count);
        busy.busy = std::make_unique<BusyLoops>(env_count("TALVENORA_BUSY_LOOPS", 4));
        const std::size_t before = redials(practice.all[2]);
        const auto began = Clock::now();
        practice.restart(2);
        const bool caught =
            draining_until(practice.all[2], 600s, [&] { return read_practice(practice.all[2], count) == made; });
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        state.counters["rows"] = std::stod(made.empty() ? "0" : made);
        state.counters["caught_up"] = caught ? 1 : 0;
        state.counters["catch_up_s"] = took;
        state.counters["redials"] = static_cast<double>(redials(practice.all[2]) - before);
        state.SetIterationTime(took);
    }
}

// The computer that hosts with both others connected, once every computer
// holds the three device keys (whichever takes over can admit the others);
// none while the practice has not settled so.
Computer* settled_host(std::vector<Computer>& all) try {
    Computer* host = nullptr;
    for (auto& c : all) {
        if (read_practice(c, "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0") != "3") return nullptr;
        if (c.status().value("status", "") != "Leader") continue;
        if (host) return nullptr;
        host = &c;
    }
    if (!host) return nullptr;
    int connected = 0;
    for (const auto& d : host->status().value("devices", core::Json::array()))
        connected += d.is_object() && d.value("connected", false);
    return connected == 2 ? host : nullptr;
} catch (const std::exception&) {
    return nullptr;  // a computer that does not answer yet
}

bool tables_equal(std::vector<Computer>& all) {
    const auto first = digest_tables(all[0]);
    return first == digest_tables(all[1]) && first == digest_tables(all[2]);
}

void PausedHost(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        BusyPractice busy;
        auto& all = busy.practice.all;
        std::vector<double> firsts;
        int equal_rounds = 0;
        const int rounds = 3;
        const auto began = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            Computer* host = nullptr;
            eventually({&all[0]}, 60s, [&](const Computer&) { return (host = settled_host(all)) != nullptr; });
            if (!host) break;
            std::vector<Computer*> others;
            for (auto& c : all)
                if (&c != host) others.push_back(&c);
            const std::string tag = "P" + std::to_string(round) + "-";
            std::atomic<bool> writing{true};
            std::vector<std::thread> writers;
            for (Computer* c : others)
                writers.emplace_back([&, c] {
                    for (int i = 0; writing; ++i) {
                        c->call("create_patient", {{"input",
                                                    {{"first_name", "P" + std::to_string(i)},
                                                     {"last_name", "Paused"},
                                                     {"city", tag + c->device_id.substr(0, 2)}}}});
                        std::this_thread::sleep_for(100ms);
                    }
                });
            const auto paused = Clock::now();
            ::kill(host->process->pid(), SIGSTOP);
            const auto from = [&](const Computer* c) {
                return "SELECT COUNT(*) FROM patients WHERE city = '" + tag + c->device_id.substr(0, 2) + "'";
            };
            std::optional<double> first;
            while (!first && Clock::now() - paused < 20s) {
                const std::string a = read_practice(*others[1], from(others[0]));
                const std::string b = read_practice(*others[0], from(others[1]));
                if ((!a.empty() && a != "0" && a != "(no key)") || (!b.empty() && b != "0" && b != "(no key)"))
                    first = std::chrono::duration<double>(Clock::now() - paused).count();
                else
                    std::this_thread::sleep_for(50ms);
            }
            firsts.push_back(first.value_or(-1));
            std::this_thread::sleep_until(paused + 20s);
            ::kill(host->process->pid(), SIGCONT);
            writing = false;
            for (auto& t : writers) t.join();
            const auto back = Clock::now();
            bool equal = false;
            while (!equal && Clock::now() - back < 30s) {
                equal = tables_equal(all);
                if (!equal) std::this_thread::sleep_for(250ms);
            }
            equal_rounds += equal ? 1 : 0;
            std::printf("[ paused host ] round %d: first change between the others after %.2f s; %s\n", round,
                        first.value_or(-1),
                        equal ? "equal within 30 s of the return" : "NOT equal 30 s after the return");
        }
        std::vector<double> seen;
        for (double f : firsts)
            if (f >= 0) seen.push_back(f);
        state.counters["pause_to_first_change_p50_s"] = percentile(seen, 0.5);
        state.counters["pause_to_first_change_max_s"] = seen.empty() ? -1 : *std::max_element(seen.begin(), seen.end());
        state.counters["rounds_without_change"] = static_cast<double>(firsts.size() - seen.size());
        state.counters["rounds_equal_after_return"] = static_cast<double>(equal_rounds);
        state.counters["redials"] = static_cast<double>(redials(all[0]) + redials(all[1]) + redials(all[2]));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

}  // namespace

BENCHMARK(LiveDelivery)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(FollowerCatchUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(PausedHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
