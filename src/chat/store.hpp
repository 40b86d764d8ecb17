// Rooms, memberships and messages of the staff chat, as the chat commands and
// the receiving side of LAN sync share them.
//
// Rows of the organization room are plain and travel as ordinary sync rows
// (their writes get change-log rows); rows of direct and group rooms have
// their bodies sealed with the room key at rest and travel only sealed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

inline constexpr const char* kNotMember = "You are not a member of this conversation.";

// Deterministic ids: lowercase SHA-256 hex of the texts shown.
std::string org_room_id(const std::string& organization_id);             // "chat:org:{org}"
std::string direct_room_id(const std::string& a, const std::string& b);  // "chat:direct:{min}:{max}"
std::string member_row_id(const std::string& room_id, const std::string& user_id);
std::string read_state_row_id(const std::string& room_id, const std::string& user_id);
std::string reaction_row_id(const std::string& message_id, const std::string& user_id, const std::string& emoji);

// "@[token]" mentions in order of first appearance; none for no text.
std::optional<std::vector<std::string>> extract_mentions(const std::optional<std::string>& text);
// The attachment-removed test over chat_messages.attachment_id, ending in
// "AS attachment_removed".
const std::string& attachment_removed_expression();

struct ChatRoom {
    std::string id;
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> created_by;
    std::vector<std::string> member_ids;
};
core::Json to_json(const ChatRoom& room);

struct ChatMessage {
    std::string id;
    std::string room_id;
    std::string sender_user_id;
    std::string kind;
    std::optional<std::string> body;
    std::string sent_at;
    std::optional<std::string> attachment_id;
    std::optional<std::string> file_name;
    std::optional<std::string> mime;
    std::optional<std::int64_t> byte_size;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> duration_ms;
    std::int64_t key_epoch = 0;
    bool body_unavailable = false;
    std::optional<std::string> edited_at;
    bool is_deleted = false;
    bool attachment_removed = false;
};
core::Json to_json(const ChatMessage& message);

// Throws ChatError kRoomNotFound, or DbError.
ChatRoom load_chat_room(db::Connection& conn, const std::string& room_id);
// Throws ChatError kRoomNotFound; false when the user may not use the room.
bool can_access_room(db::Connection& conn, const std::string& room_id, const std::string& user_id);
// Throws ChatError kRoomNotFound or kNotMember.
void require_room_access(db::Connection& conn, const std::string& room_id, const std::string& user_id);

// Each in its own write transaction; throw on failure (rolled back).
bool create_chat_room(db::Pool& pool, const std::string& room_id, const std::string& kind,
                      const std::optional<std::string>& title, const std::optional<std::string>& created_by,
                      const std::string& device_id);
// Adds the member, or makes a departed row active again keeping its role.
void add_room_member(db::Pool& pool, const std::string& room_id, const std::string& user_id, const std::string& role,
                     const std::string& device_id);
// Inside the caller's transaction: for an organization-room row, the field
// stamps of what the write changed and a change-log row; nothing for other
// rooms. Throws ChatError "log the {table} change: ...".
void log_org_room_change(db::Connection& conn, const std::string& table, const std::string& row_id,
                         const std::string& operation, const std::string& room_id, const std::string& device_id);

// One message by id with its body opened. Throws ChatError (no row) or DbError.
ChatMessage load_chat_message(db::Connection& conn, RoomKeyStore& keys, const std::string& message_id);
// Opens the sealed bodies of one room's messages; a body that does not open
// is marked unavailable. Each epoch's key is read once per call.
void open_message_bodies(db::Connection& conn, RoomKeyStore& keys, const std::string& room_id,
                         std::vector<ChatMessage>& messages);
// A room's messages newest first (limit clamped to 1..200, `before` strict),
// bodies opened; the listed live messages' search rows are refreshed.
std::vector<ChatMessage> read_message_page(db::Connection& conn, RoomKeyStore& keys, const std::string& room_id,
                                           const std::optional<std::string>& before, std::int64_t limit);

}  // namespace talvenora::chat
