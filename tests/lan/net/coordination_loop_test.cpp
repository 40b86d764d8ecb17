// The coordination loop of a started coordinator: it acts only when the
// role, the presence of peers or the leader changes, reads the authority and
// the revoked devices from the open database, and starts the client for a
// follower through the loop's services, or this computer's own server when
// it leads; a host's notice that it restored this computer is taken once.
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/removal_token.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/restoration_notice.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"
#include "support/scripted_follower.hpp"
#include "support/scripted_host.hpp"

namespace talvenora::testing {
namespace {

using namespace std::chrono_literals;

class RecordingClient : public lan::ClientHandle {
public:
    explicit RecordingClient(std::atomic<int>& stops) : stops_(stops) {}
    void stop() override { ++stops_; }
    std::optional<std::string> send_sync_message(const Json& message) override {
        std::lock_guard g(m_);
        sent.push_back(message);
        return std::nullopt;
    }
    // What was sent so far, safe while sends go on from other threads.
    std::vector<Json> copy() {
        std::lock_guard g(m_);
        return sent;
    }
    std::vector<Json> sent;

private:
    std::mutex m_;
    std::atomic<int>& stops_;
};

class CoordinationLoop : public LanFixture {
protected:
    void TearDown() override {
        lan::loop_services() = {};
        LanFixture::TearDown();
    }
    lan::SharedCoordinator coordinator() {
        return app_->states.try_get<lan::LocalSyncCoordinator>()->slot.read()->coordinator;
    }
    // A peer of the practice heard by discovery, its announcement proving the
    // practice's channel key (made here when this computer holds none yet);
    // with `id` below this computer's it leads.
    void hear_peer(const std::string& id, std::uint16_t port = 41299) {
        auto c = coordinator()->read();
        auto st = c->state->write();
        lan::DiscoveredPeer p;
        p.device_id = id;
        p.ip_address = "127.0.0.1";
        p.ws_port = port;
        p.org_hash = *st->org_hash;
        p.last_seen = core::rfc3339(core::Clock::now());
        // Each announcement heard is a later one (the host's latest counts).
        last_announced_ = std::max(crypto::unix_now_seconds(), last_announced_ + 1);
        p.announced_at = last_announced_;
        p.key_proofs = lan::discovery_key_proof(lan::require_org_channel_key(p.org_hash), id, p.org_hash, p.authority,
                                                *p.announced_at, p.ws_port);
        lan::accept_discovered_peer(*st, p, std::chrono::steady_clock::now());
    }
    std::int64_t last_announced_ = 0;
    std::uint16_t ws_port() {
        auto c = coordinator()->read();
        return c->state->read()->ws_port.value_or(0);
    }
    // A follower that presents invitation code `code` on `port`; its ack, if any.
    std::optional<lan::wire::HandshakeAckPayload> join_on(std::uint16_t port, const std::string& device,
                                                          const std::string& code) {
        ScriptedFollower f(port);
        if (!f.read_as<lan::wire::HandshakeChallengePayload>()) return std::nullopt;
        lan::wire::HandshakePayload h;
        h.device_id = device;
        h.org_hash = core::short_hash("org-a");
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.invite_code = code;
        f.send(h);
        return f.read_as<lan::wire::HandshakeAckPayload>();
    }
    void open_invitation(const std::string& code) {
        sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at) VALUES ('i-" + code + "', '" +
            code + "', 'dev-a', '" + core::rfc3339(core::Clock::now() + std::chrono::hours(24)) + "')");
    }
    template <class F>
    bool eventually(F done, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(CoordinationLoop, AFollowerConnectsToTheElectedLeaderAndTheStopEndsTheClient) {
    // Two admitted devices and one revoked one in this practice's records.
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, is_used, used_by_device) VALUES "
        "('i1', 'A', 'h', '2030-01-01T00:00:00+00:00', 1, 'dev-1'), "
        "('i2', 'B', 'h', '2030-01-01T00:00:00+00:00', 1, 'dev-2')");
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, is_used, used_by_device, revoked_at) "
        "VALUES ('i3', 'C', 'h', '2030-01-01T00:00:00+00:00', 1, 'dev-gone', '2026-01-01T00:00:00+00:00')");
    // The revoked device's key row arrived after its invitation was revoked
    // elsewhere; with a device secret here, the pass removes it, signed.
    sql("INSERT INTO org_device_keys (id, user_id, public_key_b64) VALUES ('dev-gone', 'u', 'k'), ('dev-1', 'u', 'k')");
    crypto::Key32 secret;
    for (std::size_t i = 0; i < 32; ++i) secret.bytes[i] = static_cast<std::uint8_t>(7 + 5 * i);
    platform::keyring_set_secret(platform::kKeyService, platform::kDeviceSecretAccount,
                                 core::Bytes(secret.bytes.begin(), secret.bytes.end()));
    struct ForgetSecret {
        ~ForgetSecret() { platform::keyring_delete(platform::kKeyService, platform::kDeviceSecretAccount); }
    } forget_secret;
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    std::shared_ptr<RecordingClient> client;
    std::string connected_to;
    lan::loop_services().start_client = [&](const lan::Coordinator&, const lan::CoordinatorConfig& config,
                                            const lan::DiscoveredPeer& leader) {
        EXPECT_EQ(config.organization_id, "org-a");
        connected_to = leader.device_id;
        client = std::make_shared<RecordingClient>(stops);
        ++starts;
        return client;
    };
    ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-a"}});
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(ok("local_sync_status")["mode"], "Offline");

    // A peer with a smaller id is heard: it leads, this computer follows.
    hear_peer("dev-0");
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    EXPECT_EQ(connected_to, "dev-0");
    Json status = ok("local_sync_status");
    EXPECT_EQ(status["mode"], "Local");
    // Following a host is not being connected to it: only its admission is.
    EXPECT_EQ(status["status"], "Discovering");
    lan::note_device_connected(*coordinator()->read()->state->write(), "dev-0", std::nullopt);
    EXPECT_EQ(ok("local_sync_status")["status"], "Connected");
    {
        auto c = coordinator()->read();
        auto st = c->state->read();
        EXPECT_EQ(st->authority, 2u);
        EXPECT_EQ(st->revoked_device_ids, (std::set<std::string>{"dev-gone"}));
    }
    EXPECT_EQ(pool_->query_int("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-gone'"), 1);
    EXPECT_EQ(pool_->query_int("SELECT is_deleted FROM org_device_keys WHERE id = 'dev-1'"), 0);
    auto token = lan::read_removal_authority(*pool_, "org_device_key", "dev-gone");
    ASSERT_TRUE(token);
    auto claims = crypto::verify_removal_token(*token, crypto::x25519_public_key(secret));
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->target, "dev-gone");
    EXPECT_EQ(claims->author, "dev-self");
    // A full sync goes to the hosting device through the client. The signed
    // removal may go out before, between or after the two requests, as the
    // machine's load has it; nothing else is sent.
    ok("local_sync_request_full_sync", {{"deviceId", "dev-self"}});
    ok("local_sync_request_full_sync", {{"deviceId", "dev-self"}, {"entityTypes", Json::array()}});
    std::vector<Json> requests;
    for (const Json& m : client->copy()) {
        if (m.value("type", "") == "SyncRequest") {
            requests.push_back(m);
            continue;
        }
        EXPECT_EQ(m.value("type", ""), "EntityDelete") << m.dump();
        EXPECT_EQ(m["payload"].value("entity_id", ""), "dev-gone") << m.dump();
        EXPECT_EQ(m["payload"].value("authority", ""), *token) << m.dump();
    }
    ASSERT_EQ(requests.size(), 2u) << Json(client->copy()).dump();
    EXPECT_EQ(
        core::dump_compact(requests[0]),
        R"({"type":"SyncRequest","payload":{"since_version":0,"entity_types":null,"retry_pass":false,"since_change_id":""}})");
    EXPECT_EQ(requests[1]["payload"]["entity_types"], Json::array());

    // A device admitted since counts without any change of the situation,
    // and unchanged ticks start nothing more.
    sql("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, is_used, used_by_device) VALUES "
        "('i4', 'D', 'h', '2030-01-01T00:00:00+00:00', 1, 'dev-3')");
    ASSERT_TRUE(eventually([&] { return coordinator()->read()->state->read()->authority == 3u; }, 15s));
    EXPECT_EQ(starts.load(), 1);

    ok("local_sync_stop");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(ok("local_sync_status")["mode"], "Offline");
    EXPECT_EQ(error("local_sync_request_full_sync", {{"deviceId", "dev-self"}}), "Not connected to any sync network");
}

