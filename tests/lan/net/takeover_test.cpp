// The computer hosting sync goes away while the others write: killed,
// closed for a while or paused. The other two notice within moments, one of
// them takes over, what they write meanwhile travels between them, the
// returning computer follows, the practice's tables end equal, and at no
// moment do two computers host.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "computers_fixture.hpp"
#include "core/json.hpp"
#include "members_fixture.hpp"

namespace talvenora::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A count read from the computer's practice file; -1 while it cannot be read.
std::int64_t count_rows_on(const Computer& c, const std::string& sql) {
    try {
        const std::string n = read_practice(c, sql);
        return n.empty() ? -1 : std::stoll(n);
    } catch (const std::exception&) {
        return -1;
    }
}

// Asks every computer that is up for its status every 100 ms, each from a
// thread of its own so that a paused one holds up no other, and keeps the
// first pair of answers that said "Leader" from two computers at once: two
// answers overlap when each was asked before the other answered. A paused
// computer is asked too; its answer, given once it runs again, must not
// claim a hosting that the others gave up on.
class HostWatch {
public:
    explicit HostWatch(std::vector<Computer*> all) {
        for (Computer* c : all) samplers_.push_back(std::make_unique<Sampler>(c));
        for (auto& s : samplers_) s->thread = std::thread([this, sampler = s.get()] { run(*sampler); });
    }
    ~HostWatch() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& s : samplers_)
            if (s->thread.joinable()) s->thread.join();
    }
    // While a computer's process is ended or replaced it is not asked;
    // setting it down waits for the answer being awaited.
    void set_down(const Computer& c, bool down) {
        for (auto& s : samplers_) {
            if (s->computer != &c) continue;
            std::lock_guard g(s->mutex);
            s->down = down;
        }
    }
    std::string two_hosts() {
        std::lock_guard g(mutex_);
        return two_hosts_;
    }
    int samples() const { return samples_; }

private:
    struct Sampler {
        explicit Sampler(Computer* c) : computer(c) {}
        Computer* computer;
        std::mutex mutex;  // held across one sample; guards `down`
        bool down = false;
        std::thread thread;
    };
    struct LeaderAnswer {
        const Computer* computer;
        Steady::time_point asked, answered;
    };

    void run(Sampler& s) {
        while (!stop_) {
            const auto next = Steady::now() + 100ms;
            {
                std::lock_guard g(s.mutex);
                if (!s.down && s.computer->process) {
                    const auto asked = Steady::now();
                    bool leader = false, answered = false;
                    try {
                        leader = s.computer->status().value("status", "") == "Leader";
                        answered = true;
                    } catch (const std::exception&) {
                    }
                    if (answered) {
                        ++samples_;
                        if (leader) note({s.computer, asked, Steady::now()});
                    }
                }
            }
            std::this_thread::sleep_until(next);
        }
    }
    void note(const LeaderAnswer& a) {
        std::lock_guard g(mutex_);
        for (const LeaderAnswer& b : leaders_) {
            if (b.computer == a.computer || b.answered < a.asked || a.answered < b.asked) continue;
            if (two_hosts_.empty())
                two_hosts_ = b.computer->device_id.substr(0, 2) + " and " + a.computer->device_id.substr(0, 2);
        }
        // Answers older than any that can still be awaited (a 60 s pause) are dropped.
        std::erase_if(leaders_, [&](const LeaderAnswer& b) { return a.answered - b.answered > 120s; });
        leaders_.push_back(a);
    }

    std::vector<std::unique_ptr<Sampler>> samplers_;
    std::mutex mutex_;  // guards leaders_ and two_hosts_
    std::vector<LeaderAnswer> leaders_;
    std::string two_hosts_;
    std::atomic<int> samples_{0};
    std::atomic<bool> stop_{false};
};

// How the host goes away and comes back.
// A pause of three seconds outlasts the followers' patience with a silent
// host but is over before a late announcement would have shown it long.
enum class Away { Killed, ClosedThirtySeconds, PausedThreeSeconds, PausedSixtySeconds };

