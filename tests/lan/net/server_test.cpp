// The hosting computer's websocket server over 127.0.0.1, driven by scripted
// followers: challenge, admission, ack, registration, the loop's frames and
// the ways a connection ends.
#include "lan/net/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/text.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/client.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/server_frames.hpp"
#include "lan/net/write_receipt.hpp"
#include "lan/wire/transfer.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"
#include "runtime/runtime.hpp"
#include "stop_gate.hpp"
#include "support/fake_cloud.hpp"
#include "support/scripted_follower.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
const std::string kServerOrg = "org-server";
const std::string kServerOwnId = "dev-host";

// Polls `condition` until it holds or 20 s pass.
template <class F>
bool await_server(F condition) {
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
               std::chrono::milliseconds roster_interval = std::chrono::milliseconds(0),
               const std::function<void(lan::ServerConfig&)>& adjust = {}) {
        lan::ServerConfig config;
        config.runtime = &app_->runtime;
        config.own_device_id = kServerOwnId;
        config.org_hash = org_hash();
        config.bind_address = "127.0.0.1";
        config.state = state_;
        config.handshake_limit = handshake_limit;
        // The periodic roster is left to its own test, so that what a
        // follower reads next is known; the one after each registration still
        // goes out.
        config.roster_interval = roster_interval;
        if (adjust) adjust(config);
        server_ = lan::LanServer::start(std::move(config));
    }
    std::string org_hash() const { return core::short_hash(org_); }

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
                                              const std::string* signing_secret = nullptr,
                                              const std::string& source = {}) {
        auto f = std::make_unique<ScriptedFollower>(server_->port(), source);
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
    std::unique_ptr<ScriptedFollower> join(const std::string& device, wire::HandshakeAckPayload* ack_out = nullptr,
                                           const std::string& source = {}) {
        open_invitation("C" + device);
        auto h = handshake(device);
        h.invite_code = "C" + device;
        auto f = connect(h, nullptr, nullptr, source);
        auto ack = f->read_as<wire::HandshakeAckPayload>();
        EXPECT_TRUE(ack) << device;
        if (ack && ack_out) *ack_out = *ack;
        EXPECT_TRUE(await_server([&] { return registered(device); })) << device;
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

    std::string org_ = kServerOrg;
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
    EXPECT_EQ(ack->device_id, kServerOwnId);
    EXPECT_TRUE(ack->is_leader);
    EXPECT_EQ(ack->peer_count, 1u);
    EXPECT_TRUE(ack->supports_encryption);  // the first admitted connection creates the key
    EXPECT_FALSE(ack->sealed_org_key_b64);  // never for an invite-code device
    ASSERT_TRUE(await_server([&] { return registered("dev-a"); }));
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
    EXPECT_TRUE(await_server([&] { return state_->read()->connections.at("dev-a").is_away; }));

    // A catch-up request is answered with a page of the host's log, sealed.
    f->send(wire::SyncRequestPayload{});
    ASSERT_TRUE(read_open<wire::SyncResponsePayload>(*f));
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-a", "dev-nobody"}, "{\"directed\":1}"),
              std::vector<std::string>{"dev-nobody"});
    EXPECT_EQ(f->read_text(), "{\"directed\":1}");
    EXPECT_EQ(lan::relay_frame(*state_, "{\"relayed\":1}"), 1u);
    EXPECT_EQ(f->read_text(), "{\"relayed\":1}");

    f->close();
    EXPECT_TRUE(await_server([&] { return state_->read()->connections.empty(); }));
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
        {"own id without proof", [&](auto& f, auto&) { f.send(handshake(kServerOwnId)); }, "UNAUTHORIZED",
         "key_proof_failed"},
        // Its clock is not its own to claim: unsigned, it is refused as unknown.
        {"an unknown device 301 s off",
         [&](auto& f, auto&) {
             auto h = handshake("dev-unknown");
             *h.auth_timestamp -= 301;
             f.send(h);
         },
         "UNAUTHORIZED", "not_admitted"},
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
    // Neither attempt was signed with the key of the id it named: both are claims.
    EXPECT_EQ(s->admission_refusals.at("claimed|dev-unknown").reason, "not_admitted");
    EXPECT_EQ(s->admission_refusals.at(std::string("claimed|") + kServerOwnId).reason, "key_proof_failed");
    EXPECT_FALSE(s->admission_refusals.contains("dev-unknown"));
    EXPECT_FALSE(s->admission_refusals.contains(kServerOwnId));
}

// An invitation past its date or used by another device lets nobody in, and
// the joiner is told which, whether it names the code or proves it.
TEST_F(Server, AnInvitationThatCannotBeUsedIsRefusedWithItsReason) {
    const std::string past = core::rfc3339(core::Clock::now() - std::chrono::hours(1));
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at) VALUES ('i-old', 'OLDCODE', "
        "'dev-host', '" +
        past + "')");
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, used_at, used_by_device, is_used) "
        "VALUES ('i-taken', 'TAKENCODE', 'dev-host', '2999-01-01T00:00:00+00:00', '" +
        past + "', 'dev-other', 1)");
    const struct {
        std::string code;
        bool by_proof;
        std::string reason, text;
    } cases[] = {
        {"OLDCODE", false, "invitation_expired", "This invitation has expired. Ask for a new code."},
        {"OLDCODE", true, "invitation_expired", "This invitation has expired. Ask for a new code."},
        {"TAKENCODE", false, "invitation_used", "This invitation was already used. Ask for a new code."},
        {"TAKENCODE", true, "invitation_used", "This invitation was already used. Ask for a new code."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string device = "dev-joiner" + std::to_string(++n);
        ScriptedFollower f(server_->port());
        auto challenge = f.read_as<wire::HandshakeChallengePayload>();
        ASSERT_TRUE(challenge);
        auto h = handshake(device);
        if (c.by_proof)
            h.invite_proof_b64 = lan::invite_proof(lan::invite_proof_key(c.code, org_hash()),
                                                   lan::handshake_transcript(h, challenge->challenge_b64));
        else
            h.invite_code = c.code;
        f.send(h);
        auto error = f.read_as<wire::ErrorPayload>();
        ASSERT_TRUE(error) << c.code << " " << c.by_proof;
        EXPECT_EQ(error->message, c.text) << c.code << " " << c.by_proof;
        EXPECT_EQ(error->details, Json({{"admission", c.reason}})) << c.code << " " << c.by_proof;
        EXPECT_TRUE(f.ended_within());
        EXPECT_FALSE(registered(device));
    }
    // A proof of no invitation at all is refused as before, naming none.
    ScriptedFollower f(server_->port());
    auto challenge = f.read_as<wire::HandshakeChallengePayload>();
    ASSERT_TRUE(challenge);
    auto h = handshake("dev-guess");
    h.invite_proof_b64 = lan::invite_proof(lan::invite_proof_key("NOSUCHCODE", org_hash()),
                                           lan::handshake_transcript(h, challenge->challenge_b64));
    f.send(h);
    auto error = f.read_as<wire::ErrorPayload>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->details, Json({{"admission", "not_admitted"}}));
}

