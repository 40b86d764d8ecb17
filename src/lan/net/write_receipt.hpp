// Word back from a link about one frame it took: whether the frame was
// delivered. A sender that must not count a frame delivered while it still
// waits in a queue (the change log's entries) hands a receipt with it; the
// link says `written` once the frame has left, or, for a change-log entry
// sent to a host that acknowledges changes, once that host has said it is
// done with it. A frame dropped undelivered (the link stopped or ended with
// it still queued, or written and never acknowledged) says so as its last
// copy goes.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace talvenora::lan {

class WriteReceipt {
public:
    // Called once: true when the frame was written out, false when every
    // copy of it went unwritten. It may run on any thread, with a lock of
    // the link's held, so it must only note and wake, never wait.
    using Told = std::function<void(bool written)>;

    // `change_id` names the change-log entry the frame carries, for a host
    // that acknowledges changes; empty for any other frame.
    explicit WriteReceipt(Told told, std::string change_id = {})
        : told_(std::move(told)), change_id_(std::move(change_id)) {}
    ~WriteReceipt() { tell(false); }
    WriteReceipt(const WriteReceipt&) = delete;
    WriteReceipt& operator=(const WriteReceipt&) = delete;

    // The frame was delivered (written out by any of the connections that
    // carried it, or acknowledged).
    void written() { tell(true); }
    const std::string& change_id() const { return change_id_; }
    // The frame never went to a link: nothing is told.
    void withdraw() { done_.store(true); }

private:
    void tell(bool written) noexcept {
        if (done_.exchange(true) || !told_) return;
        try {
            told_(written);
        } catch (...) {
            // A receipt's word is advice: a sender that missed it sends the
            // entry again, and the receiver drops what it already has.
        }
    }

    Told told_;
    const std::string change_id_;
    std::atomic<bool> done_{false};
};
using SharedReceipt = std::shared_ptr<WriteReceipt>;

}  // namespace talvenora::lan
