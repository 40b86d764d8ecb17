// The follower's link to the hosting computer over 127.0.0.1: the connection
// loop and its back-off on a test clock, the session against scripted hosts
// (failures, refusals, key adoption, the proofs a host must give, the frame
// loop) and against the real server, and the coordinator's sends.
#include "lan/net/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "lan/data/change_pusher.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/chat_catch_up.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/invitations.hpp"
#include "lan/net/server.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"
#include "runtime/runtime.hpp"
#include "stop_gate.hpp"
#include "support/scripted_host.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using namespace std::chrono_literals;
const std::string kFollowerId = "dev-follower";
const std::string kHost = "dev-host";

template <class F>
bool await_client(F condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string follower_key_b64(const crypto::Key32& key) {
    return core::base64_encode(key.bytes.data(), key.bytes.size());
}

// The back-off waits the loop asked for; none of them passes unless the test says so.
struct TestClock {
    std::mutex m;
    std::vector<std::uint64_t> waits;
    std::vector<std::function<void()>> pending;
    std::size_t fire_first = 0;  // waits that pass at once

    auto hook() {
        return [this](std::chrono::milliseconds ms, std::function<void()> done) {
            std::lock_guard g(m);
            waits.push_back(static_cast<std::uint64_t>(ms.count()));
            if (waits.size() <= fire_first)
                done();
            else
                pending.push_back(std::move(done));
        };
    }
    std::size_t count() {
        std::lock_guard g(m);
        return waits.size();
    }
};

// What a host says after the challenge: its admission pair and the handshake.
struct Greeting {
    std::string challenge;
    wire::HandshakePayload handshake;
    std::string transcript;
};

class Follower : public LanFixture {
public:
    void SetUp() override {
        LanFixture::SetUp();
        static int n = 0;
        org_ = "org-follow-" + std::to_string(++n) + "-" + std::to_string(::getpid());
        state_ = std::make_shared<runtime::RwLock<lan::CoordinatorState>>();
        {
            auto st = state_->write();
            st->device_id = kFollowerId;
            st->org_hash = org_hash();
        }
    }
    void TearDown() override {
        if (client_) client_->stop();
        client_.reset();
        // The waits the test never let pass hold the link's strand: they go
        // while the runtime that owns it still stands.
        {
            std::lock_guard g(clock_.m);
            clock_.pending.clear();
        }
        LanFixture::TearDown();
    }
    std::string org_hash() const { return core::short_hash(org_); }

    lan::FollowerConfig config(std::uint16_t port) {
        lan::FollowerConfig c;
        c.leader_address = "127.0.0.1";
        c.leader_port = port;
        c.device_id = kFollowerId;
        c.org_hash = org_hash();
        c.device_name = "Front desk";
        c.pool = pool_;
        c.coordinator_state = state_;
        // A scripted host that proves an invitation derives its key first.
        c.challenge_limit = host_invite_ ? 30s : 5s;
        c.ack_limit = 5s;
        c.send_limit = 200ms;
        c.wait = clock_.hook();
        c.inbound = [this](wire::SyncMessage m) {
            std::lock_guard g(inbound_mutex_);
            inbound_.push_back(std::move(m));
        };
        return c;
    }
    void start(lan::FollowerConfig c) {
        if (!c.runtime) c.runtime = &app_->runtime;
        client_ = lan::LeaderClient::start(std::move(c));
    }
    lan::LinkPhase phase() { return client_->link()->read()->phase; }
    std::vector<wire::SyncMessage> inbound() {
        std::lock_guard g(inbound_mutex_);
        return inbound_;
    }

    // The honest start of a host: a challenge with an admission key and the
    // proofs this host can give over the follower's session key (the key the
    // follower holds, the invitation `host_invite_` when it joins, the device
    // proof under `device_secret`), then the handshake, which a follower
    // that is not `answered` never sends.
    Greeting greet(HostConnection& c, const crypto::Key32* device_secret = nullptr, bool answered = true) {
        Greeting g;
        auto random = crypto::random_key_32();
        g.challenge = follower_key_b64(random);
        auto admission = lan::make_admission_key_pair();
        wire::HandshakeChallengePayload challenge{g.challenge, core::base64_encode(admission.public_key.data(), 32)};
        challenge.host_device_id = kHost;
        const auto session = lan::read_session_target(c.request().target);
        const std::string proven = lan::challenge_transcript(session.session_key_b64, challenge);
        std::vector<crypto::Key32> keys, invitations;
        if (auto k = held_key()) keys.push_back(*k);
        if (session.joining && host_invite_)
            invitations.push_back(lan::cached_invite_proof_key(*host_invite_, org_hash()));
        if (!keys.empty() || !invitations.empty())
            challenge.host_proofs_b64 = lan::challenge_proofs(keys, invitations, proven);
        if (device_secret)
            challenge.host_device_proof_b64 = lan::leader_device_proof(*device_secret, session.session_key_b64, proven);
        c.send(challenge);
        // A follower that sends nothing closes the connection: the read ends then.
        auto h = c.read_as<wire::HandshakePayload>();
        EXPECT_EQ(h.has_value(), answered);
        if (h) g.handshake = *h;
        g.transcript = lan::handshake_transcript(g.handshake, g.challenge);
        return g;
    }
    // An ack from `kHost` with its epoch, optionally a key sealed to the
    // follower's rekey key, and the proofs asked for.
    wire::HandshakeAckPayload ack(const Greeting& g, std::uint64_t epoch, const std::optional<std::string>& sealed,
                                  const crypto::Key32* key_proof, const crypto::Key32* device_proof,
                                  std::int64_t host_version = 7) {
        wire::HandshakeAckPayload a;
        a.device_id = kHost;
        a.is_leader = true;
        a.peer_count = 2;
        a.current_sync_version = host_version;
        a.org_key_epoch = epoch;
        a.sealed_org_key_b64 = sealed;
        const std::string bound = lan::ack_transcript(g.transcript, a);
        if (key_proof) a.leader_key_proofs_b64 = lan::leader_key_proofs(*key_proof, std::nullopt, bound);
        if (device_proof)
            a.leader_device_proof_b64 =
                lan::leader_device_proof(*device_proof, g.handshake.rekey_pubkey_b64.value_or(""), bound);
        return a;
    }
    std::string seal_to(const Greeting& g, const crypto::Key32& key) {
        auto pub = crypto::decode_public_key_b64(g.handshake.rekey_pubkey_b64.value_or(""));
        EXPECT_TRUE(pub);
        auto text = crypto::serialize_sealed_envelope(crypto::seal_envelope(*pub, crypto::as_view(key.bytes)));
        return core::base64_encode(text);
    }
    void hold_key(const crypto::Key32& key, std::uint64_t epoch) {
        lan::store_org_channel_key(org_hash(), follower_key_b64(key));
        lan::write_org_key_epoch(org_hash(), epoch);
    }
    std::optional<crypto::Key32> held_key() {
        auto k = lan::load_org_channel_key(org_hash());
        return k.found() ? std::optional(k.key) : std::nullopt;
    }
    // The host's device row in this follower's directory.
    void host_directory_row(const crypto::Key32& host_secret, bool verified) {
        sql("INSERT INTO org_device_keys (id, user_id, public_key_b64, is_deleted, identity_verified) VALUES ('" +
            kHost + "', 'u-1', '" + crypto::device_public_key_b64(host_secret) + "', 0, " + (verified ? "1" : "0") +
            ")");
    }

    std::string org_;
    // The invitation the scripted host knows and proves to a joiner.
    std::optional<std::string> host_invite_;
    lan::SharedCoordinatorState state_;
    TestClock clock_;
    std::shared_ptr<lan::LeaderClient> client_;
    std::mutex inbound_mutex_;
    std::vector<wire::SyncMessage> inbound_;
};

bool same(const std::optional<crypto::Key32>& a, const crypto::Key32& b) {
    return a && a->bytes == b.bytes;
}

// ---- the connection loop ----------------------------------------------------

TEST(FollowerBackOff, WaitsStayInTheirBands) {
    constexpr std::uint64_t kTop = ~0ull;
    struct Case {
        std::uint32_t attempt;
        std::uint64_t random;
        std::uint64_t wait;
    };
    for (const Case& c : std::vector<Case>{{1, 0, 750},
                                           {1, kTop, 1250},
                                           {2, 0, 1500},
                                           {9, kTop, 320000},
                                           {10, 0, 225000},
                                           {10, kTop, 375000},
                                           {11, 1ull << 63, 300000},
                                           {4294967295u, 0, 225000}}) {
        EXPECT_EQ(lan::reconnect_wait_ms(c.attempt, c.random), c.wait) << c.attempt << " " << c.random;
    }
}

TEST_F(Follower, BacksOffOnTheTestClockAndAStopEndsTheWaitAtOnce) {
    ScriptedHost refused;
    const auto port = refused.port();
    refused.close();
    clock_.fire_first = 9;
    auto c = config(port);
    auto draws = std::make_shared<std::atomic<int>>(0);
    c.random = [draws] { return (*draws)++ % 2 ? ~0ull : 0ull; };
    ::testing::internal::CaptureStdout();
    start(std::move(c));
    ASSERT_TRUE(await_client([&] { return clock_.count() == 10; }));
    EXPECT_EQ(phase(), lan::LinkPhase::Reconnecting);
    client_->stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(phase(), lan::LinkPhase::Idle);
    std::lock_guard g(clock_.m);
    EXPECT_GE(clock_.waits[0], 750u);
    EXPECT_LE(clock_.waits[0], 1250u);
    EXPECT_GE(clock_.waits[9], 225000u);
    EXPECT_LE(clock_.waits[9], 375000u);
    EXPECT_NE(out.find("[LocalSync] Connecting to leader at ws://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_NE(out.find("[LocalSync] Reconnecting in 750ms (attempt 1)"), std::string::npos);
    EXPECT_NE(out.find("(attempt 10)"), std::string::npos);
    EXPECT_NE(out.find("[LocalSync] Client shutting down during retry wait"), std::string::npos);
}

// A dial that finds nothing listening: where the elected host's
// announcement still proves that it hosts there, that host is gone and is
// lost at once; a computer elected that does not host yet is asked again
// within a second, a bounded number of times, before the back-off resumes.
TEST_F(Follower, ARefusedDialLosesAHostThatStillSaysItHostsAndAsksANewOneEverySecond) {
    ScriptedHost refused;
    const auto port = refused.port();
    refused.close();
    const crypto::Key32 key = lan::require_org_channel_key(org_hash());
    for (const bool says_it_hosts : {true, false}) {
        lan::DiscoveredPeer host;
        host.device_id = "aaaa0000000000000000000000000000";
        host.ip_address = "127.0.0.1";
        host.ws_port = port;
        host.org_hash = org_hash();
        host.last_seen = core::rfc3339_now();
        host.authority = 1;
        host.announced_at = crypto::unix_now_seconds();
        host.speaks_hosting = true;
        host.proven = true;
        host.key_proofs = lan::discovery_key_proof(key, host.device_id, host.org_hash, 1, *host.announced_at, port);
        if (says_it_hosts)
            host.hosting_proofs =
                lan::discovery_hosting_proof(key, host.device_id, host.org_hash, 1, *host.announced_at, port);
        {
            auto st = state_->write();
            st->peers = {host};
            st->lost_hosts.clear();
        }
        const std::size_t before = clock_.count();
        const std::size_t waits = says_it_hosts ? 1 : 6;
        {
            std::lock_guard g(clock_.m);
            clock_.fire_first = before + waits - 1;  // the last wait looked at stays pending
        }
        auto c = config(port);
        c.leader_id = host.device_id;
        c.quick_dials = 2;
        c.refused_dials = 3;
        c.random = [] { return ~0ull; };  // the longest wait of each band
        start(std::move(c));
        ASSERT_TRUE(await_client([&] { return clock_.count() >= before + waits; })) << says_it_hosts;
        {
            auto st = state_->read();
            EXPECT_EQ(st->lost_hosts.count(host.device_id), says_it_hosts ? 1u : 0u);
            EXPECT_EQ(st->peers.empty(), says_it_hosts);
        }
        std::vector<std::uint64_t> seen;
        {
            std::lock_guard g(clock_.m);
            seen.assign(clock_.waits.begin() + static_cast<std::ptrdiff_t>(before), clock_.waits.end());
        }
        if (!says_it_hosts) {
            // Two quick dials, three within a second, then the back-off (attempt 4: 8 s, here 10 s).
            ASSERT_GE(seen.size(), 6u);
            EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + 5),
                      (std::vector<std::uint64_t>{200, 200, 1000, 1000, 1000}));
            EXPECT_EQ(seen[5], 10000u);
        }
        client_->stop();
        client_.reset();
    }
}

TEST_F(Follower, UpgradeCarriesOnlyTheWebsocketHeaders) {
    ScriptedHost host;
    start(config(host.port()));
    auto c = host.accept();
    ASSERT_TRUE(c);
    std::vector<std::string> names;
    for (const auto& [name, value] : c->request().fields) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}));
    EXPECT_EQ(c->request().field("host"), "127.0.0.1:" + std::to_string(host.port()));
    // The target names the connection's session key, nothing else.
    EXPECT_EQ(c->request().target.rfind("/?session_key=", 0), 0u);
    EXPECT_EQ(lan::read_session_target(c->request().target).session_key_b64.size(), 44u);
    EXPECT_EQ(c->request().target.find('&'), std::string::npos);
    EXPECT_EQ(phase(), lan::LinkPhase::Connecting);
}