TEST_F(Server, OwnIdGetsInOnlyWithThisComputersKey) {
    auto f = connect(handshake(kServerOwnId), &own_secret_);
    auto ack = f->read_as<wire::HandshakeAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->sealed_org_key_b64);
    crypto::Key32 other = crypto::random_key_32();
    auto g = connect(handshake(kServerOwnId), &other);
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

// However long each step may take, a connection has the whole of
// `unproven_limit` from its acceptance to prove itself; one that never even
// upgrades is closed as well.
TEST_F(Server, AConnectionThatDoesNotProveItselfInTimeIsClosed) {
    server_->stop();
    start(std::chrono::seconds(30), std::chrono::milliseconds(0),
          [](lan::ServerConfig& c) { c.unproven_limit = std::chrono::milliseconds(300); });
    ScriptedFollower upgraded(server_->port());
    ASSERT_TRUE(upgraded.read_as<wire::HandshakeChallengePayload>());
    EXPECT_TRUE(upgraded.ended_within());

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server_->port()));
    silent.non_blocking(false);
    ::timeval limit{5, 0};
    ::setsockopt(silent.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    boost::system::error_code ec;
    const auto since = std::chrono::steady_clock::now();
    silent.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(5));
    // An admitted follower is no longer held to the limit.
    auto in = join("dev-in-time");
    EXPECT_FALSE(in->ended_within(std::chrono::milliseconds(600)));
}

// Before its handshake a connection may cost little: one frame of at most
// 64 KiB, and only so many such connections at once, in all and per address.
// A newcomer is never turned away: past a budget, the oldest waiting
// connection that shares it is closed, and the addresses of admitted devices
// keep a share that strangers cannot take.
TEST_F(Server, ConnectionsWithoutAHandshakeAreBudgeted) {
    server_->stop();
    start(std::chrono::seconds(30), std::chrono::milliseconds(0), [](lan::ServerConfig& c) {
        c.max_unadmitted = 4;
        c.max_unadmitted_per_source = 2;
        c.reserved_for_admitted = 1;
        c.unproven_limit = std::chrono::seconds(30);
    });
    auto waiting = [&](const std::string& source) {
        auto f = std::make_unique<ScriptedFollower>(server_->port(), source);
        EXPECT_TRUE(f->read_as<wire::HandshakeChallengePayload>()) << source;
        return f;
    };
    auto still_open = [](ScriptedFollower& f) { return f.still_open_after(std::chrono::milliseconds(150)); };

    // One byte past 64 KiB ends the connection unread; 64 KiB is read, and
    // refused as no handshake.
    {
        auto a = waiting("127.0.0.1");
        auto b = waiting("127.0.0.1");
        a->send_text(std::string(64 * 1024 + 1, 'x'));
        EXPECT_TRUE(a->ended_within());
        b->send_text(std::string(64 * 1024, ' '));
        auto refusal = b->read_as<wire::ErrorPayload>();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, "INVALID_HANDSHAKE");
        EXPECT_TRUE(b->ended_within());
    }

    talvenora::testing::StderrCapture captured;
    // A device admitted from 127.0.0.9 holds no place once in.
    auto known = join("dev-known", nullptr, "127.0.0.9");
    // Strangers share the three places not kept for admitted devices.
    auto s1 = waiting("127.0.0.2");
    auto s2 = waiting("127.0.0.3");
    auto s3 = waiting("127.0.0.4");
    // A fourth stranger closes the oldest stranger's connection.
    auto s4 = waiting("127.0.0.5");
    EXPECT_TRUE(s1->ended_within());
    EXPECT_TRUE(still_open(*s2));
    // The admitted device's address gets in beside them, closing nobody.
    auto again = waiting("127.0.0.9");
    for (auto* s : {s2.get(), s3.get(), s4.get()}) EXPECT_TRUE(still_open(*s));
    // Past its address's share a stranger closes its own oldest, not the
    // oldest of all (s2).
    auto s5 = waiting("127.0.0.5");
    EXPECT_TRUE(s2->ended_within());
    auto s6 = waiting("127.0.0.5");
    EXPECT_TRUE(s4->ended_within());
    for (auto* s : {s3.get(), s5.get(), again.get()}) EXPECT_TRUE(still_open(*s));
    // The waiting connection from the admitted address completes its join.
    open_invitation("Cdev-known2");
    auto h = handshake("dev-known2");
    h.invite_code = "Cdev-known2";
    again->send(h);
    EXPECT_TRUE(again->read_as<wire::HandshakeAckPayload>());
    EXPECT_TRUE(await_server([&] { return registered("dev-known2"); }));

    const std::string err = captured.take();
    const std::string line =
        "[LocalSync] Closing the oldest connections from 127.0.0.5 that have no handshake: too "
        "many connections without a handshake";
    const auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "logged once a minute: " << err;
    EXPECT_EQ(err.find("Closing the oldest connections from 127.0.0.9"), std::string::npos) << err;
}

