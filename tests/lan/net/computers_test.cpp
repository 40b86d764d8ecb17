// Several computers on this machine: real talvenora processes, each with a
// home, credential folder and machine id of its own, finding each other by
// unicast discovery on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "computers_fixture.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/db_key.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/client_transfer.hpp"
#include "lan/net/discovery.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring_backend.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/scripted_follower.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace wire = lan::wire;
using namespace std::chrono_literals;

// The rest of the host's "[LocalSync] asked N connected peer(s) to rekey"
// line, passing over its other "asked" lines (requests for a peer's changes).
std::string rekey_line(const Computer& host, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string rest = host.line("[LocalSync] asked ", limit);
        if (rest.empty()) break;
        if (rest.ends_with(" connected peer(s) to rekey")) return rest;
    }
    return "";
}

bool has_refusal_for(const Computer& host, const std::string& device_id) {
    core::Json s = host.status();
    if (!s.is_object() || !s["admission_refusals"].is_array()) return false;
    for (const auto& r : s["admission_refusals"])
        if (r.value("deviceId", "") == device_id) return true;
    return false;
}

bool lists_peer(const Computer& c, const std::string& device_id) {
    core::Json peers = c.call("local_sync_get_peers").value("ok", core::Json());
    if (!peers.is_array()) return false;
    for (const auto& p : peers)
        if (p.value("device_id", "") == device_id) return true;
    return false;
}

// The test itself as one more computer of the practice on the unicast
// discovery: it hears the announcements sent to its port and, while it runs,
// announces every second a device that never hosts (the highest id, no
// authority), so that a core sees a peer and leads.
class DiscoveryPeer {
public:
    explicit DiscoveryPeer(std::string device_id) : device_id_(std::move(device_id)) {}
    ~DiscoveryPeer() {
        {
            std::lock_guard g(stop_mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (announcer_.joinable()) announcer_.join();
    }
    unsigned short port() const { return listen_.local_endpoint().port(); }
    void announce_to(unsigned short discovery_port) {
        announcer_ = std::thread([this, discovery_port] {
            asio::io_context io;
            asio::ip::udp::socket out(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
            const std::string packet =
                lan::format_discovery_packet(device_id_, 0, core::short_hash(kPractice), "Scripted", 0, {});
            std::unique_lock g(stop_mutex_);
            while (!stop_) {
                g.unlock();
                boost::system::error_code ec;
                out.send_to(asio::buffer(packet),
                            asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), discovery_port), 0, ec);
                g.lock();
                stopped_.wait_for(g, 1s, [this] { return stop_; });
            }
        });
    }
    // The next announcement of `device_id` for which `wanted` holds, within `limit`.
    template <class F>
    std::optional<lan::DiscoveredPeer> heard(const std::string& device_id, std::chrono::seconds limit, F wanted) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            char data[2048];
            asio::ip::udp::endpoint from;
            std::optional<std::size_t> got;
            listen_.async_receive_from(asio::buffer(data), from, [&](boost::system::error_code ec, std::size_t n) {
                if (!ec) got = n;
            });
            io_.restart();
            io_.run_for(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (!got) {
                listen_.cancel();
                io_.restart();
                io_.poll();
                continue;
            }
            auto peer = lan::parse_discovery_packet(std::string(data, *got), "127.0.0.1", "");
            if (peer && peer->device_id == device_id && wanted(*peer)) return peer;
        }
        return std::nullopt;
    }

private:
    std::string device_id_;
    asio::io_context io_;
    asio::ip::udp::socket listen_{io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread announcer_;
    // Guards `stop_`; the announcer waits on `stopped_` between its announcements.
    std::mutex stop_mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

TEST(Computers, ThreeCoresAgreeOnOneLeaderIgnoreAnotherPracticeAndForgetAStoppedOne) {
    TempHome home;
    std::vector<Computer> all(4);
    const char* ids[] = {"a1000000000000000000000000000000", "b2000000000000000000000000000000",
                         "c3000000000000000000000000000000", "05000000000000000000000000000000"};
    std::string targets;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].device_id = ids[i];
        all[i].discovery_port = free_udp_port();
        targets += (targets.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(all[i].discovery_port);
    }
    // The practice's three hold its channel key, which their announcements
    // prove; the fourth holds a key of its own practice.
    const crypto::Key32 practice_key = crypto::random_key_32();
    const crypto::Key32 elsewhere_key = crypto::random_key_32();
    for (std::size_t i = 0; i < all.size(); ++i) {
        launch(all[i], home.root(), targets);
        ASSERT_NE(all[i].port, 0);
        const crypto::Key32& key = i < 3 ? practice_key : elsewhere_key;
        const std::string text = core::base64_encode(key.bytes.data(), key.bytes.size());
        platform::make_file_keyring(all[i].home / "keys")
            ->set(lan::kOrgChannelKeyService, core::short_hash(i < 3 ? "org-practice" : "org-elsewhere"),
                  core::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // The fourth belongs to another practice; its id would lead if it counted.
    for (std::size_t i = 0; i < all.size(); ++i) {
        core::Json start = {{"deviceId", all[i].device_id},
                            {"organizationId", i < 3 ? "org-practice" : "org-elsewhere"},
                            {"deviceName", "Desk " + std::to_string(i)}};
        EXPECT_EQ(core::dump_compact(all[i].call("local_sync_start", start)), R"({"ok":null})");
    }
    std::vector<Computer*> practice = {&all[0], &all[1], &all[2]};
    bool agreed = eventually(practice, 30s, [&](const Computer& c) {
        core::Json s = c.status();
        return s.is_object() && s["peer_count"] == 2 && s["leader_device_id"] == all[0].device_id;
    });
    for (auto* c : practice) {
        core::Json s = c->status();
        EXPECT_TRUE(agreed) << c->device_id << ": " << s.dump();
        // No practice is open here, so nobody serves: the others chose the
        // leader but were never let in, which is not being connected.
        EXPECT_EQ(s["status"], c == &all[0] ? "Leader" : "Discovering") << c->device_id;
        EXPECT_EQ(s["is_leader"], c == &all[0]) << c->device_id;
    }
    core::Json peers = all[1].call("local_sync_get_peers")["ok"];
    ASSERT_EQ(peers.size(), 2u) << peers.dump();
    for (const auto& p : peers) {
        EXPECT_EQ(p["org_hash"], core::short_hash("org-practice"));
        EXPECT_EQ(p["ip_address"], "127.0.0.1");
        EXPECT_EQ(p["is_leader"], p["device_id"] == all[0].device_id);
        EXPECT_TRUE(p["device_name"].get<std::string>().rfind("Desk ", 0) == 0);
    }
    // Each core of this machine announces a sync port of its own, though all
    // started before any of them hosted.
    std::map<std::string, std::uint16_t> announced;
    for (const auto* c : {&all[1], &all[2]}) {
        const core::Json heard = c->call("local_sync_get_peers")["ok"];
        for (const auto& p : heard) announced[p["device_id"].get<std::string>()] = p["ws_port"].get<std::uint16_t>();
    }
    ASSERT_EQ(announced.size(), 3u);
    std::set<std::uint16_t> distinct;
    for (const auto& [id, port] : announced) distinct.insert(port);
    EXPECT_EQ(distinct.size(), 3u) << "two cores announce one port";
    // The other practice's core hears nobody of its own.
    EXPECT_EQ(all[3].status()["peer_count"], 0);

    // The leader stops: the other two forget it after 15 s and elect anew.
    EXPECT_EQ(core::dump_compact(all[0].call("local_sync_stop")), R"({"ok":null})");
    EXPECT_EQ(all[0].status()["status"], "Stopped");
    std::vector<Computer*> left = {&all[1], &all[2]};
    bool forgot = eventually(left, 30s, [&](const Computer& c) {
        core::Json s = c.status();
        return s.is_object() && s["peer_count"] == 1 && s["leader_device_id"] == all[1].device_id;
    });
    EXPECT_TRUE(forgot) << all[1].status().dump() << " " << all[2].status().dump();
    EXPECT_EQ(all[1].status()["status"], "Leader");
    EXPECT_EQ(all[2].status()["status"], "Discovering");
}

TEST(Computers, AHostStartsItsServerFromDiscoveryMovesOffAHeldPortAndAdmitsAnInvitedFollower) {
    TempHome home;
    DiscoveryPeer peer("f9000000000000000000000000000000");
    Computer host;
    host.device_id = "a1000000000000000000000000000000";
    host.discovery_port = free_udp_port();
    give_keys(host, home.root());
    // A pass a second, so that the failing starts last long enough to be seen.
    launch(host, home.root(), "127.0.0.1:" + std::to_string(peer.port()), {{"TALVENORA_LAN_SYNC_TICK_MS", "1000"}});
    ASSERT_NE(host.port, 0);
    open_practice(host);
    start_sync(host, "Front desk");
    auto any = [](const lan::DiscoveredPeer&) { return true; };
    auto first = peer.heard(host.device_id, 10s, any);
    ASSERT_TRUE(first);
    ASSERT_NE(first->ws_port, 0);

    // Another program takes the announced port before the host leads: one
    // that binds with address reuse, as servers do, can bind beside the
    // host's hold of it (a bind without reuse cannot).
    asio::io_context io;
    asio::ip::tcp::acceptor squatter(io);
    squatter.open(asio::ip::tcp::v4());
    squatter.set_option(asio::socket_base::reuse_address(true));
    squatter.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), first->ws_port));
    squatter.listen();
    peer.announce_to(host.discovery_port);
    const std::string held = "This device could not start its sync server, so other devices cannot reach it: ";
    bool failing = eventually({&host}, 20s, [&](const Computer& c) {
        core::Json s = c.status();
        return s.is_object() && s["last_error"].is_string() && s["last_error"].get<std::string>().starts_with(held);
    });
    EXPECT_TRUE(failing) << host.status().dump();
    EXPECT_EQ(host.status()["status"], "Leader");