// ---- the handshake's failures --------------------------------------------------

TEST_F(Follower, HandshakeFailuresEndTheSessionWithTheirTexts) {
    using Script = std::function<void(Follower&, HostConnection&)>;
    auto challenge = [](Follower& f, HostConnection& c) { (void)f.greet(c); };
    struct Case {
        const char* name;
        Script script;
        std::string text;
    };
    const std::vector<Case> cases{
        {"silence", [](Follower&, HostConnection&) {}, "Timed out waiting for the leader's handshake challenge"},
        {"error first",
         [](Follower&, HostConnection& c) {
             c.send(wire::sync_error_message("ORG_MISMATCH", "Organization mismatch"));
         },
         "Leader refused the connection: ORG_MISMATCH Organization mismatch"},
        {"wrong variant",
         [](Follower&, HostConnection& c) {
             c.send(wire::PongPayload{"a", "b"});
         },
         "Expected a handshake challenge from the leader"},
        {"unreadable", [](Follower&, HostConnection& c) { c.send_text("{not json"); },
         "Expected a handshake challenge from the leader"},
        {"binary", [](Follower&, HostConnection& c) { c.send_binary("\x01\x02"); },
         "Expected a handshake challenge from the leader"},
        {"ping", [](Follower&, HostConnection& c) { c.send_ping_control(); },
         "Expected a handshake challenge from the leader"},
        {"close", [](Follower&, HostConnection& c) { c.close_gracefully(); },
         "Leader closed the connection before the handshake"},
        {"no ack", challenge, "Timeout waiting for handshake ack"},
        {"close before ack",
         [](Follower& f, HostConnection& c) {
             (void)f.greet(c);
             c.close_gracefully();
         },
         "Connection closed before handshake ack"},
        {"ping for an ack",
         [](Follower& f, HostConnection& c) {
             (void)f.greet(c);
             c.send(wire::PingPayload{"2026-01-01T00:00:00Z", false});
         },
         "Unexpected response to handshake"},
        {"control ping for an ack",
         [](Follower& f, HostConnection& c) {
             (void)f.greet(c);
             c.send_ping_control();
         },
         "Expected text message for handshake ack"},
        {"other error",
         [](Follower& f, HostConnection& c) {
             (void)f.greet(c);
             c.send(wire::sync_error_message("INVALID_HANDSHAKE", "Expected handshake message"));
         },
         "Handshake error: INVALID_HANDSHAKE - Expected handshake message"},
    };
    hold_key(crypto::random_key_32(), 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clock_.waits.clear();
        ScriptedHost host;
        state_->write()->last_error = "earlier";
        talvenora::testing::StderrCapture captured;
        auto cfg = config(host.port());
        cfg.challenge_limit = 1s;  // the silent rows wait this long
        cfg.ack_limit = 1s;
        start(std::move(cfg));
        auto c = host.accept();
        ASSERT_TRUE(c);
        k.script(*this, *c);
        ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
        client_->stop();
        const std::string err = captured.take();
        EXPECT_NE(err.find("[LocalSync] Connection error: " + k.text + "\n"), std::string::npos) << err;
        EXPECT_EQ(state_->read()->last_error, "earlier");  // a failure before the ack touches nothing
        auto link = client_->link()->read();
        EXPECT_EQ(link->phase, lan::LinkPhase::Idle);
        EXPECT_FALSE(link->leader_device_id);
    }
}

// Refused as revoked, the loop waits out each doubling wait once, up to the
// longest, then stops asking until a person starts sync again; a refusal for
// another reason goes on being retried at the longest wait.
TEST_F(Follower, ARevokedComputerStopsAskingAfterTheLongestWaitUntilAPersonAsks) {
    for (std::uint32_t attempt = 1; attempt <= 10; ++attempt)
        EXPECT_FALSE(lan::revoked_retries_over(attempt)) << attempt;
    EXPECT_TRUE(lan::revoked_retries_over(11));
    EXPECT_TRUE(lan::revoked_retries_over(UINT32_MAX));
    hold_key(crypto::random_key_32(), 1);

    for (const std::string reason : {"revoked", "not_admitted"}) {
        SCOPED_TRACE(reason);
        {
            std::lock_guard g(clock_.m);
            clock_.waits.clear();
        }
        clock_.fire_first = 1000;
        ScriptedHost host;
        auto refuse = [&] {
            auto c = host.accept(5s);
            if (!c) return false;
            (void)greet(*c);
            c->send(wire::ErrorPayload{"UNAUTHORIZED", "Device not authorized for this organization",
                                       core::Json{{"admission", reason}}});
            return true;
        };
        ::testing::internal::CaptureStdout();
        start(config(host.port()));
        for (int i = 0; i < 11; ++i) ASSERT_TRUE(refuse()) << "try " << i + 1;
        if (reason == "revoked") {
            ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Idle && clock_.count() == 10; }));
            EXPECT_FALSE(host.accept(500ms)) << "no try after the longest wait";
            EXPECT_EQ(clock_.count(), 10u);
            {
                std::lock_guard g(clock_.m);
                EXPECT_GE(clock_.waits[9], 225000u);
                EXPECT_LE(clock_.waits[9], 375000u);
            }
            // A person starts sync: one more try, the back-off from its first wait.
            client_->retry_now();
            ASSERT_TRUE(refuse());
            ASSERT_TRUE(await_client([&] { return clock_.count() == 11; }));
            std::lock_guard g(clock_.m);
            EXPECT_LE(clock_.waits[10], 1250u);
        } else {
            ASSERT_TRUE(refuse()) << "a device not let in for another reason keeps trying";
        }
        client_->stop();
        client_.reset();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("still refuses this revoked computer") != std::string::npos, reason == "revoked") << out;
    }
}

// Asks to try again (a host's notice that it restored this computer, a
// person's "Try again now") end the wait under way once: the dial they start
// is the only one until it ends, however many more come meanwhile.
TEST_F(Follower, AsksToTryAgainStartOneDialAtATime) {
    hold_key(crypto::random_key_32(), 1);
    ScriptedHost host;
    auto refuse = [&](HostConnection& c) {
        (void)greet(c);
        c.send(wire::ErrorPayload{"UNAUTHORIZED", "Device not authorized for this organization",
                                  core::Json{{"admission", "revoked"}}});
    };
    start(config(host.port()));
    auto first = host.accept();
    ASSERT_TRUE(first);
    refuse(*first);
    ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));  // its first wait, which never passes
    for (int i = 0; i < 20; ++i) client_->retry_now();
    auto second = host.accept();
    ASSERT_TRUE(second);
    for (int i = 0; i < 20; ++i) client_->retry_now();
    EXPECT_FALSE(host.accept(500ms)) << "a second dial while one is under way";
    refuse(*second);
    ASSERT_TRUE(await_client([&] { return clock_.count() == 2; }));
    EXPECT_FALSE(host.accept(500ms)) << "a dial with no ask and no wait that passed";
}

TEST_F(Follower, RefusalsBecomeTheLastErrorWithTheirReason) {
    struct Case {
        std::optional<core::Json> details;
        std::string reason;
    };
    const std::vector<Case> cases{{std::nullopt, "refused"},
                                  {core::Json::parse(R"({"admission":5})"), "refused"},
                                  {core::Json::parse(R"({"admission":"made_up"})"), "refused"},
                                  {core::Json::parse(R"({"admission":"revoked"})"), "revoked"},
                                  {core::Json::parse(R"(["revoked"])"), "refused"}};
    hold_key(crypto::random_key_32(), 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        clock_.waits.clear();
        ScriptedHost host;
        start(config(host.port()));
        auto c = host.accept();
        ASSERT_TRUE(c);
        (void)greet(*c);
        c->send(wire::ErrorPayload{"UNAUTHORIZED", "Device not authorized for this organization", k.details});
        ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
        client_->stop();
        EXPECT_EQ(state_->read()->last_error,
                  "ADMISSION_REFUSED:" + k.reason + ": the device hosting sync did not let this device in");
    }
}

// ---- the host's proofs and the channel key --------------------------------------

TEST_F(Follower, KeyAdoptionFollowsTheEpochAndTheHostsProof) {
    const crypto::Key32 held = crypto::random_key_32();
    const crypto::Key32 offered = crypto::random_key_32();
    struct Case {
        const char* name;
        std::uint64_t epoch;
        enum { Offered, Garbage } sealed;
        bool proof;
        bool connected;
        bool adopted;
        std::uint64_t epoch_after;
    };
    const std::vector<Case> cases{
        {"lower epoch kept", 4, Case::Offered, true, true, false, 5},
        {"same epoch, other key, proven", 5, Case::Offered, true, true, true, 5},
        {"higher epoch proven", 6, Case::Offered, true, true, true, 6},
        {"a sealed key that does not open", 6, Case::Garbage, true, true, false, 5},
        {"another key without proof", 9, Case::Offered, false, false, false, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        org_ += "x";
        state_->write()->org_hash = org_hash();
        hold_key(held, 5);
        clock_.waits.clear();
        ScriptedHost host;
        talvenora::testing::StderrCapture captured;
        start(config(host.port()));
        auto c = host.accept();
        ASSERT_TRUE(c);
        auto g = greet(*c);
        EXPECT_TRUE(g.handshake.supports_encryption);
        const std::string sealed = k.sealed == Case::Offered ? seal_to(g, offered) : core::base64_encode("{\"v\":1}");
        c->send(ack(g, k.epoch, sealed, k.proof ? &held : nullptr, nullptr));
        if (k.connected) {
            ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
            EXPECT_EQ(client_->link()->read()->leader_device_id, kHost);
            // The first catch-up request follows, answered from 0 without a planner.
            auto sealed_request = c->read_as<wire::EncryptedPayload>(2s);
            EXPECT_FALSE(sealed_request) << "the catch-up request goes plain, straight on the socket";
        } else {
            ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
        }
        client_->stop();
        const std::string err = captured.take();
        EXPECT_EQ(same(held_key(), offered), k.adopted);
        EXPECT_EQ(same(held_key(), held), !k.adopted);
        EXPECT_EQ(lan::read_org_key_epoch(org_hash()), k.epoch_after);
        if (!k.connected) {
            EXPECT_EQ(state_->read()->last_error, lan::kUnprovenHostText);
            EXPECT_NE(err.find(std::string("Connection error: ") + lan::kUnprovenHostText), std::string::npos);
        }
        if (k.epoch == 4) {
            EXPECT_NE(err.find("refusing an org channel key from generation 4 while holding generation 5"),
                      std::string::npos);
        }
        if (k.sealed == Case::Garbage) {
            EXPECT_NE(err.find("leader sent an org channel key we could not open; keeping the existing one"),
                      std::string::npos);
        }
    }
}

TEST_F(Follower, AFirstKeyNeedsTheHostsDeviceProofAgainstAVerifiedRow) {
    const crypto::Key32 host_secret = crypto::random_key_32();
    const crypto::Key32 offered = crypto::random_key_32();
    for (bool verified : {false, true}) {
        SCOPED_TRACE(verified);
        sql("DELETE FROM org_device_keys");
        host_directory_row(host_secret, verified);
        clock_.waits.clear();
        ScriptedHost host;
        start(config(host.port()));
        auto c = host.accept();
        ASSERT_TRUE(c);
        // Against a row that is not verified the challenge's device proof
        // proves nothing: the handshake never goes.
        auto g = greet(*c, &host_secret, verified);
        if (verified) {
            EXPECT_FALSE(g.handshake.supports_encryption);
            c->send(ack(g, 3, seal_to(g, offered), nullptr, &host_secret));
            ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
            // The key is stored just after the link reads as connected.
            EXPECT_TRUE(await_client([&] { return same(held_key(), offered); }));
            EXPECT_EQ(lan::read_org_key_epoch(org_hash()), 3u);
        } else {
            ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
            EXPECT_TRUE(c->received().empty());
            EXPECT_FALSE(held_key());
        }
        client_->stop();
    }
}

TEST_F(Follower, ARogueHostNeverSeesTheInviteCodeAndIsSkippedByTheElection) {
    ScriptedHost rogue;
    auto c = config(rogue.port());
    c.invite_code = "ab3d-ef6h";
    start(std::move(c));
    auto conn = rogue.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request().target.find("AB3D"), std::string::npos);
    // A rogue that knows nothing of the invitation hears nothing more.
    (void)greet(*conn, nullptr, false);
    ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
    EXPECT_TRUE(conn->ended_within(5s));
    client_->stop();
    EXPECT_TRUE(conn->received().empty());
    EXPECT_FALSE(held_key());
    auto st = state_->write();
    EXPECT_EQ(st->last_error, lan::kUnprovenHostText);
    // Its announcements prove the invitation this computer joins with, which
    // would make it a candidate were it not skipped for a while.
    st->pending_invite_code = "ab3d-ef6h";
    st->pending_invite_key_code = "ab3d-ef6h";
    st->pending_invite_key = lan::cached_invite_proof_key("ab3d-ef6h", org_hash());
    auto announced_at = [&](const std::string& address, std::uint16_t port) {
        lan::DiscoveredPeer peer;
        peer.device_id = kHost;
        peer.org_hash = org_hash();
        peer.ip_address = address;
        peer.ws_port = port;
        peer.announced_at = crypto::unix_now_seconds();
        peer.invitation_proofs = lan::discovery_invitation_proof(*st->pending_invite_key, kHost, org_hash(), 0,
                                                                 *peer.announced_at, peer.ws_port);
        st->peers = {peer};
        auto c = lan::election_candidates(*st);
        return std::any_of(c.begin(), c.end(), [](const auto& c) { return c.second == kHost; });
    };
    // Passed over where it failed; the same id at another place is not.
    EXPECT_FALSE(announced_at("127.0.0.1", rogue.port()));
    EXPECT_TRUE(announced_at("127.0.0.1", static_cast<std::uint16_t>(rogue.port() + 1)));
    EXPECT_TRUE(announced_at("127.0.0.9", rogue.port()));
    // The skip grows with failures in a row: 30 s after one, 2 min after three.
    ASSERT_EQ(st->unproven_hosts.size(), 1u);
    auto& failed = st->unproven_hosts.begin()->second;
    EXPECT_EQ(failed.failures, 1);
    failed.at -= lan::kFirstUnprovenHostSkip;
    EXPECT_TRUE(announced_at("127.0.0.1", rogue.port()));
    failed.failures = 3;
    EXPECT_FALSE(announced_at("127.0.0.1", rogue.port()));
    failed.at -= 3 * lan::kFirstUnprovenHostSkip;
    EXPECT_TRUE(announced_at("127.0.0.1", rogue.port()));
    failed.failures = 100;
    failed.at = std::chrono::steady_clock::now() - lan::kUnprovenHostSkip + 1s;
    EXPECT_FALSE(announced_at("127.0.0.1", rogue.port()));
    failed.at -= 1s;
    EXPECT_TRUE(announced_at("127.0.0.1", rogue.port()));
}

