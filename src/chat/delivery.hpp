// The hosting computer's part in chat delivery: it routes envelopes and room
// keys to the devices connected to it, keeps per-device queues in its own
// database for the others (chat_delivery_queue, chat_room_key_queue), and
// hands a device its queues when it connects. The host applies envelopes
// addressed to itself like any receiver.
#pragma once
#include <string>
#include <vector>

#include "chat/receive.hpp"
#include "core/json.hpp"

namespace talvenora::chat {

// The host's connections as delivery needs them.
class HostConnections {
public:
    virtual ~HostConnections() = default;
    virtual bool is_connected(const std::string& device_id) = 0;
    // Sends the frame to each listed device; the devices it did not reach.
    virtual std::vector<std::string> send_directed(const core::Json& frame,
                                                   const std::vector<std::string>& device_ids) = 0;
};

core::Json chat_envelope_frame(const ChatEnvelopePayload& envelope);
core::Json chat_ack_frame(const ChatAck& ack);

// An envelope received from `from_device_id` (the host's own id for its own
// envelopes). One whose sender is not the connection's device is dropped.
// Unknown targets are dropped; the host applies it when addressed (and
// acknowledges it, rotating after a leave); connected targets get it at
// once, the others have it queued. Returns the interface events of the
// host's own apply. Never throws.
std::vector<ChatEvent> route_chat_envelope(const ChatNode& host, HostConnections& links,
                                           const std::string& from_device_id, const ChatEnvelopePayload& envelope);
// A key frame for another device: queued (the first queued key of a device,
// room and epoch stays), and sent at once when the device is connected.
// Never throws.
void route_room_key_frame(const ChatNode& host, HostConnections& links, const ChatRoomKeyPayload& frame);
// A device was admitted: its queued room keys that it is still entitled to
// (the others are deleted unsent), then its queued envelopes, each in seq
// order; delivery stops at the first item that does not reach it. A handed
// key or envelope stays queued until the device acknowledges it
// (clear_delivered_room_key, clear_delivered_envelope), so a connection that
// ends before the device applied it loses nothing: the next connection is
// handed it again. Never throws.
void deliver_chat_queues(const ChatNode& host, HostConnections& links, const std::string& device_id);

}  // namespace talvenora::chat
