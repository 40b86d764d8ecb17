// The hosting computer's relay: 10,000 entity frames of 2 KiB, each sealed
// with the organization channel key and relayed to 8 followers connected
// over loopback. Reports frames per second per connection and the 99th
// percentile of the delay from the relay to a follower's read. The sender
// keeps at most 512 frames ahead of the slowest follower, well inside the
// 1,024 frames after which a follower is dropped for lagging.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/db_key.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/server.hpp"
#include "runtime/runtime.hpp"
#include "support/scripted_follower.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace wire = lan::wire;
using Clock = std::chrono::steady_clock;

namespace {

// One Host, built on first use, holds a loopback server and eight admitted followers. In each
// iteration the benchmark thread seals and relays frames while one thread per follower reads them.
// The readers' counters hold the sender back, and the send and read times are matched by frame
// number once the threads have ended. That matching needs every follower to start with nothing
// unread, which the Host constructor sees to.
constexpr int kFollowers = 8;
constexpr int kFrames = 10'000;
// With the slowest follower at 0, frames 0 to 511 go out and frame 512 waits until that follower
// has read one.
constexpr int kMostAhead = 512;

struct Host {
    talvenora::testing::TempHome home;
    // The server is given a pointer to this, so it is declared earlier and destroyed later than
    // the server.
    talvenora::runtime::Runtime runtime;
    std::shared_ptr<db::Pool> pool;
    lan::SharedServerState state;
    std::shared_ptr<lan::LanServer> server;
    std::vector<std::unique_ptr<talvenora::testing::ScriptedFollower>> followers;
    const std::string org_hash = core::short_hash("org-bench");

    Host() {
        auto path = home.data_dir() / "bench.db";
        std::filesystem::create_directories(path.parent_path());
        pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=rwc"));
        db::run_migrations(*pool, nullptr);
        state = lan::make_server_state(pool);
        lan::ServerConfig config;
        config.runtime = &runtime;
        config.own_device_id = "dev-host";
        config.org_hash = org_hash;
        config.bind_address = "127.0.0.1";
        // The host keeps the state as well, because the benchmark calls relay_frame on it
        // directly.
        config.state = state;
        config.roster_interval = std::chrono::milliseconds(0);
        server = lan::LanServer::start(std::move(config));
        lan::require_org_channel_key(org_hash);
        // Joining one at a time fixes the roster counts: follower 0 hears eight and follower 7
        // hears one. They are read off below, since a leftover roster would be taken for frame 0
        // and shift every later timing.
        for (int i = 0; i < kFollowers; ++i) join("dev-f" + std::to_string(i));
        // Follower i heard the roster of every registration from its own on.
        for (int i = 0; i < kFollowers; ++i)
            for (int r = i; r < kFollowers; ++r)
                if (!followers[i]->read_text()) throw std::runtime_error("a follower missed a roster");
    }
    ~Host() {
        // Followers disconnect before the server stops, and the pool closes last because the
        // server's state was made from it.
        followers.clear();
        server->stop();
        pool->close();
    }

    // Admits one device: its invitation is stored first, so the code exists when the handshake
    // presents it. The challenge is read before the handshake is sent, and a missing challenge or
    // acknowledgement throws.
    void join(const std::string& device) {
        const std::string code = "CODE" + device;
        pool->execute("INSERT INTO sync_invitations (id, code, created_by_device, expires_at) VALUES ('i-" + device +
                      "', '" + code + "', 'dev-host', '" + core::rfc3339(core::Clock::now() + std::chrono::hours(24)) +
                      "')");
        auto f = std::make_unique<talvenora::testing::ScriptedFollower>(server->port());
        if (!f->read_as<wire::HandshakeChallengePayload>()) throw std::runtime_error("no challenge");
        wire::HandshakePayload h;
        h.device_id = device;
        h.org_hash = org_hash;
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.invite_code = code;
        h.supports_encryption = true;
        f->send(h);
        if (!f->read_as<wire::HandshakeAckPayload>()) throw std::runtime_error("not admitted");
        // Reached only after admission, so followers[i] is the device "dev-f" plus i.
        followers.push_back(std::move(f));
    }
};

Host& host() {
    static Host h;
    return h;
}

wire::SyncMessage entity_frame(int n) {
    wire::EntitySyncPayload row;
    row.entity_type = "patients";
    row.entity_id = "p-" + std::to_string(n);
    // The 2,048 bytes are the notes text alone, before JSON and sealing.
    row.entity_data = core::Json{{"notes", std::string(2048, 'n')}};
    return row;
}

}  // namespace

