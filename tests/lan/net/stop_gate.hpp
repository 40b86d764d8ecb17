// A frame held in its handler until the test opens the gate, to show that a
// stop waits for the frame in hand instead of leaving it running against a
// link or server that is gone.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace talvenora::testing {

struct StopGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;

    // Called by the handler: returns once the test opens the gate.
    void hold() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }

    // Runs `stop` on a thread of its own, finds it still waiting while the
    // frame is held, then opens the gate and waits for the stop to return.
    template <class Stop>
    void expect_stop_waits(Stop stop) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            stop();
            stopped = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(stopped.load()) << "the stop returned while a frame was still in hand";
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
        stopper.join();
    }
};

}  // namespace talvenora::testing
