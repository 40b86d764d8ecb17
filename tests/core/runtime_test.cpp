// Faults escaping work on the runtime's threads reach the fault hook (which
// process entry points at the crash log) and the workers carry on.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

TEST(Runtime, FaultsOfTasksAndOfPlainHandlersReachTheHookAndWorkGoesOn) {
    std::mutex mutex;
    std::vector<std::string> faults;
    talvenora::runtime::Runtime::set_fault_hook([&](const std::string& text) {
        std::lock_guard lock(mutex);
        faults.push_back(text);
    });
    {
        talvenora::runtime::Runtime rt{1, 1};
        rt.spawn([] { throw std::runtime_error("task went wrong"); }, "sweeper");
        // A timer's handler runs on the io_context directly, not through spawn.
        boost::asio::steady_timer timer(rt.io(), std::chrono::milliseconds(1));
        timer.async_wait([](const boost::system::error_code&) { throw std::runtime_error("timer went wrong"); });
        std::promise<void> after;
        boost::asio::steady_timer later(rt.io(), std::chrono::milliseconds(50));
        later.async_wait([&](const boost::system::error_code&) { rt.spawn([&] { after.set_value(); }); });
        ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the only worker still runs work after both faults";
        rt.stop();
    }
    talvenora::runtime::Runtime::set_fault_hook({});
    std::lock_guard lock(mutex);
    std::sort(faults.begin(), faults.end());
    EXPECT_EQ(faults, (std::vector<std::string>{"handler: timer went wrong", "sweeper: task went wrong"}));
}