TEST_F(Server, ASecondConnectionOfADeviceReplacesTheFirst) {
    ::testing::internal::CaptureStdout();
    auto first = join("dev-twice");
    const auto first_id = connection_id("dev-twice");
    wire::HandshakeAckPayload ack;
    auto second = join("dev-twice", &ack);
    EXPECT_EQ(ack.peer_count, 2u);  // the older registration still counts
    EXPECT_TRUE(first->ended_within());
    ASSERT_TRUE(await_server([&] { return connection_id("dev-twice") != first_id && registered("dev-twice"); }));
    const auto second_id = connection_id("dev-twice");
    // The older connection's clean-up leaves the newer registration alone.
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-twice"}, "{\"to\":\"second\"}").size(), 0u);
    EXPECT_EQ(second->read_text(), "{\"to\":\"second\"}");
    EXPECT_EQ(connection_id("dev-twice"), second_id);
    second->close();
    ASSERT_TRUE(await_server([&] { return state_->read()->connections.empty(); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[LocalSync] dev-twice connected again; closing its older connection"), std::string::npos);
    EXPECT_NE(out.find("[LocalSync] closing an older connection of dev-twice: it connected again"), std::string::npos);
}

TEST_F(Server, ThirtyFollowersAtOnceAndAReconnectNotice) {
    constexpr int kCount = 30;
    // Every follower here comes from 127.0.0.1: the limit per address is lifted.
    server_->stop();
    start(std::chrono::seconds(10), std::chrono::milliseconds(0), [](lan::ServerConfig& c) {
        c.max_unadmitted_per_source = c.max_unadmitted;
        c.reserved_for_admitted = 0;
    });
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
    ASSERT_TRUE(await_server([&] {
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
    EXPECT_TRUE(await_server([&] { return state_->read()->connections.empty(); }));
}

TEST_F(Server, AFollowerThatStopsReadingIsDroppedWhileOthersKeepReceiving) {
    auto slow = join("dev-slow");
    auto fast = join("dev-fast");
    talvenora::testing::StderrCapture captured;
    const std::string frame(16 * 1024, 'x');
    std::size_t sent = 0;
    // The slow one reads nothing: once its socket is full its relay backlog
    // passes 1,024 frames and it is dropped. The roster that says so (sealed)
    // reaches the fast one among the plain frames.
    int rosters = 0;
    auto next_plain = [&]() -> std::optional<std::string> {
        for (;;) {
            auto got = fast->read_text();
            if (!got || got->rfind("{\"type\":\"Encrypted\"", 0) != 0) return got;
            ++rosters;
        }
    };
    bool dropped = false;
    while (!dropped && sent < 20000) {
        const std::string text = "{\"n\":" + std::to_string(sent) + ",\"pad\":\"" + frame + "\"}";
        lan::relay_frame(*state_, text);
        ++sent;
        auto got = next_plain();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, text);
        dropped = !state_->read()->connections.contains("dev-slow");
    }
    const std::string err = captured.take();
    EXPECT_TRUE(dropped);
    EXPECT_NE(err.find("[LocalSync] Broadcast lagged for dev-slow by "), std::string::npos);
    EXPECT_TRUE(registered("dev-fast"));
    lan::relay_frame(*state_, "{\"after\":1}");
    EXPECT_EQ(next_plain(), "{\"after\":1}");
    EXPECT_EQ(rosters, 1);
}

// A broadcast frame's receipt is told written once a connection has written
// the frame out: not while it waits behind a frame the follower has not read
// (larger than the socket's buffers), and not when the server stops with it
// still unwritten, which is told as such.
TEST_F(Server, ABroadcastFramesReceiptSaysWhetherAConnectionWroteItOut) {
    struct Told {
        std::mutex m;
        std::optional<bool> written;
    };
    auto receipt_for = [](const std::shared_ptr<Told>& told) {
        return std::make_shared<lan::WriteReceipt>([told](bool written) {
            std::lock_guard g(told->m);
            told->written = written;
        });
    };
    auto word = [](const std::shared_ptr<Told>& told) {
        std::lock_guard g(told->m);
        return told->written;
    };
    auto f = join("dev-r");

    auto read = std::make_shared<Told>();
    ASSERT_EQ(server_->broadcast_frame(wire::PingPayload{"read", false}, receipt_for(read)), std::nullopt);
    ASSERT_TRUE(read_open<wire::PingPayload>(*f));
    EXPECT_TRUE(await_server([&] { return word(read) == std::optional(true); }));

    lan::relay_frame(*state_, std::string(std::size_t{40} * 1024 * 1024, 'x'));
    auto held = std::make_shared<Told>();
    ASSERT_EQ(server_->broadcast_frame(wire::PingPayload{"held", false}, receipt_for(held)), std::nullopt);
    EXPECT_EQ(word(held), std::nullopt) << "told before the frame could leave";
    server_->stop();
    EXPECT_TRUE(await_server([&] { return word(held) == std::optional(false); }));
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
    // Sealed with the current key: opened and answered; not openable at all:
    // logged, the connection stays.
    f->send(sealed(old_key));
    f->send(sealed(crypto::random_key_32()));
    f->send(wire::PingPayload{"still-here", false});
    auto pong = read_open<wire::PongPayload>(*f);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->original_timestamp, "t");
    pong = read_open<wire::PongPayload>(*f);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->original_timestamp, "still-here");

    lan::rotate_org_channel_key(org_hash(), nullptr);
    ::testing::internal::CaptureStdout();
    f->send(sealed(old_key));
    EXPECT_TRUE(f->ended_within());
    EXPECT_TRUE(await_server([&] { return state_->read()->connections.empty(); }));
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

TEST_F(Server, ABroadcastIsRefusedWithoutTheKeyOrAnyDeviceToTakeIt) {
    wire::EntitySyncPayload row;
    row.entity_type = "patients";
    row.entity_id = "p-1";
    const Json entity = core::parse_strict(wire::write_sync_message(row));
    const Json ping = core::parse_strict(wire::write_sync_message(wire::PingPayload{"t", false}));
    const std::optional<std::string> nobody = "No connected device received this change";
    // An organization of its own, whose channel key no earlier test made.
    server_->stop();
    org_ = "org-broadcast-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    start();
    EXPECT_EQ(server_->send_sync_message(entity),
              "refusing to broadcast patient data before the org channel key is established");
    EXPECT_EQ(server_->send_sync_message(ping), nobody);
    lan::require_org_channel_key(org_hash());
    EXPECT_EQ(server_->send_sync_message(entity), nobody);
    // Through the coordinator: an ordinary send reports it; chat's requests
    // and room-key replies, which a host sends for every room when it starts
    // hosting, have nobody to reach and say nothing.
    runtime::RwLock<lan::Coordinator> coordinator;
    coordinator.write()->server = server_;
    EXPECT_EQ(lan::send_sync_message(coordinator, wire::ChatTypingPayload{"room-1", "u-1"}), nobody);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lan::reply_room_key(coordinator, wire::ChatRoomKeyRequestPayload{"room-1", kServerOwnId}), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    auto f = join("dev-a");
    EXPECT_EQ(server_->send_sync_message(entity), std::nullopt);
    auto got = read_open<wire::EntitySyncPayload>(*f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entity_id, "p-1");
    EXPECT_EQ(lan::reply_room_key(coordinator, wire::ChatRoomKeyRequestPayload{"room-2", kServerOwnId}), std::nullopt);
    auto asked = read_open<wire::ChatRoomKeyRequestPayload>(*f);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->room_id, "room-2");
    f->close();
    EXPECT_TRUE(await_server([&] { return server_->send_sync_message(ping) == nobody; }));

    ::testing::internal::CaptureStdout();
    server_->stop();
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[LocalSync] WebSocket server shutting down\n"),
              std::string::npos);
}

// With no descriptor left to accept a waiting connection, the accept loop
// pauses between attempts rather than spinning and writing a line for each.
TEST_F(Server, AnAcceptErrorPausesTheLoop) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);
    auto dial = [&](int fd) { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    // Two sockets made while descriptors remain, connected once none do, so
    // that the server has connections waiting that it cannot take.
    std::vector<int> sockets;
    for (int i = 0; i < 2; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(sockets[1], 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    talvenora::testing::StderrCapture captured;
    const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    rlimit tight{static_cast<rlim_t>(open_now + 8), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0;) {
        sockets.push_back(fd);
        if (!dial(fd)) break;
    }
    const bool waiting = dial(sockets[0]) && dial(sockets[1]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : sockets) ::close(fd);
    const std::string err = captured.take();
    ASSERT_TRUE(waiting);
    std::size_t lines = 0;
    for (std::size_t at = err.find("[LocalSync] Accept error: "); at != std::string::npos;
         at = err.find("[LocalSync] Accept error: ", at + 1))
        ++lines;
    // About one attempt each 100 ms over the second; a spinning loop writes thousands.
    EXPECT_GE(lines, 1u) << err.substr(0, 400);
    EXPECT_LE(lines, 20u) << err.substr(0, 400);
    // Once descriptors are free again, a follower still gets in.
    EXPECT_TRUE(join("dev-after"));
}

TEST_F(Server, ADirectedFrameGoesOnceToEachListedDeviceAndAFullOrClosedQueueIsReported) {
    auto [tx, rx] = runtime::bounded_queue<std::string>(lan::kDirectedQueueCapacity);
    {
        auto s = state_->write();
        lan::ConnectedClient c;
        c.device_id = "dev-q";
        c.frame_queue = std::make_shared<runtime::QueueSender<std::string>>(std::move(tx));
        s->connections["dev-q"] = std::move(c);
    }
    talvenora::testing::StderrCapture captured;
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-gone", "dev-q", "dev-q", "dev-gone"}, "once"),
              std::vector<std::string>{"dev-gone"});
    for (int i = 1; i < 64; ++i) ASSERT_TRUE(lan::send_directed_frame(*state_, {"dev-q"}, "fill").empty()) << i;
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-q"}, "over"), std::vector<std::string>{"dev-q"});

    // Entity data without a channel key goes to nobody, on either path.
    wire::EntitySyncPayload row;
    row.entity_type = "patients";
    row.entity_id = "p-1";
    const std::string keyless = core::short_hash("org-without-key");
    EXPECT_EQ(lan::send_directed_frame(*state_, keyless, {"dev-q", "dev-gone"}, row),
              (std::vector<std::string>{"dev-q", "dev-gone"}));
    auto relay = state_->read()->relay->subscribe();
    lan::relay_frame(*state_, keyless, row);
    lan::relay_frame(*state_, keyless, wire::PingPayload{"t", false});
    auto relayed = relay.recv_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->text, wire::write_sync_message(wire::PingPayload{"t", false}));
    EXPECT_FALSE(relay.recv_for(std::chrono::milliseconds(0)));

    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)), "once");
    int queued = 1;
    while (auto text = rx.recv_for(std::chrono::milliseconds(0))) {
        EXPECT_EQ(*text, "fill");
        ++queued;
    }
    EXPECT_EQ(queued, 64);
    { auto gone = std::move(rx); }
    EXPECT_EQ(lan::send_directed_frame(*state_, {"dev-q"}, "late"), std::vector<std::string>{"dev-q"});

    const std::string err = captured.take();
    EXPECT_NE(err.find("[LocalSync] directed frame not delivered to dev-q (will re-queue): no available capacity\n"),
              std::string::npos);
    EXPECT_NE(err.find("[LocalSync] directed frame not delivered to dev-q (will re-queue): channel closed\n"),
              std::string::npos);
    EXPECT_EQ(err.find("dev-gone"), std::string::npos);  // a device not connected is no news
    EXPECT_NE(err.find("[LocalSync] dropping directed entity-data frame: no org channel key to encrypt with\n"),
              std::string::npos);
    EXPECT_NE(err.find("[LocalSync] dropping relayed entity-data frame: no org channel key to encrypt with\n"),
              std::string::npos);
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
        EXPECT_EQ(roster->entries[2].device_id, kServerOwnId);
        EXPECT_TRUE(roster->entries[2].is_leader);
        EXPECT_FALSE(roster->entries[2].user_id);  // no presence record
    }
}

