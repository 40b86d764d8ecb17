// The hosting computer's chat delivery queue at its cap: one envelope routed
// to five offline devices while chat_delivery_queue holds 20,000 rows, each
// queued copy in its own transaction followed by its age, per-device and
// overall trims. Reports the time per queued copy beside a bare INSERT of
// one row into the same table in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>

#include "app/lan_data_port.hpp"
#include "db/db_key.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/server_chat.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace wire = lan::wire;

namespace {

constexpr int kTargets = 5;

struct Host {
    talvenora::testing::TempHome home;
    std::shared_ptr<db::Pool> pool;
    lan::SharedServerState state;

    Host() {
        auto path = home.data_dir() / "bench.db";
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
        state = lan::make_server_state(pool);
        app::install_lan_chat_port();
        // No device keys: the admitted devices are the known ones.
        lan::chat_port().active_device_ids = [](db::Pool&) { return std::set<std::string>(); };
        auto s = state->write();
        for (int i = 0; i < kTargets; ++i) s->admitted_devices.insert("dev-" + std::to_string(i));
    }
    ~Host() { pool->close(); }

    // 20,000 rows spread over 50 other devices, the cap of the whole queue.
    void fill_to_cap() {
        pool->execute("DELETE FROM chat_delivery_queue");
        pool->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
            "SELECT 'old-' || (i % 50) || ':' || i, 'old-' || (i % 50), i, zeroblob(600), "
            "datetime('now', '-1 day', '+' || i || ' seconds') FROM n");
    }
};

wire::ChatEnvelopePayload envelope(int n) {
    wire::ChatEnvelopePayload e;
    e.message_id = "m-" + std::to_string(n);
    e.room_id = "room-1";
    e.key_epoch = 1;
    e.room_kind = "group";
    for (int i = 0; i < kTargets; ++i) e.targets.push_back("dev-" + std::to_string(i));
    e.sender_device_id = "dev-sender";
    e.sealed_row_b64 = std::string(600, 'A');
    e.kind = "message";
    return e;
}

Host& host() {
    static Host h;
    return h;
}

void BM_RouteToFiveOfflineDevicesAtCap(benchmark::State& state) {
    auto& h = host();
    h.fill_to_cap();
    const lan::ChatHost chat{*h.state, "dev-host", "bench-org", nullptr};
    int n = 0;
    for (auto _ : state) lan::route_chat_envelope(chat, envelope(n++));
    // Seconds per queued copy (shown with an SI prefix: "m" is milliseconds).
    state.counters["s_per_copy"] = benchmark::Counter(static_cast<double>(state.iterations() * kTargets),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RouteToFiveOfflineDevicesAtCap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareInsertAtCap(benchmark::State& state) {
    auto& h = host();
    h.fill_to_cap();
    const std::string json(700, 'x');
    std::int64_t seq = 0;
    for (auto _ : state) {
        auto conn = h.pool->acquire();
        ++seq;
        conn->prepare(
                "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope) VALUES (?, ?, ?, ?)")
            .bind(1, "bare:" + std::to_string(seq))
            .bind(2, "bare")
            .bind(3, seq)
            .bind_blob(4, json.data(), json.size())
            .run();
    }
}
BENCHMARK(BM_BareInsertAtCap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
