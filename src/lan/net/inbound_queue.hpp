// The follower's receiving end for what the host sends: one consumer applies
// the frames in the order they arrived, so a deletion and a restoration of
// one row can never land swapped.
//
// The session hands every frame to push() on the link's lane. Chat frames
// go straight to the chat handler (unset: dropped with one line and not
// acknowledged, so the sender offers them again). Every other frame waits in
// the queue; while the frames waiting reach the byte cap, push() does not
// return, so the session reads no more until the consumer catches up.
//
// The consumer, per frame: a SyncRequest is answered with a page of this
// device's own log; anything else goes to the frame applier; a change that
// landed (the applier reports it applied) clears its stuck rows toward every
// peer; a catch-up page whose next request it alone decides has that
// request sent before it applies (so the host builds the next page while
// this one applies: at most one page ahead), otherwise the next request, when
// one is due, is sent after it applied;
// after a device-key row was received, the other devices' keys are checked
// again (a failure, or no chat on this build, is passed over). Replies go
// through `reply`.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lan/net/client.hpp"
#include "lan/wire/messages.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

inline constexpr std::size_t kInboundByteCap = std::size_t{64} * 1024 * 1024;

struct InboundOptions {
    std::shared_ptr<db::Pool> pool;
    // This device's id, read when a frame is handled.
    std::function<std::string()> own_device_id;
    core::EventBus* events = nullptr;
    // The running organization's hash, for re-verifying device keys.
    std::string org_hash;
    // Sends a reply to the host; the failure's text or none. Unset: replies
    // are dropped.
    std::function<std::optional<std::string>(wire::SyncMessage)> reply;
    // Handles one chat frame; unset: chat frames are dropped.
    std::function<void(wire::SyncMessage)> chat;
    // Runs after device keys were re-checked following a device-key write
    // (held chat requests are answered then), and at least once every
    // `recheck_interval` between frames, however steadily they come, since a
    // key may also be verified elsewhere (the chat catch-up of a new
    // connection, a copy of the practice); unset: nothing.
    std::function<void()> device_keys_checked;
    // Runs after a frame that may name an attachment (a document, an image,
    // a chat message) was handled, so that a file this computer lacks is
    // asked for at once rather than at the next pass; unset: nothing.
    std::function<void()> attachments_named;
    std::chrono::milliseconds recheck_interval{5000};
    std::size_t byte_cap = kInboundByteCap;
};

class InboundQueue : public std::enable_shared_from_this<InboundQueue> {
public:
    static std::shared_ptr<InboundQueue> start(InboundOptions options);
    ~InboundQueue();
    InboundQueue(const InboundQueue&) = delete;
    InboundQueue& operator=(const InboundQueue&) = delete;

    // Takes one frame in arrival order; waits while the cap's worth of
    // frames wait. A frame pushed after stop() is dropped.
    void push(wire::SyncMessage frame);
    // The session's inbound slot: push() on this queue, which the handler
    // owns from then on (dropping the handler stops the queue).
    InboundHandler handler();
    // Ends the consumer after the frame in hand; frames still waiting are
    // dropped (catch-up offers their data again). Does not wait; the
    // destructor waits for that frame and joins the consumer.
    void stop();
    // Bytes of the frames waiting now.
    std::size_t waiting_bytes() const;

    struct State;

private:
    explicit InboundQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    runtime::TaskGroup consumer_;
};

// True for the frames the chat handler takes: every chat variant but typing.
bool goes_to_chat_handler(const wire::SyncMessage& frame);

}  // namespace talvenora::lan
