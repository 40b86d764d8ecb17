// The practice's computers as the sync status reports them: those this one
// exchanges changes with, and those away since a moment with the changes
// logged here after it; a computer only heard by discovery is neither.
#include <gtest/gtest.h>

#include "lan/net/commands.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/state.hpp"
#include "lan_fixture.hpp"

namespace talvenora::testing {
namespace {

class AwayDevices : public LanFixture {
protected:
    // One change logged here, as written by `device`.
    void log_change(const std::string& id, const std::string& device) {
        sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
            "created_at, is_synced) VALUES ('" +
            id + "', 'patient', 'p-" + id + "', 'update', '{}', 1, '" + device + "', '2026-12-17T10:00:00Z', 0)");
    }
    template <class F>
    void with_state(F&& change) {
        auto owner = app_->states.try_get<lan::LocalSyncCoordinator>();
        auto slot = owner->slot.read();
        auto coordinator = slot->coordinator->read();
        change(*coordinator->state->write());
    }
};

TEST_F(AwayDevices, AConnectedComputerThatLeavesIsAwayWithWhatWasWrittenSince) {
    lan::CoordinatorState st;
    lan::note_device_connected(st, "dev-b", std::string("Surgery"));
    lan::note_device_connected(st, "dev-c", std::nullopt);
    log_change("c1", "dev-a");
    std::int64_t position = lan::change_log_position(*pool_);
    EXPECT_GT(position, 0);

    lan::note_device_away(st, "dev-b", position);
    // Never connected here (heard by discovery alone): not away either.
    lan::note_device_away(st, "dev-x", position);
    ASSERT_EQ(st.away_devices.size(), 1u);
    EXPECT_EQ(st.away_devices.at("dev-b").device_name, "Surgery");
    EXPECT_EQ(st.away_devices.at("dev-b").position, position);
    EXPECT_FALSE(st.away_devices.at("dev-b").since.empty());
    EXPECT_EQ(st.connected_devices.size(), 1u);
    EXPECT_TRUE(st.connected_devices.contains("dev-c"));

    // Written here and relayed from another computer: both wait for it; its own do not.
    log_change("c2", "dev-a");
    log_change("c3", "dev-c");
    log_change("c4", "dev-b");
    EXPECT_EQ(lan::changes_waiting_for(*pool_, "dev-b", position), 2);
    EXPECT_EQ(lan::changes_waiting_for(*pool_, "dev-b", 0), 3);

    // Back again: connected, no longer away, its name kept.
    lan::note_device_connected(st, "dev-b", std::nullopt);
    EXPECT_TRUE(st.away_devices.empty());
    EXPECT_EQ(st.connected_devices.at("dev-b"), "Surgery");
}

TEST_F(AwayDevices, TheStatusListsConnectedThenAwayComputersAndLeavesRevokedOnesOut) {
    EXPECT_EQ(ok("local_sync_status")["devices"], Json::array());
    log_change("c1", "dev-a");
    std::int64_t position = lan::change_log_position(*pool_);
    log_change("c2", "dev-a");
    with_state([&](lan::CoordinatorState& st) {
        lan::note_device_connected(st, "dev-c", std::nullopt);
        st.away_devices["dev-b"] = lan::AwayDevice{std::string("Surgery"), "2026-12-17T10:42:00Z", position};
        st.away_devices["dev-r"] = lan::AwayDevice{std::nullopt, "2026-12-17T09:00:00Z", 0};
        st.revoked_device_ids.insert("dev-r");
    });
    Json devices = ok("local_sync_status")["devices"];
    EXPECT_EQ(devices, Json::parse(R"([
        {"device_id": "dev-c", "device_name": null, "connected": true, "away_since": null, "pending_changes": 0},
        {"device_id": "dev-b", "device_name": "Surgery", "connected": false, "away_since": "2026-12-17T10:42:00Z",
         "pending_changes": 1}
    ])"))
        << devices.dump();
}

}  // namespace
}  // namespace talvenora::testing
