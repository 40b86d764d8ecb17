// A following computer's handling of the chat frames its host sends: sealed
// envelopes (applied and acknowledged), acknowledgements of its own
// envelopes, room keys and room-key requests, history requests forwarded by
// the host from another device of this user, and history chunks for this
// device. Staff chat does the work behind the chat port; a frame whose port
// member is missing is logged and left unacknowledged.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan/net/key_wait.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

// History requests this computer could not answer yet: the asking device's
// key row had not arrived here, or was not yet verified. The host forwards a
// request as soon as its own copy of the row is in, which may be before this
// computer's copy, and the asker does not ask again on the same connection.
struct HeldHistoryRequests {
    struct Entry {
        wire::ChatHistoryRequestPayload request;
        std::string user_id;  // the answering user when it was held
        std::chrono::steady_clock::time_point held_at;
    };
    // Guards `entries`.
    std::mutex mutex;
    std::vector<Entry> entries;  // one per asking device, oldest first
};
inline constexpr std::size_t kMaxHeldHistoryRequests = 16;
// The host takes an answer for as long; after that it would drop it.
inline constexpr std::chrono::minutes kHeldHistoryRequestAge{10};

// History chunks whose entries came before the room key that opens them. A
// device that never held a room's key (one that joined after the room was
// made) gets it with the answer, but the key can come after its chunk or be
// refused for a moment (the answering device's key row not yet verified
// here), and the asker does not ask for history again on the same
// connection: the chunk waits here, the room's key is asked for, and the
// chunk is applied again once a key of its room has arrived.
class KeyWaitingChunks {
public:
    using Clock = std::chrono::steady_clock;

    // Holds `chunk`, the oldest going past kMaxKeyWaitingChunks. True when
    // its room's key should be asked for now (at most once per
    // kKeyAskInterval for each room).
    bool hold(wire::ChatHistoryChunkPayload chunk, Clock::time_point now = Clock::now());
    // Takes out the chunks held for `room_id`, oldest first; those held
    // longer than kKeyWaitingAge are dropped instead.
    std::vector<wire::ChatHistoryChunkPayload> take(const std::string& room_id, Clock::time_point now = Clock::now());

private:
    struct Entry {
        wire::ChatHistoryChunkPayload chunk;
        Clock::time_point at;
    };

    // Guards `entries_` and `asked_`.
    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::map<std::string, Clock::time_point> asked_;  // by room id
};
// A chunk may weigh a few megabytes: only a few wait at once.
inline constexpr std::size_t kMaxKeyWaitingChunks = 8;

struct FollowerChat {
    std::shared_ptr<db::Pool> pool;
    // This device's id and the configured user, read when a frame is handled.
    std::function<std::string()> own_device_id;
    std::function<std::optional<std::string>()> user_id;
    core::EventBus* events = nullptr;
    // Sends one frame to the host; the failure's text or none. Unset: dropped.
    std::function<std::optional<std::string>(wire::SyncMessage)> reply;
    // Shared by the copies of this handler.
    std::shared_ptr<HeldHistoryRequests> held = std::make_shared<HeldHistoryRequests>();
    // Envelopes waiting for their room's key; shared by the copies too.
    std::shared_ptr<KeyWaitingEnvelopes> waiting = std::make_shared<KeyWaitingEnvelopes>();
    // History chunks waiting for their room's key; shared by the copies too.
    std::shared_ptr<KeyWaitingChunks> waiting_chunks = std::make_shared<KeyWaitingChunks>();
};

// One chat frame from the host. Never throws; failures are logged.
void handle_follower_chat_frame(const FollowerChat& chat, const wire::SyncMessage& frame);

// Called once device keys were re-checked: each held history request whose
// asking device now has a verified key row here is answered, once, while the
// same user is signed in; requests held longer than kHeldHistoryRequestAge at
// `now` are dropped unanswered. Never throws; failures are logged.
void answer_held_history_requests(const FollowerChat& chat,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace talvenora::lan
