// The hosting computer's chat handling over 127.0.0.1, with scripted
// followers and a recording chat port: identity checks, envelope and
// room-key routing with their queues, acks, and history passed between the
// devices of one user.
#include "lan/net/server_chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/lan_data_port.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/follower_chat.hpp"
#include "lan/net/server.hpp"
#include "lan_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/scripted_follower.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
const std::string kChatOrg = "org-chat-host";
const std::string kChatOwnId = "dev-host";

template <class F>
bool await_chat(F condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the chat port was asked; the device keys are read from the real table.
struct Recorder {
    std::mutex m;
    std::vector<wire::ChatEnvelopePayload> applied;
    std::vector<wire::SyncMessage> key_frames;
    std::vector<std::string> rotated_rooms;
    std::vector<std::string> history_built_for;
    std::vector<std::string> delivered_to;
    std::vector<wire::SyncMessage> rotation;  // what rotate_room_key answers
    // Rooms whose key this computer does not hold: their envelopes are not
    // taken until a ChatRoomKey of the room arrives.
    std::set<std::string> keyless_rooms;
    void reset() {
        std::lock_guard g(m);
        keyless_rooms.clear();
        applied.clear();
        key_frames.clear();
        rotated_rooms.clear();
        history_built_for.clear();
        delivered_to.clear();
        rotation.clear();
    }
};
Recorder& recorder() {
    static Recorder r;
    return r;
}
template <class T>
T read_recorded(T Recorder::*field) {
    std::lock_guard g(recorder().m);
    return recorder().*field;
}

// Staff chat's own hand-over of a device's queues, kept aside for the tests
// that follow queued frames to the device.
decltype(lan::ChatPort::deliver_chat_queues)& real_queue_delivery() {
    static decltype(lan::ChatPort::deliver_chat_queues) real;
    return real;
}

// For the life of one test, the host delivers its queues as the program does
// (the fixture records what it would deliver instead).
struct RealQueueDelivery {
    decltype(lan::ChatPort::deliver_chat_queues) recorded = lan::chat_port().deliver_chat_queues;
    RealQueueDelivery() { lan::chat_port().deliver_chat_queues = real_queue_delivery(); }
    ~RealQueueDelivery() { lan::chat_port().deliver_chat_queues = recorded; }
    RealQueueDelivery(const RealQueueDelivery&) = delete;
    RealQueueDelivery& operator=(const RealQueueDelivery&) = delete;
};

// Set once: the port is set at start and never replaced while connections run.
void install_recording_port() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The queues are staff chat's own; the rest is recorded.
        app::install_lan_chat_port();
        auto& port = lan::chat_port();
        real_queue_delivery() = port.deliver_chat_queues;
        port.active_device_ids = [](db::Pool& pool) {
            std::set<std::string> ids;
            auto conn = pool.acquire();
            auto st = conn->prepare("SELECT id FROM org_device_keys WHERE is_deleted = 0");
            while (st.step()) ids.insert(st.text(0));
            return ids;
        };
        port.device_owner = [](db::Pool& pool, const std::string& device) -> std::optional<std::string> {
            auto conn = pool.acquire();
            auto st = conn->prepare("SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0");
            st.bind(1, device);
            if (!st.step()) return std::nullopt;
            return st.text(0);
        };
        // A repeat of an envelope applied before is held already, as the
        // chat tables answer it.
        port.apply_chat_envelope_row = [](db::Pool&, const wire::ChatEnvelopePayload& e, const std::string&) {
            std::lock_guard g(recorder().m);
            if (recorder().keyless_rooms.count(e.room_id)) return lan::EnvelopeApplied::NotTaken;
            for (const auto& before : recorder().applied)
                if (before.message_id == e.message_id && before.sealed_row_b64 == e.sealed_row_b64)
                    return lan::EnvelopeApplied::AlreadyHeld;
            recorder().applied.push_back(e);
            return lan::EnvelopeApplied::Applied;
        };
        port.room_key_held = [](db::Pool&, const std::string& room, std::int64_t) {
            std::lock_guard g(recorder().m);
            return recorder().keyless_rooms.count(room) == 0;
        };
        port.apply_chat_room_key_frame = [](db::Pool&, const wire::SyncMessage& frame, const std::string&,
                                            core::EventBus*) -> std::optional<wire::ChatRoomKeyPayload> {
            std::lock_guard g(recorder().m);
            recorder().key_frames.push_back(frame);
            if (auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame)) recorder().keyless_rooms.erase(key->room_id);
            return std::nullopt;
        };
        port.rotate_room_key = [](db::Pool&, const std::string& room, const std::string&) {
            std::lock_guard g(recorder().m);
            recorder().rotated_rooms.push_back(room);
            return recorder().rotation;
        };
        port.build_chat_history_chunks = [](db::Pool&, const std::string& user,
                                            const wire::ChatHistoryRequestPayload& request) {
            std::lock_guard g(recorder().m);
            recorder().history_built_for.push_back(user + "/" + request.requesting_device_id);
            wire::ChatHistoryChunkPayload chunk;
            chunk.for_device_id = request.requesting_device_id;
            chunk.room.id = "room-from-host";
            chunk.is_last = true;
            return std::vector<wire::ChatHistoryChunkPayload>{chunk};
        };
        port.deliver_chat_queues = [](db::Pool&, const std::string& device, const lan::ChatFrameSender&) {
            std::lock_guard g(recorder().m);
            recorder().delivered_to.push_back(device);
        };
    });
}