// A computer that holds neither the practice's key (not loaded yet after a
// restart, say) nor an invitation cannot tell a host from a stranger: it
// sends nothing, and passes over nobody for a failure that was its own.
TEST_F(Follower, AComputerHoldingNothingToCheckWithSendsNothingAndSkipsNoHost) {
    ScriptedHost host;
    start(config(host.port()));
    auto conn = host.accept();
    ASSERT_TRUE(conn);
    (void)greet(*conn, nullptr, false);
    ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
    client_->stop();
    EXPECT_TRUE(conn->received().empty());
    auto st = state_->read();
    EXPECT_EQ(st->last_error, lan::kUnprovenHostText);
    EXPECT_TRUE(st->unproven_hosts.empty());
}

// Before a host has proved, over this connection's session key, what this
// computer holds (the practice's key; for a joiner the invitation too), the
// computer sends it nothing: no signature, device-key proof, rekey key or
// identity assertion, not even its device id.
TEST_F(Follower, AHostThatDoesNotProveItselfInItsChallengeIsSentNothing) {
    const crypto::Key32 held = crypto::random_key_32();
    const std::string code = "ab3d-ef6h";
    struct Case {
        const char* name;
        bool joining;
        // Fills the proofs of `challenge` for the follower's session key.
        std::function<void(wire::HandshakeChallengePayload&, const std::string& session_key)> prove;
        bool answered;
    };
    auto key_proof = [&](const crypto::Key32& key) {
        return [&, key](wire::HandshakeChallengePayload& ch, const std::string& session) {
            ch.host_proofs_b64 = lan::challenge_proofs({key}, {}, lan::challenge_transcript(session, ch));
        };
    };
    const std::string other_session = crypto::device_public_key_b64(crypto::random_key_32());
    const std::vector<Case> cases{
        {"no proofs (a rogue, or a host of an earlier version)", false, [](auto&, auto&) {}, false},
        {"the right key", false, key_proof(held), true},
        {"another key", false, key_proof(crypto::random_key_32()), false},
        {"a proof made for another connection", false,
         [&](wire::HandshakeChallengePayload& ch, const std::string&) {
             ch.host_proofs_b64 = lan::challenge_proofs({held}, {}, lan::challenge_transcript(other_session, ch));
         },
         false},
        {"the admission key changed after the proof", false,
         [&](wire::HandshakeChallengePayload& ch, const std::string& session) {
             ch.host_proofs_b64 = lan::challenge_proofs({held}, {}, lan::challenge_transcript(session, ch));
             ch.admission_pubkey_b64 = crypto::device_public_key_b64(crypto::random_key_32());
         },
         false},
        {"the key where a joiner needs the invitation", true, key_proof(held), false},
        {"the key and another invitation", true,
         [&](wire::HandshakeChallengePayload& ch, const std::string& session) {
             ch.host_proofs_b64 = lan::challenge_proofs({held}, {lan::cached_invite_proof_key("zzzz-zzzz", org_hash())},
                                                        lan::challenge_transcript(session, ch));
         },
         false},
        {"the key and the invitation", true,
         [&](wire::HandshakeChallengePayload& ch, const std::string& session) {
             ch.host_proofs_b64 = lan::challenge_proofs({held}, {lan::cached_invite_proof_key(code, org_hash())},
                                                        lan::challenge_transcript(session, ch));
         },
         true},
    };
    hold_key(held, 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard g(clock_.m);
            clock_.waits.clear();
        }
        state_->write()->last_error.reset();
        state_->write()->unproven_hosts.clear();
        sql("DELETE FROM settings WHERE key = 'lan_sync_bootstrapped'");
        ScriptedHost host;
        auto cfg = config(host.port());
        if (k.joining) cfg.invite_code = code;
        start(std::move(cfg));
        auto c = host.accept();
        ASSERT_TRUE(c);
        const auto session = lan::read_session_target(c->request().target);
        ASSERT_EQ(session.session_key_b64.size(), 44u);
        EXPECT_EQ(session.joining, k.joining);
        wire::HandshakeChallengePayload challenge{follower_key_b64(crypto::random_key_32()),
                                                  crypto::device_public_key_b64(crypto::random_key_32())};
        challenge.host_device_id = kHost;
        k.prove(challenge, session.session_key_b64);
        c->send(challenge);
        auto h = c->read_as<wire::HandshakePayload>();
        ASSERT_EQ(h.has_value(), k.answered);
        if (k.answered) {
            // The session key named in the upgrade is the handshake's rekey key.
            EXPECT_EQ(h->rekey_pubkey_b64, session.session_key_b64);
            EXPECT_EQ(h->invite_proof_b64.has_value(), k.joining);
        } else {
            ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
            EXPECT_TRUE(c->received().empty());
            auto st = state_->read();
            EXPECT_EQ(st->last_error, lan::kUnprovenHostText);
            lan::DiscoveredPeer there;
            there.device_id = kHost;
            there.ip_address = "127.0.0.1";
            there.ws_port = host.port();
            EXPECT_TRUE(lan::host_recently_unproven(*st, there, std::chrono::steady_clock::now()));
        }
        client_->stop();
        client_.reset();
    }
}

TEST(HostProofs, TheSessionTargetCarriesOnlyAWellFormedKey) {
    const crypto::PublicKey key = crypto::x25519_public_key(crypto::random_key_32());
    const std::string b64key = core::base64_encode(key.data(), key.size());
    struct Case {
        std::string target;
        std::string key;
        bool joining;
    };
    const std::string url_key = core::base64url_encode(key.data(), key.size());
    for (const Case& k : std::vector<Case>{
             {lan::session_target(key, false), b64key, false},
             {lan::session_target(key, true), b64key, true},
             {"/", "", false},
             {"/?join=1&session_key=" + url_key, b64key, true},
             {"/?session_key=" + url_key.substr(0, 20), "", false},  // not 32 bytes
             {"/?session_key=" + b64key, "", false},                 // standard base64 is not what the target carries
             {"/?session_key=&join=2", "", false},
         }) {
        SCOPED_TRACE(k.target);
        const auto read = lan::read_session_target(k.target);
        EXPECT_EQ(read.session_key_b64, k.key);
        EXPECT_EQ(read.joining, k.joining);
    }
}

TEST(HostProofs, TheLeaderKeyProofMatchesTheIndependentValue) {
    // The same value as the crypto golden test, through the functions the two ends use.
    crypto::Key32 key;
    for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    wire::HandshakeAckPayload ack;
    ack.device_id = "dev-h";
    ack.org_key_epoch = 3;
    const std::string transcript =
        lan::handshake_transcript("dev-1", "9f86d081884c7d65", 1700000000, "Y2hhbGxlbmdl", "2", true, "cmVrZXk=");
    const std::string a = lan::ack_transcript(transcript, ack);
    const crypto::Key32 previous = crypto::random_key_32();
    const std::string proofs = lan::leader_key_proofs(key, previous, a);
    EXPECT_EQ(proofs.substr(0, 44), "V5B2qj/NhFGD+DOvdbVQJNabJDSje9r133iBRGf6XM4=");
    EXPECT_TRUE(lan::verify_leader_key_proofs(previous, a, proofs));
    ack.org_key_epoch = 4;  // any ack field changed in transit breaks every proof
    EXPECT_FALSE(lan::verify_leader_key_proofs(key, lan::ack_transcript(transcript, ack), proofs));
    EXPECT_FALSE(lan::verify_leader_key_proofs(crypto::random_key_32(), a, proofs));
}

// ---- the frame loop -------------------------------------------------------------

TEST_F(Follower, TheFrameLoopSortsWhatArrivesAndSealsWhatLeaves) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 2);
    {
        auto st = state_->write();
        st->is_away = true;
        st->last_error = "ADMISSION_REFUSED:revoked: the device hosting sync did not let this device in";
        lan::DiscoveredPeer heard;
        heard.device_id = "dev-heard";
        heard.ip_address = "10.0.0.9";
        heard.last_seen = "seen-by-discovery";
        // The election has moved on to dev-heard while this link to the
        // former host still runs: its roster must not undo that.
        heard.is_leader = true;
        st->leader_device_id = "dev-heard";
        st->peers.push_back(heard);
    }
    ScriptedHost host;
    auto cfg = config(host.port());
    cfg.catch_up = [](const std::string& leader, std::int64_t version) {
        EXPECT_EQ(leader, kHost);
        EXPECT_EQ(version, 7);
        return wire::SyncRequestPayload{41};
    };
    talvenora::testing::StderrCapture captured;
    start(std::move(cfg));
    auto c = host.accept();
    ASSERT_TRUE(c);
    auto g = greet(*c);
    c->send(ack(g, 2, std::nullopt, &key, nullptr));
    auto request = c->read_as<wire::SyncRequestPayload>();
    ASSERT_TRUE(request);
    auto ping = c->read_as<wire::PingPayload>();
    EXPECT_EQ(request->since_version, 41);
    EXPECT_EQ(client_->link()->read()->catch_up_version, 41);
    EXPECT_FALSE(state_->read()->last_error);

    const std::string org = org_hash();
    wire::EntitySyncPayload row;
    row.entity_type = "patient";
    row.entity_id = "p-1";
    c->send(row);  // plaintext entity data while a key is held: refused
    c->send(lan::seal_frame(key, org, row));
    c->send(wire::ChatTypingPayload{"room-1", "u-1"});
    c->send(wire::PeerRosterPayload{{{kFollowerId, std::nullopt, std::nullopt, false, false},
                                     {"dev-heard", "u-2", "Ana", false, true},
                                     {kHost, "u-3", "Ben", true, false}}});
    c->send(lan::seal_frame(key, org, wire::RemovalRefusedPayload{"dev-x", "something else"}));
    c->send(lan::seal_frame(key, org, wire::ChatTypingPayload{"room-2", "u-1"}));
    ASSERT_TRUE(await_client([&] { return inbound().size() == 3; }));
    const std::vector<lan::DiscoveredPeer> roster = state_->read()->peers;

    // A frame queued by the rest of the system leaves sealed.
    EXPECT_EQ(client_->send_sync_message(
                  core::Json::parse(R"({"type":"ChatTyping","payload":{"room_id":"room-3","user_id":"u-1"}})")),
              std::nullopt);
    auto sealed = c->read_as<wire::EncryptedPayload>();
    ASSERT_TRUE(sealed);
    auto opened = lan::open_frame(key, org, *sealed);
    ASSERT_TRUE(std::holds_alternative<wire::ChatTypingPayload>(opened));
    EXPECT_EQ(std::get<wire::ChatTypingPayload>(opened).room_id, "room-3");

    // Two frames in a row that do not open end the session without a
    // failure. The link dials the host again at once; this one answers no
    // more, so it is lost to the election before the link backs off.
    wire::EncryptedPayload bad = lan::seal_frame_text(crypto::random_key_32(), org, "{}");
    c->send(bad);
    c->send(bad);
    ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
    client_->stop();
    const std::string err = captured.take();
    EXPECT_EQ(state_->read()->lost_hosts.count(kHost), 1u);

    auto got = inbound();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<wire::EntitySyncPayload>(got[0]));
    EXPECT_EQ(std::get<wire::ChatTypingPayload>(got[1]).room_id, "room-1");
    EXPECT_EQ(std::get<wire::ChatTypingPayload>(got[2]).room_id, "room-2");
    EXPECT_NE(err.find("refusing plaintext entity-data frame (org channel key is established)"), std::string::npos);
    EXPECT_NE(err.find("2 undecryptable frames in a row; reconnecting to pick up the current org key"),
              std::string::npos);
    // The only connection error is the second dial's, which met no challenge.
    EXPECT_EQ(err.find("Connection error"),
              err.find("Connection error: Timed out waiting for the leader's handshake challenge"))
        << err;

    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->idle);
    auto st = state_->read();
    ASSERT_EQ(st->removal_refusals.size(), 1u);
    EXPECT_EQ(st->removal_refusals[0].by_device_id, kFollowerId);
    EXPECT_EQ(st->removal_refusals[0].device_id, "dev-x");
    EXPECT_EQ(st->removal_refusals[0].reason, "author_not_verified");
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[0].user_display_name, "Ana");
    EXPECT_TRUE(roster[0].is_away);
    EXPECT_EQ(roster[0].last_seen, "seen-by-discovery");
    EXPECT_TRUE(roster[0].is_leader);
    EXPECT_EQ(roster[1].device_id, kHost);
    EXPECT_EQ(roster[1].user_display_name, "Ben");
    EXPECT_FALSE(roster[1].is_leader);
    EXPECT_TRUE(roster[1].ip_address.empty());
}

