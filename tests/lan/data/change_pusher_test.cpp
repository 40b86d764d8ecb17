// The change log's pusher runs on the process's runtime: it starts no thread
// of its own, and a stop or a finish ends it with nothing of it left running.
#include "lan/data/change_pusher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>

#include "core/state.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::lan::data {
namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST(ChangePusher, RunsOnTheRuntimeAndLeavesNoThreadBehind) {
    // One I/O thread and one worker, started before the count: the pool
    // starts its threads as work first comes.
    runtime::Runtime rt(1, 1, 0);
    rt.spawn_blocking([] {}).get();
    core::SharedStates states;  // no coordinator: every pass finds the link down
    const std::size_t before = threads_of_this_process();
    for (bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished" : "stopped");
        ChangePusher pusher(states, rt, PusherTiming{10ms, 20ms, 10ms});
        pusher.notify();
        pusher.link_opened();
        EXPECT_EQ(threads_of_this_process(), before) << "the pusher started a thread of its own";
        if (finish)
            pusher.finish(10s);
        else
            pusher.stop();
        pusher.notify();  // after the end: nothing is scheduled, nothing fails
        EXPECT_EQ(threads_of_this_process(), before);
    }
}

}  // namespace
}  // namespace talvenora::lan::data