TEST_F(CoordinationLoop, AFollowerDialsTheLeadersNewPortOnceItIsAnnounced) {
    std::atomic<int> stops{0};
    std::mutex m;
    std::vector<std::uint16_t> dialled;
    lan::loop_services().start_client = [&](const lan::Coordinator&, const lan::CoordinatorConfig&,
                                            const lan::DiscoveredPeer& leader) {
        std::lock_guard g(m);
        dialled.push_back(leader.ws_port);
        return std::make_shared<RecordingClient>(stops);
    };
    auto ports = [&] {
        std::lock_guard g(m);
        return dialled;
    };
    ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-a"}});
    hear_peer("dev-0", 41240);
    ASSERT_TRUE(eventually([&] { return ports().size() == 1; }));
    // The same announcement again changes nothing.
    hear_peer("dev-0", 41240);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(ports(), std::vector<std::uint16_t>{41240});
    // The leader, restarted, announces another port: the client that dials
    // the old one is stopped and one for the new port started.
    hear_peer("dev-0", 41241);
    ASSERT_TRUE(eventually([&] { return ports().size() == 2; }));
    EXPECT_EQ(ports(), (std::vector<std::uint16_t>{41240, 41241}));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(ok("local_sync_status")["leader_device_id"], "dev-0");
    ok("local_sync_stop");
}