    // After three failed starts the server moves to the next free port,
    // comes up there and the move is announced.
    std::string started = host.line("[LocalSync] Started server on port ", 30s);
    ASSERT_FALSE(started.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(started));
    EXPECT_NE(port, first->ws_port);
    EXPECT_TRUE(eventually({&host}, 10s, [](const Computer& c) { return c.status()["last_error"].is_null(); }))
        << host.status().dump();
    EXPECT_TRUE(peer.heard(host.device_id, 10s, [&](const lan::DiscoveredPeer& p) { return p.ws_port == port; }));

    // A follower with an invite code of this host gets in.
    const auto code = host.ok("local_sync_create_invite", {{"deviceId", host.device_id}})["code"].get<std::string>();
    ScriptedFollower follower(port);
    auto challenge = follower.read_as<wire::HandshakeChallengePayload>();
    ASSERT_TRUE(challenge);
    wire::HandshakePayload h;
    h.device_id = "e5000000000000000000000000000000";
    h.org_hash = core::short_hash(kPractice);
    h.protocol_version = "2";
    h.auth_timestamp = crypto::unix_now_seconds();
    h.supports_encryption = true;
    h.device_name = "Scripted follower";
    h.invite_code = code;
    follower.send(h);
    auto ack = follower.read_as<wire::HandshakeAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->device_id, host.device_id);
    EXPECT_TRUE(ack->is_leader);
    EXPECT_EQ(host.line("[LocalSync] Client registered: ", 10s), h.device_id + " (Some(\"Scripted follower\"))");
    EXPECT_EQ(host.status()["admission_refusals"], core::Json::array());
}

// Creates `n` patients on `c` over several connections at once, reading its
// output meanwhile; their ids, in order.
std::vector<std::string> create_patients(const Computer& c, int n, const std::string& city) {
    std::vector<std::string> ids(static_cast<std::size_t>(n));
    std::atomic<int> next{0}, finished{0}, failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&] {
            for (int i; (i = next++) < n;) {
                core::Json r = c.call(
                    "create_patient",
                    {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Away"}, {"city", city}}}});
                if (r.contains("ok") && r["ok"].is_object())
                    ids[static_cast<std::size_t>(i)] = r["ok"].value("id", "");
                else
                    ++failed;
            }
            ++finished;
        });
    while (finished < 8) c.drain(50ms);
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0) << c.device_id;
    return ids;
}

// How many patients the computer holds for which `wanted` holds.
template <class F>
std::size_t count_patients(const Computer& c, F wanted) {
    core::Json all = c.call("get_patients").value("ok", core::Json());
    std::size_t n = 0;
    if (all.is_array())
        for (const auto& p : all)
            if (p.is_object() && wanted(p)) ++n;
    return n;
}
std::size_t patients_in(const Computer& c, const std::string& city) {
    return count_patients(c, [&](const core::Json& p) { return p.value("city", "") == city; });
}

// Follows the computer's "Sync response processed" lines until `done` holds
// after one of them or `limit` passes; the last such line.
template <class F>
std::string follow_pages(const Computer& c, std::chrono::seconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
        std::string page = c.line("[SyncBridge] Sync response processed: ", 5s);
        if (!page.empty()) last = page;
        if (done(last)) return last;
    }
    return last;
}

// Copies the practice file of `c` and its log files into `to`, or back.
void copy_practice(const fs::path& file, const fs::path& to) {
    fs::create_directories(to);
    for (const char* tail : {"", "-wal", "-shm"}) {
        fs::path from = file.string() + tail;
        if (fs::exists(from)) fs::copy_file(from, to / from.filename(), fs::copy_options::overwrite_existing);
    }
}
void put_back_practice(const fs::path& saved, const fs::path& file) {
    for (const char* tail : {"", "-wal", "-shm"}) {
        fs::path target = file.string() + tail;
        fs::remove(target);
        fs::path from = saved / target.filename();
        if (fs::exists(from)) fs::copy_file(from, target);
    }
}

