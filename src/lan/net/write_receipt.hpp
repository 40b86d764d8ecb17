// Word back from a link about one frame it took: whether the frame was
// written out to a socket. A sender that must not count a frame delivered
// while it still waits in a queue (the change log's entries) hands a receipt
// with it; the link says `written` once the frame has left, and a frame
// dropped unwritten (the link stopped or ended with it still queued) says
// so as its last copy goes.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace talvenora::lan {

class WriteReceipt {
public:
    // Called once: true when the frame was written out, false when every
    // copy of it went unwritten. It may run on any thread, with a lock of
    // the link's held, so it must only note and wake, never wait.
    using Told = std::function<void(bool written)>;

    explicit WriteReceipt(Told told) : told_(std::move(told)) {}
    ~WriteReceipt() { tell(false); }
    WriteReceipt(const WriteReceipt&) = delete;
    WriteReceipt& operator=(const WriteReceipt&) = delete;

    // The frame was written out (by any of the connections that carried it).
    void written() { tell(true); }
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
    std::atomic<bool> done_{false};
};
using SharedReceipt = std::shared_ptr<WriteReceipt>;

}  // namespace talvenora::lan
