// Children started and let go: nothing of this process waits on them, and
// each is reaped once it has ended.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace talvenora::platform