class ChatRouting : public LanFixture {
protected:
    void SetUp() override {
        LanFixture::SetUp();
        install_recording_port();
        recorder().reset();
        state_ = lan::make_server_state(pool_);
        {
            auto s = state_->write();
            s->verifying_key = *crypto::decode_public_key_b64(FakeCloud::device_identity_public_key());
            s->own_device_public_key = crypto::x25519_public_key(crypto::random_key_32());
        }
        lan::ServerConfig config;
        config.runtime = &app_->runtime;
        config.own_device_id = kChatOwnId;
        config.org_hash = org_hash();
        config.bind_address = "127.0.0.1";
        config.state = state_;
        config.roster_interval = roster_interval_;
        server_ = lan::LanServer::start(std::move(config));
    }
    // No periodic roster unless a test's fixture asks for one.
    std::chrono::milliseconds roster_interval_{0};
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        LanFixture::TearDown();
    }
    std::string org_hash() const { return core::short_hash(kChatOrg); }
    lan::ChatHost host() { return lan::ChatHost{*state_, kChatOwnId, org_hash(), nullptr}; }

    // An invite-code device that gets in, recorded with `user` as its verified user.
    std::unique_ptr<ScriptedFollower> join(const std::string& device, std::optional<std::string> user = {}) {
        auto f = admit(device);
        EXPECT_TRUE(await_chat([&] { return registered(device); })) << device;
        // Its queues are handed over (the recording port hands nothing);
        // until then frames for it would wait behind them.
        EXPECT_TRUE(await_chat([&] { return !state_->read()->chat_queue_drains.count(device); })) << device;
        if (user) state_->write()->connections.at(device).user_id = user;
        return f;
    }
    // An invite-code device up to its handshake's ack; the host registers it next.
    std::unique_ptr<ScriptedFollower> admit(const std::string& device) {
        sql("INSERT OR IGNORE INTO sync_invitations (id, code, created_by_device, expires_at) VALUES ('i-" + device +
            "', 'C" + device + "', 'dev-host', '" + core::rfc3339(core::Clock::now() + std::chrono::hours(24)) + "')");
        wire::HandshakePayload h;
        h.device_id = device;
        h.org_hash = org_hash();
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.supports_encryption = true;
        h.invite_code = "C" + device;
        auto f = std::make_unique<ScriptedFollower>(server_->port());
        EXPECT_TRUE(f->read_as<wire::HandshakeChallengePayload>());
        f->send(h);
        EXPECT_TRUE(f->read_as<wire::HandshakeAckPayload>()) << device;
        return f;
    }
    bool registered(const std::string& device) {
        auto s = state_->read();
        auto c = s->connections.find(device);
        return c != s->connections.end() && c->second.frame_queue;
    }
    void leave(std::unique_ptr<ScriptedFollower>& f, const std::string& device) {
        f->close();
        f.reset();
        EXPECT_TRUE(await_chat([&] { return !state_->read()->connections.count(device); }));
    }
    crypto::Key32 key() { return lan::require_org_channel_key(org_hash()); }
    // Sends a frame sealed with the channel key, as a follower does.
    void send_sealed(ScriptedFollower& f, const wire::SyncMessage& m) { f.send(lan::seal_frame(key(), org_hash(), m)); }
    // The next frame of type T, opened; rosters, typing and other frames on the way are passed over.
    template <class T>
    std::optional<T> next(ScriptedFollower& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        for (;;) {
            auto m = f.read(limit);
            if (!m) return std::nullopt;
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&*m))
                m = lan::open_frame(key(), org_hash(), *sealed);
            if (auto* t = std::get_if<T>(&*m)) return *t;
        }
    }
    // Every frame `f` reads up to the pong of a ping sent now (frames sent
    // before it on the same connection have been handled by then).
    std::vector<wire::SyncMessage> settle(ScriptedFollower& f) {
        f.send(wire::PingPayload{"settle", false});
        std::vector<wire::SyncMessage> seen;
        for (;;) {
            auto m = f.read();
            if (!m) return seen;
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&*m))
                m = lan::open_frame(key(), org_hash(), *sealed);
            if (auto* pong = std::get_if<wire::PongPayload>(&*m); pong && pong->original_timestamp == "settle")
                return seen;
            if (!std::holds_alternative<wire::PeerRosterPayload>(*m)) seen.push_back(*m);
        }
    }
    std::int64_t count(const std::string& sql_text) {
        auto conn = pool_->acquire();
        return conn->query_int(sql_text);
    }
    void device_key(const std::string& device, const std::string& user) {
        sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('" + device + "', '" + user +
            "', 'pk')");
    }
    static wire::ChatEnvelopePayload envelope(const std::string& id, const std::string& sender,
                                              std::vector<std::string> targets) {
        wire::ChatEnvelopePayload e;
        e.message_id = id;
        e.room_id = "room-1";
        e.key_epoch = 1;
        e.room_kind = "group";
        e.targets = std::move(targets);
        e.sender_device_id = sender;
        e.sealed_row_b64 = "c2VhbGVk";
        e.kind = "message";
        return e;
    }

    lan::SharedServerState state_;
    std::shared_ptr<lan::LanServer> server_;
};

TEST_F(ChatRouting, FramesNamingAnotherDeviceAreDroppedWithTheirLine) {
    auto a = join("dev-a", "u1");
    sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) "
        "VALUES ('o1', 'm-out', 'room-1', 'dev-a', '{}')");
    wire::ChatRoomKeyPayload key{"room-1", 2, "sealed", "dev-gone", "dev-x"};
    wire::ChatHistoryChunkPayload chunk;
    chunk.for_device_id = "dev-a";
    chunk.responding_device_id = "dev-x";
    struct Case {
        wire::SyncMessage frame;
        std::string line;
    };
    const std::vector<Case> cases = {
        {key, "[LocalSync] dropping a ChatRoomKey from dev-a: sender_device_id dev-x does not match\n"},
        {envelope("m1", "dev-x", {kChatOwnId, "dev-gone"}),
         "[LocalSync] dropping a ChatEnvelope from dev-a: sender_device_id dev-x does not match\n"},
        {wire::ChatAckPayload{"m-out", "dev-x", kChatOwnId},
         "[LocalSync] dropping a ChatAck from dev-a: by_device_id dev-x does not match\n"},
        {wire::ChatHistoryRequestPayload{"dev-x", {}, std::nullopt, {}},
         "[LocalSync] dropping a ChatHistoryRequest from dev-a: requesting_device_id dev-x does not match\n"},
        {chunk, "[LocalSync] dropping a ChatHistoryChunk from dev-a: responding_device_id dev-x does not match\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        send_sealed(*a, c.frame);
        settle(*a);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());
    EXPECT_TRUE(read_recorded(&Recorder::key_frames).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue") + count("SELECT COUNT(*) FROM chat_delivery_queue"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox"), 1);

    // The same ack from its own device clears the host's outbox entry.
    send_sealed(*a, wire::ChatAckPayload{"m-out", "dev-a", kChatOwnId});
    settle(*a);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox"), 0);
}

