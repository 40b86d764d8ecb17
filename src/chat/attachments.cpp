#include "chat/attachments.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "access/session_state.hpp"
#include "chat/keys.hpp"
#include "chat/store.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "documents/attachments.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"

namespace talvenora::chat {

namespace {

using core::CommandError;

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;
static_assert(kHeaderBytes + kTagBytes == kSealedOverhead);

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw ChatError(core::refusal("CHAT_ENCRYPTION_FAILED"));
}

using platform::errno_text;

using Fd = platform::UniqueFd;

}  // namespace

std::string attachment_signed_in_user(core::CommandContext& cx) {
    auto session = cx.states().try_get<access::SessionState>();
    std::optional<std::string> user = session ? access::session_user_id(*session) : std::nullopt;
    if (!user) throw CommandError("AUTH_REQUIRED", "AUTH_REQUIRED");
    return *user;
}

// The system's own words for a failed file step (a full disk), under the
// code of such failures; the words are its one parameter.
CommandError system_refusal(const std::string& words) {
    return CommandError("SYSTEM_ERROR", words, {words});
}

// A header value of visible ASCII and tabs only (empty passes).
std::string header_value(const core::Payload& payload, const std::string& name) {
    auto found = payload.headers.find(name);
    bool valid = found != payload.headers.end();
    if (valid) {
        for (unsigned char ch : found->second) {
            if (ch != '\t' && (ch < 32 || ch > 126)) valid = false;
        }
    }
    if (!valid) throw core::refusal("MISSING_OR_INVALID_HEADER", {name});
    return found->second;
}

namespace {

// Replaces what a file name may not hold, keeping everything else.
void make_safe(std::string& name) {
    for (char& ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 32 || u == 127 || std::strchr("\\/:*?\"<>|", ch) != nullptr) ch = '_';
    }
}

// Cut to at most `limit` bytes, never inside a UTF-8 character.
void cut_utf8(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace

// The private folder for copies saved for opening, created when missing.
int open_temp_folder() {
    const std::filesystem::path dir = platform::temp_attachments_dir();
    try {
        platform::ensure_private_dir(dir);
    } catch (const std::exception& e) {
        throw system_refusal(e.what());  // names the folder and why it cannot be used
    }
    Fd fd = platform::open_folder_handle(dir);
    if (fd.get() < 0) throw system_refusal(errno_text(errno));
    return fd.release();
}

void check_attachment_size(std::int64_t length) {
    if (length <= 0) throw core::refusal("FILE_EMPTY");
    if (length > kMaxAttachmentBytes) throw core::refusal("ATTACHMENT_EXCEEDS_150_MB_LIMIT");
}

std::string seal_attachment(const crypto::Key32& key, std::string_view room_id, std::string_view plain) {
    ensure_sodium();
    if (plain.size() >= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        throw ChatError(core::refusal("CHAT_ENCRYPTION_FAILED"));
    std::string blob(kHeaderBytes + plain.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = 1;
    randombytes_buf(out + 1, kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out + kHeaderBytes, &written,
                                                   reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                   reinterpret_cast<const unsigned char*>(room_id.data()),
                                                   room_id.size(), nullptr, out + 1, key.bytes.data()) != 0) {
        throw ChatError(core::refusal("CHAT_ENCRYPTION_FAILED"));
    }
    return blob;
}

bool is_sealed_attachment(const std::vector<std::uint8_t>& stored) {
    return stored.size() > 40 && stored[0] == 1;
}

bool open_attachment_in_place(const crypto::Key32& key, std::string_view room_id, std::vector<std::uint8_t>& blob) {
    ensure_sodium();
    if (blob.size() < kSealedOverhead) return false;
    unsigned char nonce[kNonceBytes];
    std::memcpy(nonce, blob.data() + 1, kNonceBytes);
    unsigned long long plain_len = 0;
    unsigned char* body = blob.data() + kHeaderBytes;
    // libsodium opens in place: the message is written over its ciphertext.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(body, &plain_len, nullptr, body, blob.size() - kHeaderBytes,
                                                   reinterpret_cast<const unsigned char*>(room_id.data()),
                                                   room_id.size(), nonce, key.bytes.data()) != 0) {
        return false;
    }
    blob.erase(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes));
    blob.resize(static_cast<std::size_t>(plain_len));
    return true;
}