// A follower that leaves is out of the others' count at once, as it is out
// of the host's: the roster goes again when a registered connection ends,
// not only at the next periodic one (none here).
TEST_F(Server, AFollowerThatLeavesIsDroppedFromTheRosterAtOnce) {
    auto staying = join("dev-r1");
    auto leaving = join("dev-r2");
    auto roster = read_open<wire::PeerRosterPayload>(*staying);  // of dev-r2's registration
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->entries.size(), 3u);
    leaving.reset();
    roster = read_open<wire::PeerRosterPayload>(*staying);
    ASSERT_TRUE(roster) << "no roster after a follower left";
    ASSERT_EQ(roster->entries.size(), 2u);
    EXPECT_EQ(roster->entries[0].device_id, "dev-r1");
    EXPECT_EQ(roster->entries[1].device_id, kServerOwnId);
}

// At stop, what the host's queues hold for a connected follower (frames for
// every follower and frames for this one) is written before its connection
// closes, as a follower's link writes its queue before it closes.
TEST_F(Server, AtStopWhatTheQueuesHoldReachesTheConnectedFollowers) {
    auto follower = join("dev-s1");
    constexpr int kEach = 60;
    for (int i = 0; i < kEach; ++i) {
        lan::relay_frame(*state_, org_hash(), wire::PingPayload{"relayed-" + std::to_string(i), false});
        ASSERT_TRUE(lan::send_directed_frame(*state_, {"dev-s1"},
                                             wire::write_sync_message(wire::PingPayload{"directed", false}))
                        .empty())
            << i;
    }
    server_->stop();
    int relayed = 0, directed = 0;
    while (auto ping = read_open<wire::PingPayload>(*follower)) (ping->timestamp == "directed" ? directed : relayed)++;
    EXPECT_EQ(relayed, kEach);
    EXPECT_EQ(directed, kEach);
}