TEST_F(ChatRouting, EnvelopeIsAppliedHereSentToTheConnectedAndQueuedForTheOffline) {
    auto c = join("dev-c");
    leave(c, "dev-c");
    auto a = join("dev-a", "u1");
    auto b = join("dev-b", "u2");

    talvenora::testing::StderrCapture captured;
    auto e = envelope("m1", "dev-a", {kChatOwnId, "dev-b", "dev-c", "dev-invented"});
    send_sealed(*a, e);
    auto ack = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m1", kChatOwnId, "dev-a"}));
    auto got = next<wire::ChatEnvelopePayload>(*b);
    ASSERT_TRUE(got);
    auto expected = e;
    expected.targets = {kChatOwnId, "dev-b", "dev-c"};
    EXPECT_EQ(*got, expected);
    settle(*a);
    EXPECT_EQ(captured.take(), "[LocalSync] chat envelope m1 addressed 1 unknown device id(s), dropped\n");
    ASSERT_EQ(read_recorded(&Recorder::applied).size(), 1u);

    {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT id, target_device_id, seq, sealed_envelope FROM chat_delivery_queue");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "dev-c:1:m1");
        EXPECT_EQ(st.text(1), "dev-c");
        EXPECT_EQ(st.int64(2), 1);
        auto queued = wire::parse_sync_message("{\"type\":\"ChatEnvelope\",\"payload\":" + st.text(3) + "}");
        EXPECT_EQ(std::get<wire::ChatEnvelopePayload>(queued), expected);
        EXPECT_FALSE(st.step());
    }

    // Its next connection asks the port to hand it its queues.
    auto delivered_c = [] {
        auto to = read_recorded(&Recorder::delivered_to);
        return std::count(to.begin(), to.end(), "dev-c");
    };
    EXPECT_EQ(delivered_c(), 1);
    c = join("dev-c");
    EXPECT_TRUE(await_chat([&] { return delivered_c() == 2; }));
}

TEST_F(ChatRouting, AnEnvelopeThePortCannotApplyIsLoggedAndNotAcknowledged) {
    auto a = join("dev-a", "u1");
    auto& port = lan::chat_port();
    auto recording = port.apply_chat_envelope_row;
    port.apply_chat_envelope_row = lan::ChatPort{}.apply_chat_envelope_row;
    ::testing::internal::CaptureStderr();
    lan::route_chat_envelope(host(), envelope("m1", "dev-a", {kChatOwnId}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    port.apply_chat_envelope_row = recording;
    EXPECT_EQ(log,
              "[LocalSync] leader could not apply chat envelope m1: Applying a chat envelope is not available in "
              "this build\n");
    for (const auto& m : settle(*a)) EXPECT_FALSE(std::holds_alternative<wire::ChatAckPayload>(m));
}

TEST_F(ChatRouting, AMemberLeavingRotatesTheRoomKeyAndRoutesTheNewKeys) {
    state_->write()->admitted_devices.insert("dev-c");
    {
        std::lock_guard g(recorder().m);
        recorder().rotation = {wire::ChatRoomKeyPayload{"room-1", 2, "sealed-new", "dev-c", kChatOwnId},
                               wire::ChatTypingPayload{"room-1", "u1"}};
    }
    auto e = envelope("m-left", kChatOwnId, {kChatOwnId});
    e.kind = "member_left";
    lan::route_chat_envelope(host(), e);
    EXPECT_EQ(read_recorded(&Recorder::rotated_rooms), std::vector<std::string>{"room-1"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-c' AND key_epoch = 2"), 1);
}

TEST_F(ChatRouting, ThisHostsOwnEnvelopesAndKeysTakeTheSameRoutes) {
    auto c = join("dev-c");
    leave(c, "dev-c");
    auto b = join("dev-b", "u2");
    EXPECT_EQ(server_->send_sync_message(
                  core::parse_strict(wire::sync_message_to_json(envelope("m-own", kChatOwnId, {"dev-b", "dev-c"})))),
              std::nullopt);
    auto got = next<wire::ChatEnvelopePayload>(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message_id, "m-own");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-c'"), 1);
    EXPECT_EQ(server_->send_sync_message(core::parse_strict(
                  wire::sync_message_to_json(wire::ChatRoomKeyPayload{"room-1", 1, "sealed", "dev-c", kChatOwnId}))),
              std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue WHERE for_device_id = 'dev-c'"), 1);
}

TEST_F(ChatRouting, InventedTargetsAreDroppedWithAndWithoutDeviceKeys) {
    auto c = join("dev-c");
    leave(c, "dev-c");
    // Admitted by an invitation alone, before this host ran.
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_by_device, is_used) "
        "VALUES ('i-old', 'OLD', 'dev-host', '2999-01-01T00:00:00+00:00', 'dev-invited', 1)");
    struct Case {
        const char* name;
        bool keys;
        std::vector<std::string> queued;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no device keys: admitted devices only",
         false,
         {"dev-c", "dev-invited"},
         "[LocalSync] chat envelope m-no-keys addressed 2 unknown device id(s), dropped\n"},
        {"device keys: keyed devices only",
         true,
         {"dev-c", "dev-keyed"},
         "[LocalSync] chat envelope m-keys addressed 2 unknown device id(s), dropped\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sql("DELETE FROM chat_delivery_queue");
        if (k.keys) {
            device_key("dev-c", "u1");
            device_key("dev-keyed", "u2");
        }
        const std::string id = k.keys ? "m-keys" : "m-no-keys";
        ::testing::internal::CaptureStderr();
        lan::route_chat_envelope(host(),
                                 envelope(id, kChatOwnId, {"dev-c", "dev-invented", "dev-keyed", "dev-invited"}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
        std::vector<std::string> queued;
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT target_device_id FROM chat_delivery_queue ORDER BY target_device_id");
        while (st.step()) queued.push_back(st.text(0));
        EXPECT_EQ(queued, k.queued);
    }
    // A room key for an invented device is dropped too.
    ::testing::internal::CaptureStderr();
    lan::route_room_key_frame(host(), wire::ChatRoomKeyPayload{"room-1", 1, "sealed", "dev-invented", kChatOwnId});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] chat room-key frame for an unknown device id, dropped\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_room_key_queue"), 0);
}

TEST_F(ChatRouting, QueueInsertsTrimTheOldestPerDeviceAndOverall) {
    state_->write()->admitted_devices.insert("dev-c");
    struct Case {
        const char* name;
        std::string seed;  // rows in the queue before the 501st / 20,001st
        std::string gone;  // the row the insert trims
        std::int64_t total_after;
    };
    const std::vector<Case> cases = {
        {"501st for one device",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
         "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
         "SELECT 'dev-c:' || i, 'dev-c', i, '{}', datetime('now', '-1 day', '+' || i || ' seconds') FROM n",
         "dev-c:1", 500},
        {"20,001st overall",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
         "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
         "SELECT 'dev-' || (i % 50) || ':' || i, 'dev-' || (i % 50), i, '{}', "
         "datetime('now', '-1 day', '+' || i || ' seconds') FROM n",
         "dev-1:1", 20000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sql("DELETE FROM chat_delivery_queue");
        sql(k.seed);
        lan::route_chat_envelope(host(), envelope("m-new", kChatOwnId, {"dev-c"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue"), k.total_after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE id = '" + k.gone + "'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-c' "
                        "AND sealed_envelope LIKE '%m-new%'"),
                  1);
    }
}

TEST_F(ChatRouting, RoomKeyGoesToItsConnectedDeviceAndIsQueuedOnceForAnOfflineOne) {
    auto c = join("dev-c");
    leave(c, "dev-c");
    auto a = join("dev-a", "u1");
    auto b = join("dev-b", "u2");
    const wire::ChatRoomKeyPayload for_c{"room-1", 3, "sealed-c", "dev-c", "dev-a"};
    send_sealed(*a, for_c);
    send_sealed(*a, for_c);
    const wire::ChatRoomKeyPayload for_b{"room-1", 3, "sealed-b", "dev-b", "dev-a"};
    send_sealed(*a, for_b);
    auto got = next<wire::ChatRoomKeyPayload>(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, for_b);
    settle(*a);
    auto conn = pool_->acquire();
    auto st = conn->prepare(
        "SELECT id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, sender_device_id FROM chat_room_key_queue\n"
        " ORDER BY id");
    // The connected device's key waits for its acknowledgement too.
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "dev-b:1");
    EXPECT_EQ(st.text(5), "sealed-b");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "dev-c:1");
    EXPECT_EQ(st.text(1), "dev-c");
    EXPECT_EQ(st.int64(2), 1);
    EXPECT_EQ(st.text(3), "room-1");
    EXPECT_EQ(st.int64(4), 3);
    EXPECT_EQ(st.text(5), "sealed-c");
    EXPECT_EQ(st.text(6), "dev-a");
    EXPECT_FALSE(st.step());  // once for the offline device

    // A key for this host goes to the port, not to a queue.
    send_sealed(*a, wire::ChatRoomKeyPayload{"room-2", 1, "sealed-h", kChatOwnId, "dev-a"});
    settle(*a);
    EXPECT_EQ(read_recorded(&Recorder::key_frames).size(), 1u);
}

TEST_F(ChatRouting, HistoryRequestGoesOnlyToTheRequestersOtherDevices) {
    auto a = join("dev-a", "u1");
    auto a2 = join("dev-a2", "u1");
    auto b = join("dev-b", "u2");
    const wire::ChatHistoryRequestPayload request{"dev-a", {"room-1"}, std::string("hlc-1"), {}};

    // This host's device belongs to nobody: it only passes the request on.
    send_sealed(*a, request);
    auto passed = next<wire::ChatHistoryRequestPayload>(*a2);
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, request);
    for (auto* f : {a.get(), b.get()})
        for (const auto& m : settle(*f)) EXPECT_FALSE(std::holds_alternative<wire::ChatHistoryRequestPayload>(m));
    EXPECT_TRUE(read_recorded(&Recorder::history_built_for).empty());

    // Once it belongs to the requester's user it answers as well, as itself.
    device_key(kChatOwnId, "u1");
    send_sealed(*a, request);
    auto chunk = next<wire::ChatHistoryChunkPayload>(*a);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->responding_device_id, kChatOwnId);
    EXPECT_EQ(chunk->for_device_id, "dev-a");
    EXPECT_EQ(read_recorded(&Recorder::history_built_for), std::vector<std::string>{"u1/dev-a"});

    // A request from a connection without a verified user goes nowhere yet;
    // an unverified key row of its device changes nothing ...
    auto n = join("dev-n");
    settle(*a2);
    ::testing::internal::CaptureStderr();
    send_sealed(*n, wire::ChatHistoryRequestPayload{"dev-n", {}, std::nullopt, {}});
    settle(*n);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] ChatHistoryRequest from dev-n has no verified user on its connection yet; held until its "
              "device key row arrives\n");
    device_key("dev-n", "u1");
    ::testing::internal::CaptureStderr();
    lan::answer_held_history_request(host(), "dev-n");
    (void)::testing::internal::GetCapturedStderr();
    for (const auto& m : settle(*a2)) EXPECT_FALSE(std::holds_alternative<wire::ChatHistoryRequestPayload>(m));
    // ... its verified row has the held request answered for the row's user.
    sql("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-n'");
    lan::answer_held_history_request(host(), "dev-n");
    auto late = next<wire::ChatHistoryRequestPayload>(*a2);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->requesting_device_id, "dev-n");
    ASSERT_TRUE(next<wire::ChatHistoryChunkPayload>(*n));
    EXPECT_EQ(state_->read()->connections.at("dev-n").user_id, std::optional<std::string>("u1"));
    EXPECT_TRUE(state_->read()->held_history_requests.empty());
}

