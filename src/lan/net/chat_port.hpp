// What the sync connections ask of staff chat: device keys, applying received
// envelopes, room keys and history chunks, room-key rotation, building history
// for another device, and handing a device its queued chat frames.
//
// The connection code calls through chat_port(); staff chat sets its
// functions once at process start, before sync runs. Every member starts out
// throwing ChatUnavailable, whose what() reads "<what> is not available in
// this build". A frame that needs a missing member is logged and left
// unacknowledged, so its sender keeps it in its outbox and offers it again.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

struct ChatUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void throw_chat_unavailable(const char* what);

// What became of a received envelope on this computer.
enum class EnvelopeApplied {
    Applied,      // written here now
    AlreadyHeld,  // a copy seen before: the row or a newer one is here
    NotTaken,     // refused; nothing written
};

// Hands one frame to the device a queue belongs to; true when it was taken.
using ChatFrameSender = std::function<bool(const wire::SyncMessage& frame)>;

// Sends one envelope of the outbox again; the failure's text or none.
using ChatEnvelopeResender = std::function<std::optional<std::string>(wire::ChatEnvelopePayload envelope)>;

struct ChatPort {
    // ---- Device keys -------------------------------------------------------------
    // The ids of all live device keys.
    std::function<std::set<std::string>(db::Pool&)> active_device_ids = [](db::Pool&) -> std::set<std::string> {
        throw_chat_unavailable("Reading the device keys");
    };
    // The user whose live device key `device_id` is; none when there is none.
    std::function<std::optional<std::string>(db::Pool&, const std::string& device_id)> device_owner =
        [](db::Pool&, const std::string&) -> std::optional<std::string> {
        throw_chat_unavailable("Reading a device's owner");
    };
    // True when the live device key `device_id` has its identity verified here.
    std::function<bool(db::Pool&, const std::string& device_id)> device_identity_verified =
        [](db::Pool&, const std::string&) -> bool { throw_chat_unavailable("Reading a device's verification"); };
    // Re-checks the identity assertion of every other live device key.
    std::function<void(db::Pool&, const std::string& org_hash, const std::string& own_device_id)> reverify_device_keys =
        [](db::Pool&, const std::string&, const std::string&) { throw_chat_unavailable("Re-verifying device keys"); };

    // ---- Envelopes -----------------------------------------------------------------
    // Opens the envelope's row with its room key and applies it. AlreadyHeld:
    // the row (or a newer one) is here already, nothing was written, and the
    // sender may be acknowledged. NotTaken: refused (its key is missing, say),
    // so that the sender offers it again.
    std::function<EnvelopeApplied(db::Pool&, const wire::ChatEnvelopePayload&, const std::string& own_device_id)>
        apply_chat_envelope_row =
            [](db::Pool&, const wire::ChatEnvelopePayload&, const std::string&) -> EnvelopeApplied {
        throw_chat_unavailable("Applying a chat envelope");
    };

    // Removes the outbox entry of a message for the device that acknowledged it.
    std::function<void(db::Pool&, const std::string& message_id, const std::string& by_device_id)>
        clear_chat_outbox_entry = [](db::Pool&, const std::string&, const std::string&) {
            throw_chat_unavailable("Clearing the chat outbox");
        };

    // One pass over this computer's chat outbox: entries past their attempt
    // limit dropped, the others counted one attempt more, then each waiting
    // envelope handed to `send` once, addressed to every device it waits for.
    std::function<void(db::Pool&, const ChatEnvelopeResender& send)> resend_chat_outbox =
        [](db::Pool&, const ChatEnvelopeResender&) { throw_chat_unavailable("Resending the chat outbox"); };

    // ---- Room keys -------------------------------------------------------------------
    // True when this computer holds the key of `room_id` at `epoch`.
    std::function<bool(db::Pool&, const std::string& room_id, std::int64_t epoch)> room_key_held =
        [](db::Pool&, const std::string&, std::int64_t) -> bool { throw_chat_unavailable("Reading a room key"); };
    // Takes a `ChatRoomKey` sealed to this device, or answers a
    // `ChatRoomKeyRequest` with the key sealed to the requester when it can.
    std::function<std::optional<wire::ChatRoomKeyPayload>(db::Pool&, const wire::SyncMessage& frame,
                                                          const std::string& own_device_id, core::EventBus* events)>
        apply_chat_room_key_frame = [](db::Pool&, const wire::SyncMessage&, const std::string&,
                                       core::EventBus*) -> std::optional<wire::ChatRoomKeyPayload> {
        throw_chat_unavailable("Applying a chat room key");
    };
    // Where this device holds the room's key authority: a new key at the next
    // epoch, stored, and one `ChatRoomKey` frame per verified member device.
    std::function<std::vector<wire::SyncMessage>(db::Pool&, const std::string& room_id,
                                                 const std::string& own_device_id)>
        rotate_room_key = [](db::Pool&, const std::string&, const std::string&) -> std::vector<wire::SyncMessage> {
        throw_chat_unavailable("Rotating a room key");
    };