// A page arriving slowly keeps its link while its bytes come, and a link cut
// in the middle of a page asks, on the next connection, from after the
// pages it already holds whole (they may still wait to apply, so the cursor
// lags them): each page is handed on once, and nothing is missing.
TEST_F(Follower, ASlowPageKeepsTheLinkAndARedialMidPageAsksFromAfterThePagesHeld) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 2);
    ScriptedHost host;
    auto cfg = config(host.port());
    cfg.ping_interval = 50ms;
    cfg.silence_limit = 300ms;
    // The stored cursor, which moves only as pages apply: these never do.
    std::atomic<int> planned{0};
    cfg.catch_up = [&](const std::string&, std::int64_t) {
        ++planned;
        return wire::SyncRequestPayload{};
    };
    const std::string org = org_hash();
    auto page = [&](std::int64_t since, std::int64_t upto, bool more, std::size_t padding) {
        wire::SyncResponsePayload p;
        wire::EntitySyncPayload row;
        row.entity_type = "patient";
        row.entity_id = "p-" + std::to_string(upto);
        row.entity_data = core::Json{{"id", row.entity_id}, {"notes", std::string(padding, 'x')}};
        p.changes.push_back(row);
        p.since_version = since;
        p.current_version = upto;
        p.current_change_id = "c-" + std::to_string(upto);
        p.has_more = more;
        p.sender_device_id = kHost;
        return wire::write_sync_message(lan::seal_frame(key, org, p));
    };
    start(std::move(cfg));

    auto first = host.accept();
    ASSERT_TRUE(first);
    first->send(ack(greet(*first), 2, std::nullopt, &key, nullptr, 300));
    auto asked = first->read_as<wire::SyncRequestPayload>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->since_version, 0);
    first->send_text(page(0, 100, true, 10));
    // The second page comes one piece per ping of the follower's: twelve
    // pieces take well over the silence limit, with no whole frame between.
    const std::string slow = page(100, 200, true, 240000);
    const std::size_t pieces = 12, size = slow.size() / pieces + 1;
    for (std::size_t i = 0; i < pieces; ++i) {
        ASSERT_TRUE(first->read_as<wire::PingPayload>()) << "the link ended while piece " << i << " was arriving";
        first->send_text_piece(slow.substr(i * size, size), i + 1 == pieces);
    }
    ASSERT_TRUE(await_client([&] { return inbound().size() >= 2; }));
    // The third page is cut halfway by the network.
    const std::string cut = page(200, 300, false, 100000);
    first->send_text_piece(cut.substr(0, cut.size() / 2), false);
    first->close();

    auto second = host.accept();
    ASSERT_TRUE(second);
    second->send(ack(greet(*second), 2, std::nullopt, &key, nullptr, 300));
    asked = second->read_as<wire::SyncRequestPayload>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->since_version, 200);
    EXPECT_EQ(asked->since_change_id, "c-200");
    second->send_text(cut);
    ASSERT_TRUE(await_client([&] { return inbound().size() >= 3; }));
    EXPECT_EQ(planned.load(), 2);

    std::vector<std::string> rows;
    for (const auto& m : inbound())
        if (auto* p = std::get_if<wire::SyncResponsePayload>(&m))
            for (const auto& row : p->changes) rows.push_back(row.entity_id);
    EXPECT_EQ(rows, (std::vector<std::string>{"p-100", "p-200", "p-300"}));
}

// The host may pass a history answer into this computer's connection just
// as it closes, and count it delivered; this computer asks for history only
// once in a while. A history request whose connection ended before a
// room's last chunk came goes again, first, on the next connection; one
// answered to its last chunk does not.
TEST_F(Follower, AHistoryRequestWhoseConnectionEndedUnansweredGoesFirstOnTheNextOne) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 2);
    ScriptedHost host;
    start(config(host.port()));
    const std::string org = org_hash();
    // The frames of one connection in the order the follower sent them,
    // opened, up to the typing frame of `marker` (sent through the link
    // after everything before it); its catch-up request and pings left out.
    auto sent_before = [&](HostConnection& c, const std::string& marker) {
        EXPECT_EQ(client_->send_sync_message(
                      core::Json{{"type", "ChatTyping"}, {"payload", {{"room_id", marker}, {"user_id", "u-1"}}}}),
                  std::nullopt);
        std::vector<wire::SyncMessage> seen;
        while (auto m = c.read()) {
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&*m)) m = lan::open_frame(key, org, *sealed);
            if (auto* typing = std::get_if<wire::ChatTypingPayload>(&*m); typing && typing->room_id == marker)
                return seen;
            if (!std::holds_alternative<wire::PingPayload>(*m) && !std::holds_alternative<wire::SyncRequestPayload>(*m))
                seen.push_back(std::move(*m));
        }
        ADD_FAILURE() << "the connection ended before " << marker;
        return seen;
    };
    auto admitted = [&] {
        auto c = host.accept();
        EXPECT_TRUE(c);
        if (c) c->send(ack(greet(*c), 2, std::nullopt, &key, nullptr));
        return c;
    };
    auto chunk = [&](bool last) {
        wire::ChatHistoryChunkPayload piece;
        piece.for_device_id = kFollowerId;
        piece.responding_device_id = "dev-other-desk";
        piece.room.id = "room-1";
        piece.room.kind = "direct";
        piece.is_last = last;
        return lan::seal_frame(key, org, piece);
    };
    const wire::ChatHistoryRequestPayload request{kFollowerId, {}, std::string("hlc-1"), {{"room-1", "hlc-1"}}};
    const std::vector<wire::SyncMessage> asked{wire::SyncMessage(request)};

    auto first = admitted();
    ASSERT_TRUE(first);
    ASSERT_FALSE(client_->offer(wire::SyncMessage(request)));
    EXPECT_EQ(sent_before(*first, "m1"), asked);
    first->close();  // no answer came on it

    // A chunk that does not end its room's answer leaves the request unanswered.
    auto second = admitted();
    ASSERT_TRUE(second);
    EXPECT_EQ(sent_before(*second, "m2"), asked);
    second->send(chunk(false));
    ASSERT_TRUE(await_client([&] { return inbound().size() == 1; }));
    second->close();

    auto third = admitted();
    ASSERT_TRUE(third);
    EXPECT_EQ(sent_before(*third, "m3"), asked);
    third->send(chunk(true));
    ASSERT_TRUE(await_client([&] { return inbound().size() == 2; }));
    third->close();

    auto fourth = admitted();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(sent_before(*fourth, "m4"), std::vector<wire::SyncMessage>{});
}

TEST(RemovalRefusals, KeepTheTenLatestOncePerPair) {
    lan::CoordinatorState st;
    for (int i = 0; i < 12; ++i)
        lan::record_removal_refusal(st, {"me", "dev-" + std::to_string(i), "revoked", std::to_string(i)});
    lan::record_removal_refusal(st, {"me", "dev-5", "restored_since", "again"});
    ASSERT_EQ(st.removal_refusals.size(), 10u);
    EXPECT_EQ(st.removal_refusals.front().device_id, "dev-2");
    EXPECT_EQ(st.removal_refusals.back().refused_at, "again");
    EXPECT_EQ(std::count_if(st.removal_refusals.begin(), st.removal_refusals.end(),
                            [](const auto& r) { return r.device_id == "dev-5"; }),
              1);
}

// ---- sends ------------------------------------------------------------------------

TEST_F(Follower, SendsAndTheirRefusals) {
    runtime::RwLock<lan::Coordinator> coordinator;
    wire::ChatTypingPayload typing{"room-1", "u-1"};
    EXPECT_EQ(lan::send_sync_message(coordinator, typing), "Not connected to any sync network");

    // A follower whose leader never answers: its queue fills, then sends time out.
    ScriptedHost refused;
    const auto port = refused.port();
    refused.close();
    start(config(port));
    coordinator.write()->client = client_;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(lan::send_sync_message(coordinator, typing), std::nullopt) << i;
    EXPECT_EQ(lan::send_sync_message(coordinator, typing), lan::kSendQueueFull);
    EXPECT_EQ(lan::send_chat_envelope(coordinator, wire::ChatEnvelopePayload{}), lan::kSendQueueFull);
    auto full = lan::send_frame(coordinator, typing);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, lan::SendFailureKind::QueueFull);
    EXPECT_EQ(full->code, "SYNC_QUEUE_FULL") << "a command answering with it words it by its code";

    // Configured for one organization while another database is open.
    lan::CoordinatorConfig config;
    config.states = &app_->states;
    config.device_id = kFollowerId;
    config.organization_id = "org-other";
    coordinator.write()->config = config;
    const std::string refusal =
        "Refusing to send: the open database belongs to a different organization than this sync session.";
    EXPECT_EQ(lan::send_sync_message(coordinator, typing), refusal);
    EXPECT_EQ(lan::send_room_key_frame(coordinator, wire::ChatRoomKeyPayload{}), refusal);
    EXPECT_TRUE(lan::open_database_matches_org(app_->states, "org-a"));

    auto [tx, rx] = runtime::bounded_queue<wire::SyncMessage>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(lan::queue_outgoing_frame(tx, typing), "Failed to queue message: channel closed");
}

// A reconnecting link drains nothing: once its queue is full, each send
// answers at once however long a connected link may wait for room, so the
// commands that send, and those that only read the status, keep answering
// while many run at once.
TEST_F(Follower, CommandsAnswerWithinASecondWhileAReconnectingLinksQueueIsFull) {
    ScriptedHost refused;
    const auto port = refused.port();
    refused.close();
    auto c = config(port);
    c.send_limit = 10s;
    start(std::move(c));
    // The first dial failed: the link waits out its back-off, unconnected.
    ASSERT_TRUE(await_client([&] { return clock_.count() >= 1; }));
    ASSERT_NE(phase(), lan::LinkPhase::Connected);
    auto& owner = *app_->states.try_get<lan::LocalSyncCoordinator>();
    lan::SharedCoordinator coordinator = owner.slot.read()->coordinator;
    coordinator->write()->client = client_;
    const wire::ChatTypingPayload typing{"room-1", "u-1"};
    for (std::size_t i = 0; i < lan::kOutgoingQueueCapacity; ++i)
        ASSERT_EQ(lan::send_sync_message(*coordinator, typing), std::nullopt) << i;

    std::mutex m;
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> slow;
    std::vector<std::string> refusals;
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const bool sends = (t + i) % 2 == 0;
                const std::string name = sends ? "local_sync_request_full_sync" : "local_sync_get_status";
                const Json args = sends ? Json{{"deviceId", kHost}} : Json::object();
                const auto began = std::chrono::steady_clock::now();
                core::Answer a = call(name, args);
                const auto took = std::chrono::steady_clock::now() - began;
                std::lock_guard g(m);
                if (took >= 1s) slow.emplace_back(name, took);
                if (sends) refusals.push_back(a.ok ? std::string("<sent>") : a.value.get<std::string>());
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_TRUE(slow.empty()) << slow.front().first << " took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(slow.front().second).count()
                              << " ms";
    ASSERT_EQ(refusals.size(), 16u);
    for (const auto& r : refusals) EXPECT_EQ(r, lan::kSendQueueFull);
}

// A send that waits (a connection that is slow to take frames) holds no lock
// of the coordinator: its loop's pass, which takes the write lock, goes on.
TEST(CoordinatorSends, TheLoopsWriteLockNeverWaitsBehindASend) {
    class SlowClient : public lan::ClientHandle {
    public:
        void stop() override {}
        std::optional<std::string> send_sync_message(const Json&) override {
            entered.set_value();
            release.get_future().wait();
            return std::nullopt;
        }
        std::promise<void> entered;
        std::promise<void> release;
    };
    auto client = std::make_shared<SlowClient>();
    runtime::RwLock<lan::Coordinator> coordinator;
    coordinator.write()->client = client;
    auto sending = std::async(std::launch::async, [&] {
        return lan::send_sync_message(coordinator, wire::ChatTypingPayload{"room-1", "u-1"});
    });
    client->entered.get_future().wait();
    auto pass = std::async(std::launch::async, [&] { coordinator.write()->running = true; });
    const bool passed = pass.wait_for(2s) == std::future_status::ready;
    client->release.set_value();
    EXPECT_TRUE(passed) << "the loop's write lock waited for a send in progress";
    EXPECT_EQ(sending.get(), std::nullopt);
}