TEST_F(ChatRouting, OnlyAskedChunksFromTheSameUsersDeviceAreForwarded) {
    auto a = join("dev-a", "u1");
    auto a2 = join("dev-a2", "u1");
    auto b = join("dev-b", "u2");
    auto chunk_from = [](const std::string& responder, const std::string& room) {
        wire::ChatHistoryChunkPayload c;
        c.for_device_id = "dev-a";
        c.responding_device_id = responder;
        c.room.id = room;
        c.members = {core::Json{{"user_id", "u-planted"}}};
        return c;
    };
    talvenora::testing::StderrCapture captured;
    // Unasked: dev-a has sent no request yet.
    send_sealed(*a2, chunk_from("dev-a2", "room-unasked"));
    settle(*a2);
    // Asked, but the answer comes from another user's device.
    send_sealed(*a, wire::ChatHistoryRequestPayload{"dev-a", {}, std::nullopt, {}});
    ASSERT_TRUE(next<wire::ChatHistoryRequestPayload>(*a2));
    send_sealed(*b, chunk_from("dev-b", "room-other-user"));
    settle(*b);
    EXPECT_EQ(captured.take(),
              "[LocalSync] dropping a ChatHistoryChunk from dev-a2 for dev-a: this host passed it no history request "
              "of that device\n"
              "[LocalSync] dropping a ChatHistoryChunk from dev-b for dev-a: this host passed it no history request of "
              "that device\n");
    // The asked device's answer is the first chunk dev-a receives.
    send_sealed(*a2, chunk_from("dev-a2", "room-answer"));
    auto got = next<wire::ChatHistoryChunkPayload>(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk_from("dev-a2", "room-answer"));
}

// With the roster's round, as a running host has it.
class ChatRoutingWithRosters : public ChatRouting {
protected:
    ChatRoutingWithRosters() { roster_interval_ = std::chrono::milliseconds(200); }
};