    // ---- History ---------------------------------------------------------------------------
    // One chunk per direct or group room of `user_id`, each for the requester.
    std::function<std::vector<wire::ChatHistoryChunkPayload>(db::Pool&, const std::string& user_id,
                                                             const wire::ChatHistoryRequestPayload& request)>
        build_chat_history_chunks = [](db::Pool&, const std::string&, const wire::ChatHistoryRequestPayload&)
        -> std::vector<wire::ChatHistoryChunkPayload> { throw_chat_unavailable("Building chat history"); };
    // The room keys that open the entries of `chunks`, each sealed to the
    // asking device, which must be a verified device of `user_id`; they go
    // before the chunks.
    std::function<std::vector<wire::ChatRoomKeyPayload>(
        db::Pool&, const std::string& user_id, const std::string& own_device_id,
        const std::string& requesting_device_id, const std::vector<wire::ChatHistoryChunkPayload>& chunks)>
        history_room_keys =
            [](db::Pool&, const std::string&, const std::string&, const std::string&,
               const std::vector<wire::ChatHistoryChunkPayload>&) -> std::vector<wire::ChatRoomKeyPayload> {
        throw_chat_unavailable("Sealing the keys of chat history");
    };
    // Stores a chunk another device built for this one. True when some of
    // its entries were left for want of a room key not held here: the chunk
    // is applied again once that room's key has arrived.
    std::function<bool(db::Pool&, const wire::ChatHistoryChunkPayload&, const std::string& own_device_id,
                       core::EventBus* events)>
        apply_chat_history_chunk = [](db::Pool&, const wire::ChatHistoryChunkPayload&, const std::string&,
                                      core::EventBus*) -> bool { throw_chat_unavailable("Applying chat history"); };

    // ---- Queues --------------------------------------------------------------------------------
    // Queues an envelope (the payload of its frame as JSON text) for a device
    // that is not connected, then trims the queue by age, per device and
    // overall. Throws when the row could not be queued.
    std::function<void(db::Pool&, const std::string& device_id, const std::string& envelope_json)> queue_chat_envelope =
        [](db::Pool&, const std::string&, const std::string&) { throw_chat_unavailable("Queueing a chat envelope"); };
    // Queues a room key for its device (once per device, room and epoch), then
    // trims that device's key queue. Throws when the row could not be queued.
    std::function<void(db::Pool&, const wire::ChatRoomKeyPayload&)> queue_chat_room_key =
        [](db::Pool&, const wire::ChatRoomKeyPayload&) { throw_chat_unavailable("Queueing a chat room key"); };
    // Hands a device that has just connected its queued room keys, then its
    // queued envelopes, through `send`. A room key the device is no longer
    // entitled to is deleted unsent; the others, and the envelopes, stay
    // until the device acknowledges them (clear_chat_room_key_delivery,
    // clear_chat_delivery), so one handed to a connection that ended first is
    // handed over again.
    std::function<void(db::Pool&, const std::string& device_id, const ChatFrameSender& send)> deliver_chat_queues =
        [](db::Pool&, const std::string&, const ChatFrameSender&) {
            throw_chat_unavailable("Delivering queued chat frames");
        };
    // The device acknowledged the message: its queued envelopes of that
    // message are deleted. Throws when the delete failed.
    std::function<void(db::Pool&, const std::string& device_id, const std::string& message_id)> clear_chat_delivery =
        [](db::Pool&, const std::string&, const std::string&) { throw_chat_unavailable("Clearing a chat delivery"); };
    // The device holds the room's key of that epoch: its queued key is
    // deleted. Throws when the delete failed.
    std::function<void(db::Pool&, const std::string& device_id, const std::string& room_id, std::int64_t epoch)>
        clear_chat_room_key_delivery = [](db::Pool&, const std::string&, const std::string&, std::int64_t) {
            throw_chat_unavailable("Clearing a delivered chat room key");
        };
};

// The process-wide port.
ChatPort& chat_port();

// After an envelope was applied on this computer: "sync://data-updated" for
// its message, and "chat://mention" when it mentions the user who owns
// `own_device_id`. Nothing without an event bus.
void announce_applied_envelope(core::EventBus* events, db::Pool& pool, const std::string& own_device_id,
                               const wire::ChatEnvelopePayload& envelope);

}  // namespace talvenora::lan
