// Children started and let go: nothing of this process waits on them, and
// each is reaped once it has ended.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace talvenora::platform {
namespace {

using namespace std::chrono_literals;

TEST(SpawnDetached, EndedChildrenAreReapedWithoutAWaitingThread) {
    ASSERT_EQ(unreaped_children(), 0u);
    spawn_detached({"sleep", "0.3"});
    spawn_detached({"true"});
    EXPECT_GE(unreaped_children(), 1u) << "the sleeping child counts until it ends";
    for (int i = 0; i < 500 && unreaped_children() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(unreaped_children(), 0u);
    EXPECT_THROW(spawn_detached({"no-such-program-here"}), SpawnError);
}

// The child's end is what the wait returns on: its status, a signal's
// number past 128, or a kill at the limit when it has not ended.
TEST(RunAndWait, AnswersWithTheChildsEndOrKillsItAtTheLimit) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
    };
    for (const Case& c : cases) EXPECT_EQ(run_and_wait(c.argv, 30s), c.status) << c.argv.back();

    try {
        run_and_wait({"sleep", "30"}, 100ms);
        ADD_FAILURE() << "a child still running at the limit must be refused";
    } catch (const SpawnError& e) {
        EXPECT_STREQ(e.what(), "sleep did not finish in time");
    }
    EXPECT_THROW(run_and_wait({"no-such-program-here"}, 1s), SpawnError);
}

}  // namespace
}  // namespace talvenora::platform
