// Staff chat over an encrypted organization database holding 10^5 messages
// in 50 rooms: the organization room with half of them in plain text and 49
// group rooms with the other half sealed at rest, every message indexed for
// search. Each call goes through the real dispatcher; the median single call
// is reported ("p50_ms").
//
// Targets (p50): chat_list_rooms <= 60 ms, a 30-message page <= 15 ms,
// chat_search <= 30 ms, chat_send_message in a group room <= 5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "chat/keys.hpp"
#include "chat/search.hpp"
#include "chat/store.hpp"
#include "core/json.hpp"
#include "crypto/cipher.hpp"
#include "db/database.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;

namespace {

constexpr int kGroups = 49;
constexpr int kOrgMessages = 50'000;
constexpr int kPerGroup = 1'021;  // 49 x 1,021 = 50,029 sealed messages
// The seed picks words with n % 20 and (n / 20) % 20, so the list must keep at least 20 entries.
// Message 45 takes entries 5 and 2: "Patient 45 needs a filling check, then the crown plan".
constexpr const char* kWords[] = {"amalgam", "bridge",  "crown",  "denture", "enamel", "filling",  "gingiva",
                                  "implant", "jaw",     "lab",    "molar",   "nerve",  "occlusal", "plaque",
                                  "root",    "sealant", "tartar", "veneer",  "wisdom", "xray"};

// The pool handle is declared after the application and so is released before it.
struct Data {
    testing::TempHome home;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<db::Pool> pool;
    std::vector<std::string> groups;
    std::string org_room;

    Data() {
        // Set before the Application is constructed, so that the setting is in place for whatever
        // it starts.
        setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
        app = std::make_unique<app::Application>();
        pool = db::open_database(std::string("org-bench"), app->states, nullptr);
        // All commands below run as u-a, who is also one of the three senders in the seed.
        app->states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        org_room = chat::org_room_id("org-bench");
        {
            auto conn = pool->acquire();
            // The fifth character of the device name gives its user: "dev-b" belongs to "u-b".
            // These rows are written before the group rooms are created, because the rooms take
            // both users as members.
            for (const char* d : {"dev-b", "dev-c"}) {
                conn->prepare(
                        "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES (?, ?, ?, "
                        "1)")
                    .bind(1, d)
                    .bind(2, std::string("u-") + d[4])
                    .bind(3, crypto::device_public_key_b64(crypto::random_key_32()))
                    .run();
            }
        }
        // Rooms are created through the dispatcher and not by SQL, because the seed needs the room
        // key of epoch 0 that is loaded further down.
        for (int g = 0; g < kGroups; ++g) {
            core::Answer a = call("chat_create_group_room",
                                  Json{{"title", fmt::format("Team {}", g)}, {"memberUserIds", {"u-b", "u-c"}}});
            groups.push_back(a.value["id"]);
        }
        auto keys = app->states.try_get<chat::RoomKeyStore>();
        auto conn = pool->acquire();
        db::Transaction tx(*conn);
        auto insert = conn->prepare(
            "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at, key_epoch) "
            "VALUES (?, ?, ?, 'text', ?, ?, 0)");
        // Adds one message. With a key the stored body is sealed, without one it is the plain
        // text; the search index gets the plain text in both cases, together with the same id,
        // time and sender as the row.
        auto add = [&](const std::string& room, int n, const std::optional<chat::Key32>& key) {
            // Only the first eight characters of the room id go into the message id, and n starts
            // at 0 in each room, so rooms must differ within those characters for the ids to stay
            // distinct.
            const std::string id = fmt::format("m-{}-{}", room.substr(0, 8), n);
            const std::string sender = n % 3 == 0 ? "u-a" : n % 3 == 1 ? "u-b" : "u-c";
            const std::string text =
                fmt::format("Patient {} needs a {} check, then the {} plan", n, kWords[n % 20], kWords[(n / 20) % 20]);
            // Taken once for each message and used for both the row and the index entry, so that
            // the two agree.
            const std::string sent_at = db::hlc_now();
            insert.reset();
            insert.bind(1, id).bind(2, room).bind(3, sender).bind(4, key ? chat::seal_body(*key, room, text) : text);
            insert.bind(5, sent_at).run();
            chat::index_chat_message(*conn, id, room, sent_at, sender, text);
        };
        for (int n = 0; n < kOrgMessages; ++n) add(org_room, n, std::nullopt);
        for (const std::string& room : groups) {
            // Loaded once for each room, outside the message loop. Epoch 0 matches the key_epoch
            // that the insert writes.
            auto key = chat::load_room_key(*keys, room, 0);
            for (int n = 0; n < kPerGroup; ++n) add(room, n, key);
        }
        // u-a has read each room up to its last ten messages.
        conn->execute(
            "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) "
            "SELECT 'read-' || room_id, room_id, 'u-a', sent_at FROM (SELECT room_id, sent_at, ROW_NUMBER() OVER "
            "(PARTITION BY room_id ORDER BY sent_at DESC) AS rn FROM chat_messages) WHERE rn = 11");
        tx.commit();
        pool->execute("ANALYZE");
    }