TEST_F(Follower, ARowChangeWaitsForThePracticesSyncKey) {
    // Queued before the key has come, a change would be dropped unsealed by
    // the connection while its sender counted it delivered.
    ScriptedHost refused;
    const auto port = refused.port();
    refused.close();
    start(config(port));
    runtime::RwLock<lan::Coordinator> coordinator;
    coordinator.write()->client = client_;
    lan::CoordinatorConfig cfg;
    cfg.device_id = kFollowerId;
    cfg.organization_id = org_;
    coordinator.write()->config = cfg;
    wire::EntitySyncPayload change{"patient", "p-1", core::Json::object(), {}, 1, true};
    wire::ChatTypingPayload typing{"room-1", "u-1"};
    EXPECT_EQ(lan::send_sync_message(coordinator, change),
              "Not sending yet: this computer has not received the practice's sync key; the change is kept for later.");
    EXPECT_EQ(lan::send_sync_message(coordinator, typing), std::nullopt);
    (void)lan::require_org_channel_key(org_hash());
    EXPECT_EQ(lan::send_sync_message(coordinator, change), std::nullopt);
}

// A change of the change log counts as sent only once its frame has been
// written out to the host. Here the host reads nothing, and a frame far
// larger than the socket's buffers goes first, so the change's frame is still
// queued when the link stops: the entry stays unsent, and the next session
// sends it and marks it then.
TEST_F(Follower, AChangeStillQueuedWhenTheLinkStopsStaysUnsentAndTheNextSessionSendsIt) {
    // This test's passes are the only ones.
    app_->states.try_get<lan::data::ChangePusher>()->stop();
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 2);
    auto& owner = *app_->states.try_get<lan::LocalSyncCoordinator>();
    lan::SharedCoordinator coordinator = owner.slot.read()->coordinator;
    {
        auto c = coordinator->write();
        lan::CoordinatorConfig cfg;
        cfg.device_id = kFollowerId;
        cfg.organization_id = org_;
        c->config = cfg;
        c->running = true;
    }
    ScriptedHost host;
    // A session admitted by the scripted host, its catch-up request read.
    auto admitted = [&]() -> std::unique_ptr<HostConnection> {
        // A host that reads nothing answers no ping either: the link stays
        // up until this test stops it.
        auto cfg = config(host.port());
        cfg.silence_limit = 10min;
        start(std::move(cfg));
        auto c = host.accept();
        if (!c) return nullptr;
        c->send(ack(greet(*c), 2, std::nullopt, &key, nullptr));
        if (!c->read_as<wire::SyncRequestPayload>()) return nullptr;
        coordinator->write()->client = client_;
        return c;
    };
    auto first = admitted();
    ASSERT_TRUE(first);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));

    const std::string big = R"({"type":"ChatTyping","payload":{"room_id":")" + std::string(40 * 1024 * 1024, 'r') +
                            R"(","user_id":"u-1"}})";
    ASSERT_EQ(client_->send_sync_message(core::Json::parse(big)), std::nullopt);
    ok("create_patient", {{"input", {{"first_name", "Eva"}, {"last_name", "Lara"}}}});
    const std::string patient = sql_text("SELECT entity_id FROM sync_changelog WHERE entity_type = 'patient'");
    const std::string unsent = "SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'patient' AND is_synced = 0";
    ASSERT_EQ(sql_int(unsent), 1);

    auto sends = std::make_shared<lan::data::SendsInFlight>();
    const lan::data::PushOutcome handed = lan::data::push_pending_changes(app_->states, *sends);
    EXPECT_FALSE(handed.link_down);
    EXPECT_GE(handed.sent, 1u);
    EXPECT_GE(sends->in_flight(), 1u);
    EXPECT_EQ(sql_int(unsent), 1) << "counted sent while its frame waited in the link's queue";

    // The program stops the link with the frame unwritten.
    client_->stop();
    coordinator->write()->client.reset();
    client_.reset();
    ASSERT_TRUE(await_client([&] { return sends->in_flight() == 0; })) << "the dropped frame was never told";
    EXPECT_EQ(sql_int(unsent), 1);
    first.reset();

    // The next session carries it, and once written it is marked sent.
    auto second = admitted();
    ASSERT_TRUE(second);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    EXPECT_FALSE(lan::data::push_pending_changes(app_->states, *sends).link_down);
    bool carried = false;
    for (int i = 0; i < 50 && !carried; ++i) {
        auto sealed = second->read_as<wire::EncryptedPayload>();
        if (!sealed) break;
        auto frame = lan::open_frame(key, org_hash(), *sealed);
        if (auto* row = std::get_if<wire::EntitySyncPayload>(&frame)) carried = row->entity_id == patient;
    }
    EXPECT_TRUE(carried) << "the next session did not send the change kept unsent";
    EXPECT_TRUE(await_client([&] {
        (void)lan::data::push_pending_changes(app_->states, *sends);
        return sql_int(unsent) == 0;
    }));
    {
        auto c = coordinator->write();
        c->client.reset();
        c->running = false;
    }
}

// A host that acknowledges changes is the one to say a change arrived: a
// frame written just before the link resets may never have been applied.
// Here the host reads the change and drops it, then the link ends: the
// entry stays unsent and the next link carries it again; once that host has
// acknowledged it, a later link does not.
TEST_F(Follower, AChangeTheHostNeverAcknowledgedGoesAgainOnTheNextLinkAndAnAcknowledgedOneDoesNot) {
    app_->states.try_get<lan::data::ChangePusher>()->stop();
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 2);
    auto& owner = *app_->states.try_get<lan::LocalSyncCoordinator>();
    lan::SharedCoordinator coordinator = owner.slot.read()->coordinator;
    {
        auto c = coordinator->write();
        lan::CoordinatorConfig cfg;
        cfg.device_id = kFollowerId;
        cfg.organization_id = org_;
        c->config = cfg;
        c->running = true;
    }
    ScriptedHost host;
    {
        auto cfg = config(host.port());
        cfg.silence_limit = 10min;
        start(std::move(cfg));
        coordinator->write()->client = client_;
    }
    // The next link, admitted by a host that acknowledges changes; a link
    // that ends is dialled again at once.
    auto admitted = [&]() -> std::unique_ptr<HostConnection> {
        auto c = host.accept();
        if (!c) return nullptr;
        auto answer = ack(greet(*c), 2, std::nullopt, &key, nullptr);
        answer.acknowledges_changes = true;
        c->send(answer);
        if (!c->read_as<wire::SyncRequestPayload>()) return nullptr;
        return c;
    };
    // The patient changes the host reads on this link, in the order they came.
    auto changes_read = [&](HostConnection& c, const std::string& until) {
        std::vector<wire::EntitySyncPayload> out;
        while (out.empty() || out.back().entity_id != until) {
            auto sealed = c.read_as<wire::EncryptedPayload>();
            if (!sealed) break;
            auto frame = lan::open_frame(key, org_hash(), *sealed);
            if (auto* row = std::get_if<wire::EntitySyncPayload>(&frame); row && row->entity_type == "patient")
                out.push_back(*row);
        }
        return out;
    };
    auto patient = [&](const char* first) {
        ok("create_patient", {{"input", {{"first_name", first}, {"last_name", "Lara"}}}});
        return sql_text(
            "SELECT entity_id FROM sync_changelog WHERE entity_type = 'patient' ORDER BY rowid DESC LIMIT 1");
    };
    auto unsent = [&](const std::string& id) {
        return sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND is_synced = 0");
    };
    auto sends = std::make_shared<lan::data::SendsInFlight>();

    auto first = admitted();
    ASSERT_TRUE(first);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    const std::string eva = patient("Eva");
    EXPECT_FALSE(lan::data::push_pending_changes(app_->states, *sends).link_down);
    auto read = changes_read(*first, eva);
    ASSERT_FALSE(read.empty());
    ASSERT_EQ(read.back().entity_id, eva);
    const std::string entry = sql_text("SELECT id FROM sync_changelog WHERE entity_id = '" + eva + "'");
    EXPECT_EQ(read.back().change_id, entry) << "the change did not name its entry to a host that acknowledges";
    // Dropped unapplied, and the link ends: the entry is free to go again,
    // not waiting to be marked sent.
    first->close();
    ASSERT_TRUE(await_client([&] { return !sends->busy(entry); }))
        << "counted delivered once written, though the host never applied it";
    EXPECT_EQ(unsent(eva), 1);

    auto second = admitted();
    ASSERT_TRUE(second);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    EXPECT_FALSE(lan::data::push_pending_changes(app_->states, *sends).link_down);
    read = changes_read(*second, eva);
    ASSERT_FALSE(read.empty()) << "the next link did not carry the change the host never applied";
    EXPECT_EQ(read.back().entity_id, eva);
    EXPECT_EQ(unsent(eva), 1) << "counted sent before the host acknowledged it";
    second->send(lan::seal_frame(key, org_hash(), wire::ChangesAppliedPayload{{entry}}));
    EXPECT_TRUE(await_client([&] {
        (void)lan::data::push_pending_changes(app_->states, *sends);
        return unsent(eva) == 0;
    }));
    second->close();
    ASSERT_TRUE(await_client([&] { return phase() != lan::LinkPhase::Connected; }));

    // The next link carries only what came since: the acknowledged change
    // would have gone before it, in change-log order.
    auto third = admitted();
    ASSERT_TRUE(third);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    const std::string ines = patient("Ines");
    EXPECT_FALSE(lan::data::push_pending_changes(app_->states, *sends).link_down);
    read = changes_read(*third, ines);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front().entity_id, ines) << "an acknowledged change went again";
    {
        auto c = coordinator->write();
        c->client.reset();
        c->running = false;
    }
}

// ---- against the real hosting server ----------------------------------------------

class FollowerAndServer : public Follower {
protected:
    void SetUp() override {
        Follower::SetUp();
        server_state_ = lan::make_server_state(pool_);
        host_secret_ = crypto::random_key_32();
        server_state_->write()->own_device_public_key = crypto::x25519_public_key(host_secret_);
        lan::ServerConfig c;
        c.runtime = &app_->runtime;
        c.own_device_id = kHost;
        c.org_hash = org_hash();
        c.bind_address = "127.0.0.1";
        c.state = server_state_;
        c.device_secret = [this] { return std::optional(host_secret_); };
        c.keep_alive = 50ms;
        server_ = lan::LanServer::start(std::move(c));
    }
    void TearDown() override {
        if (client_) client_->stop();
        if (server_) server_->stop();
        server_.reset();
        Follower::TearDown();
    }
    bool registered(const std::string& device) {
        auto s = server_state_->read();
        auto c = s->connections.find(device);
        return c != s->connections.end() && c->second.frame_queue;
    }
    lan::SharedServerState server_state_;
    crypto::Key32 host_secret_;
    std::shared_ptr<lan::LanServer> server_;
};

TEST_F(FollowerAndServer, AJoinerGetsInByInviteProofAndReceivesTheHostsFrames) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    auto cfg = config(server_->port());
    cfg.ack_limit = 30s;  // the host derives the invitation's proof key first (slow on a busy machine)
    std::string lower = invitation.code;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    cfg.invite_code = lower;  // any case and hyphenation names the same invitation
    start(std::move(cfg));
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    EXPECT_EQ(client_->link()->read()->leader_device_id, kHost);
    ASSERT_TRUE(await_client([&] { return registered(kFollowerId); }));

    EXPECT_EQ(server_->send_sync_message(
                  core::Json::parse(R"({"type":"ChatTyping","payload":{"room_id":"room-1","user_id":"u-1"}})")),
              std::nullopt);
    // The host's Pong answers to the follower's pings arrive among them.
    auto typing = [&] {
        for (const auto& m : inbound())
            if (auto* t = std::get_if<wire::ChatTypingPayload>(&m)) return std::optional(t->room_id);
        return std::optional<std::string>();
    };
    ASSERT_TRUE(await_client([&] { return typing().has_value(); }));
    EXPECT_EQ(typing(), "room-1");
}

TEST_F(FollowerAndServer, ADeviceWhoseJoinBrokeIsLetInAgainByTheInvitationItUsed) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    lan::mark_invitation_used(*pool_, invitation.code, kFollowerId);
    // The host holds a secret for this device; the device never received it.
    auto cfg = config(server_->port());
    cfg.ack_limit = 30s;
    cfg.invite_code = invitation.code;
    start(std::move(cfg));
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    EXPECT_TRUE(await_client([&] { return registered(kFollowerId); }));
}

TEST_F(FollowerAndServer, AMemberWithTheKeyAndNoInvitationIsRefusedWithTheReason) {
    (void)lan::require_org_channel_key(org_hash());
    start(config(server_->port()));
    ASSERT_TRUE(await_client([&] { return clock_.count() == 1; }));
    EXPECT_EQ(state_->read()->last_error,
              "ADMISSION_REFUSED:key_proof_failed: the device hosting sync did not let this device in");
}

// The link has no thread of its own: its socket is on the process's
// io_context, and what it hands on (the inbound handler, which applies
// frames) runs on the worker pool, never on an io thread. Its stop waits for
// the frame in hand, since it cannot stop a context others run on.
TEST_F(FollowerAndServer, TheInboundHandlerRunsOnAWorkerAndStopWaitsForTheFrameInHand) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    auto cfg = config(server_->port());
    cfg.ack_limit = 30s;
    cfg.invite_code = invitation.code;
    StopGate gate;
    std::atomic<bool> off_pool{false}, held{false}, handled{false};
    cfg.inbound = [&](wire::SyncMessage m) {
        if (!runtime::Runtime::on_worker_pool()) off_pool = true;
        auto* typing = std::get_if<wire::ChatTypingPayload>(&m);
        if (!typing || typing->room_id != "room-held") return;
        held = true;
        gate.hold();
        handled = true;
    };
    start(std::move(cfg));
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    ASSERT_TRUE(await_client([&] { return registered(kFollowerId); }));
    EXPECT_EQ(server_->send_sync_message(
                  core::Json::parse(R"({"type":"ChatTyping","payload":{"room_id":"room-held","user_id":"u-1"}})")),
              std::nullopt);
    ASSERT_TRUE(await_client([&] { return held.load(); }));

    gate.expect_stop_waits([&] { client_->stop(); });
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(phase(), lan::LinkPhase::Idle);
    EXPECT_FALSE(off_pool.load());
}