// A history answer lost on the way is asked for again by the host: the
// asker reconnected while its answer came, or the responder went away
// before its last chunk. Either way the request is passed on anew once both
// are back, and the answer given then reaches the asker.
TEST_F(ChatRoutingWithRosters, AHistoryAnswerLostToAReconnectionIsAskedForAgain) {
    for (const char* device : {"dev-a", "dev-a2"}) device_key(device, "u1");
    sql("UPDATE org_device_keys SET identity_verified = 1");
    auto a = join("dev-a", "u1");
    auto a2 = join("dev-a2", "u1");
    const wire::ChatHistoryRequestPayload request{"dev-a", {"room-1"}, std::string("hlc-1"), {}};
    wire::ChatHistoryChunkPayload chunk;
    chunk.for_device_id = "dev-a";
    chunk.responding_device_id = "dev-a2";
    chunk.room.id = "room-1";
    chunk.is_last = true;

    // The asker is away when the answer comes.
    send_sealed(*a, request);
    ASSERT_TRUE(next<wire::ChatHistoryRequestPayload>(*a2));
    leave(a, "dev-a");
    ::testing::internal::CaptureStderr();
    send_sealed(*a2, chunk);
    send_sealed(*a2, chunk);
    settle(*a2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] a ChatHistoryChunk from dev-a2 found dev-a away; its history request is passed on again "
              "once it is back\n"
              "[LocalSync] dropping a ChatHistoryChunk from dev-a2 for dev-a: this host passed it no history request "
              "of that device\n");
    a = join("dev-a");
    auto again = next<wire::ChatHistoryRequestPayload>(*a2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, request);
    send_sealed(*a2, chunk);
    auto got = next<wire::ChatHistoryChunkPayload>(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk);
    EXPECT_TRUE(state_->read()->held_history_requests.empty());

    // The responder goes away before answering: its request waits, and goes
    // to it again once it is back (a responder that answered is not asked again).
    send_sealed(*a, request);
    ASSERT_TRUE(next<wire::ChatHistoryRequestPayload>(*a2));
    ::testing::internal::CaptureStderr();
    leave(a2, "dev-a2");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] dev-a2 left before answering the history request of dev-a; it is passed on again\n");
    a2 = join("dev-a2");
    again = next<wire::ChatHistoryRequestPayload>(*a2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, request);
    send_sealed(*a2, chunk);
    got = next<wire::ChatHistoryChunkPayload>(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chunk);
    ::testing::internal::CaptureStderr();
    leave(a2, "dev-a2");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(state_->read()->held_history_requests.empty());
}

TEST_F(ChatRouting, ConcurrentQueueInsertsTakeConsecutiveSequenceNumbersWithinTheCap) {
    state_->write()->admitted_devices.insert("dev-c");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 490) "
        "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope, queued_at) "
        "SELECT 'dev-c:' || i, 'dev-c', i, '{}', datetime('now', '-1 day') FROM n");
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back(
            [this, i] { lan::route_chat_envelope(host(), envelope("m-" + std::to_string(i), kChatOwnId, {"dev-c"})); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE sealed_envelope LIKE '%\"m-%'"), 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue"), 500);
    EXPECT_EQ(count("SELECT MIN(seq) FROM chat_delivery_queue"), 11);
    EXPECT_EQ(count("SELECT MAX(seq) FROM chat_delivery_queue"), 510);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT seq) FROM chat_delivery_queue"), 500);
}

// The follower's side, over the host: an envelope from dev-a reaches dev-b
// once and unchanged, dev-b's chat handler takes it, and its acknowledgement
// returns through the host to dev-a.
TEST_F(ChatRouting, AnEnvelopeFromOneFollowerReachesAnotherAndItsAckReturns) {
    auto a = join("dev-a", "u1");
    auto b = join("dev-b", "u2");
    const auto e = envelope("m-ab", "dev-a", {"dev-b"});
    send_sealed(*a, e);
    auto got = next<wire::ChatEnvelopePayload>(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e);
    for (const auto& m : settle(*b)) EXPECT_FALSE(std::holds_alternative<wire::ChatEnvelopePayload>(m));

    lan::FollowerChat chat;
    chat.pool = pool_;
    chat.own_device_id = [] { return std::string("dev-b"); };
    chat.user_id = [] { return std::optional<std::string>("u2"); };
    chat.reply = [&](wire::SyncMessage frame) -> std::optional<std::string> {
        send_sealed(*b, frame);
        return std::nullopt;
    };
    lan::handle_follower_chat_frame(chat, *got);
    ASSERT_EQ(read_recorded(&Recorder::applied), std::vector<wire::ChatEnvelopePayload>{e});
    auto ack = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m-ab", "dev-b", "dev-a"}));
}