TEST_F(Server, TheRosterGivesThePeersThisComputerKnowsTheirUsers) {
    // The hosting computer hears its followers by discovery, which names no
    // user; its own chat contacts show them online only through the roster.
    auto presence = std::make_shared<runtime::RwLock<lan::CoordinatorState>>();
    {
        auto st = presence->write();
        lan::DiscoveredPeer heard;
        heard.device_id = "dev-heard";
        st->peers.push_back(heard);
    }
    {
        auto s = state_->write();
        lan::ConnectedClient heard;
        heard.device_id = "dev-heard";
        heard.user_id = "u-kim";
        heard.user_display_name = "Kim";
        heard.is_away = true;
        s->connections["dev-heard"] = heard;
        lan::ConnectedClient unheard;
        unheard.device_id = "dev-unheard";
        unheard.user_id = "u-lou";
        s->connections["dev-unheard"] = unheard;
    }
    lan::broadcast_peer_roster(kServerOwnId, org_hash(), *state_, presence);
    auto st = presence->read();
    ASSERT_EQ(st->peers.size(), 1u);  // a connection discovery never heard is not made a peer
    EXPECT_EQ(st->peers[0].user_id, std::optional<std::string>("u-kim"));
    EXPECT_EQ(st->peers[0].user_display_name, std::optional<std::string>("Kim"));
    EXPECT_TRUE(st->peers[0].is_away);
}

}  // namespace
}  // namespace talvenora::testing

// ---- the host's data frames, with recording data-layer members ----------------

namespace talvenora::testing {
namespace {

class HostFrames : public Server {
protected:
    // What the server announces to this computer's interface, kept by name;
    // it outlives the server, which the fixture stops first.
    struct Heard {
        core::EventBus bus;
        std::mutex lock;
        std::vector<std::pair<std::string, core::Json>> events;
        Heard() {
            bus.subscribe([this](const std::string& name, const core::Json& payload) {
                std::lock_guard held(lock);
                events.emplace_back(name, payload);
            });
        }
        // The `field` of each event named `name`, in the order they came.
        std::vector<std::string> of(const std::string& name, const char* field) {
            std::lock_guard held(lock);
            std::vector<std::string> out;
            for (const auto& [n, payload] : events)
                if (n == name) out.push_back(payload.value(field, std::string()));
            return out;
        }
    } heard_;
    void SetUp() override {
        // The application the base fixture starts fills the port: record after it.
        Server::SetUp();
        saved_ = lan::data_port();
        lan::data_port().handle_follower_frame = [this](db::Pool&, const wire::SyncMessage& frame, const std::string&,
                                                        core::EventBus*) {
            const int inside = ++applying_;
            if (inside > 1) overlapped_ = true;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::string id = std::visit(
                [](const auto& p) -> std::string {
                    if constexpr (requires { p.entity_id; }) return p.entity_id;
                    return "";
                },
                frame);
            {
                std::lock_guard g(m_);
                applied_.push_back(id);
            }
            --applying_;
            if (id.starts_with("bad")) throw std::runtime_error("the row does not fit");
            return true;
        };
        lan::data_port().check_row_share_scope = [](db::Pool&, const std::string& type, const std::string&,
                                                    const std::optional<core::Json>&) {
            return wire::ShareScope{
                type == "chat_messages" ? wire::ShareScope::Kind::PrivateChatRow : wire::ShareScope::Kind::InScope, ""};
        };
    }
    void TearDown() override {
        lan::data_port() = saved_;
        Server::TearDown();
        core::Clock::set_source({});
    }
    std::vector<std::string> applied() {
        std::lock_guard g(m_);
        return applied_;
    }
    // Test time: the system clock moved on by `seconds`.
    void clock_at(int seconds) {
        const auto base = base_;
        core::Clock::set_source([base, seconds] { return base + std::chrono::seconds(seconds); });
    }
    void send_sealed(ScriptedFollower& f, const wire::SyncMessage& m) {
        f.send(lan::seal_frame(lan::require_org_channel_key(org_hash()), org_hash(), m));
    }
    // Every frame the host produced for `device` in answer to what it sent
    // before: a ping's pong marks the end of the direct answers, then a
    // directed marker the end of the queued ones. Rosters are left out.
    std::vector<wire::SyncMessage> answers(ScriptedFollower& f, const std::string& device) {
        std::vector<wire::SyncMessage> out;
        f.send(wire::PingPayload{"marker", false});
        bool pong = false;
        bool sentinel = false;
        while (!sentinel) {
            auto text = f.read_text();
            if (!text) break;
            if (*text == "{\"sentinel\":1}") {
                sentinel = true;
                continue;
            }
            auto m = wire::parse_sync_message(*text);
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&m))
                m = lan::open_frame(lan::require_org_channel_key(org_hash()), org_hash(), *sealed);
            if (std::holds_alternative<wire::PeerRosterPayload>(m)) continue;
            if (auto* p = std::get_if<wire::PongPayload>(&m); p && p->original_timestamp == "marker" && !pong) {
                pong = true;
                EXPECT_TRUE(lan::send_directed_frame(*state_, {device}, "{\"sentinel\":1}").empty());
                continue;
            }
            out.push_back(std::move(m));
        }
        EXPECT_TRUE(sentinel);
        return out;
    }
    static wire::EntitySyncPayload row(const std::string& type, const std::string& id) {
        wire::EntitySyncPayload r;
        r.entity_type = type;
        r.entity_id = id;
        r.entity_data = Json{{"id", id}};
        return r;
    }
    template <class T>
    static std::size_t count_of(const std::vector<wire::SyncMessage>& frames) {
        return std::count_if(frames.begin(), frames.end(),
                             [](const wire::SyncMessage& m) { return std::holds_alternative<T>(m); });
    }