// A frame whose handling outlasts the silence limit holds back this
// computer's reading, not the host: what the host sent meanwhile waits
// unread, and the link goes on over the same connection once reading does.
TEST_F(FollowerAndServer, AFrameHandledLongerThanTheSilenceLimitKeepsTheConnection) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    auto cfg = config(server_->port());
    cfg.ack_limit = 30s;
    cfg.invite_code = invitation.code;
    cfg.ping_interval = 50ms;
    cfg.silence_limit = 300ms;
    std::atomic<bool> held{false}, after{false};
    cfg.inbound = [&](wire::SyncMessage m) {
        auto* typing = std::get_if<wire::ChatTypingPayload>(&m);
        if (!typing) return;
        if (typing->room_id == "room-held") {
            held = true;
            std::this_thread::sleep_for(1500ms);
        }
        if (typing->room_id == "room-after") after = true;
    };
    start(std::move(cfg));
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    ASSERT_TRUE(await_client([&] { return registered(kFollowerId); }));
    const auto connection = server_state_->read()->connections.at(kFollowerId).frame_queue;
    for (const char* room : {"room-held", "room-after"})
        EXPECT_EQ(server_->send_sync_message(
                      core::Json{{"type", "ChatTyping"}, {"payload", {{"room_id", room}, {"user_id", "u-1"}}}}),
                  std::nullopt);
    ASSERT_TRUE(await_client([&] { return held.load(); }));
    ASSERT_TRUE(await_client([&] { return after.load(); }));
    EXPECT_EQ(phase(), lan::LinkPhase::Connected);
    ASSERT_TRUE(registered(kFollowerId));
    EXPECT_EQ(server_state_->read()->connections.at(kFollowerId).frame_queue, connection);
}

// The host's strand keeps the link alive while its lane works on a frame
// for longer than the follower's silence limit (here a snapshot being
// built): the link stays up over the same connection.
TEST_F(FollowerAndServer, AHostLaneBusyPastTheSilenceLimitKeepsTheLink) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    struct RestorePort {
        lan::DataPort saved = lan::data_port();
        ~RestorePort() { lan::data_port() = saved; }
    } restore;
    StopGate gate;
    std::atomic<bool> building{false};
    lan::data_port().export_snapshot = [&](db::Pool&, const std::string&, const std::string&) -> wire::SnapshotExport {
        building = true;
        gate.hold();
        throw std::runtime_error("no snapshot in this test");
    };
    auto cfg = config(server_->port());
    cfg.ack_limit = 30s;
    cfg.invite_code = invitation.code;
    cfg.ping_interval = 50ms;
    cfg.silence_limit = 300ms;
    start(std::move(cfg));
    ASSERT_TRUE(await_client([&] { return building.load(); }));
    const bool was_registered = registered(kFollowerId);
    const auto connection = was_registered ? server_state_->read()->connections.at(kFollowerId).frame_queue : nullptr;
    // Three times the silence limit with the lane held: the link must not end.
    const auto until = std::chrono::steady_clock::now() + 900ms;
    bool stayed = true;
    while (stayed && std::chrono::steady_clock::now() < until) {
        stayed = phase() == lan::LinkPhase::Connected;
        std::this_thread::sleep_for(5ms);
    }
    const bool same_connection =
        registered(kFollowerId) && server_state_->read()->connections.at(kFollowerId).frame_queue == connection;
    {
        std::lock_guard lock(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    client_->stop();
    EXPECT_TRUE(was_registered);
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(same_connection);
}

// A stop called from the link's own work (a restart set off by a frame the
// link is handling, or by its loop while it waits) cannot wait for that
// work: it asks the loop to end and returns, and the link ends once the work
// in hand has returned. A stop that waited for itself would hold it for
// `stop_wait`, far past the waits below.
TEST_F(FollowerAndServer, AStopFromTheLinksOwnLaneOrStrandReturnsAndTheLinkEnds) {
    (void)lan::require_org_channel_key(org_hash());
    auto invitation = lan::create_invitation(*pool_, kHost);
    ScriptedHost refused;
    const auto closed_port = refused.port();
    refused.close();
    for (const bool from_lane : {true, false}) {
        SCOPED_TRACE(from_lane ? "from a frame's handler on the lane" : "from the loop's wait on its strand");
        std::promise<std::shared_ptr<lan::LeaderClient>> started;
        auto link = started.get_future().share();
        std::atomic<bool> returned{false};
        auto stop_here = [&] {
            link.get()->stop();
            returned = true;
        };
        auto cfg = config(from_lane ? server_->port() : closed_port);
        cfg.stop_wait = 120s;
        if (from_lane) {
            cfg.ack_limit = 30s;
            cfg.invite_code = invitation.code;
            cfg.inbound = [&](wire::SyncMessage m) {
                auto* typing = std::get_if<wire::ChatTypingPayload>(&m);
                if (typing && typing->room_id == "room-stop") stop_here();
            };
        } else {
            cfg.wait = [&](std::chrono::milliseconds, std::function<void()>) { stop_here(); };
        }
        start(std::move(cfg));
        started.set_value(client_);
        if (from_lane) {
            ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
            ASSERT_TRUE(await_client([&] { return registered(kFollowerId); }));
            EXPECT_EQ(server_->send_sync_message(core::Json::parse(
                          R"({"type":"ChatTyping","payload":{"room_id":"room-stop","user_id":"u-1"}})")),
                      std::nullopt);
        }
        EXPECT_TRUE(await_client([&] { return returned.load(); }));
        EXPECT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Idle; }));
        client_->stop();
        client_.reset();
        if (from_lane) {
            EXPECT_TRUE(await_client([&] { return !registered(kFollowerId); }));
        }
    }
}

// ---- transfers: the snapshot and attachments --------------------------------------

// A sealed envelope's JSON text for `recipient_b64` (a valid public key).
std::string sealed_for(const std::string& recipient_b64, const std::string& plain) {
    auto pub = crypto::decode_public_key_b64(recipient_b64);
    if (!pub) throw std::runtime_error("not a public key: " + recipient_b64);
    return crypto::serialize_sealed_envelope(crypto::seal_envelope(*pub, plain));
}

// Both output streams, captured until release(). Released when it goes out
// of scope too, and then written back out, so a failed assertion made while
// capturing is neither lost nor leaves a capture open for the next one.
class CapturedLines {
public:
    CapturedLines() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~CapturedLines() {
        if (open_) std::fputs(release().c_str(), stdout);
    }
    std::string release() {
        if (!open_) return text_;
        open_ = false;
        text_ = ::testing::internal::GetCapturedStdout();
        text_ += ::testing::internal::GetCapturedStderr();
        return text_;
    }

private:
    bool open_ = true;
    std::string text_;
};

class FollowerTransfers : public Follower {
protected:
    void SetUp() override {
        Follower::SetUp();
        saved_port_ = lan::data_port();
        host_invite_ = kInvite;
    }
    void TearDown() override {
        Follower::TearDown();
        lan::data_port() = saved_port_;
    }

    // A joining follower (invite code, no key unless `key`) admitted by a
    // host that proves the invitation; the snapshot request it sends.
    std::optional<wire::SnapshotRequestPayload> join(HostConnection& c, const crypto::Key32* key) {
        auto g = greet(c);
        auto a = ack(g, 1, std::nullopt, key, nullptr);
        a.invite_ack_proof_b64 =
            lan::invite_ack_proof(lan::invite_proof_key(kInvite, org_hash()), lan::ack_transcript(g.transcript, a));
        c.send(a);
        return c.read_as<wire::SnapshotRequestPayload>();
    }
    // A follower joining `host` by invitation, whose snapshot imports as two
    // patients and whose catch-up then asks from version 5.
    void start_joiner(ScriptedHost& host) {
        lan::data_port().import_snapshot = [](db::Pool&, const std::string&, const std::string&) {
            return core::Json::parse(R"({"entity_counts":{"patients":2}})");
        };
        auto cfg = config(host.port());
        cfg.invite_code = kInvite;
        cfg.ack_limit = 30s;
        cfg.catch_up = [](const std::string&, std::int64_t) { return wire::SyncRequestPayload{5}; };
        start(std::move(cfg));
    }
    // An empty snapshot sealed to `recipient`, with `keys_json` sealed beside it.
    void send_sealed_snapshot(HostConnection& c, const std::string& recipient, const std::string& keys_json) {
        const std::string bytes = sealed_for(recipient, R"({"metadata":{}})");
        send_chunks(c, bytes);
        wire::SnapshotCompletePayload done;
        done.total_size = bytes.size();
        done.final_checksum = core::sha256_hex(bytes);
        done.snapshot_encrypted = true;
        done.sealed_keys_b64 = core::base64_encode(sealed_for(recipient, keys_json));
        c.send(done);
    }