TEST(Computers, AJoinerAdmittedByItsInviteProofConnectsAndBothListEachOther) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& joiner = practice.all[1];
    practice.start();
    EXPECT_EQ(joiner.line("[LocalSync] Handshake complete with leader: ").rfind(host.device_id + " ", 0), 0u);
    EXPECT_EQ(host.line("[LocalSync] Client registered: ", 10s), joiner.device_id + " (Some(\"Desk 1\"))");
    std::vector<Computer*> both = {&host, &joiner};
    bool listed = eventually(both, 10s, [&](const Computer& c) {
        return lists_peer(c, c.device_id == host.device_id ? joiner.device_id : host.device_id);
    });
    EXPECT_TRUE(listed) << host.call("local_sync_get_peers").dump() << " "
                        << joiner.call("local_sync_get_peers").dump();
    EXPECT_EQ(host.status()["status"], "Leader");
    core::Json s = joiner.status();
    EXPECT_EQ(s["status"], "Connected") << s.dump() << "\n" << joiner.errors() << joiner.output_tail();
    EXPECT_EQ(s["leader_device_id"], host.device_id);
    EXPECT_TRUE(s["last_error"].is_null()) << s.dump();
}

// A joiner whose invitation expired or was used by another computer is
// refused at its handshake with the reason, and says so, instead of waiting
// for a host that never lets it in.
TEST(Computers, AJoinerWithAnExpiredOrUsedInvitationIsToldWhy) {
    Practice practice(2);
    Computer& host = practice.host();
    start_sync(host, "Front desk");
    struct Case {
        std::string spoil;  // what happened to the invitation
        std::string reason, text;
    };
    const std::string an_hour_ago = core::rfc3339(core::Clock::now() - std::chrono::hours(1));
    // The expired one first: making the next invitation must not take away
    // the one its joiner holds.
    const Case cases[] = {
        {"expires_at = '" + an_hour_ago + "'", "invitation_expired",
         "This invitation has expired. Ask for a new code."},
        {"is_used = 1, used_at = '" + an_hour_ago + "', used_by_device = 'd4000000000000000000000000000000'",
         "invitation_used", "This invitation was already used. Ask for a new code."},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string code =
            host.ok("local_sync_create_invite", {{"deviceId", host.device_id}})["code"].get<std::string>();
        write_practice(host, "UPDATE sync_invitations SET " + cases[i].spoil + " WHERE code = '" + code + "'");
        Computer& joiner = practice.all[i + 1];
        joiner.ok("local_sync_join_with_invite", {{"inviteCode", code}});
        start_sync(joiner, "Desk " + std::to_string(i + 1));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Computer& joiner = practice.all[i + 1];
        const std::string refused = "ADMISSION_REFUSED:" + cases[i].reason + ": ";
        // Hearing the host is not being let in: the status never says "Connected".
        std::set<std::string> shown;
        EXPECT_TRUE(eventually({&practice.all[i + 1]}, 30s,
                               [&](const Computer& c) {
                                   const core::Json s = c.status();
                                   shown.insert(s["status"].get<std::string>());
                                   const core::Json error = s["last_error"];
                                   return error.is_string() && error.get<std::string>().rfind(refused, 0) == 0;
                               }))
            << joiner.status().dump() << "\n"
            << joiner.errors() << "\nhost:\n"
            << host.errors();
        EXPECT_NE(joiner.errors().find(cases[i].text), std::string::npos) << joiner.errors();
        // Turned away, it says so until a host lets it in.
        EXPECT_EQ(joiner.status()["status"], "Refused") << joiner.status().dump();
        shown.insert(joiner.status()["status"].get<std::string>());
        EXPECT_FALSE(shown.contains("Connected")) << joiner.device_id;
    }
    // The host lists both attempts, each with its reason, as claims: the
    // invitation proved nothing about the device.
    const core::Json refusals = host.status()["admission_refusals"];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto listed = std::any_of(refusals.begin(), refusals.end(), [&](const core::Json& r) {
            return r["deviceId"] == practice.all[i + 1].device_id && r["reason"] == cases[i].reason &&
                   r["claimed"] == true;
        });
        EXPECT_TRUE(listed) << refusals.dump();
    }
    EXPECT_EQ(host.line("[LocalSync] Client registered: ", 1s), "");
}

TEST(Computers, RevokingAFollowerAndReplacingTheNetworkKeyMakeEveryFollowerReconnect) {
    FakeCloud cloud;
    FakeAccountInput account;
    account.email = "owner@practice.test";
    account.password = "Practice8pass";
    account.first_name = "Ines";
    account.last_name = "Vega";
    const std::string owner = cloud.add_account(account);
    Practice practice(2, {{"TALVENORA_API_BASE_URL", cloud.url()}});
    Computer& host = practice.host();
    Computer& revoked = practice.all[1];
    Computer& kept = practice.all[2];
    // Revoking another device takes a signed-in owner of the practice.
    host.ok("auth_me", {{"token", cloud.issue_tokens(owner).access_token}});
    host.ok("org_member_mirror_set", {{"members", core::Json::array({{{"qf_user_id", owner},
                                                                      {"email", "owner@practice.test"},
                                                                      {"display_name", "Ines Vega"},
                                                                      {"role", "owner"},
                                                                      {"status", "active"},
                                                                      {"sponsored", false},
                                                                      {"is_vip", false}}})}});
    practice.start();
    for (Computer* f : {&revoked, &kept})
        ASSERT_EQ(f->line("[LocalSync] Handshake complete with leader: ").rfind(host.device_id + " ", 0), 0u)
            << f->device_id;

    // Its invitation is used once its first copy of the practice has arrived.
    ASSERT_NE(revoked.line("[LocalSync] Snapshot imported: ", 30s), "");
    EXPECT_EQ(host.ok("local_sync_revoke_device", {{"deviceId", revoked.device_id}}), 1);
    EXPECT_EQ(host.line("[LocalSync] revoked ", 10s),
              revoked.device_id + "; asked 2 connected peer(s) to re-authorize");
    // Both are told to reconnect: the kept one gets back in, the revoked one is turned away.
    EXPECT_NE(revoked.line("[LocalSync] Reconnecting in ", 20s), "");
    EXPECT_EQ(kept.line("[LocalSync] Handshake complete with leader: ").rfind(host.device_id + " ", 0), 0u);
    EXPECT_TRUE(eventually({&host}, 20s, [&](const Computer& c) { return has_refusal_for(c, revoked.device_id); }))
        << host.status().dump();
    EXPECT_FALSE(has_refusal_for(host, kept.device_id));
    core::Json refused = revoked.status();
    EXPECT_TRUE(refused["last_error"].is_string() &&
                refused["last_error"].get<std::string>().starts_with("ADMISSION_REFUSED:"))
        << refused.dump();

    // A new network key: every connected follower reconnects and gets back in.
    // The follower kept may be between connections just then (a frame it
    // sealed under the key the revocation replaced ends its connection), and
    // then nobody is asked and no line is written; the key is replaced again
    // until a follower is connected to be asked. The revoked follower's
    // connection counts too while it is open for a handshake that will be
    // refused, so one or two are asked.
    std::string rekey;
    for (int attempt = 0; attempt < 10 && rekey.empty(); ++attempt) {
        host.ok("local_sync_rotate_org_key", {{"organizationId", kPractice}});
        rekey = rekey_line(host, 3s);
    }
    EXPECT_TRUE(rekey == "1 connected peer(s) to rekey" || rekey == "2 connected peer(s) to rekey") << rekey;
    EXPECT_EQ(kept.line("[LocalSync] Handshake complete with leader: ").rfind(host.device_id + " ", 0), 0u)
        << "kept follower:\n"
        << kept.errors() << "\nhost:\n"
        << host.errors();
    EXPECT_EQ(host.status()["status"], "Leader");
}