UploadedAttachment upload_chat_attachment(const ChatEnv& env, const std::string& user_id, const std::string& room_id,
                                          const std::string& mime, std::string bytes) {
    documents::AttachmentStore store = documents::open_attachment_store(env.pool);
    std::optional<std::pair<std::int64_t, crypto::Key32>> key;
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, room_id, user_id);
        check_attachment_size(static_cast<std::int64_t>(bytes.size()));
        key = current_room_key(*conn, *env.keys, room_id);
    }
    if (key) {
        std::string sealed = seal_attachment(key->second, room_id, bytes);
        sodium_memzero(key->second.bytes.data(), key->second.bytes.size());
        std::string().swap(bytes);
        bytes = std::move(sealed);
    }
    std::string sha = core::sha256_hex(bytes);
    // Under the bytes' lease from the put until the hold is taken, so a
    // delete of another message naming the same bytes either reclaimed them
    // before (the put stores them anew) or sees the hold.
    auto lease = documents::attachment_guard().lock(store.org_id, sha);
    documents::PutAttachmentResult put = documents::put_attachment(store, bytes, mime, sha);
    documents::hold_unnamed_upload(put.id);
    return UploadedAttachment{put.id, put.sha256, put.byte_size};
}

std::vector<std::uint8_t> read_chat_attachment(const ChatEnv& env, const std::string& attachment_id,
                                               const std::string& user_id) {
    // Every live message naming the attachment is judged: the first in a
    // room the user may use gives the room and epoch to open it with.
    struct Naming {
        std::string room_id;
        std::int64_t epoch = 0;
        std::string kind;
    };
    std::optional<Naming> usable;
    bool named_elsewhere = false;
    {
        auto conn = env.pool->acquire();
        auto st = conn->prepare(
            "SELECT m.room_id, m.key_epoch, r.kind\n"
            "FROM chat_messages m\n"
            "JOIN chat_rooms r ON r.id = m.room_id\n"
            "WHERE m.attachment_id = ? AND m.is_deleted = 0 AND r.is_deleted = 0\n"
            "ORDER BY m.sent_at, m.id");
        st.bind(1, attachment_id);
        std::vector<Naming> naming;
        while (st.step()) naming.push_back(Naming{st.text(0), st.int64(1), st.text(2)});
        for (const Naming& n : naming) {
            bool may = false;
            try {
                may = can_access_room(*conn, n.room_id, user_id);
            } catch (const ChatError&) {
                may = false;
            }
            if (may) {
                usable = n;
                break;
            }
            named_elsewhere = true;
        }
    }
    if (!usable)
        throw ChatError(named_elsewhere ? core::refusal("NOT_MEMBER_CONVERSATION")
                                        : core::refusal("ATTACHMENT_NOT_FOUND"));
    if (documents::attachment_was_removed(*env.pool, attachment_id))
        throw ChatError(core::refusal("ATTACHMENT_REMOVED"));
    documents::AttachmentStore store = documents::open_attachment_store(env.pool);
    std::optional<std::vector<std::uint8_t>> bytes = documents::get_attachment_data(store, attachment_id);
    if (!bytes) throw ChatError(core::refusal("ATTACHMENT_STILL_TRANSFERRING_ANOTHER_DEVICE"));
    if (usable->kind == "org" || !is_sealed_attachment(*bytes)) return std::move(*bytes);
    std::optional<crypto::Key32> key = load_room_key(*env.keys, usable->room_id, usable->epoch);
    if (!key) throw ChatError(core::refusal("ATTACHMENT_STILL_TRANSFERRING_ANOTHER_DEVICE"));
    const bool opened = open_attachment_in_place(*key, usable->room_id, *bytes);
    sodium_memzero(key->bytes.data(), key->bytes.size());
    if (!opened) throw ChatError(core::refusal("ATTACHMENT_STILL_TRANSFERRING_ANOTHER_DEVICE"));
    return std::move(*bytes);
}

std::string temp_copy_name(const std::string& attachment_id, const std::string& file_name) {
    std::string name = attachment_id + "-" + file_name;
    make_safe(name);
    cut_utf8(name, 255);
    return name;
}

void write_by_replacement(int dir_fd, const std::string& name, const std::vector<std::uint8_t>& bytes, unsigned mode,
                          bool exact_mode) {
    // The system's refusal is the person's (a full disk). The name is on
    // disk after the file, below.
    try {
        platform::replace_file_at(dir_fd, name,
                                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode,
                                  exact_mode);
    } catch (const platform::FileError& e) {
        throw system_refusal(e.what());
    }
    // The file is in place whole either way: a folder that cannot be synced
    // is said, not failed, as the durable writer does.
    try {
        platform::sync_folder(dir_fd);
    } catch (const platform::FileError& e) {
        core::log_warn("[chat] the folder of a saved attachment could not be synced: {}", e.what());
    }
}

}  // namespace talvenora::chat