TEST_F(CoordinationLoop, AStartedFollowerAsksForItsRoomKeysAndChatHistoryThroughItsClient) {
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r1', 'group')");
    sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m1', 'r1', 'u-1', NULL)");
    std::atomic<int> stops{0};
    std::mutex m;
    std::shared_ptr<RecordingClient> client;
    lan::loop_services().start_client = [&](const lan::Coordinator&, const lan::CoordinatorConfig&,
                                            const lan::DiscoveredPeer&) {
        std::lock_guard g(m);
        client = std::make_shared<RecordingClient>(stops);
        return client;
    };
    auto sent = [&] {
        std::lock_guard g(m);
        return client ? client->copy() : std::vector<Json>{};
    };
    ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-a"}, {"userId", "u-1"}});
    hear_peer("dev-0");
    ASSERT_TRUE(eventually([&] { return sent().size() >= 2; }));
    auto frames = sent();
    EXPECT_EQ(frames[0]["type"], "ChatRoomKeyRequest");
    EXPECT_EQ(frames[0]["payload"]["room_id"], "r1");
    EXPECT_EQ(frames[0]["payload"]["requesting_device_id"], "dev-self");
    EXPECT_EQ(frames[1]["type"], "ChatHistoryRequest");
    ok("local_sync_stop");
}

TEST_F(CoordinationLoop, ALeaderStartsItsServerWhichAdmitsAFollowerUntilTheStop) {
    open_invitation("HOSTCODE");
    ok("local_sync_start", {{"deviceId", "dev-a"}, {"organizationId", "org-a"}});
    const std::uint16_t port = ws_port();
    ASSERT_GE(port, lan::sync_port_range().first);
    // The peer keeps announcing itself; this computer, first in the order,
    // takes the lead once its first six seconds are over.
    ASSERT_TRUE(eventually(
        [&] {
            hear_peer("dev-z");
            Json s = ok("local_sync_status");
            return s["mode"] == "Local" && s["is_leader"] == true;
        },
        20s));
    EXPECT_EQ(ok("local_sync_status")["last_error"], nullptr);
    auto ack = join_on(port, "dev-f", "HOSTCODE");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->device_id, "dev-a");
    EXPECT_TRUE(ack->is_leader);

    ok("local_sync_stop");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec) << "the server still accepts after the stop";
}

TEST_F(CoordinationLoop, AServerPortTakenElsewhereIsRetriedThenLeftForTheNextFreeOne) {
    open_invitation("MOVECODE");
    ok("local_sync_start", {{"deviceId", "dev-a"}, {"organizationId", "org-a"}});
    const std::uint16_t taken = ws_port();
    // Something else takes the announced port between the probe and the bind.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::any(), taken});
    ASSERT_TRUE(eventually(
        [&] {
            hear_peer("dev-z");
            return ok("local_sync_status")["last_error"].is_string();
        },
        20s));
    Json failing = ok("local_sync_status");
    EXPECT_EQ(failing["last_error"].get<std::string>().rfind(
                  "This device could not start its sync server, so other devices cannot reach it: "
                  "Failed to bind WebSocket server: ",
                  0),
              0u)
        << failing.dump();
    EXPECT_NE(failing["mode"], "Local");

    // Three failed passes, then the next free port; the status clears.
    ASSERT_TRUE(eventually(
        [&] {
            hear_peer("dev-z");  // still announcing
            return ok("local_sync_status")["mode"] == "Local";
        },
        20s));
    EXPECT_EQ(ok("local_sync_status")["last_error"], nullptr);
    const std::uint16_t moved = ws_port();
    EXPECT_NE(moved, taken);
    EXPECT_GE(moved, lan::sync_port_range().first);
    EXPECT_LE(moved, lan::sync_port_range().last);
    auto ack = join_on(moved, "dev-f", "MOVECODE");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->device_id, "dev-a");
    ok("local_sync_stop");
}

