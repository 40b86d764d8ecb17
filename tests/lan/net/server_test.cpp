// The hosting computer's websocket server over 127.0.0.1, driven by scripted
// followers: challenge, admission, ack, registration, the loop's frames and
// the ways a connection ends.
#include "lan/net/server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/scripted_follower.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
const std::string kOrg = "org-server";
const std::string kOwnId = "dev-host";

// Polls `condition` until it holds or 20 s pass.
template <class F>
bool await(F condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Server : public LanFixture {
protected:
    void SetUp() override {
        LanFixture::SetUp();
        state_ = lan::make_server_state(pool_);
        {
            auto s = state_->write();
            s->verifying_key = *crypto::decode_public_key_b64(FakeCloud::device_identity_public_key());
            s->own_device_public_key = crypto::x25519_public_key(own_secret_);
        }
        start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        LanFixture::TearDown();
    }
    void start(std::chrono::milliseconds handshake_limit = std::chrono::seconds(10),
               std::chrono::milliseconds roster_interval = std::chrono::milliseconds(0)) {
        lan::ServerConfig config;
        config.own_device_id = kOwnId;
        config.org_hash = org_hash();
        config.bind_address = "127.0.0.1";
        config.state = state_;
        config.handshake_limit = handshake_limit;
        // The periodic roster is left to its own test, so that what a
        // follower reads next is known; the one after each registration still
        // goes out.
        config.roster_interval = roster_interval;
        server_ = lan::LanServer::start(std::move(config));
    }
    std::string org_hash() const { return core::short_hash(kOrg); }

    void open_invitation(const std::string& code) {
        sql("INSERT OR IGNORE INTO sync_invitations (id, code, created_by_device, expires_at) VALUES ('i-" + code +
            "', '" + code + "', 'dev-host', '" + core::rfc3339(core::Clock::now() + std::chrono::hours(24)) + "')");
    }
    void used_invitation(const std::string& device, const std::string& secret) {
        sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_at, used_by_device, is_used, "
            "auth_secret_b64) VALUES ('u-" +
            device + "', 'U" + device +
            "', 'dev-host', '2999-01-01T00:00:00+00:00', "
            "'2026-01-01T00:00:00+00:00', '" +
            device + "', 1, '" +
            core::base64_encode(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()) + "')");
    }

    wire::HandshakePayload handshake(const std::string& device) {
        wire::HandshakePayload h;
        h.device_id = device;
        h.org_hash = org_hash();
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.supports_encryption = true;
        return h;
    }

    // Connects, reads the challenge and sends `h` (proved with `secret` when given).
    std::unique_ptr<ScriptedFollower> connect(wire::HandshakePayload h, const crypto::Key32* secret = nullptr,
                                              const std::string* signing_secret = nullptr) {
        auto f = std::make_unique<ScriptedFollower>(server_->port());
        auto challenge = f->read_as<wire::HandshakeChallengePayload>();
        EXPECT_TRUE(challenge);
        if (!challenge) return f;
        EXPECT_EQ(challenge->challenge_b64.size(), 44u);
        EXPECT_TRUE(crypto::decode_public_key_b64(challenge->admission_pubkey_b64.value_or("")));
        const std::string transcript = lan::handshake_transcript(h, challenge->challenge_b64);
        if (secret)
            h.device_key_proof_b64 = lan::device_key_proof(*secret, *challenge->admission_pubkey_b64, transcript);
        if (signing_secret) h.auth_signature_b64 = lan::handshake_signature(*signing_secret, transcript);
        f->send(h);
        return f;
    }
    // An invite-code device that gets in; returns the follower after its ack.
    std::unique_ptr<ScriptedFollower> join(const std::string& device, wire::HandshakeAckPayload* ack_out = nullptr) {
        open_invitation("C" + device);
        auto h = handshake(device);
        h.invite_code = "C" + device;
        auto f = connect(h);
        auto ack = f->read_as<wire::HandshakeAckPayload>();
        EXPECT_TRUE(ack) << device;
        if (ack && ack_out) *ack_out = *ack;
        EXPECT_TRUE(await([&] { return registered(device); })) << device;
        // The roster its registration sent comes first.
        EXPECT_TRUE(read_open<wire::PeerRosterPayload>(*f)) << device;
        return f;
    }
    // The next frame of type T, opened when sealed with the current key;
    // rosters on the way are passed over.
    template <class T>
    std::optional<T> read_open(ScriptedFollower& f) {
        for (;;) {
            auto m = f.read();
            if (!m) return std::nullopt;
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&*m))
                m = lan::open_frame(lan::require_org_channel_key(org_hash()), org_hash(), *sealed);
            if (auto* t = std::get_if<T>(&*m)) return *t;
            if (!std::holds_alternative<wire::PeerRosterPayload>(*m)) return std::nullopt;
        }
    }
    bool registered(const std::string& device) {
        auto s = state_->read();
        auto c = s->connections.find(device);
        return c != s->connections.end() && c->second.frame_queue;
    }
    std::uint64_t connection_id(const std::string& device) {
        auto s = state_->read();
        auto h = s->connection_handles.find(device);
        return h == s->connection_handles.end() ? 0 : h->second.connection_id;
    }

    lan::SharedServerState state_;
    std::shared_ptr<lan::LanServer> server_;
    crypto::Key32 own_secret_ = crypto::random_key_32();
};

