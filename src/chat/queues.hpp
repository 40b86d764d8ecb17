// The hosting computer's two chat queues in its own database: sealed
// envelopes (chat_delivery_queue) and sealed room keys (chat_room_key_queue)
// kept for devices that are not connected, each insert followed by its trims.
// Both the in-process hub and the sync connections queue through here.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/link.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::chat {

// Rows older than this are dropped when their device's queue grows.
inline constexpr int kChatQueueAgeDays = 30;
inline constexpr std::int64_t kDeliveryQueuePerDevice = 500;
inline constexpr std::int64_t kDeliveryQueueOverall = 20000;
inline constexpr std::int64_t kRoomKeyQueuePerDevice = 200;

// Appends `envelope_json` (the payload of a ChatEnvelope frame of message
// `message_id`) to the queue of `device_id` at its next sequence number (the
// row's id names the device, the number and the message, so that the
// message's acknowledgement finds it without opening the envelopes) and, in
// the same transaction,
// trims that device's rows past the age limit, its oldest past the
// per-device cap and the oldest of the whole queue past the overall cap.
// Throws when the row could not be queued ("<step>: <error>"); a failed trim
// is ignored.
void queue_delivery_envelope(db::Pool& pool, const std::string& device_id, const std::string& message_id,
                             std::string_view envelope_json);

// Appends the key to its device's queue unless one for the same device, room
// and epoch is queued already, and trims that device's rows by age and cap
// in the same transaction.
// Throws when the row could not be queued; a failed trim is ignored.
void queue_delivery_room_key(db::Pool& pool, const ChatRoomKeyPayload& key);

// The device acknowledged the message: its queued envelopes of that message
// are deleted. Until then a handed-over envelope stays queued, so that one
// handed to a connection that ended before the device applied it is handed
// over again at the device's next connection. Throws when the delete failed.
void clear_delivered_envelope(db::Pool& pool, const std::string& device_id, const std::string& message_id);

// The device holds the room's key of that epoch now: its queued key is
// deleted. A key stays queued until then, handed over at each connection of
// the device (a device that never says so keeps it until the age limit).
// Throws when the delete failed.
void clear_delivered_room_key(db::Pool& pool, const std::string& device_id, const std::string& room_id,
                              std::int64_t epoch);

}  // namespace talvenora::chat