// The follower joins, is stopped while the host writes `rows` patients of
// `city`, and is started again; the ids written, or none (with the test
// failed) when it never joined.
std::optional<std::vector<std::string>> away_while_the_host_writes(Practice& practice, int rows,
                                                                   const std::string& city) {
    Computer& follower = practice.all[1];
    practice.start();
    if (follower.line("[LocalSync] Snapshot imported: ", 60s).empty()) {
        ADD_FAILURE() << "the follower never joined: " << follower.status().dump();
        return std::nullopt;
    }
    practice.stop(1);
    std::vector<std::string> ids = create_patients(practice.host(), rows, city);
    practice.restart(1);
    return ids;
}

// Catch-up between two running cores: a follower away while the host wrote,
// a host brought back on an older copy of its file, and a follower's own
// writes made while the host was down.
TEST(Computers, AFollowerStoppedWhileTheHostWroteCatchesUpOnItsReturn) {
    Practice practice(1);
    Computer& follower = practice.all[1];
#if defined(TALVENORA_ASAN)
    // Each write costs several times as much under the sanitizers; a tenth
    // of the rows still takes several pages.
    constexpr int kRows = 1'000;
#else
    constexpr int kRows = 10'000;
#endif
    const auto written = away_while_the_host_writes(practice, kRows, "Oaxaca");
    ASSERT_TRUE(written);
    const std::vector<std::string>& ids = *written;
    follow_pages(follower, 180s, [&](const std::string&) {
        return patients_in(follower, "Oaxaca") == static_cast<std::size_t>(kRows);
    });
    EXPECT_EQ(patients_in(follower, "Oaxaca"), static_cast<std::size_t>(kRows));
    core::Json last = follower.call("get_patient", {{"id", ids.back()}}).value("ok", core::Json());
    EXPECT_EQ(last.value("first_name", ""), "P" + std::to_string(kRows - 1)) << last.dump();
}

// The follower goes away one page into a catch-up of three, while the next
// page it asked for is on its way or applying: what it applied stays with its cursor, and on
// its return it goes on from there and ends holding what the host holds.
TEST(Computers, AFollowerCutOffMidCatchUpGoesOnFromItsCursorAndEndsEqual) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
#if defined(TALVENORA_ASAN)
    constexpr int kRows = 1'000;
#else
    constexpr int kRows = 6'000;
#endif
    ASSERT_TRUE(away_while_the_host_writes(practice, kRows, "Puebla"));
    ASSERT_NE(follower.line("[SyncBridge] Sync response processed: ", 120s), "") << follower.errors();
    practice.stop(1);
    const std::string cursor_sql =
        "SELECT value FROM settings WHERE key = 'lan_sync_last_version:" + host.device_id + "'";
    const std::string newest_sql = "SELECT MAX(rowid) FROM sync_changelog";
    const std::string cut_at = read_practice(follower, cursor_sql);
    ASSERT_FALSE(cut_at.empty());
    EXPECT_GT(std::stoll(cut_at), 0);
    EXPECT_LT(std::stoll(cut_at), std::stoll(read_practice(host, newest_sql)));
    EXPECT_LT(std::stoll(read_practice(follower, "SELECT COUNT(*) FROM patients WHERE city = 'Puebla'")), kRows);

    practice.restart(1);
    follow_pages(follower, 180s, [&](const std::string&) {
        return patients_in(follower, "Puebla") == static_cast<std::size_t>(kRows);
    });
    EXPECT_EQ(patients_in(follower, "Puebla"), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(draining_until(follower, 30s, [&] {
        return read_practice(follower, cursor_sql) == read_practice(host, newest_sql);
    })) << read_practice(follower, cursor_sql);
    std::map<std::string, TableDigest> on_host;
    EXPECT_TRUE(draining_until(follower, 30s, [&] {
        on_host = digest_tables(host);
        return digest_tables(follower) == on_host;
    }));
    const auto on_follower = digest_tables(follower);
    for (const auto& [table, digest] : on_host)
        EXPECT_TRUE(digest == on_follower.at(table))
            << table << ": host " << digest.rows << ", follower " << on_follower.at(table).rows;
}

TEST(Computers, AFollowerStartsOverWhenTheHostComesBackOnAnOlderCopyOfItsFile) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    practice.start();
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    practice.stop(1);
    practice.stop(0);
    const fs::path file = host.practice_file();
    ASSERT_FALSE(file.empty());
    const fs::path older = practice.home.root() / "older";
    copy_practice(file, older);

    // The follower catches up past what the older copy holds.
    practice.restart(0);
    create_patients(host, 5, "Later");
    practice.restart(1);
    const std::string caught =
        follow_pages(follower, 60s, [&](const std::string&) { return patients_in(follower, "Later") == 5; });
    ASSERT_EQ(patients_in(follower, "Later"), 5u) << caught;

    // The host comes back on its older file and writes on past the
    // follower's position while the follower is away: the change there is
    // another one, so the host answers from the start and says so.
    practice.stop(1);
    practice.stop(0);
    put_back_practice(older, file);
    practice.restart(0);
    create_patients(host, 20, "Again");
    practice.restart(1);
    const std::string asked = follower.line("[LocalSync] requesting catch-up from " + host.device_id + " since ", 60s);
    follow_pages(follower, 60s, [&](const std::string&) { return patients_in(follower, "Again") == 20; });
    EXPECT_EQ(patients_in(follower, "Again"), 20u);
    const std::string errors = host.errors();
    EXPECT_NE(errors.find("[LocalSync] the change asked from at position "), std::string::npos) << asked;
    EXPECT_NE(errors.find(" is not the one this log holds there (restored from a backup?); answering from the start"),
              std::string::npos)
        << errors;
}