TEST_F(Server, AdmitsAcknowledgesRegistersAndAnswersPings) {
    open_invitation("NEWCODE1");
    auto h = handshake("dev-a");
    h.invite_code = "NEWC-ODE1";
    h.device_name = "Front desk";
    h.user_id = "u-claimed";
    h.user_display_name = std::string("Ana|Ruiz\x01\x7f\xc2\x85!");
    h.last_sync_version = 42;
    h.rekey_pubkey_b64 = crypto::device_public_key_b64(crypto::random_key_32());
    auto f = connect(h);
    auto ack = f->read_as<wire::HandshakeAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->device_id, kOwnId);
    EXPECT_TRUE(ack->is_leader);
    EXPECT_EQ(ack->peer_count, 1u);
    EXPECT_TRUE(ack->supports_encryption);  // the first admitted connection creates the key
    EXPECT_FALSE(ack->sealed_org_key_b64);  // never for an invite-code device
    ASSERT_TRUE(await([&] { return registered("dev-a"); }));
    {
        auto s = state_->read();
        const auto& c = s->connections.at("dev-a");
        EXPECT_EQ(c.device_name, "Front desk");
        EXPECT_FALSE(c.user_id);  // the claimed user is never recorded
        EXPECT_EQ(c.user_display_name, "Ana_Ruiz!");
        EXPECT_EQ(c.last_sync_version, 42);
        EXPECT_TRUE(c.supports_encryption);
        EXPECT_FALSE(c.is_away);
    }

    f->send(wire::PingPayload{"2026-05-01T00:00:00+00:00", true});
    auto pong = read_open<wire::PongPayload>(*f);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->original_timestamp, "2026-05-01T00:00:00+00:00");
    EXPECT_TRUE(await([&] { return state_->read()->connections.at("dev-a").is_away; }));

    // A frame the host does not handle yet leaves the connection open.
    f->send(wire::SyncRequestPayload{});
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-a", "dev-nobody"}, "{\"directed\":1}"),
              std::vector<std::string>{"dev-nobody"});
    EXPECT_EQ(f->read_text(), "{\"directed\":1}");
    EXPECT_EQ(lan::relay_frame(*state_, "{\"relayed\":1}"), 1u);
    EXPECT_EQ(f->read_text(), "{\"relayed\":1}");

    f->close();
    EXPECT_TRUE(await([&] { return state_->read()->connections.empty(); }));
    EXPECT_TRUE(state_->read()->connection_handles.empty());
}

