// Files carried by chat messages: uploaded before the message that names them
// is sent, sealed with the room's current key in direct and group rooms (the
// organization room stores them as they are), and given back only to a user
// who may use the room of a live message naming them.
//
// Sealed form: version byte 1, the 24-byte XChaCha20-Poly1305 nonce, then the
// ciphertext with its 16-byte tag (41 bytes more than the file), the room id's
// bytes as associated data. The key epoch is not in the blob: a reader takes
// it from the message that names the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/link.hpp"
#include "core/command.hpp"
#include "crypto/cipher.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

inline constexpr std::int64_t kMaxAttachmentBytes = 157'286'400;  // 150 MiB
inline constexpr std::size_t kSealedOverhead = 41;
inline constexpr const char* kAttachmentMissing = "Attachment not found.";
inline constexpr const char* kStillTransferring =
    "Attachment is still transferring from another device. Try again in a moment.";
inline constexpr const char* kAttachmentRemoved = "This attachment was removed.";

// Throws core::CommandError "The file is empty." or "Attachment exceeds the
// 150 MB limit." for a length outside 1..kMaxAttachmentBytes.
void check_attachment_size(std::int64_t length);

// The sealed blob of `plain`. Throws ChatError with the cipher's text.
std::string seal_attachment(const crypto::Key32& key, std::string_view room_id, std::string_view plain);
// Whether stored bytes are a sealed blob: longer than 40 bytes, first byte 1.
bool is_sealed_attachment(const std::vector<std::uint8_t>& stored);
// Opens a sealed blob in place (the vector becomes the file). False, the
// bytes left unspecified, when it does not open under the key.
bool open_attachment_in_place(const crypto::Key32& key, std::string_view room_id, std::vector<std::uint8_t>& blob);

// The result of an upload, as the store reports it.
struct UploadedAttachment {
    std::string attachment_id;
    std::string sha256;
    std::int64_t byte_size = 0;
};
// Stores the file for a message of `room_id` that `user_id` is about to send.
// Throws ChatError / CommandError with the texts the interface shows.
UploadedAttachment upload_chat_attachment(const ChatEnv& env, const std::string& user_id, const std::string& room_id,
                                          const std::string& mime, std::string bytes);

// The file's bytes for `user_id`: served only when a live message naming the
// attachment lies in a room the user may use, opened under that message's
// room and epoch. Throws ChatError / CommandError / DbError.
std::vector<std::uint8_t> read_chat_attachment(const ChatEnv& env, const std::string& attachment_id,
                                               const std::string& user_id);

// The name a copy saved for opening gets: the attachment id, "-" and the
// file name, each with \ / : * ? " < > | and every control character
// replaced by "_", cut to 255 bytes without splitting a UTF-8 character.
std::string temp_copy_name(const std::string& attachment_id, const std::string& file_name);

// Writes `bytes` as `name` inside the open folder `dir_fd`: a file of a
// temporary name created without following links with `mode` (exactly, or
// as the umask leaves it when `exact_mode` is false), then renamed onto
// `name`, replacing a file or a link of that name, never writing through it.
// Throws core::CommandError with the system's error text.
void write_by_replacement(int dir_fd, const std::string& name, const std::vector<std::uint8_t>& bytes,
                          unsigned mode = 0600, bool exact_mode = true);

// What the attachment commands share with the code above.
//
// The signed-in user's id; throws CommandError AUTH_REQUIRED when none is.
std::string attachment_signed_in_user(core::CommandContext& cx);
// The system's own words for a failed file step (a full disk), under the
// code of such failures; the words are its one parameter.
core::CommandError system_refusal(const std::string& words);
// The request header `name` of visible ASCII and tabs only (empty passes);
// throws MISSING_OR_INVALID_HEADER when it is missing or holds anything else.
std::string header_value(const core::Payload& payload, const std::string& name);
// An open handle (the caller closes it) on the private folder for copies
// saved for opening, created when missing. Throws CommandError.
int open_temp_folder();

void register_chat_attachment_commands(core::CommandRegistry& registry);

}  // namespace talvenora::chat