    // Ends the program when a command fails, since a quick error answer would otherwise be counted
    // as a fast call.
    core::Answer call(const std::string& name, const Json& args) {
        core::Answer a = app->dispatcher.call(name, args);
        if (!a.ok) {
            fmt::print(stderr, "{} failed: {}\n", name, a.value.dump());
            std::abort();
        }
        return a;
    }
};

Data& data() {
    static Data d;
    return d;
}

// Times each call by itself and reports the median, which a few slow calls hardly move, while the
// library's own figure is a mean. It needs at least one iteration, or there would be no element to
// read.
template <class F>
void run_timed(benchmark::State& state, F&& call) {
    std::vector<double> millis;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Puts only the middle element in its sorted place, which is all that is read. For an even
    // count this is the upper of the two middle values: with 40 samples, the 21st smallest.
    std::nth_element(millis.begin(), millis.begin() + millis.size() / 2, millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
}

}  // namespace

static void BM_ListRooms(benchmark::State& state) {
    auto& d = data();
    std::size_t rooms = 0;
    run_timed(state, [&] { rooms = d.call("chat_list_rooms", Json::object()).value.size(); });
    state.counters["rooms"] = static_cast<double>(rooms);
}
BENCHMARK(BM_ListRooms)->Unit(benchmark::kMillisecond)->Iterations(40);

static void BM_SealedPage30(benchmark::State& state) {
    auto& d = data();
    // Reads another room than the one BM_SendGroupMessage writes to, so its contents stay as
    // seeded.
    run_timed(state, [&] { d.call("chat_list_messages", Json{{"roomId", d.groups[7]}, {"limit", 30}}); });
}
BENCHMARK(BM_SealedPage30)->Unit(benchmark::kMillisecond)->Iterations(200);

static void BM_OrgPage30(benchmark::State& state) {
    auto& d = data();
    run_timed(state, [&] { d.call("chat_list_messages", Json{{"roomId", d.org_room}, {"limit", 30}}); });
}
BENCHMARK(BM_OrgPage30)->Unit(benchmark::kMillisecond)->Iterations(200);

static void BM_Search(benchmark::State& state) {
    auto& d = data();
    std::size_t hits = 0;
    // Every seeded text contains "plan", so "veneer" does the narrowing: it occurs in 39 of the
    // 400 word pairs.
    run_timed(state, [&] { hits = d.call("chat_search", Json{{"query", "veneer plan"}}).value.size(); });
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(100);

// A term that names one patient: a handful of hits among 10^5 messages.
static void BM_SearchNarrow(benchmark::State& state) {
    auto& d = data();
    std::size_t hits = 0;
    // Group rooms number their messages only up to 1,020, so patient 4711 occurs in the
    // organization room alone.
    run_timed(state, [&] { hits = d.call("chat_search", Json{{"query", "patient 4711"}}).value.size(); });
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchNarrow)->Unit(benchmark::kMillisecond)->Iterations(100);

// The only benchmark here that adds messages. It is registered last, so in the default order the
// others measure the database as seeded.
static void BM_SendGroupMessage(benchmark::State& state) {
    auto& d = data();
    int n = 0;
    run_timed(state, [&] {
        d.call("chat_send_message",
               Json{{"roomId", d.groups[3]}, {"kind", "text"}, {"body", fmt::format("Room 2 is free @[u-b] {}", ++n)}});
    });
}
BENCHMARK(BM_SendGroupMessage)->Unit(benchmark::kMillisecond)->Iterations(200);
