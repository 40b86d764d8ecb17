// New room keys when a room's membership shrinks, relaying a locally edited
// row, and retiring the rooms of a user who left the organization. Each
// returns the frames that must leave this computer; sending them is the
// caller's.
#pragma once
#include <string>
#include <vector>

#include "chat/link.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

// On a computer of the room's key authority: the key of the next epoch
// (re-used when the store already holds one), stored, the room raised to it,
// and sealed to every verified device of the active members but this one.
// One rotation of a room at a time in this process, and the members are read
// under it, so two leaves handled at once give two epochs and the second
// leaver never receives the newer key. Empty elsewhere and on failure
// (logged); never throws.
std::vector<ChatRoomKeyPayload> rotate_room_key(const ChatEnv& env, const std::string& room_id,
                                                const std::string& device_id);

// Marks the user's active memberships of direct and group rooms as left;
// the ids of the rooms it retired. Never fails (problems are logged).
std::vector<std::string> retire_removed_user_rooms(db::Pool& pool, const std::string& user_id,
                                                   const std::string& device_id);

// After the organization's member roster changed: the users of private rooms
// no longer active in it (never this device's own user; nothing when the
// roster has no active member) are retired and their rooms' keys rotated;
// each key frame is sent over the link. Returns the frames made.
std::vector<ChatRoomKeyPayload> rotate_keys_after_roster_change(const ChatEnv& env);

// Fills access's roster slot with rotate_keys_after_roster_change and its
// sign-in slot with ensure_direct_room_keys.
void install_chat_roster_hook();

}  // namespace talvenora::chat
