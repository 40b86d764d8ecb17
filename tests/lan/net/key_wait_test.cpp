// What a computer keeps of envelopes that wait for their room's key: one
// copy of each envelope, the oldest given up past the cap or the age, and one ask
// for a room's key in each interval.
#include "lan/net/key_wait.hpp"

#include <gtest/gtest.h>

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using Clock = lan::KeyWaitingEnvelopes::Clock;

wire::ChatEnvelopePayload in_room(const std::string& room, const std::string& id) {
    wire::ChatEnvelopePayload e;
    e.room_id = room;
    e.message_id = id;
    return e;
}

std::vector<std::string> ids(const std::vector<wire::ChatEnvelopePayload>& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes) out.push_back(e.message_id);
    return out;
}

TEST(KeyWaitingEnvelopes, AsksOncePerRoomAndIntervalAndHandsBackOneRoomsEnvelopesInOrder) {
    lan::KeyWaitingEnvelopes waiting;
    const auto t0 = Clock::now();
    EXPECT_TRUE(waiting.hold(in_room("r1", "m1"), t0));
    EXPECT_FALSE(waiting.hold(in_room("r1", "m2"), t0 + std::chrono::seconds(1)));
    EXPECT_TRUE(waiting.hold(in_room("r2", "n1"), t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(waiting.hold(in_room("r1", "m1"), t0 + std::chrono::seconds(2))) << "held again, not twice";
    EXPECT_TRUE(waiting.hold(in_room("r1", "m3"), t0 + lan::kKeyAskInterval + std::chrono::seconds(1)));
    EXPECT_EQ(waiting.size(), 4u);
    // An edit of m1 is another envelope of the same message id: held beside it, not over it.
    auto edit = in_room("r1", "m1");
    edit.kind = "edit";
    edit.sealed_row_b64 = "edited";
    EXPECT_TRUE(waiting.holds(in_room("r1", "m1")));
    EXPECT_FALSE(waiting.holds(edit));
    waiting.hold(edit, t0 + lan::kKeyAskInterval + std::chrono::seconds(1));
    EXPECT_TRUE(waiting.holds(edit));
    EXPECT_EQ(waiting.size(), 5u);

    const auto later = t0 + lan::kKeyAskInterval + std::chrono::seconds(2);
    const auto r1 = waiting.take("r1", later);
    EXPECT_EQ(ids(r1), (std::vector<std::string>{"m1", "m2", "m3", "m1"}));
    EXPECT_EQ(r1.back().kind, "edit");
    EXPECT_FALSE(waiting.holds(in_room("r1", "m1")));
    EXPECT_TRUE(waiting.take("r1", later).empty());
    EXPECT_EQ(ids(waiting.take("r2", later)), std::vector<std::string>{"n1"});
}

TEST(KeyWaitingEnvelopes, GivesUpTheOldestPastTheCapAndEveryOnePastTheAge) {
    lan::KeyWaitingEnvelopes waiting;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i <= lan::kMaxKeyWaitingEnvelopes; ++i)
        waiting.hold(in_room("r1", "m" + std::to_string(i)), t0);
    EXPECT_EQ(waiting.size(), lan::kMaxKeyWaitingEnvelopes);
    const auto kept = waiting.take("r1", t0);
    ASSERT_EQ(kept.size(), lan::kMaxKeyWaitingEnvelopes);
    EXPECT_EQ(kept.front().message_id, "m1");

    waiting.hold(in_room("r1", "old"), t0);
    waiting.hold(in_room("r1", "new"), t0 + lan::kKeyWaitingAge);
    EXPECT_EQ(ids(waiting.take("r1", t0 + lan::kKeyWaitingAge + std::chrono::seconds(1))),
              std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace talvenora::testing