// What a follower's chat handler does with each frame, and what it sends back.
TEST_F(ChatRouting, FollowerChatFramesAreTakenOnlyWhenMeantForThisDevice) {
    std::vector<wire::SyncMessage> sent;
    std::optional<std::string> user = "u2";
    lan::FollowerChat chat;
    chat.pool = pool_;
    chat.own_device_id = [] { return std::string("dev-b"); };
    chat.user_id = [&] { return user; };
    chat.reply = [&](wire::SyncMessage frame) -> std::optional<std::string> {
        sent.push_back(std::move(frame));
        return std::nullopt;
    };
    auto outbox_rows = [&] { return count("SELECT COUNT(*) FROM chat_outbox"); };
    sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) VALUES "
        "('o1', 'm-out', 'room-1', 'dev-a', '{}'), ('o2', 'm-out', 'room-1', 'dev-c', '{}')");
    wire::ChatHistoryRequestPayload request;
    request.requesting_device_id = "dev-b2";
    wire::ChatHistoryChunkPayload built;
    built.for_device_id = "dev-b2";
    built.room.id = "room-from-host";
    built.is_last = true;
    built.responding_device_id = "dev-b";

    struct Case {
        const char* name;
        wire::SyncMessage frame;
        std::optional<std::string> user;
        std::size_t applied;
        std::vector<wire::SyncMessage> replies;
        std::int64_t outbox_after;
        // The asking device's key row is here and verified.
        bool asker_verified = true;
    };
    const Case cases[] = {
        {"envelope for this device",
         envelope("m1", "dev-a", {"dev-c", "dev-b"}),
         "u2",
         1,
         {wire::ChatAckPayload{"m1", "dev-b", "dev-a"}},
         2},
        {"envelope for others only", envelope("m2", "dev-a", {"dev-c"}), "u2", 0, {}, 2},
        {"ack for another device", wire::ChatAckPayload{"m-out", "dev-c", "dev-x"}, "u2", 0, {}, 2},
        {"ack for this device", wire::ChatAckPayload{"m-out", "dev-a", "dev-b"}, "u2", 0, {}, 1},
        {"room key for this device",
         wire::ChatRoomKeyPayload{"room-1", 4, "sealed", "dev-b", "dev-a"},
         "u2",
         0,
         {wire::ChatAckPayload{wire::room_key_ack_message_id("room-1", 4), "dev-b", "dev-a"}},
         1},
        {"room key for another device",
         wire::ChatRoomKeyPayload{"room-1", 4, "sealed", "dev-c", "dev-a"},
         "u2",
         0,
         {},
         1},
        {"history request without a user", request, std::nullopt, 0, {}, 1},
        {"history request from a device not verified yet", request, "u2", 0, {}, 1, false},
        {"history request", request, "u2", 0, {built}, 1},
    };
    device_key("dev-b2", "u2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        sent.clear();
        user = c.user;
        sql(std::string("UPDATE org_device_keys SET identity_verified = ") + (c.asker_verified ? "1" : "0") +
            " WHERE id = 'dev-b2'");
        lan::handle_follower_chat_frame(chat, c.frame);
        EXPECT_EQ(read_recorded(&Recorder::applied).size(), c.applied);
        EXPECT_TRUE(sent == c.replies);
        EXPECT_EQ(outbox_rows(), c.outbox_after);
    }

    // An envelope the port cannot take is logged and not acknowledged.
    auto& port = lan::chat_port();
    auto recording = port.apply_chat_envelope_row;
    port.apply_chat_envelope_row = lan::ChatPort{}.apply_chat_envelope_row;
    sent.clear();
    ::testing::internal::CaptureStderr();
    lan::handle_follower_chat_frame(chat, envelope("m3", "dev-a", {"dev-b"}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    port.apply_chat_envelope_row = recording;
    EXPECT_EQ(log,
              "[SyncBridge] could not apply chat envelope m3: Applying a chat envelope is not available in this "
              "build\n");
    EXPECT_TRUE(sent.empty());

    // A key this device does not hold after applying it (refused) is not
    // acknowledged: the host keeps it queued.
    auto held = port.room_key_held;
    port.room_key_held = [](db::Pool&, const std::string&, std::int64_t) { return false; };
    lan::handle_follower_chat_frame(chat, wire::ChatRoomKeyPayload{"room-1", 5, "sealed", "dev-b", "dev-a"});
    port.room_key_held = held;
    EXPECT_TRUE(sent.empty());
}

// An envelope that comes before its room's key waits on the follower, which
// asks for the key once however many such envelopes come; the key's arrival
// applies and acknowledges them in order.
TEST_F(ChatRouting, AFollowerHoldsEnvelopesUntilTheirRoomKeyComesAndAsksForItOnce) {
    std::vector<wire::SyncMessage> sent;
    lan::FollowerChat chat;
    chat.pool = pool_;
    chat.own_device_id = [] { return std::string("dev-b"); };
    chat.user_id = [] { return std::optional<std::string>("u2"); };
    chat.reply = [&](wire::SyncMessage frame) -> std::optional<std::string> {
        sent.push_back(std::move(frame));
        return std::nullopt;
    };
    recorder().keyless_rooms = {"room-1"};
    lan::handle_follower_chat_frame(chat, envelope("m1", "dev-a", {"dev-b"}));
    lan::handle_follower_chat_frame(chat, envelope("m2", "dev-a", {"dev-b"}));
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], wire::SyncMessage(wire::ChatRoomKeyRequestPayload{"room-1", "dev-b"}));

    // A key of another room applies nothing; each key is acknowledged as
    // held before the envelopes it opens are.
    sent.clear();
    lan::handle_follower_chat_frame(chat, wire::ChatRoomKeyPayload{"room-2", 1, "sealed", "dev-b", "dev-a"});
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());
    lan::handle_follower_chat_frame(chat, wire::ChatRoomKeyPayload{"room-1", 1, "sealed", "dev-b", "dev-a"});
    const auto applied = read_recorded(&Recorder::applied);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].message_id, "m1");
    EXPECT_EQ(applied[1].message_id, "m2");
    EXPECT_TRUE(
        (sent == std::vector<wire::SyncMessage>{
                     wire::ChatAckPayload{wire::room_key_ack_message_id("room-2", 1), "dev-b", "dev-a"},
                     wire::ChatAckPayload{wire::room_key_ack_message_id("room-1", 1), "dev-b", "dev-a"},
                     wire::ChatAckPayload{"m1", "dev-b", "dev-a"}, wire::ChatAckPayload{"m2", "dev-b", "dev-a"}}));
    EXPECT_EQ(chat.waiting->size(), 0u);
}

// The same on the host: its envelope waits, the host asks its followers for
// the room's key, and the key one of them sends applies the envelope, whose
// acknowledgement goes back to its sender.
TEST_F(ChatRouting, TheHostAsksItsFollowersForAMissingRoomKeyAndThenTakesTheWaitingEnvelope) {
    auto a = join("dev-a", "u1");
    recorder().keyless_rooms = {"room-1"};
    send_sealed(*a, envelope("m-h", "dev-a", {kChatOwnId}));
    auto asked = next<wire::ChatRoomKeyRequestPayload>(*a);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, (wire::ChatRoomKeyRequestPayload{"room-1", kChatOwnId}));
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());

    send_sealed(*a, wire::ChatRoomKeyPayload{"room-1", 1, "sealed", kChatOwnId, "dev-a"});
    auto ack = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m-h", kChatOwnId, "dev-a"}));
    const auto applied = read_recorded(&Recorder::applied);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].message_id, "m-h");
}