// A real link's threads read the Coordinator while they end (a chat reply
// looks up the client, a received key this device's id), and stopping a
// link waits for them: no stop may wait for them under the Coordinator's
// lock, or the stop never returns.
class ReadingClient : public lan::ClientHandle {
public:
    ReadingClient(lan::LocalSyncCoordinator& owner, std::atomic<int>& stops) : owner_(owner), stops_(stops) {}
    void stop() override {
        std::thread reader([this] {
            auto slot = owner_.slot.read();
            auto c = slot->coordinator->read();
            (void)c->running;
        });
        reader.join();
        ++stops_;
    }
    std::optional<std::string> send_sync_message(const Json&) override { return std::nullopt; }

private:
    lan::LocalSyncCoordinator& owner_;
    std::atomic<int>& stops_;
};

TEST_F(CoordinationLoop, ALinkIsStoppedWithoutTheCoordinatorsLockSoItsThreadsCanStillReadIt) {
    auto& owner = *app_->states.try_get<lan::LocalSyncCoordinator>();
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    lan::loop_services().start_client = [&](const lan::Coordinator&, const lan::CoordinatorConfig&,
                                            const lan::DiscoveredPeer&) {
        ++starts;
        return std::make_shared<ReadingClient>(owner, stops);
    };
    // A stop that waits for ever fails the test at once: nothing after it could run.
    auto within = [](const char* step, const std::function<void()>& act) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread([act, done] {
            act();
            done->set_value();
        }).detach();
        if (finished.wait_for(30s) != std::future_status::ready) {
            std::fprintf(stderr, "%s never returned: the link was stopped under the Coordinator's lock\n", step);
            std::fflush(stderr);
            std::_Exit(1);
        }
    };
    ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-a"}});
    hear_peer("dev-0", 41240);
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    // The loop changes client when the leader moves.
    within("the loop's change of client", [&] {
        hear_peer("dev-0", 41241);
        EXPECT_TRUE(eventually([&] { return stops.load() == 1 && starts.load() == 2; }, 20s));
    });
    // A start for another practice stops this one first.
    within("a start for another practice", [&] {
        ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-b"}});
    });
    EXPECT_EQ(stops.load(), 2);
    hear_peer("dev-0", 41242);
    ASSERT_TRUE(eventually([&] { return starts.load() == 3; }));
    within("local_sync_stop", [&] { ok("local_sync_stop"); });
    EXPECT_EQ(stops.load(), 3);
    EXPECT_EQ(ok("local_sync_status")["status"], "Stopped");
}

// A host that turns this computer away as revoked at every dial, proving
// the practice's key first as an honest host does; it counts the dials.
class RevokingHost {
public:
    explicit RevokingHost(std::string org_hash) : org_hash_(std::move(org_hash)), thread_([this] { run(); }) {}
    ~RevokingHost() {
        done_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return host_.port(); }
    int dials() const { return dials_; }

private:
    void run() {
        while (!done_) {
            auto c = host_.accept(200ms);
            if (!c) continue;
            ++dials_;
            try {
                refuse(*c);
            } catch (const std::exception&) {
                // The follower left during the exchange (its sync stopped).
            }
        }
    }
    void refuse(HostConnection& c) {
        auto admission = lan::make_admission_key_pair();
        const crypto::Key32 random = crypto::random_key_32();
        lan::wire::HandshakeChallengePayload challenge{core::base64_encode(random.bytes.data(), 32),
                                                       core::base64_encode(admission.public_key.data(), 32)};
        challenge.host_device_id = "dev-0";
        const auto session = lan::read_session_target(c.request().target);
        challenge.host_proofs_b64 =
            lan::challenge_proofs({lan::require_org_channel_key(org_hash_)}, {},
                                  lan::challenge_transcript(session.session_key_b64, challenge));
        c.send(challenge);
        if (!c.read_as<lan::wire::HandshakePayload>()) return;
        c.send(lan::wire::ErrorPayload{"UNAUTHORIZED", "Device not authorized for this organization",
                                       Json{{"admission", "revoked"}}});
        (void)c.read(2s);  // the follower closes the connection
    }
    const std::string org_hash_;
    ScriptedHost host_;
    std::atomic<bool> done_{false};
    std::atomic<int> dials_{0};
    std::thread thread_;
};

