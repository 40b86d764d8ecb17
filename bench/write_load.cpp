// A practice's write load on an encrypted file of 100,000 patients and
// 100,000 appointments: 8 clients through the real dispatcher, each a fixed
// number of operations mixing patient creates and edits, bookings, stock
// movements, invoices with two lines and their payments. Run once alone,
// once beside 4 slow readers (the whole calendar, a one-letter patient
// search) that keep reading until the writers are done, and once beside a
// single reader repeating the heaviest read there is, the one-letter search
// over every patient with no limit, and once beside two of them.
//
// Run it also on two cores, as on a practice's modest computer
// (`taskset -c 6,7 build/bench/bench_write_load`): there the targets are a
// p99 of 500 ms and a maximum of 1 s beside the one-letter search.
//
// Reported per run: operations per second, p50/p99/max write latency in ms
// and the number of writes answered with an error ("refused"), and of reads
// ("reads_refused"). Targets: nothing refused; p99 under 250 ms alone and
// under 500 ms beside the readers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;

namespace {

constexpr int kPatients = 100'000;
constexpr int kAppointments = 100'000;
constexpr int kItems = 20;
constexpr int kClients = 8;
constexpr int kOpsPerClient = 250;
constexpr int kReaders = 4;

struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool;
    std::vector<std::string> items;

    Data() {
        pool = db::open_database(std::nullopt, app->states, nullptr);
        {
            auto conn = pool->acquire();
            db::Transaction tx(*conn);
            auto p = conn->prepare(
                "INSERT INTO patients (id, first_name, last_name, email, phone, is_active, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, 1, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
            for (int i = 0; i < kPatients; ++i) {
                p.reset();
                p.bind(1, fmt::format("patient-{:06d}", i))
                    .bind(2, fmt::format("Ana{}", i))
                    .bind(3, fmt::format("Ruiz{}", i % 997))
                    .bind(4, fmt::format("user{}@example.com", i))
                    .bind(5, fmt::format("55{:08d}", i * 7))
                    .run();
            }
            auto a = conn->prepare(
                "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
                "created_at, updated_at) VALUES (?, ?, ?, '09:00', '09:30', 'scheduled', 'consultation', "
                "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
            for (int i = 0; i < kAppointments; ++i) {
                a.reset();
                a.bind(1, fmt::format("appt-{:06d}", i))
                    .bind(2, fmt::format("patient-{:06d}", (i * 7919) % kPatients))
                    .bind(3, fmt::format("2025-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28))
                    .run();
            }
            tx.commit();
        }
        pool->execute("ANALYZE");
        for (int i = 0; i < kItems; ++i) {
            auto r = call("create_inventory_item",
                          Json{{"input", {{"name", fmt::format("Guantes {}", i)}, {"quantity_in_stock", 1'000'000}}}});
            if (!r.ok) throw std::runtime_error("seed item: " + r.value.dump());
            items.push_back(r.value["id"].get<std::string>());
        }
    }

    core::Answer call(const std::string& name, const Json& args) { return app->dispatcher.call(name, args); }
};

Data& data() {
    static Data d;
    return d;
}

struct Outcome {
    std::vector<double> latencies_ms;
    int refused = 0;
    std::string first_refusal;
};

// One operation of the mix; each call is timed on its own.
void one_operation(Data& d, int client, int n, Outcome& out) {
    auto timed = [&](const std::string& name, const Json& args) -> core::Answer {
        auto start = std::chrono::steady_clock::now();
        core::Answer a = d.call(name, args);
        out.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!a.ok) {
            if (out.refused++ == 0) out.first_refusal = name + ": " + a.value.dump();
        }
        return a;
    };
    const std::string patient = fmt::format("patient-{:06d}", (client * 7919 + n * 31) % kPatients);
    switch (n % 6) {
        case 0:
            timed("create_patient",
                  Json{{"input",
                        {{"first_name", fmt::format("Nuevo{}", n)}, {"last_name", fmt::format("C{}", client)}}}});
            break;
        case 1:
            timed("update_patient", Json{{"id", patient}, {"input", {{"phone", fmt::format("55{:08d}", n)}}}});
            break;
        case 2:
            timed("create_appointment", Json{{"input",
                                              {{"patient_id", patient},
                                               {"date", fmt::format("2026-{:02d}-{:02d}", 1 + n % 12, 1 + n % 28)},
                                               {"start_time", "10:00"},
                                               {"end_time", "10:30"}}}});
            break;
        case 3:
            timed("adjust_stock", Json{{"input",
                                        {{"item_id", d.items[static_cast<std::size_t>(n + client) % d.items.size()]},
                                         {"quantity", 1},
                                         {"transaction_type", n % 2 ? "use" : "add"}}}});
            break;
        default: {
            core::Answer inv = timed(
                "create_invoice",
                Json{{"input",
                      {{"patient_id", patient},
                       {"items",
                        Json::array({Json{{"description", "Consulta"}, {"quantity", 1}, {"unit_price", 450.0}},
                                     Json{{"description", "Material"}, {"quantity", 2}, {"unit_price", 35.5}}})}}}});
            if (inv.ok) {
                timed("add_payment", Json{{"input",
                                           {{"invoice_id", inv.value["id"].get<std::string>()},
                                            {"amount", 100.0},
                                            {"payment_method", "cash"}}}});
            }
            break;
        }
    }
}

// One read as the bridge answers it: the command runs on the dispatcher and
// its written text is moved into the three pieces of the answer body
// ({"ok":, the text, }) that the socket is handed.
bool bridge_read(Data& d, const char* command, Json args) {
    std::promise<core::Answer> answered;
    auto answer = answered.get_future();
    core::Payload payload;
    payload.value = std::move(args);
    d.app->dispatcher.invoke(command, std::move(payload),
                             [&answered](core::Answer a) { answered.set_value(std::move(a)); });
    core::Answer a = answer.get();
    const bool ok = a.ok;
    std::vector<std::string> body;
    if (a.ok && a.text)
        body = {"{\"ok\":", std::move(*a.text), "}"};
    else
        body = {core::answer_body(a)};
    benchmark::DoNotOptimize(body);
    return ok;
}

// What reads beside the writers.
enum class Readers { none, mixed, letter_search, two_letter_searches };

void run_load(benchmark::State& state, Readers kind) {
    Data& d = data();
    for (auto _ : state) {
        std::atomic<bool> writers_done{false};
        std::atomic<int> reads{0};
        std::atomic<int> reads_refused{0};
        std::vector<std::thread> readers;
        if (kind != Readers::none) {
            const int count = kind == Readers::mixed ? kReaders : kind == Readers::two_letter_searches ? 2 : 1;
            for (int r = 0; r < count; ++r) {
                readers.emplace_back([&, r] {
                    while (!writers_done) {
                        bool ok = true;
                        if (kind == Readers::mixed && r % 2 == 0) {
                            ok = bridge_read(d, "get_appointments", Json::object());
                        } else {
                            ok = bridge_read(d, "search_patients", Json{{"query", "a"}});
                        }
                        if (!ok) ++reads_refused;
                        ++reads;
                    }
                });
            }
        }
        std::vector<Outcome> outcomes(kClients);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; n < kOpsPerClient; ++n) one_operation(d, c, n, outcomes[static_cast<std::size_t>(c)]);
            });
        }
        for (auto& t : clients) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writers_done = true;
        for (auto& t : readers) t.join();

