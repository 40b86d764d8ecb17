// Delivery of this computer's change log by the core itself: every committed
// write that logged a change wakes the pusher, which waits a short window so
// that a burst of writes travels together, then sends every unsent entry in
// change-log order through the running coordinator (a follower to the
// hosting computer, the hosting computer to every follower) and marks the
// ones that left. Nothing depends on the interface naming a row.
//
// An entry counts as sent only once its frame has been written out to a
// link's socket, not when a link's queue took it: a frame still queued when
// the program stops (the host slow to read, the last moment before the stop)
// leaves its entry unsent, and the next start sends it. A follower whose
// host acknowledges changes waits for that word instead: a frame written
// just before its link reset may never have been applied, so an entry the
// host has not acknowledged when the link ends is sent again on the next
// one. The receivers drop a change they already hold, so an entry that goes
// twice does no harm.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lan/net/write_receipt.hpp"

namespace talvenora::core {
class SharedStates;
}
namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::lan::data {

struct PusherTiming {
    // Writes committed within this window after the first go in one pass.
    std::chrono::milliseconds coalesce{200};
    // With nothing new, the change log is read again this often: a change
    // left behind (a refused change queued again) goes by then at the latest.
    std::chrono::milliseconds sweep{15'000};
    // After a pass that left failures on an open link: 1 s doubling up to
    // the sweep interval.
    std::chrono::milliseconds first_retry{1'000};
};

// The change-log entries whose frames a link holds and has not yet
// delivered (written out, or acknowledged by a host that acknowledges), and
// those delivered and not yet marked sent. A pass leaves both
// alone; the written ones are marked sent by the next pass (or by
// ChangePusher::mark_written at the stop), and one dropped unwritten is
// sent again. Safe from any thread.
class SendsInFlight : public std::enable_shared_from_this<SendsInFlight> {
public:
    // `wake` runs (no lock of this ledger held) whenever a frame was written
    // out or dropped after its pass had handed it on.
    explicit SendsInFlight(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    // The receipt that goes with entry `id`'s frame; the entry is in flight
    // from now on.
    lan::SharedReceipt open(const std::string& id);
    // The frame never went (nothing to send, or the link refused it): the
    // entry leaves the ledger and nothing is told.
    void withdraw(const std::string& id, lan::WriteReceipt& receipt);
    // In flight, or written and not yet marked sent.
    bool busy(const std::string& id) const;
    std::size_t in_flight() const;
    // The entries written out since the last call; they stay busy until
    // done_marking() is told of them.
    std::vector<std::string> take_written();
    void done_marking(const std::vector<std::string>& ids);

private:
    enum class Stage { InFlight, Written, Marking };
    void told(const std::string& id, bool written);

    std::function<void()> wake_;
    mutable std::mutex mutex_;  // guards stages_
    std::map<std::string, Stage> stages_;
};

// What one pass did.
struct PushOutcome {
    std::size_t sent = 0;
    std::size_t failed = 0;
    bool link_down = false;  // nothing could leave: stopped, no follower, reconnecting
};

// One pass: marks sent the entries `sends` says were written out, then
// reads the unsent entries and sends, in order, those not in flight, on the
// open database's sync pool. An entry that has nothing to send is marked
// sent at once; one handed to a link waits in `sends` for its frame to
// leave. A link that stops taking frames (gone, its queue full past the send
// limit) ends the pass, as does `stopping` once set. Never throws.
PushOutcome push_pending_changes(core::SharedStates& states, SendsInFlight& sends,
                                 const std::atomic<bool>* stopping = nullptr);

// Runs on the process's runtime: a timer on its io_context says when the
// next pass is due, and the passes run one at a time on a lane of its worker
// pool. No thread is the pusher's own, and none waits while nothing is due.
// A pass that finds no link open waits for one to open (lan's
// link_opened_hook wakes it) or for the next sweep.
class ChangePusher {
public:
    ChangePusher(core::SharedStates& states, runtime::Runtime& runtime, PusherTiming timing = {});
    ~ChangePusher();
    ChangePusher(const ChangePusher&) = delete;
    ChangePusher& operator=(const ChangePusher&) = delete;

    // A logged change committed: a pass runs after the coalescing window.
    // Cheap and safe from any thread, including under a database lock.
    void notify() noexcept;
    // A link to another computer opened: what waited for one goes now.
    void link_opened() noexcept;
    // No pass starts after this; waits for the pass under way to end.
    // Idempotent.
    void stop();
    // The program stops: what was gathered since the last pass (a write
    // still in its coalescing window) is sent at once, waiting at most
    // `limit` for that pass, then the pusher stops as stop() does.
    void finish(std::chrono::milliseconds limit);
    // Once the links have stopped: the entries whose frames they wrote out
    // meanwhile are marked sent; every other one stays unsent for the next
    // start. Call after stop() or finish(). Never throws.
    void mark_written();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Starts the process's pusher for these states, on the runtime registered in
// them, and points the database's `change_logged` hook and lan's
// `link_opened_hook` at it. The returned pusher is stopped when destroyed;
// the hook then does nothing.
std::shared_ptr<ChangePusher> install_change_pusher(core::SharedStates& states);

}  // namespace talvenora::lan::data