TEST_F(Server, KnownDeviceGetsTheSealedKeyWithItsRekeyKey) {
    const std::string secret(32, 'k');
    used_invitation("dev-k", secret);
    crypto::Key32 rekey = crypto::random_key_32();
    auto h = handshake("dev-k");
    h.rekey_pubkey_b64 = crypto::device_public_key_b64(rekey);
    auto f = connect(h, nullptr, &secret);
    auto ack = f->read_as<wire::HandshakeAckPayload>();
    ASSERT_TRUE(ack);
    ASSERT_TRUE(ack->sealed_org_key_b64);
    auto envelope = core::base64_decode(*ack->sealed_org_key_b64);
    ASSERT_TRUE(envelope);
    auto opened = crypto::open_sealed_envelope(
        rekey, crypto::deserialize_sealed_envelope(std::string(envelope->begin(), envelope->end())));
    auto current = lan::load_org_channel_key(org_hash());
    ASSERT_TRUE(current.found());
    EXPECT_EQ(std::string(opened.begin(), opened.end()), std::string(crypto::as_view(current.key.bytes)));
    EXPECT_EQ(ack->org_key_epoch, lan::read_org_key_epoch(org_hash()));
}

TEST_F(Server, RefusalsBeforeRegistration) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFollower&, const wire::HandshakeChallengePayload&)> act;
        std::optional<std::string> code;  // of the Error frame; none: no frame
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"another organization",
         [&](auto& f, auto&) {
             auto h = handshake("dev-x");
             h.org_hash = "0000000000000000";
             f.send(h);
         },
         "ORG_MISMATCH", std::nullopt},
        {"not a handshake",
         [&](auto& f, auto&) {
             f.send(wire::PingPayload{"t", false});
         },
         "INVALID_HANDSHAKE", std::nullopt},
        {"unreadable text", [&](auto& f, auto&) { f.send_text("{\"type\":\"Handshake\""); }, "INVALID_HANDSHAKE",
         std::nullopt},
        {"a ping first", [&](auto& f, auto&) { f.send_ping_control(); }, std::nullopt, std::nullopt},
        {"unknown device", [&](auto& f, auto&) { f.send(handshake("dev-unknown")); }, "UNAUTHORIZED", "not_admitted"},
        {"own id without proof", [&](auto& f, auto&) { f.send(handshake(kOwnId)); }, "UNAUTHORIZED",
         "key_proof_failed"},
        {"drift 301 s",
         [&](auto& f, auto&) {
             auto h = handshake("dev-unknown");
             *h.auth_timestamp -= 301;
             f.send(h);
         },
         "UNAUTHORIZED", "clock_out_of_step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusals_before = state_->read()->admission_refusals.size();
        ScriptedFollower f(server_->port());
        auto challenge = f.read_as<wire::HandshakeChallengePayload>();
        ASSERT_TRUE(challenge);
        c.act(f, *challenge);
        if (c.code) {
            auto error = f.read_as<wire::ErrorPayload>();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, *c.code);
            if (c.reason) {
                EXPECT_EQ(error->details, Json({{"admission", *c.reason}}));
            } else {
                EXPECT_FALSE(error->details);
                EXPECT_EQ(state_->read()->admission_refusals.size(), refusals_before);
            }
        }
        EXPECT_TRUE(f.ended_within());
        EXPECT_TRUE(state_->read()->connections.empty());
    }
    auto s = state_->read();
    EXPECT_EQ(s->admission_refusals.at("dev-unknown").reason, "clock_out_of_step");
    EXPECT_EQ(s->admission_refusals.at(kOwnId).reason, "key_proof_failed");
}

TEST_F(Server, OwnIdGetsInOnlyWithThisComputersKey) {
    auto f = connect(handshake(kOwnId), &own_secret_);
    auto ack = f->read_as<wire::HandshakeAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->sealed_org_key_b64);
    crypto::Key32 other = crypto::random_key_32();
    auto g = connect(handshake(kOwnId), &other);
    auto error = g->read_as<wire::ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->details, Json({{"admission", "key_proof_failed"}}));
}

