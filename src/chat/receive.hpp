// What a computer does with chat frames that reach it from another computer:
// a sealed row (ChatEnvelope), a room key sealed to this device (ChatRoomKey)
// and a request for a room key (ChatRoomKeyRequest).
//
// Each operation decides what is stored and returns what must leave this
// computer (acknowledgements, key frames) and what the interface is told
// (events); the network code only routes. A frame that is refused stores
// nothing and says why.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "core/json.hpp"

namespace talvenora::chat {

// {message_id, by_device_id, for_device_id}: by_device_id applied the
// envelope of message_id that for_device_id sent.
struct ChatAck {
    std::string message_id;
    std::string by_device_id;
    std::string for_device_id;
};

struct ChatRoomKeyRequest {
    std::string room_id;
    std::string requesting_device_id;
};

// One interface event: name and payload.
struct ChatEvent {
    std::string name;
    core::Json payload;
};

// A computer as the receiving side sees it.
struct ChatNode {
    ChatEnv env;
    // The id LAN sync runs under (env.link->sync_device_id() in the program).
    std::string device_id;
    // This device's X25519 secret; none when it has no device key.
    std::optional<Key32> device_secret;
    // The signed-in user; none when nobody is signed in.
    std::optional<std::string> user_id;
    // True only when the open database belongs to the signed-in member's
    // organization: key answers are built only then.
    bool database_is_members_org = false;
    // The organization of the open database; none without one.
    std::optional<std::string> organization_id{};
};

// ---- envelopes -------------------------------------------------------------

struct EnvelopeResult {
    bool applied = false;
    // Why the envelope was not applied (empty when applied).
    std::string refused;
    // Not applied because this computer already holds the row or a newer
    // one: the envelope passed every check and would change nothing. Its
    // sender may stop offering it.
    bool already_held = false;
};

// Applies one received envelope addressed to this device. Before anything is
// written: the kind is known, the room key of its epoch is here, the row
// opens under it (its seal is the row's signature), the row is the
// envelope's and fits its kind, the sending device is known and verified
// here, its owner wrote the row, the local user has not left, and the author
// is (or, for a direct room, may only be) an active member. Then the room,
// its implicit members and the row are written in one transaction. Throws
// ChatError on a malformed row or a database failure; nothing is written then.
EnvelopeResult apply_chat_envelope_row(const ChatNode& node, const ChatEnvelopePayload& envelope);

// What receiving an envelope asks of the network and the interface.
struct EnvelopeReceipt {
    EnvelopeResult result;
    std::optional<ChatAck> ack;                  // to the sender; when applied or held already
    std::vector<ChatRoomKeyPayload> key_frames;  // a leave's rotation
    std::vector<ChatEvent> events;
};

// apply_chat_envelope_row, and when it applied: "sync://data-updated", the
// mention event when the signed-in user is mentioned, the acknowledgement,
// and for a leave the room's rotation; for a copy of one applied before, the
// acknowledgement alone. A refusal or error is written to the
// error output ("[SyncBridge] ...", the host's with "[LocalSync] ...") and
// yields an empty receipt. Never throws.
EnvelopeReceipt receive_chat_envelope(const ChatNode& node, const ChatEnvelopePayload& envelope,
                                      const char* log_tag = "[SyncBridge]");

// ---- room keys -------------------------------------------------------------

struct KeyFrameResult {
    // A key of a room stored or confirmed here; its epoch is held.
    bool stored = false;
    std::vector<ChatRoomKeyPayload> replies;  // answers to send back
    std::vector<ChatEvent> events;            // "chat://room-key"
    std::string refused;                      // why nothing happened
};

// A ChatRoomKey addressed to this device: stored for a direct or group room
// held here from a known, verified device of an active member, and a higher
// epoch only from the room's key authority (a group without one refuses it).
// For a room not held here yet (whose first envelope will create it) it is
// stored, only where that epoch has no key, from a known, verified device
// whose owner is this computer's user, or is the other user of the direct
// room the id stands for, or for a group's id. The room's epoch rises and "chat://room-key" is announced only
// when this computer holds that epoch's key; an entry that cannot be read is
// never replaced. Never throws.
KeyFrameResult apply_chat_room_key_frame(const ChatNode& node, const ChatRoomKeyPayload& frame);
// A ChatRoomKeyRequest: answered with the current key sealed to a known,
// verified requester whose owner is an active member. A request for a direct
// room this computer's user is the key authority of, and does not hold yet,
// creates the room and its first key here first. Never throws.
KeyFrameResult apply_chat_room_key_frame(const ChatNode& node, const ChatRoomKeyRequest& request);

// The frames of both kinds as the wire carries them.
core::Json room_key_frame_json(const ChatRoomKeyPayload& frame);
core::Json room_key_request_json(const ChatRoomKeyRequest& request);

// After the signed-in user opened a direct room whose key authority is the
// other user and whose first key is not here: asks for it (the authority's
// computers answer). Never fails.
void request_direct_room_key(const ChatEnv& env, const std::string& room_id);

// Group rooms learnt from another computer have no recorded creator: the one
// member row with role 'admin' is the creator and is recorded when seen.
// None when the room has no single admin row.
std::optional<std::string> record_group_creator(db::Connection& conn, const std::string& room_id);

}  // namespace talvenora::chat