    lan::DataPort saved_;
    std::mutex m_;
    std::vector<std::string> applied_;
    std::atomic<int> applying_{0};
    std::atomic<bool> overlapped_{false};
    core::TimePoint base_ = std::chrono::system_clock::now();
};

TEST_F(HostFrames, ABadFrameLeavesTheConnectionOpenAndPlaintextEntityDataNeedsAKeylessHost) {
    struct Case {
        const char* name;
        bool key_held;
        bool sealed;
        bool applied;
    };
    const Case cases[] = {
        {"sealed, key held", true, true, true},
        {"plaintext, key held", true, false, false},
        {"plaintext, no key", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.key_held) {
            // A stored key that cannot be read is never replaced: this host holds none.
            server_->stop();
            org_ = "org-server-keyless";
            platform::keyring_set(lan::kOrgChannelKeyService, org_hash(), "not a key");
            start();
        }
        const std::string device = std::string("dev-") + (c.key_held ? "k" : "n") + (c.sealed ? "s" : "p");
        auto f = join(device);
        f->send_text("not json at all");
        const std::string id = std::string("p-") + device;
        if (c.sealed)
            send_sealed(*f, row("patients", id));
        else
            f->send(row("patients", id));
        auto frames = answers(*f, device);  // the connection is still open
        EXPECT_EQ(std::ranges::count(applied(), id), c.applied ? 1 : 0);
        EXPECT_FALSE(f->closed());
    }
}

TEST_F(HostFrames, SnapshotRequestsAreLimitedCheckedExportedAndClaimedLast) {
    // The host's open devices panel hears each claim of a code.
    server_->stop();
    start(std::chrono::seconds(10), std::chrono::milliseconds(0),
          [&](lan::ServerConfig& c) { c.events = &heard_.bus; });
    auto claimed = [&] { return heard_.of("sync://invitation-used", "deviceId"); };
    auto rekey = crypto::random_key_32();
    open_invitation("SNAPCODE");
    auto h = handshake("dev-snap");
    h.invite_code = "SNAPCODE";
    h.rekey_pubkey_b64 = crypto::device_public_key_b64(rekey);
    auto f = connect(h);
    ASSERT_TRUE(f->read_as<wire::HandshakeAckPayload>());
    ASSERT_TRUE(await_server([&] { return registered("dev-snap"); }));
    int exports = 0;
    lan::data_port().export_snapshot = [&](db::Pool&, const std::string&, const std::string&) {
        if (++exports == 1) throw std::runtime_error("disk went away");
        return wire::SnapshotExport{std::string(70000, 'x'), {}, 2};
    };
    auto used_by = [&] {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT is_used, used_by_device FROM sync_invitations WHERE code = 'SNAPCODE'");
        st.step();
        return st.int64(0) ? st.text(1) : std::string();
    };

    enum class Key { None, Other, Rekey };
    struct Step {
        int at;
        Key key;
        const char* error;  // none: a snapshot
        const char* used_by;
    };
    const Step steps[] = {
        {0, Key::None, "SNAPSHOT_ENCRYPTION_REQUIRED", ""},    // no recipient key claims nothing
        {30, Key::Other, "SNAPSHOT_ENCRYPTION_REQUIRED", ""},  // only the handshake's key
        {60, Key::Rekey, "SNAPSHOT_ERROR", ""},                // the export broke: nothing claimed
        {89, Key::Rekey, "SNAPSHOT_RATE_LIMITED", ""},         // 29 s after the last
        {90, Key::Rekey, nullptr, "dev-snap"},                 // 30 s: the same code now works
        {120, Key::Rekey, nullptr, "dev-snap"},                // a lost transfer asked again
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        clock_at(step.at);
        wire::SnapshotRequestPayload r;
        r.invite_code = "SNAPCODE";
        r.device_id = "dev-snap";
        if (step.key == Key::Other) r.recipient_pubkey_b64 = crypto::device_public_key_b64(crypto::random_key_32());
        if (step.key == Key::Rekey) r.recipient_pubkey_b64 = h.rekey_pubkey_b64;
        ::testing::internal::CaptureStdout();
        f->send(r);
        auto frames = answers(*f, "dev-snap");
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("SNAPCODE"), std::string::npos) << out;
        EXPECT_EQ(used_by(), step.used_by);
        // Claimed once: the device's own code asked again is no new claim.
        EXPECT_EQ(claimed(), *step.used_by ? std::vector<std::string>{"dev-snap"} : std::vector<std::string>{});
        if (step.error) {
            ASSERT_EQ(frames.size(), 1u);
            auto* e = std::get_if<wire::ErrorPayload>(&frames[0]);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, step.error);
            continue;
        }
        std::vector<wire::SnapshotChunkPayload> chunks;
        for (auto& m : frames)
            if (auto* c = std::get_if<wire::SnapshotChunkPayload>(&m)) chunks.push_back(*c);
        ASSERT_EQ(chunks.size(), 2u);
        // With its copy in, the joiner is asked for the changes it made.
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_TRUE(std::holds_alternative<wire::SyncRequestPayload>(frames.back()));
        auto* done = std::get_if<wire::SnapshotCompletePayload>(&frames[2]);
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->org_channel_key_b64);
        const std::string sealed = wire::assemble_snapshot_chunks(chunks, done->final_checksum);
        auto plain = crypto::open_sealed_envelope(rekey, crypto::deserialize_sealed_envelope(sealed));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), std::string(70000, 'x'));
        auto keys_text = core::base64_decode(*done->sealed_keys_b64);
        ASSERT_TRUE(keys_text);
        auto keys = crypto::open_sealed_envelope(
            rekey, crypto::deserialize_sealed_envelope(std::string(keys_text->begin(), keys_text->end())));
        auto parsed = core::parse_strict(std::string(keys.begin(), keys.end()));
        const auto org_key = lan::require_org_channel_key(org_hash());
        EXPECT_EQ(parsed["org_channel_key_b64"], core::base64_encode(org_key.bytes.data(), 32));
    }
}