TEST_F(Server, SilenceAfterTheChallengeEndsTheConnection) {
    server_->stop();
    start(std::chrono::milliseconds(200));
    ScriptedFollower f(server_->port());
    ASSERT_TRUE(f.read_as<wire::HandshakeChallengePayload>());
    EXPECT_TRUE(f.ended_within());
}

TEST_F(Server, ASecondConnectionOfADeviceReplacesTheFirst) {
    ::testing::internal::CaptureStdout();
    auto first = join("dev-twice");
    const auto first_id = connection_id("dev-twice");
    wire::HandshakeAckPayload ack;
    auto second = join("dev-twice", &ack);
    EXPECT_EQ(ack.peer_count, 2u);  // the older registration still counts
    EXPECT_TRUE(first->ended_within());
    ASSERT_TRUE(await([&] { return connection_id("dev-twice") != first_id && registered("dev-twice"); }));
    const auto second_id = connection_id("dev-twice");
    // The older connection's clean-up leaves the newer registration alone.
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-twice"}, "{\"to\":\"second\"}").size(), 0u);
    EXPECT_EQ(second->read_text(), "{\"to\":\"second\"}");
    EXPECT_EQ(connection_id("dev-twice"), second_id);
    second->close();
    ASSERT_TRUE(await([&] { return state_->read()->connections.empty(); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[LocalSync] dev-twice connected again; closing its older connection"), std::string::npos);
    EXPECT_NE(out.find("[LocalSync] closing an older connection of dev-twice: it connected again"), std::string::npos);
}

TEST_F(Server, ThirtyFollowersAtOnceAndAReconnectNotice) {
    constexpr int kCount = 30;
    std::vector<std::unique_ptr<ScriptedFollower>> followers(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i) open_invitation("CPAR" + std::to_string(i));
    for (int i = 0; i < kCount; ++i) {
        threads.emplace_back([&, i] {
            auto h = handshake("dev-par" + std::to_string(i));
            h.invite_code = "CPAR" + std::to_string(i);
            followers[i] = connect(h);
            EXPECT_TRUE(followers[i]->read_as<wire::HandshakeAckPayload>());
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(await([&] {
        auto s = state_->read();
        if (s->connections.size() != kCount) return false;
        for (const auto& [id, c] : s->connections)
            if (!c.frame_queue) return false;
        return true;
    }));
    std::set<std::uint64_t> ids;
    for (const auto& [device, h] : state_->read()->connection_handles) ids.insert(h.connection_id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));

    EXPECT_EQ(server_->request_reconnect(), static_cast<std::size_t>(kCount));
    for (auto& f : followers) EXPECT_TRUE(f->ended_within());
    EXPECT_TRUE(await([&] { return state_->read()->connections.empty(); }));
}

TEST_F(Server, AFollowerThatStopsReadingIsDroppedWhileOthersKeepReceiving) {
    auto slow = join("dev-slow");
    auto fast = join("dev-fast");
    ::testing::internal::CaptureStderr();
    const std::string frame(16 * 1024, 'x');
    std::size_t sent = 0;
    // The slow one reads nothing: once its socket is full its relay backlog
    // passes 1,024 frames and it is dropped.
    bool dropped = false;
    while (!dropped && sent < 20000) {
        const std::string text = "{\"n\":" + std::to_string(sent) + ",\"pad\":\"" + frame + "\"}";
        lan::relay_frame(*state_, text);
        ++sent;
        auto got = fast->read_text();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, text);
        dropped = !state_->read()->connections.contains("dev-slow");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dropped);
    EXPECT_NE(err.find("[LocalSync] Broadcast lagged for dev-slow by "), std::string::npos);
    EXPECT_TRUE(registered("dev-fast"));
    lan::relay_frame(*state_, "{\"after\":1}");
    EXPECT_EQ(fast->read_text(), "{\"after\":1}");
}

}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

TEST_F(Server, AFrameSealedWithThePreviousKeyEndsTheConnection) {
    auto f = join("dev-seal");
    const auto old_key = lan::require_org_channel_key(org_hash());
    auto sealed = [&](const crypto::Key32& key) {
        return lan::seal_frame_text(key, org_hash(), wire::write_sync_message(wire::PingPayload{"t", false}));
    };
    // Sealed with the current key, or not openable at all: logged, the connection stays.
    f->send(sealed(old_key));
    f->send(sealed(crypto::random_key_32()));
    f->send(wire::PingPayload{"still-here", false});
    auto pong = read_open<wire::PongPayload>(*f);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->original_timestamp, "still-here");

    lan::rotate_org_channel_key(org_hash(), nullptr);
    ::testing::internal::CaptureStdout();
    f->send(sealed(old_key));
    EXPECT_TRUE(f->ended_within());
    EXPECT_TRUE(await([&] { return state_->read()->connections.empty(); }));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "[LocalSync] dropping dev-seal so it reconnects and picks up the current key"),
              std::string::npos);
}

}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

