// A following computer's handling of the chat frames its host sends: sealed
// envelopes (applied and acknowledged), acknowledgements of its own
// envelopes, room keys and room-key requests, history requests forwarded by
// the host from another device of this user, and history chunks for this
// device. Staff chat does the work behind the chat port; a frame whose port
// member is missing is logged and left unacknowledged.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

struct FollowerChat {
    std::shared_ptr<db::Pool> pool;
    // This device's id and the configured user, read when a frame is handled.
    std::function<std::string()> own_device_id;
    std::function<std::optional<std::string>()> user_id;
    core::EventBus* events = nullptr;
    // Sends one frame to the host; the failure's text or none. Unset: dropped.
    std::function<std::optional<std::string>(wire::SyncMessage)> reply;
};

// One chat frame from the host. Never throws; failures are logged.
void handle_follower_chat_frame(const FollowerChat& chat, const wire::SyncMessage& frame);

}  // namespace talvenora::lan
