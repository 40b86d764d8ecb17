/*
 * Loads, creates, stores and rotates an organization's 32-byte channel key, and seals and opens
 * sync messages with it. Keys and the epoch number live as text in the OS keychain under one
 * service name, with process-wide caches in front. Readers consult the cache first; a key found in
 * the keychain is cached on the way out. Creation, storing and the replacing step of a rotation
 * take turns through one serialiser, while the caches have their own short locks. The frame
 * functions at the end hold no state and work with whatever key the caller passes.
 */
#include "lan/net/channel_key.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "lan/net/state.hpp"
#include "platform/keyring.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::lan {
namespace {

// Guards `key_cache`; held only to copy a key in or out.
std::mutex key_cache_mutex;
// Keyed by keychain account, so the current and the previous key of one organization are separate
// entries. Entries are replaced but never removed: once a key is cached, this process no longer
// reads the keychain for that account.
std::map<std::string, crypto::Key32> key_cache;
// Guards `epoch_cache`; held only to copy an epoch in or out.
std::mutex epoch_cache_mutex;
// Filled only by write_org_key_epoch; an epoch read from the keychain is not kept here.
std::map<std::string, std::uint64_t> epoch_cache;
// Creating a missing key and storing a received one run one at a time, from
// the store's read-again to its write: a key being created must never
// overwrite one just received, and two creations must not make two keys.
runtime::Serialiser key_writes("the network key");

void cache_key(const std::string& account, const crypto::Key32& key) {
    std::lock_guard g(key_cache_mutex);
    key_cache[account] = key;
}

std::optional<crypto::Key32> cached_key(const std::string& account) {
    std::lock_guard g(key_cache_mutex);
    auto it = key_cache.find(account);
    if (it == key_cache.end()) return std::nullopt;
    return it->second;
}

// Best effort: a keychain failure is swallowed, so callers can't learn from it whether the value
// was stored. Code that must know calls the keychain directly, as rotate_org_channel_key does.
void write_inner_text(const std::string& account, const std::string& inner) {
    try {
        platform::keyring_set_secret(kOrgChannelKeyService, account, core::Bytes(inner.begin(), inner.end()));
    } catch (const std::exception&) {
        // The value stays in the process cache; the next start reads whatever the store holds.
    }
}

std::string key_b64(const crypto::Key32& key) {
    return core::base64_encode(key.bytes.data(), key.bytes.size());
}

}  // namespace

// The current key's account is the bare org hash. The suffixes keep the previous key and the epoch
// apart from it under the same service, so for "ab12" they are "ab12:prev" and "ab12:epoch".
std::string previous_key_account(const std::string& org_hash) {
    return org_hash + ":prev";
}
std::string epoch_account(const std::string& org_hash) {
    return org_hash + ":epoch";
}

// Reports failure through the kind and caches only a key that was found, so a missing or
// unreadable entry is looked up again on the next call.
LoadedKey load_org_channel_key(const std::string& account) {
    LoadedKey out;
    if (auto k = cached_key(account)) {
        out.kind = LoadedKey::Kind::Found;
        out.key = *k;
        return out;
    }
    core::Bytes outer;
    try {
        outer = platform::keyring_get_secret(kOrgChannelKeyService, account);
    } catch (const platform::KeyringError& e) {
        // The two kinds must stay distinct: require_org_channel_key creates a key on NotFound but
        // refuses on Unreadable, where a key may exist that a new one would overwrite.
        out.kind = e.not_found() ? LoadedKey::Kind::NotFound : LoadedKey::Kind::Unreadable;
        return out;
    } catch (const std::exception&) {
        out.kind = LoadedKey::Kind::Unreadable;
        return out;
    }
    std::string inner(outer.begin(), outer.end());
    // The buffers that held key text or key bytes are overwritten as soon as they have been used,
    // on the failure path as well.
    std::fill(outer.begin(), outer.end(), 0);
    std::optional<core::Bytes> raw;
    if (core::valid_utf8(inner)) raw = core::base64_decode(inner);
    std::fill(inner.begin(), inner.end(), '\0');
    // Text that is not UTF-8, not base64 or not exactly 32 bytes once decoded counts as unreadable
    // rather than missing, so a damaged entry is not replaced by a new key.
    if (!raw || raw->size() != 32) {
        if (raw) std::fill(raw->begin(), raw->end(), 0);
        out.kind = LoadedKey::Kind::Unreadable;
        return out;
    }
    std::copy(raw->begin(), raw->end(), out.key.bytes.begin());
    std::fill(raw->begin(), raw->end(), 0);
    out.kind = LoadedKey::Kind::Found;
    cache_key(account, out.key);
    return out;
}

// Returns the stored key, creating one only when the keychain says there is none. The first lookup
// runs without the serialiser, so the usual case does not wait for a turn.
crypto::Key32 require_org_channel_key(const std::string& account) {
    LoadedKey loaded = load_org_channel_key(account);
    if (loaded.kind == LoadedKey::Kind::NotFound) {
        auto turn = key_writes.enter();
        // Another caller may have created it while this one waited.
        loaded = load_org_channel_key(account);
        if (loaded.kind == LoadedKey::Kind::NotFound) {
            crypto::Key32 key = crypto::random_key_32();
            // Cached before the write, so the key stays in use for this process even if the
            // keychain refuses it.
            cache_key(account, key);
            std::string text = key_b64(key);
            write_inner_text(account, text);
            std::fill(text.begin(), text.end(), '\0');
            return key;
        }
    }
    if (loaded.found()) return loaded.key;
    throw std::runtime_error(
        "Could not read the organization channel key from the OS keychain. Refusing to create a new one, which would "
        "lock this device out of the practice's synced data. This is usually transient; sync will retry.");
}

