// The chat's writes: messages, edits, deletions, reactions, read markers and
// room membership. Each write is one transaction; what follows its commit
// (delivery to the other computers) is best effort and never fails the call.
// Failures are thrown (ChatError, core::CommandError or DbError) with the
// text the interface shows.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/link.hpp"
#include "chat/store.hpp"
#include "core/json.hpp"

namespace talvenora::chat {

inline constexpr const char* kAttachmentNotFound = "Attachment not found.";

struct AttachmentMeta {
    std::string attachment_id;
    std::string file_name;
    std::string mime;
    std::int64_t byte_size = 0;
    std::string sha256;
    std::optional<std::int64_t> duration_ms;
};
// An object with the six keys (the first missing required one is named), or
// an array of exactly six values in that order. Throws core::DecodeError.
AttachmentMeta read_attachment_meta(const core::Json& value);

struct SendRequest {
    std::string room_id;
    std::string kind;
    std::optional<std::string> body;
    std::optional<AttachmentMeta> attachment;
};

ChatMessage send_message(const ChatEnv& env, const std::string& user, const SendRequest& request);
ChatMessage edit_message(const ChatEnv& env, const std::string& user, const std::string& room_id,
                         const std::string& message_id, const std::string& body);
void delete_message(const ChatEnv& env, const std::string& user, const std::string& room_id,
                    const std::string& message_id);
// True when the user's reaction is now present.
bool toggle_reaction(const ChatEnv& env, const std::string& user, const std::string& room_id,
                     const std::string& message_id, const std::string& emoji);
void mark_read(const ChatEnv& env, const std::string& user, const std::string& room_id, const std::string& up_to);

// Called by an edit and a reaction toggle between judging the message and
// their write transaction; empty in the running program. Tests set it to
// land a concurrent write in that window.
std::function<void()>& write_pause_for_tests();

ChatRoom create_group_room(const ChatEnv& env, const std::string& user, const std::string& title,
                           const std::vector<std::string>& member_ids);
ChatRoom get_or_create_direct_room(const ChatEnv& env, const std::string& user, const std::string& other);
void leave_room(const ChatEnv& env, const std::string& user, const std::string& room_id);
void add_room_members(const ChatEnv& env, const std::string& user, const std::string& room_id,
                      const std::vector<std::string>& new_user_ids);

}  // namespace talvenora::chat
