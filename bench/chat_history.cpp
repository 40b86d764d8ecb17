// The history answer for a group room of 10^5 messages (bodies sealed at
// rest) in an encrypted organization database: every chunk is built, turned
// into its frame text and dropped, as a sender does.
//
// Targets: the whole answer in <= 3 s ("p50_ms"), and the heap at its peak
// during the answer no more than twice the chunk budget above where it
// started ("peak_heap_MiB" against "budget_MiB"). The heap is counted by this
// program's own operator new; SQLite's page cache is allocated apart and is
// bounded by its own setting.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "chat/history.hpp"
#include "chat/keys.hpp"
#include "core/json.hpp"
#include "crypto/cipher.hpp"
#include "db/database.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

namespace {
// Both counters are initialized at compile time, so they are valid even for allocations made by
// static constructors before main.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Adds the block's real size, which malloc may have rounded up from the request. Asking malloc for
// it again on release gives the same number, so the sums balance without storing a size beside
// each block.
void count_in(void* p) {
    const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak without a lock. When another thread changes it first, the failed exchange
    // reloads peak, and the loop ends as soon as the stored value is at least now.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void count_out(void* p) {
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

// Kept out of line: inlined into the library's allocators, the compiler takes
// the malloc/free pair for a mismatch with new/delete.
__attribute__((noinline)) void* operator new(std::size_t n) {
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a valid pointer for size 0. Hence at least one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    count_in(p);
    return p;
}
// The array and sized forms only forward to the two plain ones, so each block is counted once.
void* operator new[](std::size_t n) {
    return operator new(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (!p) return;
    // Must come before the free, as the size can be asked only of a live block.
    count_out(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

using namespace talvenora;
using core::Json;

namespace {

constexpr int kMessages = 100'000;
// The seed uses the literal 14 for this list's length. Message 31 takes entry 31 % 14 = 3 and
// entry 31 / 14 = 2: a denture check, then the crown plan.
constexpr const char* kWords[] = {"amalgam", "bridge", "crown", "denture", "enamel", "filling",  "gingiva",
                                  "implant", "jaw",    "lab",   "molar",   "nerve",  "occlusal", "plaque"};

struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<chat::RoomKeyStore> keys;
    std::string room;

    Data() {
        app = std::make_unique<app::Application>();
        pool = db::open_database(std::string("org-bench"), app->states, nullptr);
        app->states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        // Written before the room is created with u-b as a member. The benchmark's request names
        // this same device.
        pool->execute(
            "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) "
            "VALUES ('dev-b', 'u-b', 'unused', 1)");
        core::Answer a =
            app->dispatcher.call("chat_create_group_room", Json{{"title", "Front desk"}, {"memberUserIds", {"u-b"}}});
        if (!a.ok) {
            fmt::print(stderr, "chat_create_group_room failed: {}\n", a.value.dump());
            std::abort();
        }
        room = a.value["id"];
        keys = app->states.try_get<chat::RoomKeyStore>();
        // The room was just created through the dispatcher, so its key for epoch 0 is expected to
        // be in the store.
        const chat::Key32 key = *chat::load_room_key(*keys, room, 0);
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto insert = conn->prepare(
            "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) "
            "VALUES (?, ?, ?, 'text', ?, ?, 0)");
        for (int n = 0; n < kMessages; ++n) {
            const std::string text = fmt::format("Patient {} needs a {} check, then the {} plan for next week", n,
                                                 kWords[n % 14], kWords[(n / 14) % 14]);
            insert.reset();
            // Padded to six digits, so the ids sort in the order the messages were written.
            insert.bind(1, fmt::format("m-{:06}", n))
                .bind(2, room)
                .bind(3, n % 2 ? "u-a" : "u-b")
                .bind(4, chat::seal_body(key, room, text))
                .bind(5, db::hlc_now())
                .run();
        }
        tx.commit();
        pool->execute("ANALYZE");
    }
};

Data& data() {
    static Data d;
    return d;
}

}  // namespace

static void BM_HistoryAnswerFor100kMessages(benchmark::State& state) {
    auto& d = data();
    // Only the device is given. The count check after the loop requires that such a request brings
    // the whole history.
    const chat::ChatHistoryRequestPayload request{"dev-b", {}, std::nullopt, {}};
    std::vector<double> millis;
    std::int64_t peak = 0, chunks = 0, messages = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        chunks = messages = 0;
        bytes = 0;
        const std::int64_t start_heap = g_live.load();
        // Starts the peak again from the present heap, so that neither the seed nor an earlier
        // iteration counts in this one.
        g_peak.store(start_heap);
        const auto start = std::chrono::steady_clock::now();
        chat::build_chat_history_chunks(*d.pool, *d.keys, "u-a", request, [&](chat::ChatHistoryChunkPayload&& c) {
            ++chunks;
            // Counted before the chunk is moved away in the next statement. The frame text is a
            // temporary that ends with that statement, so frames do not pile up; keeping them
            // would raise the measured peak.
            messages += static_cast<std::int64_t>(c.messages.size());
            bytes += chat::chat_history_chunk_text(std::move(c)).size();
        });
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Keeps the worst iteration, measured as growth above the heap at its start.
        peak = std::max(peak, g_peak.load() - start_heap);
    }
    // The counters restart in each iteration, so this checks the last one.
    if (messages != kMessages) {
        fmt::print(stderr, "the answer held {} messages, not {}\n", messages, kMessages);
        std::abort();
    }
    std::nth_element(millis.begin(), millis.begin() + millis.size() / 2, millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["frames_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["budget_MiB"] = static_cast<double>(chat::kHistoryChunkBudget) / (1 << 20);
}
BENCHMARK(BM_HistoryAnswerFor100kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);