TEST(Computers, RowsWrittenOnAFollowerWhileTheHostWasDownReachTheHostByItsPull) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    practice.start();
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    const std::string before = host.line("[LocalSync] Started server on port ");
    ASSERT_FALSE(before.empty());
    const auto old_port = static_cast<std::uint16_t>(std::stoi(before));
    practice.stop(0);
    const std::vector<std::string> ids = create_patients(follower, 3, "Desk");
    // The host comes back while the follower runs on. Its old port is held
    // by another program (bound, not listening: a knock there is refused) or
    // still held by the connections the host closed, so the host takes
    // another one and announces it.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    boost::system::error_code ec;
    holder.open(asio::ip::tcp::v4(), ec);
    if (!ec) holder.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), old_port), ec);
    practice.restart(0);
    const std::string after = host.line("[LocalSync] Started server on port ");
    ASSERT_FALSE(after.empty());
    ASSERT_NE(static_cast<std::uint16_t>(std::stoi(after)), old_port);
    // The follower dials the newly announced port as soon as it hears it,
    // instead of knocking at the old one with ever longer waits.
    EXPECT_EQ(follower.line("[LocalSync] Connected to leader at ", 30s), "127.0.0.1:" + after) << follower.errors();
    EXPECT_EQ(follower.line("[LocalSync] Handshake complete with leader: ", 30s).rfind(host.device_id + " ", 0), 0u)
        << follower.errors();
    EXPECT_NE(host.line("[LocalSync] asked " + follower.device_id + " for its changes since ", 60s), "")
        << follower.errors();
    EXPECT_TRUE(draining_until(host, 30s, [&] { return patients_in(host, "Desk") == 3; }))
        << host.call("get_patients").dump();
    core::Json row = host.call("get_patient", {{"id", ids[2]}}).value("ok", core::Json());
    EXPECT_EQ(row.value("first_name", ""), "P2") << row.dump();
}

// A row the follower refuses (its stamps lie a year ahead of the follower's
// clock) is skipped while the rest of the catch-up lands, is counted stuck
// pass after pass with the follower's cursor held, and lands, leaving the
// count, once the host offers it with stamps the follower takes.
TEST(Computers, ARowTheFollowerRefusesIsCountedStuckUntilItLands) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    practice.start();
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    practice.stop(1);
    const std::vector<std::string> ids = create_patients(host, 3, "Stuck");
    const std::string refused = ids[1];
    auto stamp_refused_at = [&](std::int64_t millis) {
        write_practice(host, "UPDATE field_timestamps SET updated_at = '" + db::format_hlc({millis, 0}) +
                                 "' WHERE entity_type = 'patient' AND entity_id = '" + refused + "'");
    };
    stamp_refused_at(db::wall_clock_millis() + 365LL * 86'400'000);
    const std::string cursor_sql =
        "SELECT value FROM settings WHERE key = 'lan_sync_last_version:" + host.device_id + "'";
    const std::string cursor_before = read_practice(follower, cursor_sql);
    const std::string passes_sql =
        "SELECT group_concat(entity_type || ' ' || peer_device_id || ' ' || failed_passes) FROM sync_stuck_changes "
        "WHERE entity_id = '" +
        refused + "'";
    auto failed_passes = [&] {
        const std::string row = read_practice(follower, passes_sql);
        const std::string head = "patient " + host.device_id + " ";
        return row.rfind(head, 0) == 0 ? std::stoi(row.substr(head.size())) : 0;
    };

    practice.restart(1);
    EXPECT_TRUE(draining_until(follower, 30s, [&] { return failed_passes() > 0; })) << follower.errors();
    EXPECT_EQ(patients_in(follower, "Stuck"), 2u);
    EXPECT_NE(follower.errors().find("[sync] catch-up: skipping change patient " + refused +
                                     " - apply failed, batch continues: Field stamp more than 24 hours ahead of "
                                     "this computer's clock: "),
              std::string::npos)
        << follower.errors();
    // Each catch-up asked again counts more failed passes; from the fifth
    // the follower reports the row as not saved here.
    const core::Json stuck = {{{"entityType", "patient"}, {"records", 1}}};
    for (int ask = 0; ask < 5 && failed_passes() < 5; ++ask) {
        const int was = failed_passes();
        follower.ok("local_sync_request_full_sync", {{"deviceId", follower.device_id}});
        EXPECT_TRUE(draining_until(follower, 30s, [&] { return failed_passes() > was; })) << follower.errors();
    }
    EXPECT_GE(failed_passes(), 5);
    EXPECT_EQ(follower.ok("local_sync_stuck_changes")["notSavedHere"], stuck);
    EXPECT_EQ(read_practice(follower, cursor_sql), cursor_before);

    // Offered with present stamps, the row lands, its count goes and the
    // cursor moves past the page.
    stamp_refused_at(db::wall_clock_millis());
    follower.ok("local_sync_request_full_sync", {{"deviceId", follower.device_id}});
    EXPECT_TRUE(draining_until(follower, 30s, [&] { return patients_in(follower, "Stuck") == 3; }))
        << follower.errors();
    const std::string rows_of_refused = "SELECT COUNT(*) FROM sync_stuck_changes WHERE entity_id = '" + refused + "'";
    EXPECT_TRUE(draining_until(follower, 30s, [&] { return read_practice(follower, rows_of_refused) == "0"; }))
        << read_practice(follower, passes_sql);
    EXPECT_EQ(follower.ok("local_sync_stuck_changes")["notSavedHere"], core::Json::array());
    // The cursor is stored once the page is applied whole, which may come
    // after the row is seen.
    EXPECT_TRUE(draining_until(follower, 30s, [&] { return read_practice(follower, cursor_sql) != cursor_before; }))
        << follower.errors();
}
}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

std::string bytes_of(const core::Json& numbers) {
    std::string out;
    if (numbers.is_array())
        for (const auto& b : numbers) out.push_back(static_cast<char>(b.get<int>()));
    return out;
}
core::Json byte_numbers(const std::string& text) {
    core::Json out = core::Json::array();
    for (unsigned char ch : text) out.push_back(static_cast<int>(ch));
    return out;
}