TEST_F(Server, WithTheKeyEveryFrameIsSealedWithoutItEntityDataIsRefused) {
    auto f = join("dev-b");
    const auto key = lan::require_org_channel_key(org_hash());
    wire::EntitySyncPayload row;
    row.entity_type = "patients";
    row.entity_id = "p-1";
    const std::string ping = wire::write_sync_message(wire::PingPayload{"t", false});
    for (const std::string& plain : {wire::write_sync_message(row), ping}) {
        ASSERT_FALSE(server_->send_sync_message(core::parse_strict(plain)));
        auto sealed = f->read_as<wire::EncryptedPayload>();
        ASSERT_TRUE(sealed) << plain;
        EXPECT_EQ(lan::open_frame_text(key, org_hash(), *sealed), plain);
    }
    EXPECT_TRUE(server_->send_sync_message(Json{{"type", "NoSuchFrame"}}));

    // An organization without a key: other frames go out as they are.
    const std::string keyless = core::short_hash("org-without-key");
    EXPECT_EQ(lan::prepare_outgoing_frame(wire::PingPayload{"t", false}, keyless), ping);
    try {
        lan::prepare_outgoing_frame(row, keyless);
        ADD_FAILURE() << "entity data left unsealed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refusing to send patient data before the org channel key is established");
    }
}

TEST_F(Server, TheRosterNamesEveryConnectionThenThisComputerAndRepeats) {
    server_->stop();
    start(std::chrono::seconds(10), std::chrono::milliseconds(100));
    auto first = join("dev-r1");
    auto second = join("dev-r2");
    // dev-r1 hears the roster of dev-r2's registration, then the periodic ones
    // (the periodic ones sent before dev-r2 came name dev-r1 alone).
    auto both = [&]() -> std::optional<wire::PeerRosterPayload> {
        for (int i = 0; i < 100; ++i) {
            auto r = read_open<wire::PeerRosterPayload>(*first);
            if (!r || r->entries.size() == 3) return r;
        }
        return std::nullopt;
    };
    for (int round = 0; round < 2; ++round) {
        auto roster = both();
        ASSERT_TRUE(roster) << round;
        ASSERT_EQ(roster->entries.size(), 3u);
        EXPECT_EQ(roster->entries[0].device_id, "dev-r1");
        EXPECT_EQ(roster->entries[1].device_id, "dev-r2");
        EXPECT_FALSE(roster->entries[0].is_leader);
        EXPECT_EQ(roster->entries[2].device_id, kOwnId);
        EXPECT_TRUE(roster->entries[2].is_leader);
        EXPECT_FALSE(roster->entries[2].user_id);  // no presence record
    }
}

}  // namespace
}  // namespace talvenora::testing
