// The organization channel key: one 32-byte key per practice, shared by every
// admitted computer, that seals row data on the local network and backs the
// discovery authority proofs.
//
// Credential-store entries, service com.quillfen.talvenora.lan-sync-org-channel-key,
// accounts formed from the organization hash:
//   <org hash>        the current key
//   <org hash>:prev   the key before the last rotation
//   <org hash>:epoch  the key epoch (unsigned 64-bit, 0 when never written)
// Each entry is the standard base64 of an inner text: for a key the key's own
// standard base64, for the epoch its decimal text.
//
// Keys read, created or stored are kept in a process-wide cache, and so are
// epochs written; the caches are never emptied. A key that exists but cannot
// be read is never replaced by a new one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/cipher.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan {

inline constexpr const char* kOrgChannelKeyService = "com.quillfen.talvenora.lan-sync-org-channel-key";

std::string previous_key_account(const std::string& org_hash);  // "<org hash>:prev"
std::string epoch_account(const std::string& org_hash);         // "<org hash>:epoch"

struct LoadedKey {
    enum class Kind { Found, NotFound, Unreadable } kind = Kind::NotFound;
    crypto::Key32 key;  // Found only
    bool found() const { return kind == Kind::Found; }
};

// The cache, then the store: an entry whose text is not base64 of a UTF-8
// base64 text of exactly 32 bytes, or a store failure other than "not found",
// is Unreadable.
LoadedKey load_org_channel_key(const std::string& account);

// The stored key, or a new one when none is stored. Creation is exclusive
// within the process: the store is read again under one lock, so two callers
// that find no key at once end with the same key. Throws
// std::runtime_error with the refusal text when the stored key is unreadable.
crypto::Key32 require_org_channel_key(const std::string& account);

// Stores a key received as standard base64. Throws std::runtime_error
// "invalid org channel key base64: <reason>" or "org channel key must be 32
// bytes, got <n>". A failed store write is ignored (the cache holds it).
void store_org_channel_key(const std::string& account, const std::string& key_b64);

std::uint64_t read_org_key_epoch(const std::string& org_hash);
void write_org_key_epoch(const std::string& org_hash, std::uint64_t epoch);

class ServerHandle;
// Current key to the previous account, a new current key, the epoch raised by
// one (saturating). With a running server its followers are asked to
// reconnect; returns how many. When the credential store refuses the new key
// it throws the refusal NETWORK_KEY_NOT_STORED and nothing has changed: the
// key in use, the previous key and the epoch stay.
std::size_t rotate_org_channel_key(const std::string& org_hash, ServerHandle* server);

// The sealed form of a frame is the wire's `Encrypted` payload: {v, n, c} of
// XChaCha20-Poly1305 over the frame's JSON text, with the organization hash as
// associated data.
using wire::EncryptedPayload;
// Throws std::runtime_error "encrypt: <reason>".
EncryptedPayload seal_frame_text(const crypto::Key32& key, const std::string& org_hash, const std::string& frame_json);
// The frame's JSON text. Throws std::runtime_error "decrypt: <cipher text>" or
// "decrypt: inner message not utf8: <reason>".
std::string open_frame_text(const crypto::Key32& key, const std::string& org_hash, const EncryptedPayload& payload);

// The same for a whole message: `seal_frame` answers the `Encrypted` message
// that carries `message`; `open_frame` answers the message sealed inside, and
// throws as `open_frame_text` does, or with the reader's text for an inner
// frame that is not a message.
wire::SyncMessage seal_frame(const crypto::Key32& key, const std::string& org_hash, const wire::SyncMessage& message);
wire::SyncMessage open_frame(const crypto::Key32& key, const std::string& org_hash, const EncryptedPayload& payload);

}  // namespace talvenora::lan