TEST(Computers, AJoinerReceivesTheHostsSnapshotAndHoldsItsRows) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& joiner = practice.all[1];
    core::Json patient =
        host.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"city", "Puebla"}}}});
    const std::string id = patient.value("id", "");
    ASSERT_FALSE(id.empty()) << patient.dump();
    // Stock, a lot, a received order (its receipt baselines) and a document
    // whose bytes live in the attachment store.
    const std::string item =
        host.ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 5}}}})["id"];
    const std::string lot_item =
        host.ok("create_inventory_item", {{"input", {{"name", "Resin"}, {"quantity_in_stock", 0}}}})["id"];
    const std::string lot = host.ok("create_inventory_lot",
                                    {{"input", {{"item_id", lot_item}, {"lot_number", "L1"}, {"quantity", 10}}}})["id"];
    const std::string order = host.ok(
        "create_purchase_order",
        {{"input",
          {{"status", "ordered"}, {"lines", {{{"item_id", item}, {"quantity", 3}, {"name", "Gauze"}}}}}}})["id"];
    host.ok("receive_purchase_order", {{"id", order}});
    const std::string content = "Panoramic radiograph, upper left molar";
    const std::string document = host.ok(
        "upload_document",
        {{"input",
          {{"original_filename", "xray.txt"}, {"file_data", byte_numbers(content)}, {"patient_id", id}}}})["id"];
    practice.start();
    const std::string imported = joiner.line("[LocalSync] Snapshot imported: ", 60s);
    EXPECT_NE(imported, "") << joiner.status().dump();
    std::vector<Computer*> just_joiner = {&joiner};
    EXPECT_TRUE(eventually(just_joiner, 20s, [&](const Computer& c) {
        core::Json p = c.call("get_patient", {{"id", id}}).value("ok", core::Json());
        return p.is_object() && p.value("city", "") == "Puebla";
    })) << joiner.call("get_patient", {{"id", id}}).dump();

    // Both files then hold the same stamps, stock totals, lot quantities and
    // receipt baselines. A stamp at the zero time marks a field never written
    // (a received row records it for the fields that came without a stamp);
    // it loses to every real stamp, so it is left out of the comparison.
    const std::string ids =
        "('" + id + "', '" + item + "', '" + lot_item + "', '" + lot + "', '" + order + "', '" + document + "')";
    const std::vector<std::pair<std::string, std::string>> reads = {
        {"field stamps",
         "SELECT group_concat(entity_type || '/' || entity_id || '/' || field_name || '=' || updated_at || '@' || "
         "device_id, ';') FROM (SELECT * FROM field_timestamps WHERE entity_id IN " +
             ids + " AND updated_at <> '" + db::kHlcZeroTime + "' ORDER BY entity_type, entity_id, field_name)"},
        {"stock totals",
         "SELECT group_concat(id || '=' || quantity_in_stock, ';') FROM (SELECT id, quantity_in_stock FROM "
         "inventory_items ORDER BY id)"},
        {"lot quantities",
         "SELECT group_concat(id || '=' || quantity, ';') FROM (SELECT id, quantity FROM inventory_lots ORDER BY id)"},
        {"receipt baselines",
         "SELECT group_concat(purchase_order_id || '/' || item_id || '/' || lot_id || '=' || value_before, ';') FROM "
         "(SELECT * FROM po_receipt_baselines ORDER BY purchase_order_id, item_id, lot_id)"},
    };
    auto same = [&] {
        for (const auto& [what, sql] : reads)
            if (read_practice(host, sql) != read_practice(joiner, sql)) return false;
        return true;
    };
    EXPECT_TRUE(draining_until(joiner, 30s, same));
    for (const auto& [what, sql] : reads) {
        const std::string on_host = read_practice(host, sql);
        EXPECT_FALSE(on_host.empty()) << what;
        EXPECT_EQ(read_practice(joiner, sql), on_host) << what;
    }
    EXPECT_EQ(read_practice(host, "SELECT quantity_in_stock FROM inventory_items WHERE id = '" + item + "'"), "8.0");

    // The document's bytes follow and match its row's hash.
    auto data_on = [&](const Computer& c) {
        return bytes_of(c.call("get_document_data", {{"id", document}}).value("ok", core::Json()));
    };
    EXPECT_TRUE(draining_until(joiner, 30s, [&] { return data_on(joiner) == content; }))
        << joiner.call("get_document_data", {{"id", document}}).dump();
    core::Json row = joiner.ok("get_document", {{"id", document}});
    EXPECT_EQ(row.value("sha256", ""), core::sha256_hex(content)) << row.dump();
    EXPECT_EQ(data_on(host), content);
}

TEST(Computers, AJoinerWhoseHostWasKilledMidTransferGetsAWholeCopyWithTheSameCode) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& joiner = practice.all[1];
    // More than the sockets between them can hold, so the transfer cannot
    // have reached the joiner whole when the host dies.
    const std::string notes(900'000, 'n');
    constexpr int kCharts = 24;
    for (int i = 0; i < kCharts; ++i)
        host.ok("create_patient",
                {{"input", {{"first_name", "Big" + std::to_string(i)}, {"last_name", "Chart"}, {"notes", notes}}}});
    start_sync(host, "Front desk");
    const std::string code = host.ok("local_sync_create_invite", {{"deviceId", host.device_id}})["code"];
    joiner.ok("local_sync_join_with_invite", {{"inviteCode", code}});
    start_sync(joiner, "Desk 1");
    ASSERT_NE(joiner.line("[LocalSync] Snapshot requested for onboarding", 60s), "") << joiner.status().dump();
    // The joiner stops reading; the host is killed once it sends.
    ASSERT_EQ(::kill(joiner.process->pid(), SIGSTOP), 0);
    const std::string sending = host.line("[LocalSync] Invitation validated, starting snapshot export for ", 60s);
    ASSERT_EQ(::kill(host.process->pid(), SIGKILL), 0);
    ::kill(joiner.process->pid(), SIGCONT);
    ASSERT_EQ(sending, joiner.device_id);
    EXPECT_NE(host.process->wait(10s), -1);
    host.process.reset();
    EXPECT_EQ(count_patients(joiner, [](const core::Json& p) { return p.value("last_name", "") == "Chart"; }), 0u);

    // The same code again, with the host back: a whole copy arrives.
    joiner.ok("local_sync_join_with_invite", {{"inviteCode", code}});
    practice.restart(0);
    EXPECT_EQ(host.line("[LocalSync] Snapshot transfer complete for ", 60s), joiner.device_id);
    ASSERT_NE(joiner.line("[LocalSync] Snapshot imported: ", 60s), "") << joiner.status().dump();
    EXPECT_EQ(count_patients(joiner,
                             [&](const core::Json& p) {
                                 return p.value("last_name", "") == "Chart" && p.value("notes", "") == notes;
                             }),
              static_cast<std::size_t>(kCharts));
}

}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

// A scripted computer of the practice that comes in the way a new one does:
// an invite code, the keys sealed to it with the host's copy of the
// practice, its own device-key row sent as a change (with the identity
// assertion the cloud gave it), then a connection signed with the secret
// those keys held.
struct ChatDevice {
    ChatDevice(std::string device_id, std::string user_id) : id(std::move(device_id)), user(std::move(user_id)) {}
    std::string id;
    std::string user;
    crypto::Key32 secret = crypto::random_key_32();
    crypto::Key32 channel;
    std::string peer_secret;  // the invitation's 32 bytes
    std::unique_ptr<ScriptedFollower> link;
    bool last_sealed = false;  // whether the frame next() answered came sealed

    std::string public_key() const { return crypto::device_public_key_b64(secret); }
    std::string org_hash() const { return core::short_hash(kPractice); }