TEST_F(HostFrames, RefusedChangesAreAnsweredCountedAndAskedForOncePerMinute) {
    auto f = join("dev-r");
    sql("INSERT INTO sync_stuck_changes VALUES "
        "('patients', 'p4', 'dev-r', 4, 't', 't'), ('patients', 'p5', 'dev-r', 5, 't', 't'), "
        "('notes', 'n9', 'dev-r', 9, 't', 't'), ('__catch_up_not_built__', 'x', 'dev-r', 9, 't', 't'), "
        "('patients', 'p6', 'dev-other', 6, 't', 't')");
    std::vector<std::pair<std::string, int>> failed;
    lan::data_port().record_stuck_changes = [&](db::Pool&, const std::string& peer, const std::vector<wire::ChangeKey>&,
                                                const std::vector<wire::ChangeKey>& not_landed) {
        for (const auto& k : not_landed) failed.push_back({peer + "/" + k.entity_id, 1});
        return false;
    };
    struct Step {
        int at;
        const char* id;
        bool sync_request;
    };
    const Step steps[] = {{0, "bad-1", true}, {59, "bad-2", false}, {60, "bad-3", true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.id);
        clock_at(step.at);
        send_sealed(*f, row("patients", step.id));
        auto frames = answers(*f, "dev-r");
        ASSERT_EQ(count_of<wire::ChangeRejectedPayload>(frames), 1u);
        EXPECT_EQ(std::get<wire::ChangeRejectedPayload>(frames[1]).entity_id, step.id);
        auto* report = std::get_if<wire::UndeliveredReportPayload>(&frames[0]);
        ASSERT_TRUE(report);  // five passes count, four do not; markers and other devices never
        EXPECT_EQ(report->entries, (std::vector<wire::StuckCount>{{"notes", 1}, {"patients", 1}}));
        EXPECT_EQ(count_of<wire::SyncRequestPayload>(frames), step.sync_request ? 1u : 0u);
        EXPECT_EQ(count_of<wire::EntitySyncPayload>(frames), 0u);  // never relayed
    }
    EXPECT_EQ(failed.size(), 3u);
}

TEST_F(HostFrames, AWantedRequestIsSentForcedWhenThePullEnds) {
    std::vector<std::size_t> page_sizes;
    std::vector<wire::ChangeKey> held;
    lan::data_port().admit_pulled_change = [](db::Pool&, const wire::PulledChange& c, const std::string&) {
        return c.entity_id == "ok"   ? wire::Admission::Admitted
               : c.entity_id == "no" ? wire::Admission::Refused
                                     : wire::Admission::HeldBack;
    };
    lan::data_port().apply_sync_response = [&](db::Pool&, const wire::SyncResponsePayload& page,
                                               const std::vector<wire::ChangeKey>& held_back, const std::string&,
                                               core::EventBus*, std::mutex* lock) {
        EXPECT_TRUE(lock);
        page_sizes.push_back(page.changes.size());
        held = held_back;
        return std::vector<wire::ChangeKey>{};
    };
    lan::HostConnection c;
    c.device_id = "dev-w";
    c.own_device_id = kServerOwnId;
    c.org_hash = org_hash();
    c.state = state_.get();
    c.send = [](std::string) {};
    clock_at(0);
    EXPECT_TRUE(lan::next_sync_request_for(*state_, "dev-w", false));
    clock_at(59);
    EXPECT_FALSE(lan::next_sync_request_for(*state_, "dev-w", false));  // held back, wanted
    wire::SyncResponsePayload page;
    page.changes = {row("patients", "ok"), row("patients", "no"), row("patients", "later")};
    auto forced = lan::handle_pulled_changes(page, c);  // the last page: the wanted request goes
    EXPECT_TRUE(forced);
    EXPECT_EQ(page_sizes, std::vector<std::size_t>{1});  // admitted only
    EXPECT_EQ(held, (std::vector<wire::ChangeKey>{{"patients", "later"}}));
    EXPECT_FALSE(lan::next_sync_request_for(*state_, "dev-w", false));  // wanted again
    clock_at(119);
    EXPECT_TRUE(lan::handle_pulled_changes(wire::SyncResponsePayload{}, c));   // ends: the wanted one goes
    EXPECT_FALSE(lan::handle_pulled_changes(wire::SyncResponsePayload{}, c));  // ends with nothing wanted
    EXPECT_TRUE(lan::next_sync_request_for(*state_, "dev-w", false));          // no pull in progress: at once
}

TEST_F(HostFrames, AKnownDeviceIsAskedForItsChangesAtRegistrationAnInvitedOneIsNot) {
    const std::string secret(32, 'k');
    used_invitation("dev-k", secret);
    lan::data_port().store_peer_sync_cursor(*pool_, "dev-k", 17, "chg-17");
    // A request went out a moment ago: the one at registration goes regardless.
    ASSERT_TRUE(lan::next_sync_request_for(*state_, "dev-k", false));
    auto known = connect(handshake("dev-k"), nullptr, &secret);
    ASSERT_TRUE(known->read_as<wire::HandshakeAckPayload>());
    auto frames = answers(*known, "dev-k");
    ASSERT_EQ(count_of<wire::SyncRequestPayload>(frames), 1u);
    const auto& asked = std::get<wire::SyncRequestPayload>(frames[0]);
    EXPECT_EQ(asked, (wire::SyncRequestPayload{17, std::nullopt, false, "chg-17"}));

    // A device joining on an invite code has nothing to give before its snapshot.
    auto invited = join("dev-new");
    EXPECT_EQ(count_of<wire::SyncRequestPayload>(answers(*invited, "dev-new")), 0u);
}