bool paused(Away away) {
    return away == Away::PausedThreeSeconds || away == Away::PausedSixtySeconds;
}

// Three desks of one practice, every one admitted and holding the
// practice's copy: shared desks joined by invitation with no member signed
// in, or, given `members`, desks on which each member signed in and had the
// cloud vouch for the desk's key.
struct Desks {
    const SignedInMembers* members;
    std::unique_ptr<Practice> practice;

    explicit Desks(const SignedInMembers* signed_in = nullptr) : members(signed_in) {
        practice = std::make_unique<Practice>(2, std::map<std::string, std::string>{},
                                              members ? members->env() : std::map<std::string, std::string>{});
        practice->start();
        for (std::size_t i = 1; i < 3; ++i)
            EXPECT_NE(at(i).line("[LocalSync] Snapshot imported: ", 60s), "") << at(i).errors();
        if (!members) return;
        for (std::size_t i = 0; i < 3; ++i) members->sign_in(i, at(i));
        const bool vouched = eventually(all(), 30s, [](const Computer& c) {
            return count_rows_on(c, "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0 AND user_id <> ''") == 3;
        });
        EXPECT_TRUE(vouched) << every_log();
    }
    std::vector<Computer*> all() {
        std::vector<Computer*> out;
        for (auto& c : practice->all) out.push_back(&c);
        return out;
    }
    Computer& at(std::size_t i) { return practice->all[i]; }
    // What each computer said: a round that never settled shows who waited on whom.
    std::string every_log() {
        std::string out;
        for (auto& c : practice->all)
            out += "--- " + c.device_id + " errors\n" + c.errors() + "--- its output\n" + c.output_tail(60);
        return out;
    }
    std::size_t index_of(const Computer& c) { return static_cast<std::size_t>(&c - practice->all.data()); }
    // A desk back on its own data; its member signs in again before its sync
    // starts. `up` runs once its new process answers, before either.
    void restart(std::size_t i, const std::function<void()>& up = {}) {
        practice->restart(i, [this, i, up](Computer& c) {
            if (up) up();
            if (members) members->sign_in(i, c);
        });
    }

    // The computer that hosts once one hosts with the other two connected to
    // it and every desk holds the three key rows, within `limit`; none otherwise.
    Computer* settled_host(std::chrono::seconds limit) {
        Computer* host = nullptr;
        const auto end = Steady::now() + limit;
        while (Steady::now() < end) {
            host = nullptr;
            int hosts = 0;
            for (auto& c : practice->all) {
                if (c.status().value("status", "") != "Leader") continue;
                ++hosts;
                host = &c;
            }
            // Every desk holds every desk's key row: whichever takes over can admit the others.
            const bool keys = std::all_of(practice->all.begin(), practice->all.end(), [](const Computer& c) {
                return count_rows_on(c, "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0") == 3;
            });
            if (hosts == 1 && keys) {
                int connected = 0;
                const core::Json devices = host->status().value("devices", core::Json::array());
                for (const auto& d : devices) connected += d.is_object() && d.value("connected", false);
                if (connected == 2) return host;
            }
            std::this_thread::sleep_for(250ms);
        }
        return nullptr;
    }
};