        std::vector<double> all;
        int refused = 0;
        for (auto& o : outcomes) {
            all.insert(all.end(), o.latencies_ms.begin(), o.latencies_ms.end());
            refused += o.refused;
            if (!o.first_refusal.empty()) std::fprintf(stderr, "refused: %s\n", o.first_refusal.c_str());
        }
        std::sort(all.begin(), all.end());
        auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
        state.counters["writes"] = static_cast<double>(all.size());
        state.counters["writes_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = all.back();
        state.counters["refused"] = refused;
        state.counters["reads"] = reads.load();
        state.counters["reads_refused"] = reads_refused.load();
    }
}

}  // namespace

static void BM_WriteLoad(benchmark::State& state) {
    run_load(state, Readers::none);
}
BENCHMARK(BM_WriteLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_WriteLoadWithSlowReaders(benchmark::State& state) {
    run_load(state, Readers::mixed);
}
BENCHMARK(BM_WriteLoadWithSlowReaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_WriteLoadBesideLetterSearch(benchmark::State& state) {
    run_load(state, Readers::letter_search);
}
BENCHMARK(BM_WriteLoadBesideLetterSearch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two one-letter searches of every patient, one after another without a
// pause, beside the writers: the searches a busy front desk leaves running.
static void BM_WriteLoadBesideTwoLetterSearches(benchmark::State& state) {
    run_load(state, Readers::two_letter_searches);
}
BENCHMARK(BM_WriteLoadBesideTwoLetterSearches)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
