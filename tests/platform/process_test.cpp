// Children started and let go: nothing of this process waits on them, and
// each is reaped once it has ended.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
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

// A start that fails at any step leaves no descriptor of its pipes open: a
// line longer than one pipe write takes, or a program that is not there.
TEST(PipedChild, AFailedStartLeavesNothingOpen) {
    auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    EXPECT_FALSE(start_piped_child("/bin/cat", std::string(1 << 20, 'x'), 3));
    EXPECT_FALSE(start_piped_child("/no/such/program-here", "line\n", 3));
    EXPECT_EQ(open_descriptors(), before);

    // A child that starts is ended by its terminate and reaped by the wait.
    auto child = start_piped_child("/bin/cat", "line\n", 3);
    ASSERT_TRUE(child);
    terminate_child(child->pid);
    EXPECT_EQ(wait_for_child(child->pid), 128 + 15);
}

}  // namespace
}  // namespace talvenora::platform
