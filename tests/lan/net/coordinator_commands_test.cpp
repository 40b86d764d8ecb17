// Starting, stopping and reading the coordinator through the dispatcher.
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <list>
#include <optional>
#include <regex>

#include "core/text.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/state.hpp"
#include "lan_fixture.hpp"

namespace talvenora::testing {
namespace {

// Drives the coordinator's start, stop and status commands by name through the fixture's ok and
// error helpers, then checks the answers against the live objects found in app_->states. Those are
// reached from the outside in: the slot, then the coordinator, then its state, each through a
// read() or write() guard that is dropped before the next command. The port tests use real sockets
// and an environment variable, which belong to the machine and the process, so what they take or
// change there has to be given back. The argument set below is shared by the start tests and is
// copied before a test alters it.
const Json kStartA = {{"deviceId", "dev-a"},
                      {"organizationId", "org-a"},
                      {"deviceName", "Front desk"},
                      {"userId", "u-1"},
                      {"userDisplayName", "Ana"}};

using LanCommands = LanFixture;

TEST_F(LanCommands, StatusBeforeAnyStartAndStopWithoutStart) {
    // Comparing the whole text pins the key order and the null fields as well as the values, so an
    // added or renamed field fails here.
    const std::string stopped =
        R"({"mode":"Offline","status":"Stopped","is_leader":false,"peer_count":0,"leader_device_id":null,)"
        R"("device_id":"","last_error":null,"clock_ahead_of_host_ms":null,"admission_refusals":[],"removal_refusals":[],)"
        R"("devices":[]})";
    EXPECT_EQ(core::dump_compact(ok("local_sync_status")), stopped);
    EXPECT_EQ(ok("local_sync_is_leader"), Json(false));
    // With no network running, asking for a full sync is an error, while reporting idleness is
    // accepted and answers null.
    EXPECT_EQ(error("local_sync_request_full_sync", {{"deviceId", "dev-a"}}), "Not connected to any sync network");
    EXPECT_TRUE(ok("local_sync_report_idle", {{"idle", true}}).is_null());

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ok("local_sync_stop").is_null());
    // A stop with nothing running succeeds and still prints its line, which is why the captured
    // text holds it twice.
    EXPECT_TRUE(ok("local_sync_stop").is_null());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[LocalSync] Coordinator stopped\n[LocalSync] Coordinator stopped\n");
    // The same literal is used again to show that the two stops left no mark on the status.
    EXPECT_EQ(core::dump_compact(ok("local_sync_status")), stopped);
    EXPECT_EQ(ok("local_sync_get_peers"), Json::array());
    EXPECT_EQ(error("local_sync_start", {{"deviceId", "dev-a"}}),
              "invalid args `organizationId` for command `local_sync_start`: command local_sync_start missing required "
              "key organizationId");
}

// The refusal is checked from both sides: the whole status must equal the one taken before the
// second start, and the held port must be the same one.
TEST_F(LanCommands, StartTwiceIsRefusedAndChangesNothing) {
    ASSERT_TRUE(ok("local_sync_start", kStartA).is_null());
    Json first = ok("local_sync_status");
    EXPECT_EQ(first["status"], "Discovering");
    EXPECT_EQ(first["device_id"], "dev-a");
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    std::optional<std::uint16_t> port;
    {
        // The inner scope drops all three guards before the next command runs. A command that
        // needs write access to the same objects would otherwise wait on this very thread.
        auto slot = owner->slot.read();
        auto c = slot->coordinator->read();
        auto st = c->state->read();
        port = st->ws_port;
        // The state keeps the short hash of the organization, not the id that was passed in.
        EXPECT_EQ(st->org_hash, core::short_hash("org-a"));
        EXPECT_EQ(st->user_display_name, "Ana");
    }
    ASSERT_TRUE(port);
    EXPECT_GE(*port, lan::sync_port_range().first);
    EXPECT_LE(*port, lan::sync_port_range().last);

    EXPECT_EQ(error("local_sync_start", kStartA), "Coordinator is already running");
    EXPECT_EQ(ok("local_sync_status"), first);
    {
        auto slot = owner->slot.read();
        EXPECT_EQ(slot->coordinator->read()->state->read()->ws_port, port);
    }
    // Nothing listens on the port until this computer hosts, yet it is held:
    // another core of this machine looking for a sync port passes over it.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket dial(io);
    boost::system::error_code ec;
    dial.connect({asio::ip::address_v4::loopback(), *port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    EXPECT_FALSE(lan::SyncPortHold::take(*port));
    // This needs a second free port in the range. The one already held is skipped, so the two
    // numbers must differ.
    auto other = lan::hold_sync_port();
    ASSERT_TRUE(other);
    EXPECT_NE(other->port(), *port);
    other.reset();

    // Stopped, it lets the port go.
    ok("local_sync_stop");
    // The hold returned here is a temporary, so it ends with the statement and does not outlive
    // the check.
    EXPECT_TRUE(lan::SyncPortHold::take(*port));
}

TEST_F(LanCommands, StartForAnotherOrganizationStopsTheFirstOne) {
    ok("local_sync_start", kStartA);
    ::testing::internal::CaptureStdout();
    Json b = kStartA;
    b["organizationId"] = "org-b";
    // Leaving the display name out lets the check further down prove that "Ana" from the first
    // start is not carried into the new state.
    b.erase("userDisplayName");
    ok("local_sync_start", b);
    std::string out = ::testing::internal::GetCapturedStdout();
    auto restart = out.find("[LocalSync] restarting the coordinator: was organization org-a, now org-b\n");
    auto stopped = out.find("[LocalSync] Coordinator stopped\n");
    auto started = out.find("[LocalSync] Coordinator started\n");
    // Each find must be checked before the positions are compared. npos is the largest value of
    // its type, so a missing "started" line would otherwise pass as coming last.
    ASSERT_NE(restart, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    ASSERT_NE(started, std::string::npos) << out;
    EXPECT_LT(restart, stopped);
    EXPECT_LT(stopped, started);

    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    auto slot = owner->slot.read();
    auto c = slot->coordinator->read();
    EXPECT_TRUE(c->running);
    EXPECT_EQ(c->config->organization_id, "org-b");
    auto st = c->state->read();
    EXPECT_EQ(st->org_hash, core::short_hash("org-b"));
    EXPECT_FALSE(st->user_display_name);
    EXPECT_TRUE(st->ws_port);
}

TEST_F(LanCommands, EveryPortTakenLeavesTheCoordinatorStopped) {
    boost::asio::io_context io;
    // The acceptors stay open until the list goes at the end of the test, so the range is still
    // full when the start is tried.
    std::list<boost::asio::ip::tcp::acceptor> held;
    const lan::SyncPortRange range = lan::sync_port_range();
    // The counter is wider than a port number. With a range ending at 65535 a 16-bit counter would
    // wrap to 0 and the loop would not end.
    for (unsigned p = range.first; p <= range.last; ++p) {
        auto& a = held.emplace_back(io);
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(p));
        a.open(at.protocol(), ec);
        a.bind(at, ec);
        a.listen(1, ec);  // a port another program holds is taken all the same
    }
    EXPECT_EQ(error("local_sync_start", kStartA), "No available port for WebSocket server");
    EXPECT_EQ(ok("local_sync_status")["status"], "Stopped");
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    auto slot = owner->slot.read();
    auto c = slot->coordinator->read();
    EXPECT_FALSE(c->running);
    // A start that fails for want of a port has already stored its configuration and user. Only
    // running and the status tell that nothing is up.
    ASSERT_TRUE(c->config);
    EXPECT_EQ(c->config->organization_id, "org-a");
    EXPECT_EQ(c->state->read()->user_id, "u-1");
}

// The range the server picks from: 41235..41300 unless a well-formed test
// range replaces it.
TEST(SyncPorts, ATestRangeReplacesTheDefaultOnlyWhenWellFormed) {
    const char* was = std::getenv("TALVENORA_LAN_SYNC_PORTS");
    // The value is copied into a string because the pointer from getenv may no longer be good once
    // setenv or unsetenv has run.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    const lan::SyncPortRange standard{41235, 41300};
    // A null value stands for the variable being unset. The good cases include a single port and
    // the full span 1-65535. The bad ones step just outside: port 0, port 65536, reversed ends, a
    // missing end, a sign, a leading space and a third number.
    const struct {
        const char* value;
        lan::SyncPortRange want;
    } cases[] = {
        {nullptr, standard},
        {"20000-20015", {20000, 20015}},
        {"20000-20000", {20000, 20000}},
        {"1-65535", {1, 65535}},
        {"20015-20000", standard},
        {"0-20", standard},
        {"20000", standard},
        {"20000-", standard},
        {"-20000", standard},
        {"20000-65536", standard},
        {"+20000-20015", standard},
        {" 20000-20015", standard},
        {"20000-20015-1", standard},
        {"", standard},
    };
    for (const auto& c : cases) {
        if (c.value) {
            setenv("TALVENORA_LAN_SYNC_PORTS", c.value, 1);
        } else {
            unsetenv("TALVENORA_LAN_SYNC_PORTS");
        }
        const lan::SyncPortRange got = lan::sync_port_range();
        EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)") << ": " << got.first << "-" << got.last;
    }
    // The environment outlives this test, so the earlier value is put back, or the variable is
    // removed if there was none.
    if (saved) {
        setenv("TALVENORA_LAN_SYNC_PORTS", saved->c_str(), 1);
    } else {
        unsetenv("TALVENORA_LAN_SYNC_PORTS");
    }
}

TEST_F(LanCommands, StatusReportsTheErrorTextAndSortsRefusalsNewestFirst) {
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    {
        auto slot = owner->slot.read();
        auto c = slot->coordinator->read();
        auto st = c->state->write();
        // Two different error texts are set so the check shows which one is reported: the text
        // inside the failed status wins over last_error.
        st->status = lan::SyncStatus::failed("port in use");
        st->last_error = "older";
        // d1 and d3 share one time and d2 is a day later. The expected order d2, d1, d3 therefore
        // shows both newest first and equal times keeping their list order.
        st->removal_refusals = {{"d1", "x1", "not_administrator", "2026-01-01T00:00:00+00:00"},
                                {"d2", "x2", "restored_since", "2026-01-02T00:00:00+00:00"},
                                {"d3", "x3", "author_not_verified", "2026-01-01T00:00:00+00:00"}};
    }
    Json s = ok("local_sync_status");
    EXPECT_EQ(s["status"], "Error");
    EXPECT_EQ(s["last_error"], "port in use");
    std::vector<std::string> order;
    for (const auto& r : s["removal_refusals"]) order.push_back(r["byDeviceId"]);
    EXPECT_EQ(order, (std::vector<std::string>{"d2", "d1", "d3"}));
    EXPECT_EQ(
        core::dump_compact(s["removal_refusals"][0]),
        R"({"byDeviceId":"d2","deviceId":"x2","reason":"restored_since","refusedAt":"2026-01-02T00:00:00+00:00"})");
}

TEST_F(LanCommands, OrgHashLocalAddressAndHostName) {
    Json h = ok("local_sync_get_org_hash", {{"organizationId", "org-a"}});
    // The hash is the first 16 hex digits of the SHA-256, which is 8 of its 32 bytes.
    EXPECT_EQ(h, Json(core::sha256_hex("org-a").substr(0, 16)));
    EXPECT_TRUE(std::regex_match(h.get<std::string>(), std::regex("[0-9a-f]{16}")));
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the rest open.
    EXPECT_EQ(error("local_sync_get_org_hash", {{"organizationId", 5}}).rfind("invalid args `organizationId`", 0), 0u);
    Json ip = ok("local_sync_get_local_ip");
    // Null is a valid answer too, for a machine that has no local address to give.
    EXPECT_TRUE(ip.is_null() || std::regex_match(ip.get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    // The name the kernel gives this machine.
    std::ifstream kernel("/proc/sys/kernel/hostname");
    std::string name;
    std::getline(kernel, name);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(ok("local_sync_get_host_name"), Json(name));
}

// Before a start the id is the computer's own, 32 characters long. A start replaces it with the
// given deviceId, and a stop does not bring the old one back.
TEST_F(LanCommands, SyncDeviceIdIsThisComputersUntilAStart) {
    auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
    std::string own = lan::sync_device_id(*owner);
    EXPECT_EQ(own.size(), 32u);
    ok("local_sync_start", kStartA);
    EXPECT_EQ(lan::sync_device_id(*owner), "dev-a");
    ok("local_sync_stop");
    EXPECT_EQ(lan::sync_device_id(*owner), "dev-a");
}

}  // namespace
}  // namespace talvenora::testing
