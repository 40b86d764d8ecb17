// The coordination loop of a started coordinator: it acts only when the
// role, the presence of peers or the leader changes, reads the authority and
// the revoked devices from the open database, and starts the client for a
// follower through the loop's services.
#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/discovery.hpp"
#include "lan_fixture.hpp"

namespace talvenora::testing {
namespace {

using namespace std::chrono_literals;

class RecordingClient : public lan::ClientHandle {
public:
    explicit RecordingClient(std::atomic<int>& stops) : stops_(stops) {}
    void stop() override { ++stops_; }
    std::optional<std::string> send_sync_message(const Json& message) override {
        sent.push_back(message);
        return std::nullopt;
    }
    std::vector<Json> sent;

private:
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
    template <class F>
    bool eventually(F done) {
        auto end = std::chrono::steady_clock::now() + 10s;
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
    {
        auto c = coordinator()->read();
        auto st = c->state->write();
        lan::DiscoveredPeer p;
        p.device_id = "dev-0";
        p.ip_address = "127.0.0.1";
        p.ws_port = 41299;
        p.org_hash = *st->org_hash;
        p.last_seen = core::rfc3339(core::Clock::now());
        lan::accept_discovered_peer(*st, p, std::chrono::steady_clock::now());
    }
    ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
    EXPECT_EQ(connected_to, "dev-0");
    Json status = ok("local_sync_status");
    EXPECT_EQ(status["mode"], "Local");
    EXPECT_EQ(status["status"], "Connected");
    {
        auto c = coordinator()->read();
        auto st = c->state->read();
        EXPECT_EQ(st->authority, 2u);
        EXPECT_EQ(st->revoked_device_ids, (std::set<std::string>{"dev-gone"}));
    }
    // A full sync goes to the hosting device through the client.
    ok("local_sync_request_full_sync", {{"deviceId", "dev-self"}});
    ok("local_sync_request_full_sync", {{"deviceId", "dev-self"}, {"entityTypes", Json::array()}});
    ASSERT_EQ(client->sent.size(), 2u);
    EXPECT_EQ(
        core::dump_compact(client->sent[0]),
        R"({"type":"SyncRequest","payload":{"since_version":0,"entity_types":null,"retry_pass":false,"since_change_id":""}})");
    EXPECT_EQ(client->sent[1]["payload"]["entity_types"], Json::array());

    // Unchanged ticks start nothing more.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(starts.load(), 1);

    ok("local_sync_stop");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(ok("local_sync_status")["mode"], "Offline");
    EXPECT_EQ(error("local_sync_request_full_sync", {{"deviceId", "dev-self"}}), "Not connected to any sync network");
}

}  // namespace
}  // namespace talvenora::testing