    // The next frame of type T, opened; frames of other types are passed over.
    template <class T>
    std::optional<T> next(std::chrono::milliseconds limit = 30s) {
        for (;;) {
            auto m = link->read(limit);
            if (!m) return std::nullopt;
            last_sealed = std::holds_alternative<wire::EncryptedPayload>(*m);
            if (last_sealed) m = lan::open_frame(channel, org_hash(), std::get<wire::EncryptedPayload>(*m));
            if (auto* t = std::get_if<T>(&*m)) return *t;
        }
    }
    void send(const wire::SyncMessage& m) { link->send(lan::seal_frame(channel, org_hash(), m)); }
    // Every frame read up to the pong of a ping sent now (whatever the host
    // sent this device before it has arrived by then).
    std::vector<wire::SyncMessage> settle() {
        link->send(wire::PingPayload{"settle", false});
        std::vector<wire::SyncMessage> seen;
        for (;;) {
            auto m = link->read(30s);
            if (!m) return seen;
            if (auto* sealed = std::get_if<wire::EncryptedPayload>(&*m))
                m = lan::open_frame(channel, org_hash(), *sealed);
            if (auto* pong = std::get_if<wire::PongPayload>(&*m); pong && pong->original_timestamp == "settle")
                return seen;
            seen.push_back(std::move(*m));
        }
    }
    // Settles and expects that no chat envelope, history request or chunk came.
    void expect_no_chat() {
        for (const auto& frame : settle())
            EXPECT_FALSE(std::holds_alternative<wire::ChatEnvelopePayload>(frame) ||
                         std::holds_alternative<wire::ChatHistoryRequestPayload>(frame) ||
                         std::holds_alternative<wire::ChatHistoryChunkPayload>(frame))
                << id << " got " << wire::sync_message_to_json(frame);
    }

    // The cloud's assertion that this device's key belongs to its user in the practice.
    std::string assertion() const {
        const std::int64_t now = crypto::unix_now_seconds();
        core::Json claims = {{"device_id", id}, {"user_id", user},   {"organization_id", kPractice},
                             {"iat", now},      {"exp", now + 3600}, {"device_public_key", public_key()}};
        return FakeCloud::sign_device_identity(core::dump_compact(claims));
    }

    // First connection up to its copy: in by the invite code, the
    // snapshot's keys taken; the link stays open.
    void take_copy(Computer& host, std::uint16_t port, const std::string& code) {
        link = std::make_unique<ScriptedFollower>(port);
        ASSERT_TRUE(link->read_as<wire::HandshakeChallengePayload>()) << id;
        wire::HandshakePayload h;
        h.device_id = id;
        h.org_hash = org_hash();
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.supports_encryption = true;
        h.device_name = "Scripted " + id.substr(0, 2);
        h.invite_code = code;
        h.rekey_pubkey_b64 = public_key();
        link->send(h);
        ASSERT_TRUE(link->read_as<wire::HandshakeAckPayload>()) << id << " " << host.errors();
        link->send(wire::SnapshotRequestPayload{code, id, h.device_name, public_key()});
        std::optional<wire::SnapshotCompletePayload> complete;
        while (!complete) {
            auto m = link->read(30s);
            ASSERT_TRUE(m) << id << " " << host.errors();
            if (auto* c = std::get_if<wire::SnapshotCompletePayload>(&*m)) complete = *c;
        }
        ASSERT_TRUE(complete->sealed_keys_b64);
        auto keys = lan::open_snapshot_keys(secret, *complete->sealed_keys_b64);
        ASSERT_TRUE(keys && keys->org_channel_key_b64 && keys->peer_auth_secret_b64) << id;
        auto channel_bytes = core::base64_decode(*keys->org_channel_key_b64);
        auto peer_bytes = core::base64_decode(*keys->peer_auth_secret_b64);
        ASSERT_TRUE(channel_bytes && channel_bytes->size() == 32 && peer_bytes && peer_bytes->size() == 32) << id;
        std::copy(channel_bytes->begin(), channel_bytes->end(), channel.bytes.begin());
        peer_secret.assign(peer_bytes->begin(), peer_bytes->end());
    }

    // Its device key as it travels, as every row does: a change with field stamps.
    wire::EntitySyncPayload key_row() const {
        wire::EntitySyncPayload row;
        row.entity_type = "org_device_key";
        row.entity_id = id;
        row.entity_data = {
            {"id", id}, {"user_id", user}, {"public_key_b64", public_key()}, {"identity_assertion", assertion()}};
        for (const char* field : {"user_id", "public_key_b64", "identity_assertion"})
            row.field_timestamps[field] = wire::FieldTimestamp{db::hlc_now(), id};
        row.sync_version = 1;
        row.is_new = true;
        return row;
    }

    // First connection: its copy taken, then its device-key row sent live;
    // the host has taken the row when this returns.
    void join(Computer& host, std::uint16_t port, const std::string& code) {
        take_copy(host, port, code);
        if (::testing::Test::HasFatalFailure()) return;
        send(key_row());
        ASSERT_EQ(host.line("[LocalSync] relayed org_device_key " + id + " from ", 30s), id) << host.errors();
        link->close();
        link.reset();
    }

    // Later connections: the handshake signed with the invitation's secret.
    void connect(Computer& host, std::uint16_t port) {
        link = std::make_unique<ScriptedFollower>(port);
        auto challenge = link->read_as<wire::HandshakeChallengePayload>();
        ASSERT_TRUE(challenge) << id;
        wire::HandshakePayload h;
        h.device_id = id;
        h.org_hash = org_hash();
        h.protocol_version = "2";
        h.auth_timestamp = crypto::unix_now_seconds();
        h.supports_encryption = true;
        h.device_name = "Scripted " + id.substr(0, 2);
        h.rekey_pubkey_b64 = public_key();
        h.auth_signature_b64 =
            lan::handshake_signature(peer_secret, lan::handshake_transcript(h, challenge->challenge_b64));
        link->send(h);
        ASSERT_TRUE(link->read_as<wire::HandshakeAckPayload>()) << id << " " << host.errors();
        settle();
    }
};