    // The host's chunks of `bytes`, then nothing else.
    void send_chunks(HostConnection& c, const std::string& bytes) {
        for (const auto& p : wire::chunk_snapshot(bytes).pieces)
            c.send(
                wire::SnapshotChunkPayload{"", p.chunk_index, p.total_chunks, core::base64_encode(p.data), p.checksum});
    }
    // Every frame sent before this one has been handled once it returns.
    void settle(HostConnection& c) {
        const std::string mark = "settle-" + std::to_string(++settles_);
        c.send(wire::ChatTypingPayload{mark, "u-1"});
        ASSERT_TRUE(await_client([&] {
            for (const auto& m : inbound())
                if (auto* t = std::get_if<wire::ChatTypingPayload>(&m); t && t->room_id == mark) return true;
            return false;
        }));
    }
    std::optional<std::string> setting() {
        auto conn = pool_->acquire();
        auto st = conn->prepare("SELECT value FROM settings WHERE key = 'lan_sync_bootstrapped'");
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    }
    std::optional<std::string> peer_secret() {
        try {
            auto b = platform::keyring_get_secret("com.quillfen.talvenora.lan-sync-peer-secret",
                                                  org_hash() + ":" + kFollowerId);
            return std::string(b.begin(), b.end());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    const std::string kInvite = "ab3d-ef6h";
    lan::DataPort saved_port_;
    int settles_ = 0;
};

TEST_F(FollowerTransfers, OnlyTheRequestedSealedSnapshotIsImportedAndItsKeysNeverReplaceAHeldOne) {
    const std::string document = R"({"metadata":{"entity_counts":{"patients":2}}})";
    const crypto::Key32 sent_key = crypto::random_key_32();
    const std::string keys_json =
        R"({"org_channel_key_b64":")" + follower_key_b64(sent_key) + R"(","peer_auth_secret_b64":"c2VjcmV0"})";
    const std::string stranger = crypto::device_public_key_b64(crypto::random_key_32());
    enum class Sealing { ToRequest, Unsealed, ToOtherKey, KeysToOtherKey, KeysInPlaintext };
    struct Case {
        const char* name;
        bool requested;
        bool key_held;
        Sealing sealing;
        bool imported;
        bool key_taken;
        const char* line;
    };
    const Case cases[] = {
        {"unrequested", false, true, Sealing::ToRequest, false, false, "did not ask for"},
        {"unsealed", true, false, Sealing::Unsealed, false, false, "not sealed to this device"},
        {"other key", true, false, Sealing::ToOtherKey, false, false, "Failed to open sealed snapshot"},
        {"keys to another key", true, false, Sealing::KeysToOtherKey, true, false,
         "could not open the keys that came with the snapshot"},
        {"keys in plaintext", true, false, Sealing::KeysInPlaintext, true, false, "came with the snapshot unsealed"},
        {"requested and sealed", true, false, Sealing::ToRequest, true, true, "Org channel key stored"},
        {"requested, a key held", true, true, Sealing::ToRequest, true, false, "a snapshot never replaces it"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        org_ = "org-snap-" + std::to_string(++n) + "-" + std::to_string(::getpid());
        sql("DELETE FROM settings WHERE key = 'lan_sync_bootstrapped'");
        const crypto::Key32 held = crypto::random_key_32();
        if (k.key_held) hold_key(held, 1);
        std::vector<std::string> imports;
        std::mutex m;
        lan::data_port().import_snapshot = [&](db::Pool&, const std::string&, const std::string& bytes) {
            std::lock_guard g(m);
            imports.push_back(bytes);
            return core::Json::parse(R"({"entity_counts":{"patients":2}})");
        };
        ScriptedHost host;
        auto cfg = config(host.port());
        if (k.requested) {
            cfg.invite_code = kInvite;
            cfg.ack_limit = 30s;  // the host derives the invitation's proof key before it answers
        }
        cfg.catch_up = [](const std::string&, std::int64_t) { return wire::SyncRequestPayload{5}; };
        std::string bytes;
        std::optional<wire::SyncRequestPayload> after;
        std::string lines;
        {
            CapturedLines captured;
            start(std::move(cfg));
            auto c = host.accept();
            ASSERT_TRUE(c);
            std::string recipient = stranger;
            if (k.requested) {
                auto request = join(*c, k.key_held ? &held : nullptr);
                ASSERT_TRUE(request && request->recipient_pubkey_b64);
                recipient = *request->recipient_pubkey_b64;
            } else {
                auto g = greet(*c);
                c->send(ack(g, 1, std::nullopt, &held, nullptr));
                ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
            }
            const std::string to = k.sealing == Sealing::ToOtherKey ? stranger : recipient;
            bytes = k.sealing == Sealing::Unsealed ? document : sealed_for(to, document);
            send_chunks(*c, bytes);
            wire::SnapshotCompletePayload done;
            done.total_size = bytes.size();
            done.final_checksum = core::sha256_hex(bytes);
            done.snapshot_encrypted = k.sealing != Sealing::Unsealed;
            if (k.sealing == Sealing::Unsealed || k.sealing == Sealing::KeysInPlaintext) {
                done.org_channel_key_b64 = follower_key_b64(sent_key);
                done.peer_auth_secret_b64 = "c2VjcmV0";
            } else {
                const std::string keys_to = k.sealing == Sealing::KeysToOtherKey ? stranger : to;
                done.sealed_keys_b64 = core::base64_encode(sealed_for(keys_to, keys_json));
            }
            c->send(done);
            if (k.imported) after = c->read_as<wire::SyncRequestPayload>();
            settle(*c);
            // The host goes first, so the stop finds the link waiting to
            // reconnect rather than waiting for a close to be answered.
            const auto waits = clock_.count();
            c->close();
            EXPECT_TRUE(await_client([&] { return clock_.count() > waits; }));
            client_->stop();
            lines = captured.release();
        }
        EXPECT_NE(lines.find(k.line), std::string::npos) << lines;
        {
            std::lock_guard g(m);
            ASSERT_EQ(imports.size(), k.imported ? 1u : 0u);
            if (k.imported) {
                EXPECT_EQ(imports[0], document);
            }
        }
        if (k.imported) {
            ASSERT_TRUE(after);  // the catch-up from the planned cursor follows the import
            EXPECT_EQ(after->since_version, 5);
            EXPECT_NE(lines.find("Snapshot imported: " + std::to_string(bytes.size()) + " bytes across 1 entity types"),
                      std::string::npos);
        }
        EXPECT_EQ(setting(), k.imported ? std::optional<std::string>("true") : std::nullopt);
        EXPECT_EQ(client_->link()->read()->onboarded, k.imported);
        if (k.key_held) {
            EXPECT_TRUE(same(held_key(), held));
        } else if (k.key_taken) {
            EXPECT_TRUE(same(held_key(), sent_key));
        } else {
            EXPECT_FALSE(held_key());
        }
        const bool keys_opened = k.requested && k.sealing == Sealing::ToRequest;
        EXPECT_EQ(peer_secret(), keys_opened ? std::optional<std::string>("c2VjcmV0") : std::nullopt);
        client_.reset();
        inbound_.clear();
    }
}

// A joiner's session takes the key sealed with its snapshot a moment after
// the keyring has it. A change offered in between would be queued, counted
// delivered, and dropped unsealed: it is refused and kept instead, and goes
// sealed once the session holds the key.
TEST_F(FollowerTransfers, AChangeWaitsUntilTheJoiningSessionHoldsTheKeyItsSnapshotBrought) {
    const crypto::Key32 sent_key = crypto::random_key_32();
    const std::string keys_json = R"({"org_channel_key_b64":")" + follower_key_b64(sent_key) + R"("})";
    ScriptedHost host;
    start_joiner(host);
    runtime::RwLock<lan::Coordinator> coordinator;
    coordinator.write()->client = client_;
    lan::CoordinatorConfig ccfg;
    ccfg.device_id = kFollowerId;
    ccfg.organization_id = org_;
    coordinator.write()->config = ccfg;
    const wire::EntitySyncPayload change{"patient", "p-1", core::Json::object(), {}, 1, true};
    const std::string kept =
        "Not sending yet: this computer has not received the practice's sync key; the change is kept for later.";

    auto c = host.accept();
    ASSERT_TRUE(c);
    auto request = join(*c, nullptr);
    ASSERT_TRUE(request && request->recipient_pubkey_b64);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    // The frame loop runs without a key; the keyring has one already.
    (void)lan::require_org_channel_key(org_hash());
    EXPECT_EQ(lan::send_sync_message(coordinator, change), kept);

    send_sealed_snapshot(*c, *request->recipient_pubkey_b64, keys_json);
    // The catch-up request follows once the session holds the key.
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    EXPECT_EQ(lan::send_sync_message(coordinator, change), std::nullopt);
    auto sealed = c->read_as<wire::EncryptedPayload>();
    ASSERT_TRUE(sealed);
    auto opened = lan::open_frame(sent_key, org_hash(), *sealed);
    auto* carried = std::get_if<wire::EntitySyncPayload>(&opened);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->entity_id, "p-1");
}

// What the host seals to a computer it has just admitted, before that
// computer has taken the key its snapshot brings, is handled once the key is
// taken, in the order it came: a chat message relayed then comes no second
// time.
TEST_F(FollowerTransfers, SealedFramesBeforeTheSnapshotsKeyAreHandledOnceItIsTaken) {
    const crypto::Key32 sent_key = crypto::random_key_32();
    const std::string keys_json = R"({"org_channel_key_b64":")" + follower_key_b64(sent_key) + R"("})";
    ScriptedHost host;
    start_joiner(host);

    auto c = host.accept();
    ASSERT_TRUE(c);
    auto request = join(*c, nullptr);
    ASSERT_TRUE(request && request->recipient_pubkey_b64);
    ASSERT_TRUE(await_client([&] { return phase() == lan::LinkPhase::Connected; }));
    for (const char* id : {"p-1", "p-2"})
        c->send(lan::seal_frame(sent_key, org_hash(),
                                wire::EntitySyncPayload{"patient", id, core::Json::object(), {}, 1, true}));

    send_sealed_snapshot(*c, *request->recipient_pubkey_b64, keys_json);
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    c->send(lan::seal_frame(sent_key, org_hash(),
                            wire::EntitySyncPayload{"patient", "p-3", core::Json::object(), {}, 1, true}));

    std::vector<std::string> handed;
    ASSERT_TRUE(await_client([&] {
        handed.clear();
        for (const auto& m : inbound())
            if (const auto* change = std::get_if<wire::EntitySyncPayload>(&m)) handed.push_back(change->entity_id);
        return handed.size() >= 3;
    }));
    EXPECT_EQ(handed, (std::vector<std::string>{"p-1", "p-2", "p-3"}));
}

// A join cut short and dialled again can meet the host's pause between
// snapshot requests; the joiner asks again on the same connection once the
// pause has passed, sealed to the same key, instead of waiting for ever.
TEST_F(FollowerTransfers, AJoinerTurnedAwayForAskingTooSoonAsksAgainAfterThePause) {
    ScriptedHost host;
    auto cfg = config(host.port());
    cfg.invite_code = kInvite;
    cfg.ack_limit = 30s;
    cfg.snapshot_retry_after = 200ms;
    start(std::move(cfg));
    auto c = host.accept();
    ASSERT_TRUE(c);
    auto first = join(*c, nullptr);
    ASSERT_TRUE(first && first->recipient_pubkey_b64);
    c->send(wire::ErrorPayload{"SNAPSHOT_RATE_LIMITED",
                               "Snapshot requests are rate-limited; wait a few seconds before retrying.",
                               std::nullopt});
    auto again = c->read_as<wire::SnapshotRequestPayload>();
    ASSERT_TRUE(again && again->recipient_pubkey_b64);
    EXPECT_EQ(*again->recipient_pubkey_b64, *first->recipient_pubkey_b64);
    // Any other error from the host is not taken for the pause.
    c->send(wire::ErrorPayload{"DATABASE_ERROR", "the organization database is not open", std::nullopt});
    EXPECT_FALSE(c->read_as<wire::SnapshotRequestPayload>(1s));
    client_->stop();
}

TEST_F(FollowerTransfers, SnapshotChunksStopAtTheLargestSealedSnapshot) {
    static_assert(wire::kMaxSnapshotChunks == 2134);
    wire::SnapshotChunkPayload empty{"", 0, wire::kMaxSnapshotChunks, "", core::sha256_hex("")};
    struct Case {
        const char* name;
        bool over;        // one chunk more, declaring a total past the bound
        bool first_over;  // the first chunk already declares too many
        const char* failure;
    };
    for (const Case& k : {Case{"full", false, false, "Final snapshot checksum mismatch"},
                          Case{"one more", true, false, "No snapshot chunks received"},
                          Case{"declared too many", false, true, "No snapshot chunks received"}}) {
        SCOPED_TRACE(k.name);
        state_->write()->last_error.reset();
        ScriptedHost host;
        auto cfg = config(host.port());
        cfg.invite_code = kInvite;
        cfg.ack_limit = 30s;  // the host derives the invitation's proof key before it answers
        talvenora::testing::StderrCapture captured;
        start(std::move(cfg));
        auto c = host.accept();
        ASSERT_TRUE(c);
        ASSERT_TRUE(join(*c, nullptr));
        if (k.first_over) {
            auto chunk = empty;
            chunk.total_chunks = wire::kMaxSnapshotChunks + 1;
            c->send(chunk);
        }
        for (std::uint32_t i = 0; i < wire::kMaxSnapshotChunks; ++i) {
            auto chunk = empty;
            chunk.chunk_index = i;
            c->send(chunk);
        }
        if (k.over) {
            auto chunk = empty;
            chunk.chunk_index = wire::kMaxSnapshotChunks;
            chunk.total_chunks = wire::kMaxSnapshotChunks + 1;
            c->send(chunk);
        }
        wire::SnapshotCompletePayload done;
        done.final_checksum = "not-the-checksum";
        done.snapshot_encrypted = true;
        c->send(done);
        settle(*c);
        client_->stop();
        const std::string err = captured.take();
        auto last = state_->read()->last_error;
        ASSERT_TRUE(last);
        EXPECT_NE(last->find(k.failure), std::string::npos) << *last;
        if (k.over) {
            EXPECT_NE(err.find("Dropping snapshot chunk (want_snapshot=true, have=2134, declared_total=2135)"),
                      std::string::npos);
        }
        if (k.first_over) {
            EXPECT_NE(err.find("Dropping snapshot chunk (want_snapshot=true, have=0, declared_total=2135)"),
                      std::string::npos);
        }
        client_.reset();
        inbound_.clear();
    }
}

// A recording attachment store: what is missing, what was stored, what it serves.
struct RecordingStore {
    std::mutex m;
    std::vector<std::string> missing;
    std::map<std::string, std::string> stored;
    std::map<std::string, std::vector<wire::AttachmentChunkPayload>> served;
    int passes = 0;  // calls of the missing-attachment list

    void install() {
        auto& port = lan::data_port();
        port.open_attachment_store = [](const std::shared_ptr<db::Pool>& clinical) {
            return lan::AttachmentContext{"org-a", nullptr, clinical};
        };
        port.list_missing_attachments = [this](const lan::AttachmentContext&) {
            std::lock_guard g(m);
            ++passes;
            return missing;
        };
        port.store_received_attachment = [this](const lan::AttachmentContext&, const wire::IncomingAttachment& a) {
            std::string bytes;
            for (const auto& [index, chunk] : a.chunks) bytes.append(chunk.begin(), chunk.end());
            std::lock_guard g(m);
            stored[a.attachment_id] = bytes;
            std::erase(missing, a.attachment_id);
        };
        port.read_attachment_for_transfer =
            [this](const lan::AttachmentContext&,
                   const std::string& id) -> std::optional<std::vector<wire::AttachmentChunkPayload>> {
            std::lock_guard g(m);
            auto it = served.find(id);
            if (it == served.end()) return std::nullopt;
            return it->second;
        };
    }
    std::optional<std::string> stored_as(const std::string& id) {
        std::lock_guard g(m);
        auto it = stored.find(id);
        return it == stored.end() ? std::nullopt : std::optional(it->second);
    }
};

std::vector<wire::AttachmentChunkPayload> attachment_chunks(const std::string& id, const std::string& bytes) {
    std::vector<wire::AttachmentChunkPayload> out;
    for (const auto& p : wire::split_into_pieces(bytes))
        out.push_back(
            {id, core::sha256_hex(bytes), "image/png", p.chunk_index, p.total_chunks, core::base64_encode(p.data)});
    return out;
}

// The next sealed frame from the follower, opened; pings are skipped.
std::optional<wire::SyncMessage> next_sealed(HostConnection& c, const crypto::Key32& key, const std::string& org) {
    auto sealed = c.read_as<wire::EncryptedPayload>();
    if (!sealed) return std::nullopt;
    return lan::open_frame(key, org, *sealed);
}

TEST_F(FollowerTransfers, MissingAttachmentsAreAskedForAndKeptWithinTheBound) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 1);
    RecordingStore store;
    store.missing = {"att-a", "att-b"};
    store.install();
    const std::string a(3 * wire::kTransferChunkBytes, 'a');
    const std::string b(2 * wire::kTransferChunkBytes, 'b');
    auto a_chunks = attachment_chunks("att-a", a);
    auto b_chunks = attachment_chunks("att-b", b);
    ScriptedHost host;
    auto cfg = config(host.port());
    // Scaled down: room for three chunks across the transfers.
    cfg.attachment_bytes_in_flight = 3 * wire::kTransferChunkBytes + 64;
    cfg.attachment_interval = 200ms;
    talvenora::testing::StderrCapture captured;
    ::testing::internal::CaptureStdout();
    start(std::move(cfg));
    auto c = host.accept();
    ASSERT_TRUE(c);
    auto g = greet(*c);
    c->send(ack(g, 1, std::nullopt, &key, nullptr));
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    const std::string org = org_hash();
    // The pass that runs as the loop starts asks for both, sealed.
    std::vector<std::string> asked;
    for (int i = 0; i < 2; ++i) {
        auto m = next_sealed(*c, key, org);
        ASSERT_TRUE(m && std::holds_alternative<wire::AttachmentRequestPayload>(*m));
        asked.push_back(std::get<wire::AttachmentRequestPayload>(*m).attachment_id);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"att-a", "att-b"}));

    auto send = [&](const wire::AttachmentChunkPayload& chunk) { c->send(lan::seal_frame(key, org, chunk)); };
    send(attachment_chunks("att-x", "never asked for")[0]);
    send(a_chunks[0]);
    send(a_chunks[1]);
    send(b_chunks[0]);
    send(b_chunks[1]);  // a fourth chunk in flight: the transfer of att-b is dropped
    send(a_chunks[2]);
    ASSERT_TRUE(await_client([&] { return store.stored_as("att-a").has_value(); }));
    EXPECT_EQ(store.stored_as("att-a"), a);
    EXPECT_FALSE(store.stored_as("att-b"));
    EXPECT_FALSE(store.stored_as("att-x"));

    // Asked again on a later pass, then received whole: the chunks go once a
    // pass has run after the drop.
    const int passes = [&] {
        std::lock_guard lock(store.m);
        return store.passes;
    }();
    ASSERT_TRUE(await_client([&] {
        std::lock_guard lock(store.m);
        return store.passes > passes;
    }));
    bool again = false;
    for (int i = 0; i < 50 && !again; ++i) {
        auto m = next_sealed(*c, key, org);
        ASSERT_TRUE(m);
        if (auto* r = std::get_if<wire::AttachmentRequestPayload>(&*m)) again = r->attachment_id == "att-b";
    }
    ASSERT_TRUE(again);
    for (const auto& chunk : b_chunks) send(chunk);
    ASSERT_TRUE(await_client([&] { return store.stored_as("att-b").has_value(); }));
    client_->stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = captured.take();
    EXPECT_EQ(store.stored_as("att-b"), b);
    EXPECT_NE(err.find("dropping a chunk of attachment att-x that this device did not ask for"), std::string::npos);
    EXPECT_NE(err.find("dropping the transfer of attachment att-b"), std::string::npos) << err;
    EXPECT_NE(out.find("attachment att-a replicated locally"), std::string::npos);
}