// Writes a patient of `city` on `c` every 100 ms until stopped.
class Writer {
public:
    Writer(const Computer& c, std::string city)
        : thread_([&c, city = std::move(city), this] {
              for (int i = 0; !stop_; ++i) {
                  c.call("create_patient",
                         {{"input",
                           {{"first_name", "W" + std::to_string(i)}, {"last_name", "Takeover"}, {"city", city}}}});
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One round: the host goes away as `away` says while the other two write;
// the time from its going to the first patient written on one of them
// after it that is on the other. The host is back when it returns.
std::optional<Steady::duration> lose_the_host(Desks& desks, HostWatch& watch, Computer& host, Away away,
                                              const std::string& tag) {
    std::vector<Computer*> others;
    for (auto& c : desks.practice->all)
        if (&c != &host) others.push_back(&c);
    Computer& x = *others[0];
    Computer& y = *others[1];
    watch.set_down(host, true);
    const std::size_t index = desks.index_of(host);
    const auto gone = Steady::now();
    switch (away) {
        case Away::Killed:
            ::kill(host.process->pid(), SIGKILL);
            host.process->wait(10s);
            host.process.reset();
            break;
        case Away::ClosedThirtySeconds:
            desks.practice->stop(index);
            break;
        case Away::PausedThreeSeconds:
        case Away::PausedSixtySeconds:
            ::kill(host.process->pid(), SIGSTOP);
            break;
    }
    // Asked while paused: the answer comes once it runs again.
    if (paused(away)) watch.set_down(host, false);
    std::thread short_pause;
    if (away == Away::PausedThreeSeconds)
        short_pause = std::thread([&host, gone] {
            std::this_thread::sleep_until(gone + 3s);
            ::kill(host.process->pid(), SIGCONT);
        });
    std::optional<Steady::duration> first;
    {
        Writer on_x(x, tag + x.device_id.substr(0, 2));
        Writer on_y(y, tag + y.device_id.substr(0, 2));
        const auto sql = [&](const Computer& from) {
            return "SELECT COUNT(*) FROM patients WHERE city = '" + tag + from.device_id.substr(0, 2) + "'";
        };
        while (Steady::now() - gone < 60s) {
            if (count_rows_on(y, sql(x)) > 0 || count_rows_on(x, sql(y)) > 0) {
                first = Steady::now() - gone;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // A few more writes travel each way with the new host in place.
        while (first && Steady::now() - gone < 90s && (count_rows_on(y, sql(x)) < 3 || count_rows_on(x, sql(y)) < 3))
            std::this_thread::sleep_for(50ms);
    }
    if (short_pause.joinable()) short_pause.join();
    // Asked again as soon as its new process answers, before its sync starts.
    const auto up = [&] { watch.set_down(host, false); };
    switch (away) {
        case Away::Killed:
            desks.restart(index, up);
            break;
        case Away::ClosedThirtySeconds:
            std::this_thread::sleep_until(gone + 30s);
            desks.restart(index, up);
            break;
        case Away::PausedThreeSeconds:
            break;
        case Away::PausedSixtySeconds:
            std::this_thread::sleep_until(gone + 60s);
            ::kill(host.process->pid(), SIGCONT);
            break;
    }
    return first;
}

// The host is killed five times, then closed for 30 s, then paused twice for
// 3 s and once for 60 s, each time while the other two write: what they write crosses between them
// while the host is away (the time from its going is printed and the kills'
// median recorded), one host settles after each return, every table ends
// equal within 30 s of the last return, and no sample finds two hosts.
void lose_the_host_again_and_again(Desks& desks) {
    std::vector<Computer*> all = desks.all();
    HostWatch watch(all);
    Computer* host = desks.settled_host(60s);
    ASSERT_NE(host, nullptr) << desks.at(0).status().dump() << desks.at(1).status().dump()
                             << desks.at(2).status().dump();

    struct Round {
        Away away;
        int times;
    };
    const Round rounds[] = {{Away::Killed, 5},
                            {Away::ClosedThirtySeconds, 1},
                            {Away::PausedThreeSeconds, 2},
                            {Away::PausedSixtySeconds, 1}};
    std::vector<double> killed_ms;
    int n = 0;
    for (const Round& round : rounds) {
        for (int i = 0; i < round.times; ++i) {
            const std::string tag = "R" + std::to_string(++n) + "-";
            const std::string was = host->device_id;
            auto first = lose_the_host(desks, watch, *host, round.away, tag);
            ASSERT_TRUE(first) << tag << " nothing written after the host went travelled between the other two\n"
                               << desks.every_log();
            const double ms = std::chrono::duration<double, std::milli>(*first).count();
            std::printf("[ takeover ] round %s host %s away (%d): first change between the others after %.0f ms\n",
                        tag.c_str(), was.substr(0, 2).c_str(), static_cast<int>(round.away), ms);
            if (round.away == Away::Killed) killed_ms.push_back(ms);
            host = desks.settled_host(60s);
            ASSERT_NE(host, nullptr) << tag << " no single host after the return\n"
                                     << desks.at(0).status().dump() << desks.at(1).status().dump()
                                     << desks.at(2).status().dump();
        }
    }
    std::sort(killed_ms.begin(), killed_ms.end());
    ::testing::Test::RecordProperty("killed_median_ms", std::to_string(killed_ms[killed_ms.size() / 2]));
    std::printf("[ takeover ] killed host: median %.0f ms of %zu\n", killed_ms[killed_ms.size() / 2], killed_ms.size());

    // Within 30 s of the last return every synchronized table is equal.
    std::map<std::string, TableDigest> first;
    const bool equal = eventually(all, 30s, [&](const Computer& c) {
        auto d = digest_tables(c);
        if (&c == all[0]) first = d;
        return d == first;
    });
    if (!equal) {
        auto a = digest_tables(*all[0]), b = digest_tables(*all[1]), c = digest_tables(*all[2]);
        for (const auto& [table, digest] : a)
            EXPECT_TRUE(digest == b[table] && digest == c[table])
                << table << ": " << digest.rows << " / " << b[table].rows << " / " << c[table].rows;
    }
    watch.stop();
    EXPECT_GT(watch.samples(), 100);
    EXPECT_EQ(watch.two_hosts(), "") << "two computers hosted at once";
}

TEST(Computers, AHostKilledClosedOrPausedIsReplacedAndTheSharedDesksEndEqual) {
    Desks desks;
    lose_the_host_again_and_again(desks);
}

TEST(Computers, AHostKilledClosedOrPausedIsReplacedAndTheSignedInDesksEndEqual) {
    SignedInMembers members({"Ana", "Bea", "Ciro"});
    Desks desks(&members);
    lose_the_host_again_and_again(desks);
}

// Two computers that both hold the practice's key start within a second of
// each other: one hosts (the other follows it at once, without waiting out
// the quiet start), never both, and a write crosses.
TEST(Computers, TwoDesksStartedTogetherEndWithOneHost) {
    Practice practice(1);
    practice.start();
    ASSERT_NE(practice.all[1].line("[LocalSync] Snapshot imported: ", 60s), "") << practice.all[1].errors();
    practice.stop(1);
    practice.stop(0);
    std::thread first([&] { practice.restart(0); });
    practice.restart(1);
    first.join();
    std::vector<Computer*> both{&practice.all[0], &practice.all[1]};
    HostWatch watch(both);
    std::vector<std::string> statuses;
    ASSERT_TRUE(eventually(both, 30s,
                           [&](const Computer& c) {
                               const core::Json s = c.status();
                               const std::string status = s.value("status", "");
                               if (status == "Leader") {
                                   int connected = 0;
                                   for (const auto& d : s.value("devices", core::Json::array()))
                                       connected += d.is_object() && d.value("connected", false);
                                   return connected == 1;
                               }
                               return status == "Connected";
                           }))
        << practice.all[0].status().dump() << practice.all[1].status().dump();
    const core::Json made = practice.all[1].ok(
        "create_patient", {{"input", {{"first_name", "Together"}, {"last_name", "Start"}, {"city", "Both"}}}});
    ASSERT_TRUE(made.is_object());
    EXPECT_TRUE(eventually({&practice.all[0]}, 10s, [](const Computer& c) {
        return count_rows_on(c, "SELECT COUNT(*) FROM patients WHERE city = 'Both'") == 1;
    }));
    // Long enough for a second host to show itself, were there one.
    std::this_thread::sleep_for(5s);
    watch.stop();
    EXPECT_EQ(watch.two_hosts(), "");
}

}  // namespace
}  // namespace talvenora::testing