// Checks the key completely before touching the cache or the keychain, so a rejected text leaves
// the current key in place. Throws on bad base64 or a wrong length.
void store_org_channel_key(const std::string& account, const std::string& key_b64_text) {
    std::string reason;
    auto raw = core::base64_decode_strict(key_b64_text, reason);
    if (!raw) throw std::runtime_error("invalid org channel key base64: " + reason);
    if (raw->size() != 32) {
        std::size_t n = raw->size();
        std::fill(raw->begin(), raw->end(), 0);
        throw std::runtime_error("org channel key must be 32 bytes, got " + std::to_string(n));
    }
    crypto::Key32 key;
    std::copy(raw->begin(), raw->end(), key.bytes.begin());
    std::fill(raw->begin(), raw->end(), 0);
    {
        // Creation and storing exclude each other, so a key being created
        // cannot overwrite one just received.
        auto turn = key_writes.enter();
        cache_key(account, key);
        write_inner_text(account, key_b64_text);
    }
}

// Returns 0 when the epoch is missing, unreadable or malformed, so callers can't tell these from a
// stored 0.
std::uint64_t read_org_key_epoch(const std::string& org_hash) {
    const std::string account = epoch_account(org_hash);
    {
        std::lock_guard g(epoch_cache_mutex);
        auto it = epoch_cache.find(account);
        if (it != epoch_cache.end()) return it->second;
    }
    try {
        core::Bytes outer = platform::keyring_get_secret(kOrgChannelKeyService, account);
        std::string text = core::trim(std::string(outer.begin(), outer.end()));
        std::string_view digits = text;
        // std::from_chars accepts no leading plus sign, so one is dropped first: "+7" reads as 7.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be digits within 64 bits. "12x" stops at the x and gives 0, not 12.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
        return value;
    } catch (const std::exception&) {
        return 0;
    }
}

void write_org_key_epoch(const std::string& org_hash, std::uint64_t epoch) {
    const std::string account = epoch_account(org_hash);
    {
        std::lock_guard g(epoch_cache_mutex);
        epoch_cache[account] = epoch;
    }
    write_inner_text(account, std::to_string(epoch));
}

// Replaces the current key, keeps the old one under the previous-key account, raises the epoch and
// then asks the server, if there is one, to reconnect. Returns that request's result, or 0 without
// a server.
std::size_t rotate_org_channel_key(const std::string& org_hash, ServerHandle* server) {
    crypto::Key32 fresh = crypto::random_key_32();
    std::string fresh_b64 = key_b64(fresh);
    // Read before the replacement below, because afterwards the cache and the keychain both hold
    // the new key under this account.
    LoadedKey current = load_org_channel_key(org_hash);
    // The new key is in the store before anything else changes: a store that
    // refuses it leaves the key in use, the previous key and the epoch as
    // they were, and the rotation fails.
    {
        auto turn = key_writes.enter();
        try {
            platform::keyring_set_secret(kOrgChannelKeyService, org_hash,
                                         core::Bytes(fresh_b64.begin(), fresh_b64.end()));
        } catch (const std::exception& e) {
            std::fill(fresh_b64.begin(), fresh_b64.end(), '\0');
            throw core::refusal("NETWORK_KEY_NOT_STORED", {e.what()});
        }
        // The cache changes only after the keychain has accepted the key. The turn ends with this
        // block, before store_org_channel_key takes its own.
        cache_key(org_hash, fresh);
    }
    std::fill(fresh_b64.begin(), fresh_b64.end(), '\0');
    if (current.found()) {
        std::string old = key_b64(current.key);
        try {
            store_org_channel_key(previous_key_account(org_hash), old);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not keep the previous network key: {}", e.what());
        }
        std::fill(old.begin(), old.end(), '\0');
    }
    std::uint64_t epoch = read_org_key_epoch(org_hash);
    // The epoch stops at the largest 64-bit value instead of wrapping to 0. With none stored, the
    // first rotation writes 1.
    write_org_key_epoch(org_hash, epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1);
    return server ? server->request_reconnect() : 0;
}

// The org hash goes to the cipher with the key here and in open_frame_text, so both ends must pass
// the same one.
EncryptedPayload seal_frame_text(const crypto::Key32& key, const std::string& org_hash, const std::string& frame_json) {
    try {
        crypto::Ciphertext ct = crypto::encrypt_ciphertext(key, frame_json, org_hash);
        return EncryptedPayload{static_cast<std::uint8_t>(ct.v), std::move(ct.n), std::move(ct.c)};
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("encrypt: ") + e.what());
    }
}

std::string open_frame_text(const crypto::Key32& key, const std::string& org_hash, const EncryptedPayload& payload) {
    core::Bytes plain;
    try {
        plain = crypto::decrypt_ciphertext(key, crypto::Ciphertext{payload.v, payload.n, payload.c}, org_hash);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("decrypt: ") + e.what());
    }
    std::string text(plain.begin(), plain.end());
    // Decrypted bytes are checked as UTF-8 before open_frame hands them to the message parser.
    if (!core::valid_utf8(text)) throw std::runtime_error("decrypt: inner message not utf8: invalid utf-8 sequence");
    return text;
}

wire::SyncMessage seal_frame(const crypto::Key32& key, const std::string& org_hash, const wire::SyncMessage& message) {
    return seal_frame_text(key, org_hash, wire::sync_message_to_json(message));
}

wire::SyncMessage open_frame(const crypto::Key32& key, const std::string& org_hash, const EncryptedPayload& payload) {
    return wire::parse_sync_message(open_frame_text(key, org_hash, payload));
}

}  // namespace talvenora::lan