// An attachment asked for whose answer has not begun is not asked for again
// by the passes that follow (each chat row that names it brings one forward):
// a second ask would have its holder send the whole file twice. Only once the
// ask has stalled is it repeated.
TEST(AttachmentTransfers, AnUnansweredAskIsRepeatedOnlyOnceItStalls) {
    using lan::kAttachmentStallAfter;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    lan::AttachmentTransfers transfers;
    ASSERT_TRUE(transfers.ask("att-u", t0));
    struct Pass {
        std::chrono::milliseconds at;
        bool asks;
    };
    const Pass passes[] = {
        {50ms, false},                         // the next chat row's pass
        {kAttachmentStallAfter - 1ms, false},  // still on its way
        {kAttachmentStallAfter, true},         // stalled: asked again
        {kAttachmentStallAfter + 500ms, false},
    };
    for (const auto& pass : passes)
        EXPECT_EQ(transfers.ask("att-u", t0 + pass.at), pass.asks) << "at " << pass.at.count() << " ms";
    // A "not found" forgets the ask: the next pass asks at once.
    transfers.forget("att-u");
    EXPECT_TRUE(transfers.ask("att-u", t0 + kAttachmentStallAfter + 1s));
}

// A partly received attachment whose chunks stopped coming (its sender left,
// or a relay broke off with no not-found answer) is asked for again once it
// has stalled, at most once a stall, and completes from the new answer.
TEST(AttachmentTransfers, AStalledPartialTransferIsAskedForAgain) {
    using lan::kAttachmentStallAfter;
    const std::string bytes(3 * wire::kTransferChunkBytes, 'q');
    const auto chunks = attachment_chunks("att-q", bytes);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    lan::AttachmentTransfers transfers;
    ASSERT_TRUE(transfers.ask("att-q", t0));
    ASSERT_EQ(transfers.accept(chunks[0], t0).result, lan::AttachmentTransfers::Result::Kept);
    ASSERT_EQ(transfers.accept(chunks[1], t0 + 5s).result, lan::AttachmentTransfers::Result::Kept);

    // Whether a pass at each moment asks again, in order.
    struct Pass {
        std::chrono::seconds at;
        bool asks;
    };
    const Pass passes[] = {
        {5s, false},                               // chunks just came
        {5s + kAttachmentStallAfter - 1s, false},  // still within the stall window
        {5s + kAttachmentStallAfter, true},        // stalled: asked again
        {5s + kAttachmentStallAfter + 1s, false},  // already asked again for this stall
        {5s + 2 * kAttachmentStallAfter, true},    // the new answer never came either
    };
    for (const auto& pass : passes)
        EXPECT_EQ(transfers.ask("att-q", t0 + pass.at), pass.asks) << "at " << pass.at.count() << " s";

    // The answer starts over from chunk 0: the held copies are replaced and
    // the last missing chunk completes the attachment, whole and once.
    const auto later = t0 + 5s + 2 * kAttachmentStallAfter + 1s;
    EXPECT_EQ(transfers.accept(chunks[0], later).result, lan::AttachmentTransfers::Result::Kept);
    EXPECT_FALSE(transfers.ask("att-q", later + kAttachmentStallAfter - 1s)) << "a chunk restarts the stall window";
    EXPECT_EQ(transfers.held_bytes(), 2 * wire::kTransferChunkBytes);
    auto done = transfers.accept(chunks[2], later + 1s);
    ASSERT_EQ(done.result, lan::AttachmentTransfers::Result::Complete);
    ASSERT_TRUE(done.complete);
    EXPECT_EQ(done.complete->chunks.size(), 3u);
    EXPECT_EQ(transfers.held_bytes(), 0u);
    EXPECT_EQ(transfers.accept(chunks[1], later + 2s).result, lan::AttachmentTransfers::Result::NotAsked);
}

TEST_F(FollowerTransfers, AnAskedAttachmentIsServedInSealedChunks) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 1);
    RecordingStore store;
    const std::string bytes(2 * wire::kTransferChunkBytes + 10, 'z');
    store.served["att-s"] = attachment_chunks("att-s", bytes);
    store.install();
    ScriptedHost host;
    start(config(host.port()));
    auto c = host.accept();
    ASSERT_TRUE(c);
    auto g = greet(*c);
    c->send(ack(g, 1, std::nullopt, &key, nullptr));
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    const std::string org = org_hash();
    c->send(lan::seal_frame(key, org, wire::AttachmentRequestPayload{"att-none"}));
    auto none = c->read_as<wire::AttachmentNotFoundPayload>();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->attachment_id, "att-none");
    c->send(lan::seal_frame(key, org, wire::AttachmentRequestPayload{"att-s"}));
    std::vector<wire::AttachmentChunkPayload> got;
    while (got.size() < 3) {
        auto m = next_sealed(*c, key, org);
        ASSERT_TRUE(m && std::holds_alternative<wire::AttachmentChunkPayload>(*m));
        got.push_back(std::get<wire::AttachmentChunkPayload>(*m));
    }
    EXPECT_EQ(got, store.served["att-s"]);
}

// ---- chat's catch-up through the link ----------------------------------------------

// The election named a host that was not hosting, then the real one: the
// first link, stopped before it ever connected, takes the history request
// queued on it, and the catch-up for the link that follows asks again
// rather than wait out the 90 s.
TEST_F(Follower, AHistoryRequestQueuedOnALinkStoppedBeforeItConnectedIsAskedOnTheNextLink) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 1);
    struct KeepChatPort {
        lan::ChatPort saved = lan::chat_port();
        ~KeepChatPort() { lan::chat_port() = saved; }
    } keep;
    lan::chat_port().reverify_device_keys = [](db::Pool&, const std::string&, const std::string&) {};
    auto coordinator = std::make_shared<runtime::RwLock<lan::Coordinator>>();
    lan::CatchUpContext context;
    context.device_id = kFollowerId;
    context.user_id = "u-1";
    context.org_hash = org_hash();
    context.log = std::make_shared<lan::KeyRequestLog>();
    context.coordinator = coordinator;
    context.pool = pool_;

    ScriptedHost not_hosting;
    const auto refused = not_hosting.port();
    not_hosting.close();
    auto cfg = config(refused);
    cfg.runtime = &app_->runtime;
    auto first = lan::LeaderClient::start(std::move(cfg));
    coordinator->write()->client = first;
    lan::follower_catch_up_task(context);
    first->stop();

    ScriptedHost host;
    start(config(host.port()));
    coordinator->write()->client = client_;
    auto c = host.accept();
    ASSERT_TRUE(c);
    c->send(ack(greet(*c), 1, std::nullopt, &key, nullptr));
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    lan::follower_catch_up_task(context);
    auto asked = next_sealed(*c, key, org_hash());
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, wire::SyncMessage(wire::ChatHistoryRequestPayload{kFollowerId, {}, std::nullopt, {}}));
}

TEST_F(Follower, CatchUpAsksForRoomKeysAndHistoryOnceAndResendsTheOutboxThroughTheLink) {
    const crypto::Key32 key = crypto::random_key_32();
    hold_key(key, 1);
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r1', 'group'), ('r-org', 'org')");
    sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m1', 'r1', 'u-1', NULL), "
        "('m2', 'r-org', 'u-1', NULL)");
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at) VALUES "
        "('x1', 'r1', 'u-2', 'text', 'hlc-5')");
    wire::ChatEnvelopePayload envelope;
    envelope.message_id = "msg-1";
    envelope.room_id = "r1";
    envelope.key_epoch = 1;
    envelope.room_kind = "group";
    envelope.sender_device_id = kFollowerId;
    envelope.sealed_row_b64 = "c2VhbGVk";
    envelope.kind = "message";
    const std::string payload =
        core::dump_compact(core::parse_strict(wire::sync_message_to_json(envelope)).at("payload"));
    {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts, "
                "queued_at) VALUES ('o1', 'msg-1', 'r1', 'dev-other', ?, 0, datetime('now'))")
            .bind(1, payload)
            .run();
    }
    struct KeepChatPort {
        lan::ChatPort saved = lan::chat_port();
        ~KeepChatPort() { lan::chat_port() = saved; }
    } keep;
    std::mutex m;
    std::vector<std::string> reverified;
    lan::chat_port().reverify_device_keys = [&](db::Pool&, const std::string& org, const std::string& own) {
        std::lock_guard g(m);
        reverified.push_back(org + "/" + own);
    };

    ScriptedHost host;
    start(config(host.port()));
    auto c = host.accept();
    ASSERT_TRUE(c);
    auto g = greet(*c);
    c->send(ack(g, 1, std::nullopt, &key, nullptr));
    ASSERT_TRUE(c->read_as<wire::SyncRequestPayload>());
    auto coordinator = std::make_shared<runtime::RwLock<lan::Coordinator>>();
    coordinator->write()->client = client_;
    lan::CatchUpContext context;
    context.device_id = kFollowerId;
    context.user_id = "u-1";
    context.org_hash = org_hash();
    context.log = std::make_shared<lan::KeyRequestLog>();
    context.coordinator = coordinator;
    context.pool = pool_;
    const std::string org = org_hash();
    auto next = [&]() -> wire::SyncMessage {
        auto message = next_sealed(*c, key, org);
        return message ? *message : wire::SyncMessage(wire::PongPayload{});
    };

    lan::follower_catch_up_task(context);
    lan::chat_outbox_pass(context);
    EXPECT_EQ(next(), wire::SyncMessage(wire::ChatRoomKeyRequestPayload{"r1", kFollowerId}));
    EXPECT_EQ(next(), wire::SyncMessage(wire::ChatHistoryRequestPayload{kFollowerId, {}, "hlc-5", {{"r1", "hlc-5"}}}));
    auto resent = next();
    ASSERT_TRUE(std::holds_alternative<wire::ChatEnvelopePayload>(resent));
    EXPECT_EQ(std::get<wire::ChatEnvelopePayload>(resent).message_id, "msg-1");
    EXPECT_EQ(std::get<wire::ChatEnvelopePayload>(resent).targets, std::vector<std::string>{"dev-other"});

    // A second task of the same loop within 90 s asks for nothing again; the
    // outbox is offered again, its attempts counted.
    lan::follower_catch_up_task(context);
    lan::chat_outbox_pass(context);
    auto again = next();
    ASSERT_TRUE(std::holds_alternative<wire::ChatEnvelopePayload>(again));
    EXPECT_EQ(pool_->query_int("SELECT attempts FROM chat_outbox WHERE id = 'o1'"), 2);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(reverified, std::vector<std::string>(2, org + "/" + kFollowerId));
    }
    coordinator->write()->client.reset();
}

}  // namespace
}  // namespace talvenora::testing