// Copies of one envelope on a follower: a copy of one that waits for its
// room's key is neither applied nor acknowledged (the waiting copy lives only
// in memory) and does not ask for the key again within the interval; the key
// applies the waiting copy once, whose acknowledgement clears the sending
// host's outbox; a copy that comes after that is acknowledged again without
// being applied twice.
TEST_F(ChatRouting, AFollowerAcknowledgesACopyOfAnEnvelopeOnlyOnceTheFirstIsApplied) {
    auto b = join("dev-b", "u2");
    const auto mine = envelope("m-own", kChatOwnId, {"dev-b"});
    const std::string payload =
        core::dump_compact(core::parse_strict(wire::sync_message_to_json(wire::SyncMessage(mine))).at("payload"));
    sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) VALUES "
        "('o1', 'm-own', 'room-1', 'dev-b', '" +
        payload + "')");
    auto outbox_rows = [&] { return count("SELECT COUNT(*) FROM chat_outbox WHERE message_id = 'm-own'"); };

    std::vector<wire::SyncMessage> sent;
    lan::FollowerChat chat;
    chat.pool = pool_;
    chat.own_device_id = [] { return std::string("dev-b"); };
    chat.user_id = [] { return std::optional<std::string>("u2"); };
    chat.reply = [&](wire::SyncMessage frame) -> std::optional<std::string> {
        sent.push_back(frame);
        send_sealed(*b, frame);
        return std::nullopt;
    };
    auto acks = [&] {
        return std::count_if(sent.begin(), sent.end(), [](const auto& m) {
            auto* ack = std::get_if<wire::ChatAckPayload>(&m);
            return ack && ack->message_id == "m-own";
        });
    };
    recorder().keyless_rooms = {"room-1"};
    lan::handle_follower_chat_frame(chat, mine);
    lan::handle_follower_chat_frame(chat, mine);
    EXPECT_TRUE((sent == std::vector<wire::SyncMessage>{wire::ChatRoomKeyRequestPayload{"room-1", "dev-b"}}));
    EXPECT_EQ(chat.waiting->size(), 1u);
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());
    settle(*b);
    EXPECT_EQ(outbox_rows(), 1);

    lan::handle_follower_chat_frame(chat, wire::ChatRoomKeyPayload{"room-1", 1, "sealed", "dev-b", kChatOwnId});
    EXPECT_EQ(acks(), 1);
    EXPECT_TRUE(await_chat([&] { return outbox_rows() == 0; })) << "the waiting copy's ack did not reach the sender";

    lan::handle_follower_chat_frame(chat, mine);
    EXPECT_EQ(acks(), 2);
    EXPECT_TRUE((sent.back() == wire::SyncMessage(wire::ChatAckPayload{"m-own", "dev-b", kChatOwnId})));
    EXPECT_EQ(read_recorded(&Recorder::applied).size(), 1u);
    EXPECT_EQ(chat.waiting->size(), 0u);
}

// The same on the host, for a follower's envelope addressed to it.
TEST_F(ChatRouting, TheHostAcknowledgesACopyOfAnEnvelopeOnlyOnceTheFirstIsApplied) {
    auto a = join("dev-a", "u1");
    const auto e = envelope("m-a", "dev-a", {kChatOwnId});
    auto no_ack = [&] {
        for (const auto& m : settle(*a))
            if (std::holds_alternative<wire::ChatAckPayload>(m)) return false;
        return true;
    };
    recorder().keyless_rooms = {"room-1"};
    send_sealed(*a, e);
    ASSERT_TRUE(next<wire::ChatRoomKeyRequestPayload>(*a));
    send_sealed(*a, e);
    EXPECT_TRUE(no_ack());
    EXPECT_EQ(state_->read()->key_waiting->size(), 1u);
    EXPECT_TRUE(read_recorded(&Recorder::applied).empty());

    send_sealed(*a, wire::ChatRoomKeyPayload{"room-1", 1, "sealed", kChatOwnId, "dev-a"});
    auto ack = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m-a", kChatOwnId, "dev-a"}));
    EXPECT_TRUE(no_ack());

    send_sealed(*a, e);
    ack = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(ack) << "a copy of an applied envelope was not acknowledged";
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m-a", kChatOwnId, "dev-a"}));
    EXPECT_EQ(read_recorded(&Recorder::applied).size(), 1u);
}

// The host's own message that a device has not acknowledged goes to it again
// when it registers: the connection it was handed to may have ended with it.
TEST_F(ChatRouting, TheHostOffersItsOwnUnacknowledgedEnvelopesToADeviceThatRegisters) {
    const auto mine = envelope("m-own", kChatOwnId, {"dev-a", "dev-c"});
    const std::string payload =
        core::dump_compact(core::parse_strict(wire::sync_message_to_json(wire::SyncMessage(mine))).at("payload"));
    const auto other = envelope("m-other", kChatOwnId, {"dev-c"});
    const std::string other_payload =
        core::dump_compact(core::parse_strict(wire::sync_message_to_json(wire::SyncMessage(other))).at("payload"));
    sql("INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope) VALUES "
        "('o1', 'm-own', 'room-1', 'dev-a', '" +
        payload +
        "'), "
        "('o2', 'm-own', 'room-1', 'dev-c', '" +
        payload +
        "'), "
        "('o3', 'm-other', 'room-1', 'dev-c', '" +
        other_payload + "')");
    auto a = join("dev-a", "u1");
    auto got = next<wire::ChatEnvelopePayload>(*a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message_id, "m-own");
    EXPECT_EQ(got->targets, std::vector<std::string>{"dev-a"});
    for (const auto& m : settle(*a))
        if (auto* e = std::get_if<wire::ChatEnvelopePayload>(&m)) ADD_FAILURE() << "also sent " << e->message_id;
}

// A burst for a device that reads more slowly than it arrives: the host waits
// for room in the device's connection instead of leaving what did not fit
// queued for a next connection, and nothing overtakes what waits.
TEST_F(ChatRouting, ABurstForASlowDeviceArrivesWholeAndInOrder) {
    const RealQueueDelivery real_delivery;

    auto b = join("dev-b", "u2");
    // Each frame large enough that the socket's buffers and the connection's
    // queue fill long before the burst ends, and the device reads nothing yet.
    const std::string bulk(64 * 1024, 'x');
    constexpr int kBurst = 300;
    std::vector<std::string> sent;
    for (int i = 0; i < kBurst; ++i) {
        auto e = envelope("m" + std::to_string(i), kChatOwnId, {"dev-b"});
        e.sealed_row_b64 = bulk;
        lan::route_chat_envelope(host(), e);
        sent.push_back(e.message_id);
    }
    EXPECT_GT(count("SELECT COUNT(*) FROM chat_delivery_queue"), 0) << "the burst never filled the connection";
    std::vector<std::string> got;
    while (got.size() < sent.size()) {
        auto e = next<wire::ChatEnvelopePayload>(*b, std::chrono::seconds(10));
        if (!e) break;
        got.push_back(e->message_id);
    }
    EXPECT_EQ(got, sent);
    // What was queued stays queued until the device acknowledges it.
    const auto queued = count("SELECT COUNT(*) FROM chat_delivery_queue");
    ASSERT_GT(queued, 0);
    for (const auto& id : sent) send_sealed(*b, wire::ChatAckPayload{id, "dev-b", kChatOwnId});
    EXPECT_TRUE(await_chat([&] { return count("SELECT COUNT(*) FROM chat_delivery_queue") == 0; }))
        << count("SELECT COUNT(*) FROM chat_delivery_queue") << " of " << queued << " left after the acknowledgements";
}