static void BM_RelaySealedFramesToEightFollowers(benchmark::State& state) {
    auto& h = host();
    // These are sized once and never grow, so threads can write without a lock: the sender fills
    // sent, and each reader fills only its own row of received.
    std::vector<Clock::time_point> sent(kFrames);
    std::vector<std::vector<Clock::time_point>> received(kFollowers, std::vector<Clock::time_point>(kFrames));
    double per_connection_fps = 0;
    double p99_ms = 0;
    for (auto _ : state) {
        std::vector<std::atomic<int>> read(kFollowers);
        std::atomic<bool> failed{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < kFollowers; ++i) {
            // The index is captured by value because the loop variable changes while the thread
            // runs.
            readers.emplace_back([&, i] {
                for (int k = 0; k < kFrames; ++k) {
                    if (!h.followers[i]->read_text()) {
                        failed = true;
                        return;
                    }
                    received[i][k] = Clock::now();
                    // Stores the number of frames read, not the last index; the release pairs with
                    // the sender's acquire load.
                    read[i].store(k + 1, std::memory_order_release);
                }
            });
        }
        const auto start = Clock::now();
        for (int k = 0; k < kFrames && !failed; ++k) {
            for (;;) {
                int slowest = kFrames;
                for (auto& r : read) slowest = std::min(slowest, r.load(std::memory_order_acquire));
                // Checking failed here matters: a reader that gave up no longer advances its
                // counter, and the sender would spin forever.
                if (k - slowest < kMostAhead || failed) break;
                std::this_thread::yield();
            }
            // Sealed once for all eight followers and before the time stamp, so sealing counts in
            // the frame rate but not in the delay.
            const std::string text = lan::prepare_outgoing_frame(entity_frame(k), h.org_hash);
            // Stamped before the relay, as a follower may read the frame before relay_frame
            // returns.
            sent[k] = Clock::now();
            lan::relay_frame(*h.state, text);
        }
        // After the joins, the readers' times can be read without further synchronization.
        for (auto& t : readers) t.join();
        // A failed run leaves gaps or older times in received, so no figures are taken from it.
        if (failed) {
            state.SkipWithError("a follower was dropped or timed out");
            break;
        }
        Clock::time_point last = start;
        std::vector<double> delays;
        delays.reserve(static_cast<std::size_t>(kFollowers) * kFrames);
        for (int i = 0; i < kFollowers; ++i) {
            last = std::max(last, received[i][kFrames - 1]);
            for (int k = 0; k < kFrames; ++k)
                delays.push_back(std::chrono::duration<double, std::milli>(received[i][k] - sent[k]).count());
        }
        std::sort(delays.begin(), delays.end());
        // Of 80,000 sorted delays this takes index 79,200, leaving 799 after it.
        p99_ms = delays[delays.size() * 99 / 100];
        // The time runs from the start to the latest follower's last read: 10,000 frames in 2 s
        // give 5,000 per connection, not multiplied by eight.
        per_connection_fps = kFrames / std::chrono::duration<double>(last - start).count();
    }
    // Both counters hold the last completed iteration's figures, not a mean of the three.
    state.counters["frames_per_s_per_connection"] = per_connection_fps;
    state.counters["p99_delay_ms"] = p99_ms;
}
// Real time is used because much of the work happens on threads other than the benchmark's own.
BENCHMARK(BM_RelaySealedFramesToEightFollowers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