// A headless core that hosts the practice for scripted followers (a
// discovery peer makes it lead); the port its server listens on, 0 when it
// did not start.
std::uint16_t start_host(TempHome& home, DiscoveryPeer& peer, Computer& host) {
    host.device_id = "a1000000000000000000000000000000";
    host.discovery_port = free_udp_port();
    give_keys(host, home.root());
    launch(host, home.root(), "127.0.0.1:" + std::to_string(peer.port()),
           {{"TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key()}});
    if (host.port == 0) return 0;
    open_practice(host);
    start_sync(host, "Front desk");
    peer.announce_to(host.discovery_port);
    const std::string started = host.line("[LocalSync] Started server on port ", 30s);
    EXPECT_FALSE(started.empty()) << host.errors();
    return started.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(started));
}

std::string invite_code(const Computer& host) {
    return host.ok("local_sync_create_invite", {{"deviceId", host.device_id}})["code"];
}

TEST(Computers, AJoinersKeyRowReachesTheHostOnceItsCopyIsInAndGoesOnToTheOthersWithItsUser) {
    TempHome home;
    DiscoveryPeer peer("f9000000000000000000000000000000");
    Computer host;
    const std::uint16_t port = start_host(home, peer, host);
    ASSERT_NE(port, 0);
    ChatDevice ana{"d1000000000000000000000000000000", "u-ana"};
    ChatDevice bea{"d2000000000000000000000000000000", "u-bea"};
    ana.join(host, port, invite_code(host));
    if (::testing::Test::HasFatalFailure()) return;
    ana.connect(host, port);
    if (::testing::Test::HasFatalFailure()) return;

    // Bea joins and sends nothing by herself: once her copy and keys are in,
    // the host asks for her changes, sealed with the practice's key.
    bea.take_copy(host, port, invite_code(host));
    if (::testing::Test::HasFatalFailure()) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<wire::SyncRequestPayload> asked;
    while (!asked && std::chrono::steady_clock::now() < deadline) asked = bea.next<wire::SyncRequestPayload>(5s);
    ASSERT_TRUE(asked) << host.errors();
    EXPECT_TRUE(bea.last_sealed);
    wire::SyncResponsePayload page;
    page.changes = {bea.key_row()};
    page.since_version = asked->since_version;
    page.current_version = 1;
    page.sender_device_id = bea.id;
    bea.send(page);

    // The host stores her key and passes it on to Ana at once, and the
    // roster names Bea's user from then on.
    std::optional<wire::EntitySyncPayload> row;
    while (!row && std::chrono::steady_clock::now() < deadline) {
        auto r = ana.next<wire::EntitySyncPayload>(5s);
        if (r && r->entity_id == bea.id) row = r;
    }
    ASSERT_TRUE(row) << host.errors();
    EXPECT_EQ(row->entity_type, "org_device_key");
    EXPECT_EQ(row->entity_data.value("public_key_b64", ""), bea.public_key());
    EXPECT_TRUE(ana.last_sealed);
    bool named = false;
    while (!named && std::chrono::steady_clock::now() < deadline) {
        auto roster = ana.next<wire::PeerRosterPayload>(5s);
        if (!roster) continue;
        for (const auto& entry : roster->entries)
            named = named || (entry.device_id == bea.id && entry.user_id == std::optional<std::string>(bea.user));
    }
    EXPECT_TRUE(named) << host.errors();
    EXPECT_EQ(read_practice(
                  host, "SELECT user_id || '/' || identity_verified FROM org_device_keys WHERE id = '" + bea.id + "'"),
              "u-bea/1");
}

TEST(Computers, AHeadlessHostPassesChatBetweenScriptedFollowersAndKeepsHistoryWithinOneUser) {
    TempHome home;
    DiscoveryPeer peer("f9000000000000000000000000000000");
    Computer host;
    const std::uint16_t port = start_host(home, peer, host);
    ASSERT_NE(port, 0);

    // Ana has one computer, Bea two.
    ChatDevice ana{"d1000000000000000000000000000000", "u-ana"};
    ChatDevice bea{"d2000000000000000000000000000000", "u-bea"};
    ChatDevice bea2{"d3000000000000000000000000000000", "u-bea"};
    for (ChatDevice* d : {&ana, &bea, &bea2}) {
        d->join(host, port, invite_code(host));
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (ChatDevice* d : {&ana, &bea, &bea2}) {
        d->connect(host, port);
        if (::testing::Test::HasFatalFailure()) return;
    }

    // An envelope from Ana to Bea's first computer: there once, sealed on
    // the way and unchanged; Bea's acknowledgement reaches Ana.
    wire::ChatEnvelopePayload envelope;
    envelope.message_id = "m-1";
    envelope.room_id = "room-1";
    envelope.key_epoch = 1;
    envelope.room_kind = "direct";
    envelope.targets = {bea.id};
    envelope.sender_device_id = ana.id;
    envelope.sealed_row_b64 = core::base64_encode(std::string_view("\x01\x02 sealed row \xff"));
    envelope.kind = "message";
    envelope.member_user_ids = {ana.user, bea.user};
    envelope.mentions = {bea.user};
    ana.send(envelope);
    auto got = bea.next<wire::ChatEnvelopePayload>();
    ASSERT_TRUE(got) << host.errors();
    EXPECT_EQ(*got, envelope);
    EXPECT_TRUE(bea.last_sealed);
    for (ChatDevice* d : {&ana, &bea, &bea2}) d->expect_no_chat();
    bea.send(wire::ChatAckPayload{"m-1", bea.id, ana.id});
    auto ack = ana.next<wire::ChatAckPayload>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (wire::ChatAckPayload{"m-1", bea.id, ana.id}));

    // Ana typing reaches Bea.
    ana.send(wire::ChatTypingPayload{"room-1", ana.user});
    auto typing = bea.next<wire::ChatTypingPayload>();
    ASSERT_TRUE(typing);
    EXPECT_EQ(*typing, (wire::ChatTypingPayload{"room-1", ana.user}));

    // Bea's first computer asks for history: only her other computer is asked.
    bea.send(wire::ChatHistoryRequestPayload{bea.id, {}, std::nullopt, {}});
    auto asked = bea2.next<wire::ChatHistoryRequestPayload>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->requesting_device_id, bea.id);
    for (ChatDevice* d : {&ana, &bea}) d->expect_no_chat();
    auto chunk = [](const std::string& from, const std::string& to, const std::string& room) {
        wire::ChatHistoryChunkPayload c;
        c.responding_device_id = from;
        c.for_device_id = to;
        c.room = wire::ChatHistoryRoom{room, "group", "Front", 1};
        c.messages = {wire::ChatHistoryMessage{"m-" + room, 1, "c2VhbGVk"}};
        c.is_last = true;
        return c;
    };
    // Ana's computer answers in Bea's place, and Bea's first computer sends
    // her second one a chunk it never asked for: neither arrives.
    ana.send(chunk(ana.id, bea.id, "from-ana"));
    bea.send(chunk(bea.id, bea2.id, "unasked"));
    for (ChatDevice* d : {&ana, &bea, &bea2}) d->expect_no_chat();
    bea2.send(chunk(bea2.id, bea.id, "from-bea2"));
    auto answer = bea.next<wire::ChatHistoryChunkPayload>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, chunk(bea2.id, bea.id, "from-bea2"));
    for (ChatDevice* d : {&ana, &bea, &bea2}) d->expect_no_chat();
    const std::string errors = host.errors();
    for (const auto& [from, to] : {std::pair{ana.id, bea.id}, std::pair{bea.id, bea2.id}})
        EXPECT_NE(errors.find("[LocalSync] dropping a ChatHistoryChunk from " + from + " for " + to +
                              ": this host passed it no history request of that device\n"),
                  std::string::npos)
            << errors;
}

}  // namespace
}  // namespace talvenora::testing