// Standard output of a stretch of a test, read while it is written, and
// given back to the real standard output when the stretch ends.
class LiveStdout {
public:
    LiveStdout() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~LiveStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        const std::string all = text();
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fclose(file_);
    }
    LiveStdout(const LiveStdout&) = delete;
    LiveStdout& operator=(const LiveStdout&) = delete;
    std::string text() const {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // The lines written so far that begin with `start`.
    int lines(const std::string& start) const {
        const std::string all = "\n" + text();
        int n = 0;
        for (auto at = all.find("\n" + start); at != std::string::npos; at = all.find("\n" + start, at + 1)) ++n;
        return n;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// A notice captured on the network and sent again, or an older one, changes
// nothing: only a notice newer than every one taken before (a restart
// included) says "restored" and ends the revoked computer's back-off.
TEST_F(CoordinationLoop, ARestorationNoticeIsTakenOnceAndNeitherItsRepeatsNorOlderOnesDialEvenAfterARestart) {
    const std::string org = core::short_hash("org-a");
    RevokingHost host(org);
    const std::string restored = "[LocalSync] the device hosting sync restored this computer";
    const std::string asked = "[LocalSync] trying the device hosting sync again, as asked";
    // Sends the notice of `time`, formatted once, `times` times to the
    // discovery port, as a host (or someone who captured it) does.
    auto send = [&](std::int64_t time, int times) {
        const std::string notice =
            lan::format_restoration_notice(org, "dev-self", time, {lan::require_org_channel_key(org)});
        boost::asio::io_context io;
        boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
        const auto port = static_cast<std::uint16_t>(std::stoi(std::getenv("TALVENORA_LAN_DISCOVERY_PORT")));
        const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), port);
        for (int i = 0; i < times; ++i) socket.send_to(boost::asio::buffer(notice), to);
    };
    auto taken = [&] { return sql_text("SELECT value FROM settings WHERE key = 'lan_sync_restoration_notice'"); };
    // Sync starts and follows the host, which turns it away as revoked.
    auto follow = [&] {
        ok("local_sync_start", {{"deviceId", "dev-self"}, {"organizationId", "org-a"}});
        const int before = host.dials();
        hear_peer("dev-0", host.port());
        ASSERT_TRUE(eventually([&] { return ok("local_sync_status")["status"] == "Revoked" && host.dials() > before; }))
            << ok("local_sync_status").dump();
    };
    const std::int64_t t = crypto::unix_now_seconds();

    {
        LiveStdout out;
        ASSERT_NO_FATAL_FAILURE(follow());
        send(t, 1);
        EXPECT_TRUE(eventually([&] { return out.lines(restored) >= 1; }));
        struct Repeat {
            const char* what;
            std::int64_t time;
            int times;
        };
        for (const Repeat& r : {Repeat{"the captured notice again", t, 20}, Repeat{"an older one", t - 10, 5},
                                Repeat{"one from four minutes before", t - 240, 5}})
            send(r.time, r.times);
        // Sent after the repeats, a newer notice is taken once they were all heard.
        send(t + 1, 1);
        EXPECT_TRUE(eventually([&] { return out.lines(restored) >= 2; }));
        EXPECT_EQ(taken(), std::to_string(t + 1));
        EXPECT_EQ(out.lines(restored), 2) << out.text();
        // Each notice taken ends one wait at most (none when it finds a dial under way).
        EXPECT_LE(out.lines(asked), 2) << out.text();
    }

    // The computer starts again within the notices' five minutes: what it
    // took is the database's.
    ok("local_sync_stop");
    close_app();
    open_app(std::string("org-a"));
    {
        LiveStdout out;
        ASSERT_NO_FATAL_FAILURE(follow());
        // Repeats while it waits out its back-off: the next dial is the
        // back-off's, twice over.
        for (int wait = 0; wait < 2; ++wait) {
            const int dials = host.dials();
            send(t + 1, 10);
            send(t, 10);
            ASSERT_TRUE(eventually([&] { return host.dials() > dials; }, 20s));
        }
        EXPECT_EQ(out.lines(restored), 0) << out.text();
        EXPECT_EQ(out.lines(asked), 0) << out.text();
        send(t + 2, 1);
        EXPECT_TRUE(eventually([&] { return out.lines(restored) == 1; }));
        EXPECT_EQ(taken(), std::to_string(t + 2));
    }
    ok("local_sync_stop");
}

}  // namespace
}  // namespace talvenora::testing
