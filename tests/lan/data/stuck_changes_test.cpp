// The per-peer tally of changes that keep failing to land, and of sync
// directions that stopped, on a migrated database file.
#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "fixture.hpp"
#include "lan/data/stuck.hpp"

namespace talvenora::testing {
namespace {

using lan::wire::ChangeKey;
using Keys = std::vector<ChangeKey>;

// Calls record_stuck_changes and record_stopped_direction on the database a_ and reads the
// resulting table back as text through rows(). Both calls write to sync_stuck_changes: a change is
// keyed by type, id and peer, and a stopped direction is a row with an empty id. Stored times come
// from the pinned clock, so a test calls pin() before the write whose minute it wants to see.
// Failure paths install a trigger with refuse_inserts_of() and compare standard error and the
// table afterwards.
class StuckChanges : public TwoComputers {
protected:
    void SetUp() override {
        TwoComputers::SetUp();
        pin(0);
    }
    void TearDown() override {
        // The clock source is shared by the whole process, so the pinned minute must not outlive
        // the test.
        core::Clock::set_source({});
        TwoComputers::TearDown();
    }
    void pin(int minute) {
        // 1767322800 is a multiple of 3600, so minute 0 is a full hour and pin(5) is stored with
        // "05" in the minutes place. Arguments have to stay below 60.
        core::Clock::set_source(
            [minute] { return core::TimePoint(std::chrono::seconds(1767322800) + std::chrono::minutes(minute)); });
    }
    // True means rows were written; false covers both a pass that changed nothing and a write that
    // failed.
    bool pass(const std::string& peer, const Keys& landed, const Keys& failed) {
        return lan::data::record_stuck_changes(*a_, peer, landed, failed);
    }
    // Every row as "type/id@peer passes first..last" (minutes), in key order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto conn = a_->acquire();
        auto st = conn->prepare(
            "SELECT entity_type, entity_id, peer_device_id, failed_passes, first_failed_at, last_failed_at "
            "FROM sync_stuck_changes ORDER BY entity_type, entity_id, peer_device_id");
        // In a time such as 2027-01-15T08:05:30 the minutes are the two characters from offset 14.
        auto minute = [](const std::string& at) { return at.substr(14, 2); };
        while (st.step())
            out.push_back(st.text(0) + "/" + st.text(1) + "@" + st.text(2) + " " + std::to_string(st.int64(3)) + " " +
                          minute(st.text(4)) + ".." + minute(st.text(5)));
        return out;
    }
    // A write the database refuses, for the failure paths.
    void refuse_inserts_of(const std::string& entity_type) {
        // A BEFORE INSERT trigger also fires when an upsert ends up updating, so counting a row
        // that already exists is refused too. The type goes into the SQL as it is and must not
        // contain a quote.
        a_->execute("CREATE TRIGGER refuse_stuck BEFORE INSERT ON sync_stuck_changes WHEN NEW.entity_type = '" +
                    entity_type + "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    }
};

TEST_F(StuckChanges, AChangeIsCountedPassByPassUntilItLands) {
    const ChangeKey p1{"patient", "p1"};
    // The count is what readers judge by: four failed passes are not yet
    // stuck (5 or more), the fifth is; the first failure's time stays.
    for (int i = 1; i <= 5; ++i) {
        pin(i);
        EXPECT_TRUE(pass("dev-b", {}, {p1}));
        // In the third round the row reads "patient/p1@dev-b 3 01..03".
        EXPECT_EQ(rows(),
                  std::vector<std::string>{"patient/p1@dev-b " + std::to_string(i) + " 01..0" + std::to_string(i)});
    }
    EXPECT_TRUE(pass("dev-b", {p1}, {}));
    EXPECT_TRUE(rows().empty());
}

TEST_F(StuckChanges, APassWritesOnlyWhatChanged) {
    const ChangeKey p1{"patient", "p1"}, p2{"patient", "p2"}, a1{"appointment", "a1"};
    pin(1);
    ASSERT_TRUE(pass("dev-b", {}, {p1, p2}));
    ASSERT_TRUE(pass("dev-c", {}, {p1}));
    const std::vector<std::string> before = rows();

    struct Case {
        const char* name;
        Keys landed, failed;
        bool wrote;
        std::vector<std::string> rows;
    };
    // The cases run in order on one table, so the rows expected by the last case build on what the
    // case before it removed.
    const std::vector<Case> cases = {
        {"nothing failed and nothing landed had a row", {a1}, {}, false, before},
        {"an empty pass", {}, {}, false, before},
        // The other peer's row of the same key stays.
        {"a landed change clears only this peer's row",
         {p1, a1},
         {},
         true,
         {"patient/p1@dev-c 1 01..01", "patient/p2@dev-b 1 01..01"}},
        {"landed and failed in one pass counts as failed",
         {p2},
         {p2},
         true,
         {"patient/p1@dev-c 1 01..01", "patient/p2@dev-b 2 01..02"}},
    };
    // The rows so far carry minute 01, so a write that should not have happened would show up as
    // 02.
    pin(2);
    for (const Case& c : cases) {
        EXPECT_EQ(pass("dev-b", c.landed, c.failed), c.wrote) << c.name;
        EXPECT_EQ(rows(), c.rows) << c.name;
    }
}

TEST_F(StuckChanges, AWriteThatFailsLeavesTheTableAsItWasAndTheSyncGoesOn) {
    const ChangeKey p1{"patient", "p1"}, p2{"patient", "p2"}, bad{"refused", "r1"};
    ASSERT_TRUE(pass("dev-b", {}, {p1, p2}));
    const std::vector<std::string> before = rows();
    // Installed after the first pass; only the key of type "refused" trips it.
    refuse_inserts_of("refused");

    ::testing::internal::CaptureStderr();
    // p1 is counted and p2 cleared before the refused insert; both roll back.
    EXPECT_FALSE(pass("dev-b", {p2}, {p1, bad}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[SyncBridge] could not record which changes from dev-b are stuck: Failed to count a failed pass: disk "
              "says no\n");
    EXPECT_EQ(rows(), before);
}

TEST_F(StuckChanges, AStoppedDirectionIsCountedAndClearedPerPeer) {
    using lan::data::kCatchUpNotBuilt;
    using lan::data::kChangesNotPrepared;
    pin(1);
    lan::data::record_stopped_direction(*a_, kCatchUpNotBuilt, "dev-b", true);
    pin(2);
    lan::data::record_stopped_direction(*a_, kCatchUpNotBuilt, "dev-b", true);
    lan::data::record_stopped_direction(*a_, kCatchUpNotBuilt, "dev-c", true);
    lan::data::record_stopped_direction(*a_, kChangesNotPrepared, "", true);
    // A change row of the same peer is not a direction row.
    ASSERT_TRUE(pass("dev-b", {}, {{kCatchUpNotBuilt, "x"}}));
    // Rows sort by type, then id, then peer, so both directions with an empty id come before the
    // change "x", although its peer is dev-b.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "__catch_up_not_built__/@dev-b 2 01..02", "__catch_up_not_built__/@dev-c 1 02..02",
                          "__catch_up_not_built__/x@dev-b 1 02..02", "__changes_not_prepared__/@ 1 02..02"}));

    // One successful build clears that peer's direction only.
    lan::data::record_stopped_direction(*a_, kCatchUpNotBuilt, "dev-b", false);
    lan::data::record_stopped_direction(*a_, kChangesNotPrepared, "", false);
    EXPECT_EQ(rows(), (std::vector<std::string>{"__catch_up_not_built__/@dev-c 1 02..02",
                                                "__catch_up_not_built__/x@dev-b 1 02..02"}));

    refuse_inserts_of(kCatchUpNotBuilt);
    ::testing::internal::CaptureStderr();
    lan::data::record_stopped_direction(*a_, kCatchUpNotBuilt, "dev-c", true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[SyncBridge] could not record the sync state toward dev-c: Failed to count a stopped sync direction: "
              "disk says no\n");
    // dev-c already had a row, and the refused second count leaves it at one pass.
    EXPECT_EQ(rows().front(), "__catch_up_not_built__/@dev-c 1 02..02");
}

}  // namespace
}  // namespace talvenora::testing
