// The messages the practice's computers exchange over their sync connections.
//
// Every message is one `SyncMessage`, sent as the compact JSON text
// {"type":"<variant>","payload":{...}} in one websocket text message. The
// payload records below list their fields in the order they are written; what
// each field takes when it is missing, and whether an absent optional field is
// left out or written as null, is fixed per field in one table that the writer
// and the reader share (fields.cpp), so the two cannot drift apart.
//
// Optional fields are std::optional; a field with a default when missing holds
// that default after default construction. JSON values (`field_value`,
// `entity_data`, `details`, chat row objects) are core::Json trees; an object
// inside one is written with its members in ascending byte order of their
// names and is read back that way, a repeated name keeping its last value.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace talvenora::core {
class JsonWriter;
}

namespace talvenora::lan::wire {

using core::Json;

// ---- Handshake and connection control ---------------------------------------

struct HandshakeChallengePayload {
    std::string challenge_b64{};
    std::optional<std::string> admission_pubkey_b64{};  // left out when absent
    // The hosting computer's proofs that it belongs to the practice, over the
    // connecting computer's session key and this challenge (see
    // host_proofs.hpp); each left out when absent.
    std::optional<std::string> host_device_id{};
    std::optional<std::string> host_proofs_b64{};  // comma-joined MACs
    std::optional<std::string> host_device_proof_b64{};
    bool operator==(const HandshakeChallengePayload&) const = default;
};

struct HandshakePayload {
    std::string device_id{};
    std::string org_hash{};
    std::string protocol_version{};
    std::optional<std::string> device_name{};  // null when absent
    std::int64_t last_sync_version = 0;
    std::optional<std::string> auth_signature_b64{};
    std::optional<std::int64_t> auth_timestamp{};
    std::optional<std::string> invite_code{};
    bool supports_encryption = false;  // false when missing
    std::optional<std::string> rekey_pubkey_b64{};
    std::optional<std::string> user_id{};
    std::optional<std::string> user_display_name{};
    std::optional<std::string> device_key_proof_b64{};
    std::optional<std::string> identity_assertion{};
    // A joiner's proof that it knows an invite code, in place of the code.
    std::optional<std::string> invite_proof_b64{};
    // A computer holding the practice's channel key proves it over the
    // transcript (see host_proofs.hpp).
    std::optional<std::string> org_key_proof_b64{};
    bool operator==(const HandshakePayload&) const = default;
};

struct HandshakeAckPayload {
    std::string device_id{};
    bool is_leader = false;
    std::int64_t current_sync_version = 0;
    std::uint64_t peer_count = 0;
    bool supports_encryption = false;  // false when missing
    std::optional<std::string> sealed_org_key_b64{};
    std::uint64_t org_key_epoch = 0;  // 0 when missing
    // The host's proofs that it belongs to the practice (see host_proofs.hpp).
    std::optional<std::string> invite_ack_proof_b64{};
    std::optional<std::string> leader_key_proofs_b64{};  // up to two, comma-joined
    std::optional<std::string> leader_device_proof_b64{};
    // The host answers every change the follower sends with a change id by
    // a ChangesApplied naming it (false when missing: an older host).
    bool acknowledges_changes = false;
    bool operator==(const HandshakeAckPayload&) const = default;
};

// The three fields of a crypto::Ciphertext, carried field for field.
struct EncryptedPayload {
    std::uint8_t v = 1;
    std::string n{};
    std::string c{};
    bool operator==(const EncryptedPayload&) const = default;
};

struct PingPayload {
    std::string timestamp{};
    bool idle = false;  // false when missing
    bool operator==(const PingPayload&) const = default;
};

struct PongPayload {
    std::string timestamp{};
    std::string original_timestamp{};
    bool operator==(const PongPayload&) const = default;
};

struct PeerRosterEntry {
    std::string device_id{};
    std::optional<std::string> user_id{};            // null when absent
    std::optional<std::string> user_display_name{};  // null when absent
    bool is_leader = false;
    bool is_away = false;  // false when missing
    bool operator==(const PeerRosterEntry&) const = default;
};

struct PeerRosterPayload {
    std::vector<PeerRosterEntry> entries{};
    bool operator==(const PeerRosterPayload&) const = default;
};

struct ErrorPayload {
    std::string code{};
    std::string message{};
    std::optional<Json> details{};  // null when absent; null read as absent
    bool operator==(const ErrorPayload&) const = default;
};

// ---- Entity changes -------------------------------------------------------

// The stamp of the last write of one field.
struct FieldTimestamp {
    std::string updated_at{};
    std::string device_id{};
    bool operator==(const FieldTimestamp&) const = default;
};

// Column name to the stamp of its last write. A repeated name keeps its last value.
using FieldTimestamps = std::map<std::string, FieldTimestamp>;

struct FieldChangePayload {
    std::string entity_type{};
    std::string entity_id{};
    std::string field_name{};
    Json field_value{};  // null is a present value (an empty column)
    std::string updated_at{};
    std::string device_id{};
    std::int64_t sync_version = 0;
    bool operator==(const FieldChangePayload&) const = default;
};

struct EntitySyncPayload {
    std::string entity_type{};
    std::string entity_id{};
    Json entity_data{};
    FieldTimestamps field_timestamps{};
    std::int64_t sync_version = 0;
    bool is_new = false;
    // The sender's change-log entry, for a host that acknowledges changes;
    // left out when absent (and never on a catch-up page).
    std::optional<std::string> change_id{};
    bool operator==(const EntitySyncPayload&) const = default;
};

struct EntityDeleteBody {
    Json entity_data{};
    FieldTimestamps field_timestamps{};
    bool operator==(const EntityDeleteBody&) const = default;
};

struct EntityDeletePayload {
    std::string entity_type{};
    std::string entity_id{};
    std::string deleted_at{};
    std::string device_id{};
    std::int64_t sync_version = 0;
    std::optional<EntityDeleteBody> body{};  // left out when absent
    std::optional<std::string> authority{};  // left out when absent; "" is present
    std::optional<std::string> change_id{};  // as EntitySyncPayload's
    bool operator==(const EntityDeletePayload&) const = default;
};

struct EntityRestorePayload {
    std::string entity_type{};
    std::string entity_id{};
    std::string restored_at{};
    std::string device_id{};
    std::int64_t sync_version = 0;
    std::optional<std::string> change_id{};  // as EntitySyncPayload's
    bool operator==(const EntityRestorePayload&) const = default;
};

struct ChangeRejectedPayload {
    std::string entity_type{};
    std::string entity_id{};
    bool operator==(const ChangeRejectedPayload&) const = default;
};

// The host's word that it is done with these changes of the follower's
// (applied, already held, or answered by its own refusal): each id is the
// change_id a change frame carried. Sent only for frames that carried one,
// so a follower that never names its changes never receives this kind.
struct ChangesAppliedPayload {
    std::vector<std::string> change_ids{};
    bool operator==(const ChangesAppliedPayload&) const = default;
};

struct RemovalRefusedPayload {
    std::string device_id{};
    std::string reason{};
    bool operator==(const RemovalRefusedPayload&) const = default;
};

// ---- Catch-up ---------------------------------------------------------------

// Written with the member names "entityType" and "records".
struct StuckCount {
    std::string entity_type{};
    std::int64_t records = 0;
    bool operator==(const StuckCount&) const = default;
};

struct UndeliveredReportPayload {
    std::vector<StuckCount> entries{};
    bool operator==(const UndeliveredReportPayload&) const = default;
};

struct SyncRequestPayload {
    std::int64_t since_version = 0;
    std::optional<std::vector<std::string>> entity_types{};  // null when absent
    bool retry_pass = false;                                 // false when missing
    std::string since_change_id{};                           // "" when missing
    bool operator==(const SyncRequestPayload&) const = default;
};

struct SyncResponsePayload {
    std::vector<EntitySyncPayload> changes{};
    std::vector<EntityDeletePayload> deletions{};
    std::vector<EntityRestorePayload> restorations{};  // empty when missing
    std::int64_t current_version = 0;
    bool has_more = false;
    std::int64_t since_version = 0;   // 0 when missing
    bool retry_pass = false;          // false when missing
    std::string sender_device_id{};   // "" when missing
    std::string current_change_id{};  // "" when missing
    bool restarted = false;           // false when missing
    bool operator==(const SyncResponsePayload&) const = default;
};

// ---- Snapshot and attachments ---------------------------------------------

// Table name to row count; a repeated name keeps its last value.
using EntityCounts = std::map<std::string, std::uint64_t>;

struct SnapshotChunkPayload {
    std::string invite_code{};
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 0;
    std::string data{};
    std::string checksum{};
    bool operator==(const SnapshotChunkPayload&) const = default;
};

struct SnapshotCompletePayload {
    std::string invite_code{};
    std::uint64_t total_size = 0;
    std::string final_checksum{};
    EntityCounts entity_counts{};
    std::optional<std::string> peer_auth_secret_b64{};
    std::optional<std::string> org_channel_key_b64{};
    bool snapshot_encrypted = false;  // false when missing
    std::optional<std::string> sealed_keys_b64{};
    bool operator==(const SnapshotCompletePayload&) const = default;
};

struct SnapshotRequestPayload {
    std::string invite_code{};
    std::string device_id{};
    std::optional<std::string> device_name{};           // null when absent
    std::optional<std::string> recipient_pubkey_b64{};  // left out when absent
    bool operator==(const SnapshotRequestPayload&) const = default;
};

struct AttachmentRequestPayload {
    std::string attachment_id{};
    bool operator==(const AttachmentRequestPayload&) const = default;
};

struct AttachmentChunkPayload {
    std::string attachment_id{};
    std::string sha256{};
    std::optional<std::string> mime_type{};  // left out when absent
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 0;
    std::string data{};
    bool operator==(const AttachmentChunkPayload&) const = default;
};

// ---- Chat ---------------------------------------------------------------------

struct ChatTypingPayload {
    std::string room_id{};
    std::string user_id{};
    bool operator==(const ChatTypingPayload&) const = default;
};

struct ChatRoomKeyPayload {
    std::string room_id{};
    std::int64_t epoch = 0;
    std::string sealed_key_b64{};
    std::string for_device_id{};
    std::string sender_device_id{};  // "" when missing
    bool operator==(const ChatRoomKeyPayload&) const = default;
};

struct ChatRoomKeyRequestPayload {
    std::string room_id{};
    std::string requesting_device_id{};
    bool operator==(const ChatRoomKeyRequestPayload&) const = default;
};

struct ChatEnvelopePayload {
    std::string message_id{};
    std::string room_id{};
    std::int64_t key_epoch = 0;
    std::string room_kind{};
    std::optional<std::string> room_title{};  // null when absent
    std::vector<std::string> targets{};
    std::string sender_device_id{};
    std::string sealed_row_b64{};
    std::string kind{};
    std::vector<std::string> member_user_ids{};     // empty when missing
    std::vector<std::string> mentions{};            // empty when missing
    std::optional<std::string> author_assertion{};  // omitted when absent
    bool operator==(const ChatEnvelopePayload&) const = default;
};

struct ChatAckPayload {
    std::string message_id{};
    std::string by_device_id{};
    std::string for_device_id{};
    bool operator==(const ChatAckPayload&) const = default;
};

// A ChatAck also acknowledges a room key to the host that queued it: its
// message_id then names the room and epoch (no message id takes this form),
// by_device_id the device that holds the key now and for_device_id the key's
// sender. The host deletes the queued key; a sender's outbox holds no entry
// of such an id, so a host that does not know the form passes it on harmlessly.
std::string room_key_ack_message_id(std::string_view room_id, std::int64_t epoch);
struct RoomKeyAckId {
    std::string room_id{};
    std::int64_t epoch = 0;
};
// The room and epoch a room-key acknowledgement names; none for any other id.
std::optional<RoomKeyAckId> parse_room_key_ack_message_id(std::string_view message_id);

struct ChatHistoryRequestPayload {
    std::string requesting_device_id{};
    std::vector<std::string> room_ids{};                     // empty when missing
    std::optional<std::string> since_hlc{};                  // null when absent
    std::map<std::string, std::string> since_hlc_by_room{};  // empty when missing
    bool operator==(const ChatHistoryRequestPayload&) const = default;
};

struct ChatHistoryRoom {
    std::string id{};
    std::string kind{};
    std::optional<std::string> title{};  // null when absent
    std::int64_t key_epoch = 0;
    bool operator==(const ChatHistoryRoom&) const = default;
};

struct ChatHistoryMessage {
    std::string id{};
    std::int64_t key_epoch = 0;
    std::string sealed_row_b64{};
    bool operator==(const ChatHistoryMessage&) const = default;
};

struct ChatHistoryChunkPayload {
    std::string for_device_id{};
    std::string responding_device_id{};
    ChatHistoryRoom room{};
    std::vector<Json> members{};
    std::vector<ChatHistoryMessage> messages{};
    std::vector<Json> read_state{};
    bool is_last = false;
    bool operator==(const ChatHistoryChunkPayload&) const = default;
};

// ---- The message ------------------------------------------------------------

// `AttachmentNotFound` carries the same record as `AttachmentRequest`; the
// wrapper keeps the two variants apart in the variant's types.
struct AttachmentNotFoundPayload : AttachmentRequestPayload {
    bool operator==(const AttachmentNotFoundPayload&) const = default;
};

// The 31 variants in their fixed order: the index is the variant's number.
using SyncMessage = std::variant<HandshakeChallengePayload,  // 0 HandshakeChallenge
                                 HandshakePayload,           // 1 Handshake
                                 HandshakeAckPayload,        // 2 HandshakeAck
                                 FieldChangePayload,         // 3 FieldChange
                                 EntitySyncPayload,          // 4 EntitySync
                                 EntityDeletePayload,        // 5 EntityDelete
                                 EntityRestorePayload,       // 6 EntityRestore
                                 ChangeRejectedPayload,      // 7 ChangeRejected
                                 UndeliveredReportPayload,   // 8 UndeliveredReport
                                 RemovalRefusedPayload,      // 9 RemovalRefused
                                 SyncRequestPayload,         // 10 SyncRequest
                                 SyncResponsePayload,        // 11 SyncResponse
                                 SnapshotChunkPayload,       // 12 SnapshotChunk
                                 SnapshotCompletePayload,    // 13 SnapshotComplete
                                 SnapshotRequestPayload,     // 14 SnapshotRequest
                                 AttachmentRequestPayload,   // 15 AttachmentRequest
                                 AttachmentChunkPayload,     // 16 AttachmentChunk
                                 AttachmentNotFoundPayload,  // 17 AttachmentNotFound
                                 EncryptedPayload,           // 18 Encrypted
                                 PingPayload,                // 19 Ping
                                 PongPayload,                // 20 Pong
                                 ChatTypingPayload,          // 21 ChatTyping
                                 PeerRosterPayload,          // 22 PeerRoster
                                 ChatRoomKeyPayload,         // 23 ChatRoomKey
                                 ChatRoomKeyRequestPayload,  // 24 ChatRoomKeyRequest
                                 ChatEnvelopePayload,        // 25 ChatEnvelope
                                 ChatAckPayload,             // 26 ChatAck
                                 ChatHistoryRequestPayload,  // 27 ChatHistoryRequest
                                 ChatHistoryChunkPayload,    // 28 ChatHistoryChunk
                                 ErrorPayload,               // 29 Error
                                 ChangesAppliedPayload>;     // 30 ChangesApplied

inline constexpr std::size_t kVariantCount = std::variant_size_v<SyncMessage>;
static_assert(kVariantCount == 31);

// The "type" text of a variant index.
std::string_view variant_name(std::size_t index);
inline std::string_view variant_name(const SyncMessage& m) {
    return variant_name(m.index());
}

// Thrown by the reader (with the position " at line L column C" at the end of
// what()) and by the writer.
struct WireError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The compact JSON text of a message: "type" then "payload", fields in their
// order, no blanks. Throws WireError when a value cannot be written (a JSON
// value holding no value at all).
std::string write_sync_message(const SyncMessage& message);
void write_sync_message(core::JsonWriter& out, const SyncMessage& message);

// write_sync_message that never fails: on a failure it writes the line
// "[local_sync] SyncMessage serialize failed: <why>" to standard error and
// returns the prepared "SERIALIZE_FAILED" error frame.
std::string sync_message_to_json(const SyncMessage& message);

// Reads one received frame in a single pass. Throws WireError; a failure
// never yields part of a message. Nesting is limited to 127 levels.
SyncMessage parse_sync_message(std::string_view text);

// An `Error` message with this code and message and no details.
SyncMessage sync_error_message(std::string_view code, std::string_view message);

// The `Pong` answer to a `Ping`: the current time (core::Clock, UTC, "+00:00",
// fraction of 0, 3, 6 or 9 digits) and the ping's timestamp text unchanged.
SyncMessage pong_for(const PingPayload& ping);

// True for the 11 variants that carry rows, fields, removals, undelivered
// counts, attachment bytes or chat content, which travel only sealed.
bool is_entity_data_frame(const SyncMessage& message);

// True for a frame whose rows or fields may name an attachment the receiver
// lacks: a document, a dental image or a chat message, alone or in a page,
// and a chat envelope.
bool may_name_attachment(const SyncMessage& message);

// A catch-up page as its payload object, as the frame writer writes it; the
// sync data layer measures pages with it.
std::string serialize_sync_response(const SyncResponsePayload& page);
// A length serialize_sync_response(page) never exceeds, found without writing
// the text.
std::size_t sync_response_length_bound(const SyncResponsePayload& page);
void serialize_sync_response(core::JsonWriter& out, const SyncResponsePayload& page);

// One member `name` whose value is the array of {"entityType","records"} objects.
void serialize_stuck_counts(core::JsonWriter& out, std::string_view name, const std::vector<StuckCount>& counts);

// The member "entity_counts": one member per table, the count unsigned.
void serialize_entity_counts(core::JsonWriter& out, const EntityCounts& counts);

// A field stamp map as its JSON object ({} when empty).
void serialize_field_timestamps(core::JsonWriter& out, const FieldTimestamps& stamps);

// Readers of a count map and a field stamp map from the JSON text of the
// object alone, or from a tree. They take the rules of the frame reader: a
// repeated name keeps its last value; counts are integers 0 to 2^64-1; a
// stamp needs both members, and a member given twice inside one is refused.
// Throw WireError.
EntityCounts parse_count_map(std::string_view json_text);
EntityCounts parse_count_map(const Json& value);
FieldTimestamps parse_field_timestamp(std::string_view json_text);
FieldTimestamps parse_field_timestamp(const Json& value);

}  // namespace talvenora::lan::wire