TEST_F(HostFrames, OnlyAttachmentsThisConnectionAskedForAreKeptAndEachIsAskedOnce) {
    std::vector<std::string> stored;
    lan::data_port().open_attachment_store = [](const std::shared_ptr<db::Pool>&) { return lan::AttachmentContext{}; };
    lan::data_port().list_missing_attachments = [](const lan::AttachmentContext&) {
        return std::vector<std::string>{"att-1"};
    };
    lan::data_port().store_received_attachment = [&](const lan::AttachmentContext&, const wire::IncomingAttachment& a) {
        stored.push_back(a.attachment_id);
    };
    std::vector<std::string> sent;
    lan::HostConnection c;
    c.device_id = "dev-att";
    c.own_device_id = kServerOwnId;
    c.org_hash = core::short_hash("org-attachments-keyless");  // plaintext frames pass
    c.state = state_.get();
    c.send = [&](std::string text) { sent.push_back(std::move(text)); };
    auto chunk = [](const std::string& id) {
        const std::string bytes = "image bytes";
        wire::AttachmentChunkPayload p{id, core::sha256_hex(bytes), std::nullopt, 0, 1, core::base64_encode(bytes)};
        return wire::write_sync_message(p);
    };
    EXPECT_FALSE(lan::lan_server_handle_frame(c, chunk("att-1")));  // not asked for yet: dropped
    EXPECT_TRUE(stored.empty());
    lan::request_missing_attachments(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wire::parse_sync_message(sent[0]), wire::SyncMessage(wire::AttachmentRequestPayload{"att-1"}));
    // A later pass before the holder answers does not ask again: it would
    // send the file twice.
    lan::request_missing_attachments(c);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(lan::lan_server_handle_frame(c, chunk("att-2")));  // another id: dropped
    EXPECT_FALSE(lan::lan_server_handle_frame(c, chunk("att-1")));
    EXPECT_EQ(stored, std::vector<std::string>{"att-1"});
    EXPECT_TRUE(c.transfers.empty());
    EXPECT_TRUE(c.requested_attachments.empty());
}

TEST_F(HostFrames, ChangesFromTwoFollowersApplyOneAtATimeAndReachAThirdInApplyOrder) {
    auto a = join("dev-a");
    auto b = join("dev-b");
    auto c = join("dev-c");
    // A private chat row is neither applied nor relayed, and its sender hears nothing.
    send_sealed(*a, row("chat_messages", "private-1"));
    EXPECT_TRUE(answers(*a, "dev-a").empty());
    constexpr int kEach = 20;
    auto sender = [&](ScriptedFollower& f, const std::string& prefix) {
        for (int i = 0; i < kEach; ++i) send_sealed(f, row("patients", prefix + std::to_string(i)));
    };
    std::thread ta([&] { sender(*a, "a"); });
    std::thread tb([&] { sender(*b, "b"); });
    ta.join();
    tb.join();
    std::vector<std::string> relayed;
    while (relayed.size() < 2 * kEach) {
        auto m = read_open<wire::EntitySyncPayload>(*c);
        if (!m) break;
        relayed.push_back(m->entity_id);
    }
    EXPECT_EQ(relayed, applied());
    EXPECT_FALSE(overlapped_.load());
    EXPECT_EQ(std::ranges::count(applied(), "private-1"), 0);
}

// A follower that names the change-log entry of a change hears, once the
// change is handled, that it need not send it again: applied, already held,
// refused or withheld alike. A change that names none (an older follower)
// is answered as before, and the others receive the change without the name.
TEST_F(HostFrames, AChangeThatNamesItsEntryIsAcknowledgedOnceHandled) {
    wire::HandshakeAckPayload admitted;
    auto a = join("dev-a", &admitted);
    EXPECT_TRUE(admitted.acknowledges_changes);
    auto c = join("dev-c");
    auto named = [](wire::EntitySyncPayload r, std::optional<std::string> id) {
        r.change_id = std::move(id);
        return r;
    };
    struct Case {
        const char* what;
        wire::EntitySyncPayload change;
        std::vector<std::string> acknowledged;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"named nothing", row("patients", "p-1"), {}, true},
        {"applied", named(row("patients", "p-2"), "chg-2"), {"chg-2"}, true},
        {"already held", named(row("patients", "p-2"), "chg-2"), {"chg-2"}, true},
        {"refused", named(row("patients", "bad-1"), "chg-3"), {"chg-3"}, false},
        {"withheld", named(row("chat_messages", "private-1"), "chg-4"), {"chg-4"}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        send_sealed(*a, k.change);
        std::vector<std::string> acknowledged;
        for (const auto& m : answers(*a, "dev-a"))
            if (const auto* applied = std::get_if<wire::ChangesAppliedPayload>(&m))
                acknowledged.insert(acknowledged.end(), applied->change_ids.begin(), applied->change_ids.end());
        EXPECT_EQ(acknowledged, k.acknowledged);
        if (!k.relayed) continue;
        auto relayed = read_open<wire::EntitySyncPayload>(*c);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->entity_id, k.change.entity_id);
        EXPECT_EQ(relayed->change_id, std::nullopt);
    }
}

// The connection's handlers run on the process's io_context; what a frame
// asks of the database runs on the worker pool, never on an io thread. The
// server cannot stop that shared context, so its stop waits for the frame in
// hand instead of leaving it running against a server that is gone.
TEST_F(HostFrames, AFrameIsHandledOnTheWorkerPoolAndStopWaitsForTheOneInHand) {
    StopGate gate;
    std::atomic<bool> off_pool{false};
    std::atomic<bool> slow_entered{false};
    const auto record = lan::data_port().handle_follower_frame;
    lan::data_port().handle_follower_frame = [&](db::Pool& pool, const wire::SyncMessage& frame, const std::string& own,
                                                 core::EventBus* events) {
        if (!runtime::Runtime::on_worker_pool()) off_pool = true;
        const auto* sync = std::get_if<wire::EntitySyncPayload>(&frame);
        if (sync && sync->entity_id == "slow") {
            slow_entered = true;
            gate.hold();
        }
        return record(pool, frame, own, events);
    };
    auto f = join("dev-w");
    send_sealed(*f, row("patients", "w1"));
    send_sealed(*f, row("patients", "w2"));
    send_sealed(*f, row("patients", "slow"));
    ASSERT_TRUE(await_server([&] { return slow_entered.load(); }));
    EXPECT_EQ(applied(), (std::vector<std::string>{"w1", "w2"}));

    // The stop closes the connection and waits for the frame in hand.
    gate.expect_stop_waits([&] { server_->stop(); });
    // Once stop has returned, the frame's handling is over.
    EXPECT_EQ(applied(), (std::vector<std::string>{"w1", "w2", "slow"}));
    EXPECT_EQ(applying_.load(), 0);
    EXPECT_FALSE(off_pool.load());
}

}  // namespace
}  // namespace talvenora::testing
