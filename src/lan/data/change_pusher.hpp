// Delivery of this computer's change log by the core itself: every committed
// write that logged a change wakes the pusher, which waits a short window so
// that a burst of writes travels together, then sends every unsent entry in
// change-log order through the running coordinator (a follower to the
// hosting computer, the hosting computer to every follower) and marks the
// ones that left. Nothing depends on the interface naming a row.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace talvenora::core {
class SharedStates;
}

namespace talvenora::lan::data {

struct PusherTiming {
    // Writes committed within this window after the first go in one pass.
    std::chrono::milliseconds coalesce{200};
    // With nothing new, the change log is read again this often: a change
    // left behind (nobody connected, a refused change queued again) goes
    // once the link allows it.
    std::chrono::milliseconds sweep{15'000};
    // After a pass that left failures on an open link: 1 s doubling up to
    // the sweep interval.
    std::chrono::milliseconds first_retry{1'000};
};

// What one pass did.
struct PushOutcome {
    std::size_t sent = 0;
    std::size_t failed = 0;
    bool link_down = false;  // nothing could leave: stopped, no follower, reconnecting
};

// One pass: reads the unsent entries and sends them in order on the open
// database's sync pool; the delivered ones are marked sent. A link that
// stops taking frames (gone, its queue full past the send limit) ends the
// pass, as does `stopping` once set. Never throws.
PushOutcome push_pending_changes(core::SharedStates& states, const std::atomic<bool>* stopping = nullptr);

class ChangePusher {
public:
    explicit ChangePusher(core::SharedStates& states, PusherTiming timing = {});
    ~ChangePusher();
    ChangePusher(const ChangePusher&) = delete;
    ChangePusher& operator=(const ChangePusher&) = delete;

    // A logged change committed: a pass runs after the coalescing window.
    // Cheap and safe from any thread, including under a database lock.
    void notify() noexcept;
    // Ends the thread after the pass under way; idempotent.
    void stop();
    // The program stops: what was gathered since the last pass (a write
    // still in its coalescing window) is sent at once, waiting at most
    // `limit` for that pass, then the thread ends as stop() does.
    void finish(std::chrono::milliseconds limit);

private:
    void run();

    core::SharedStates& states_;
    PusherTiming timing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    bool finishing_ = false;  // finish() asked for a last pass, without the window
    bool finished_ = false;   // that pass is over (or none was needed)
    std::condition_variable last_pass_done_;
    std::atomic<bool> stop_flag_{false};  // read by a pass under way
    std::thread thread_;
};

// Starts the process's pusher for these states and points the database's
// `change_logged` hook at it. The returned pusher is stopped when destroyed;
// the hook then does nothing.
std::shared_ptr<ChangePusher> install_change_pusher(core::SharedStates& states);

}  // namespace talvenora::lan::data