// A frame routed to a device the moment it registers, before its queued
// frames are handed over, comes after them: the device never sees a newer
// message overtake one that waited for it while it was away.
TEST_F(ChatRouting, AFrameRoutedAsADeviceRegistersWaitsBehindWhatWasQueuedForIt) {
    const RealQueueDelivery real_delivery;
    device_key("dev-a", "u1");
    device_key("dev-b", "u2");
    lan::route_chat_envelope(host(), envelope("m-queued", "dev-a", {"dev-b"}));
    ASSERT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 1);

    // The hand-over is held until the newer envelope has been routed (or
    // the test ends).
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        void wait() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        }
        void release() {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
        }
        ~Hold() { release(); }
    } hold;
    auto& port = lan::chat_port();
    const auto real = port.deliver_chat_queues;
    port.deliver_chat_queues = [&hold, real](db::Pool& pool, const std::string& device,
                                             const lan::ChatFrameSender& send) {
        hold.wait();
        real(pool, device, send);
    };

    auto b = admit("dev-b");
    // Routed as soon as the device can be sent to, without a pause that
    // would let its hand-over start first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!registered("dev-b") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(registered("dev-b"));
    lan::route_chat_envelope(host(), envelope("m-new", "dev-a", {"dev-b"}));
    hold.release();

    std::vector<std::string> ids;
    while (ids.size() < 2) {
        auto e = next<wire::ChatEnvelopePayload>(*b);
        if (!e) break;
        ids.push_back(e->message_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"m-queued", "m-new"}));
    EXPECT_TRUE(await_chat([&] { return !state_->read()->chat_queue_drains.count("dev-b"); }));
}

// A device whose connection ends after it was handed its queued envelopes,
// before it applied them (a computer restarting its link as its user signs
// in, say), is handed them again at its next connection; each is handed once
// to one connection, and they leave the queue as the device acknowledges them.
TEST_F(ChatRouting, QueuedEnvelopesOutliveAConnectionThatEndedBeforeTheirAcknowledgement) {
    const RealQueueDelivery real_delivery;

    device_key("dev-a", "u1");
    device_key("dev-b", "u2");
    auto a = join("dev-a", "u1");
    for (const char* id : {"m1", "m2", "m3"}) send_sealed(*a, envelope(id, "dev-a", {"dev-b"}));
    settle(*a);
    ASSERT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 3);

    // The next `n` envelopes the connection is handed (queued frames leave
    // through the connection's queue, so a pong may overtake them).
    auto handed = [&](ScriptedFollower& f, std::size_t n) {
        std::vector<std::string> ids;
        while (ids.size() < n) {
            auto e = next<wire::ChatEnvelopePayload>(f);
            if (!e) break;
            ids.push_back(e->message_id);
        }
        return ids;
    };
    auto b = join("dev-b", "u2");
    EXPECT_EQ(handed(*b, 3), (std::vector<std::string>{"m1", "m2", "m3"}));
    leave(b, "dev-b");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'"), 3);

    b = join("dev-b", "u2");
    EXPECT_EQ(handed(*b, 3), (std::vector<std::string>{"m1", "m2", "m3"})) << "the second connection lost some";
    send_sealed(*b, wire::ChatAckPayload{"m1", "dev-b", "dev-a"});
    EXPECT_TRUE(await_chat(
        [&] { return count("SELECT COUNT(*) FROM chat_delivery_queue WHERE target_device_id = 'dev-b'") == 2; }));
    // A later pass over the queue hands the connection nothing it was handed
    // already: after it, the next envelope sent is the next one to come.
    lan::start_chat_queue_delivery(state_, "dev-b", org_hash());
    EXPECT_TRUE(await_chat([&] { return !state_->read()->chat_queue_drains.count("dev-b"); }));
    send_sealed(*a, envelope("m4", "dev-a", {"dev-b"}));
    EXPECT_EQ(handed(*b, 1), std::vector<std::string>{"m4"}) << "m2 or m3 was handed twice";
}

// A room key waits in the host's queue until its device says it holds it: one
// handed to a connection that ended first is handed to the next connection,
// each connection is handed it once, and the device's acknowledgement (which
// goes to nobody else) deletes it.
TEST_F(ChatRouting, ARoomKeyOutlivesAConnectionThatEndedBeforeItsAcknowledgement) {
    const RealQueueDelivery real_delivery;

    device_key("dev-a", "u1");
    device_key("dev-b", "u2");
    sql("UPDATE org_device_keys SET identity_verified = 1 WHERE id = 'dev-b'");
    auto queued_epochs = [&] {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT key_epoch FROM chat_room_key_queue WHERE for_device_id = 'dev-b' ORDER BY seq");
        std::vector<std::int64_t> out;
        while (st.step()) out.push_back(st.int64(0));
        return out;
    };
    const wire::ChatRoomKeyPayload second{"room-1", 2, "sealed-2", "dev-b", "dev-a"};
    const wire::ChatRoomKeyPayload third{"room-1", 3, "sealed-3", "dev-b", "dev-a"};
    const wire::ChatRoomKeyPayload fourth{"room-1", 4, "sealed-4", "dev-b", "dev-a"};

    auto a = join("dev-a", "u1");
    auto b = join("dev-b", "u2");
    send_sealed(*a, second);
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), second) << "a connected device gets its key at once";
    EXPECT_EQ(queued_epochs(), std::vector<std::int64_t>{2});
    leave(b, "dev-b");

    b = join("dev-b", "u2");
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), second) << "the next connection was not handed the key";
    send_sealed(*a, third);
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), third);
    // A later pass hands this connection neither key again: the next key
    // sent is the next to come.
    lan::start_chat_queue_delivery(state_, "dev-b", org_hash());
    EXPECT_TRUE(await_chat([&] { return !state_->read()->chat_queue_drains.count("dev-b"); }));
    send_sealed(*a, fourth);
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), fourth) << "a key was handed twice to one connection";

    // The acknowledgement deletes its key alone and goes no further than this
    // host: the next acknowledgement the key's sender gets is one of a message.
    send_sealed(*b, wire::ChatAckPayload{wire::room_key_ack_message_id("room-1", 2), "dev-b", "dev-a"});
    send_sealed(*b, wire::ChatAckPayload{"m-x", "dev-b", "dev-a"});
    EXPECT_TRUE(await_chat([&] { return queued_epochs() == std::vector<std::int64_t>{3, 4}; }));
    auto passed_on = next<wire::ChatAckPayload>(*a);
    ASSERT_TRUE(passed_on);
    EXPECT_EQ(passed_on->message_id, "m-x");

    leave(b, "dev-b");
    b = join("dev-b", "u2");
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), third) << "an acknowledged key came again, or none";
    EXPECT_EQ(next<wire::ChatRoomKeyPayload>(*b), fourth);
}

}  // namespace
}  // namespace talvenora::testing
