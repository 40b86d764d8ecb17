// Room keys: one 32-byte key per (room, epoch), kept only in the key store;
// sealed chat rows and bodies at rest made with them; the room and device
// queries that distributing keys needs.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/link.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "crypto/cipher.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

// A chat failure whose what() is the text the caller passes on, raised with
// its code.
struct ChatError : core::CommandError {
    explicit ChatError(const core::CommandError& refusal) : core::CommandError(refusal) {}
};

using Key32 = crypto::Key32;

inline constexpr const char* kRoomNotFound = "Chat room not found.";
inline constexpr const char* kKeyNotHere =
    "This conversation's encryption key has not reached this device yet. Try sending again in a moment.";

std::string room_key_account(const std::string& room_id, std::int64_t epoch);

Key32 new_room_key();
// None for a missing, unreadable or malformed entry; never reports why.
std::optional<Key32> load_room_key(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch);
// Replaces any entry. Throws ChatError "store chat room key for {room}: {why}".
void store_room_key(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch, const Key32& key);
// Stores the key unless the epoch already has one: the same key succeeds
// without a write, a different readable key is refused, and so is an entry
// that exists but cannot be read now (a transient store failure must never
// let a new key replace the one an epoch's messages were sealed with). The
// read, compare and write of one (room, epoch) are atomic in this process.
// Throws ChatError.
void store_room_key_once(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch, const Key32& key);

// Standard base64 of a SealedEnvelope's JSON holding the key, sealed to the
// device's X25519 public key (base64). Throws ChatError.
std::string seal_room_key_for_device(const std::string& public_key_b64, const Key32& key);
Key32 open_sealed_room_key(const Key32& device_secret, const std::string& sealed_b64);

// The user whose computers introduce a room's keys: a group's creator, a
// direct room's byte-wise smallest member, nobody for the organization room.
std::optional<std::string> room_key_authority(const std::string& kind, const std::optional<std::string>& created_by,
                                              const std::vector<std::string>& members);

// Queries on a connection; a failed query reads as the empty answer.
std::optional<std::string> room_kind(db::Connection& conn, const std::string& room_id);
std::int64_t room_key_epoch(db::Connection& conn, const std::string& room_id);
std::vector<std::string> active_member_ids(db::Connection& conn, const std::string& room_id);
std::optional<std::string> room_created_by(db::Connection& conn, const std::string& room_id);
// (device id, public key) of every verified device of every active member.
std::vector<std::pair<std::string, std::string>> room_member_device_keys(db::Connection& conn,
                                                                         const std::string& room_id);

// The key new rows of a room are sealed with: none for the organization
// room, else (epoch, key). Throws ChatError kRoomNotFound or kKeyNotHere.
std::optional<std::pair<std::int64_t, Key32>> current_room_key(db::Connection& conn, RoomKeyStore& store,
                                                               const std::string& room_id);
// After a room was created or opened: the key authority's computer stores
// epoch 0's key when none is there, whoever made the room's row here, unless
// the room is past epoch 0 or holds messages (its key was then made
// elsewhere and is on its way). Never fails (a failure is logged).
void ensure_initial_room_key(const ChatEnv& env, const std::string& room_id, const std::string& user_id);
// When a user signs in: each direct room of theirs, opened here earlier by
// the other member, whose key this user's computers make and that has none
// gets its first key, sealed to the members' devices. Never fails.
void ensure_direct_room_keys(const ChatEnv& env, const std::string& user_id);
// On the key authority's computer: the current key sealed to every verified
// device of the active members, sent over the link. Never fails.
void seal_room_key_for_members(const ChatEnv& env, const std::string& room_id, const std::string& kind,
                               const std::optional<std::string>& created_by, const std::vector<std::string>& member_ids,
                               const std::string& user_id);

// ---- sealed rows and bodies ------------------------------------------------

// Base64 of the Ciphertext JSON of the row's compact JSON, the room id as
// associated data. Throws ChatError ("seal row: ...").
std::string seal_chat_row(const Key32& key, const std::string& room_id, const core::Json& row);
// The same for a row already written as compact JSON text (the caller wipes it).
std::string seal_chat_row_text(const Key32& key, const std::string& room_id, std::string_view row_json);
// Throws ChatError with the failing step's prefix. A row that opens but is
// not JSON names only the position, never what was read.
core::Json open_sealed_chat_row(const Key32& key, const std::string& room_id, const std::string& sealed);
// A body at rest: the Ciphertext JSON text of the UTF-8 text.
std::string seal_body(const Key32& key, const std::string& room_id, const std::string& text);
// The plain text of a body at rest, none when it does not open or is not UTF-8.
std::optional<std::string> open_body(const Key32& key, const std::string& room_id, const std::string& stored);

}  // namespace talvenora::chat
