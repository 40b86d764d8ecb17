// The pure stock replay: adjustments hiding older movements, clamped out
// movements, level samples, and the stock derived back before a stretch.
#include "inventory/stock_replay.hpp"

#include <gtest/gtest.h>

namespace talvenora::inventory {
namespace {

using D = MovementDirection;
using L = std::vector<ReplayMovement>;
using R = std::vector<ReceiptEntry>;

ReplayMovement mv(const std::string& id, std::int64_t position, D direction, double quantity,
                  const std::string& time = "2026-01-01T10:00:00.000000000Z",
                  std::optional<std::string> lot = std::nullopt) {
    return {id, time, std::move(lot), position, quantity, direction};
}

TEST(StockReplay, OutMovementsClampAtTheLevelTheyFind) {
    auto r =
        replay_stock_history(10, {}, L{mv("u1", 1, D::Out, 4), mv("a1", 2, D::In, 3), mv("u2", 3, D::Out, 20)}, {}, {});
    EXPECT_EQ(r.final_level, 0);
    ASSERT_EQ(r.outs.size(), 2u);
    EXPECT_FALSE(r.outs[0].clamped);
    EXPECT_TRUE(r.outs[1].clamped);
    EXPECT_EQ(r.outs[1].applied, 9);
    EXPECT_FALSE(r.adjusted);
}

TEST(StockReplay, AnAdjustmentCountsNewerMovementsAndHidesOlderOnes) {
    // The add is newer than the adjustment it precedes: counted in its net.
    auto r = replay_stock_history(0, {},
                                  L{mv("a", 1, D::In, 5, "2026-01-01T10:00:00.000000000Z"),
                                    mv("s", 2, D::Set, 8, "2026-01-01T09:00:00.000000000Z")},
                                  {}, {});
    EXPECT_EQ(r.final_level, 13);
    EXPECT_TRUE(r.adjusted);
    EXPECT_EQ(r.first_adjustment_position, 2);
    // A use older than the adjustment already seen is hidden.
    r = replay_stock_history(0, {},
                             L{mv("s", 1, D::Set, 8, "2026-01-01T09:00:00.000000000Z"),
                               mv("u", 2, D::Out, 2, "2026-01-01T08:00:00.000000000Z")},
                             {}, {});
    EXPECT_EQ(r.final_level, 8);
    ASSERT_EQ(r.outs.size(), 1u);
    EXPECT_FALSE(r.outs[0].clamped);
    // Same clock time: the larger id is the newer adjustment.
    r = replay_stock_history(0, L{mv("s-b", 0, D::Set, 1)}, L{mv("s-a", 1, D::Set, 4), mv("x", 2, D::In, 1)}, {}, {});
    EXPECT_FALSE(r.adjusted);     // s-a is hidden by the earlier s-b
    EXPECT_EQ(r.final_level, 1);  // x sorts after s-b, so it is newer and counts
}

TEST(StockReplay, SamplesSeeTheLevelBeforeTheMovementAtTheirPosition) {
    const std::vector<ReplayMovement> list = L{mv("a", 5, D::In, 2), mv("u", 6, D::Out, 1)};
    auto r = replay_stock_history(0, {}, list, {}, {7, 5});
    EXPECT_EQ(r.samples, (std::vector<LevelSample>{{5, 0}, {7, 1}}));
    // Lots ignore adjustments and never go below 0.
    auto l = stock_levels_at(1, L{mv("s", 1, D::Set, 50), mv("u", 2, D::Out, 3), mv("a", 3, D::In, 2)}, {3, 9});
    EXPECT_EQ(l.final_level, 2);
    EXPECT_EQ(l.samples, (std::vector<LevelSample>{{3, 0}, {9, 2}}));
}

TEST(StockReplay, StartingStockIsDerivedBackFromTheCurrentTotal) {
    const std::vector<ReceiptEntry> receipt = {{"rc-1", "2026-01-01T10:00:00.000000000Z", std::nullopt, 10}};
    // 12 - (10 - 2): the later use of 3 really took 2.
    EXPECT_EQ(starting_stock_before_order(12, {}, L{mv("u", 2, D::Out, 3)}, {{"u", 2.0}}, receipt), 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(starting_stock_before_order(5, {}, {}, {}, receipt), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[sync] a purchase order placement derived a negative starting stock (-5); using 0\n");
    EXPECT_EQ(starting_stock_before_order(5, {}, L{mv("s", 1, D::Set, 3)}, {}, {}), std::nullopt);
    // Receipts are replayed in byte order of their ids.
    auto r = replay_stock_history(0, L{mv("s", 0, D::Set, 0, "2026-01-01T10:00:00.000000000Z")}, {},
                                  R{{"rc-2", "2026-01-01T11:00:00.000000000Z", std::nullopt, 1},
                                    {"rc-10", "2026-01-01T09:00:00.000000000Z", std::nullopt, 5}},
                                  {});
    EXPECT_EQ(r.final_level, 1);  // rc-10 is older than the adjustment and hidden
}

}  // namespace
}  // namespace talvenora::inventory
