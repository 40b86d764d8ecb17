/*
 * Loads both keys from the credential store into a new CryptoState at start-up. The two loads are
 * independent, so trouble with one key doesn't stop the other from being read. A missing key is a
 * normal first start and leaves no mark, whereas an unreadable or malformed one is logged and sets
 * keyring_unreadable, which makes crypto_bootstrap refuse.
 */
#include "crypto/state.hpp"

#include <sodium.h>

#include <cstring>

#include "core/log.hpp"

namespace talvenora::crypto {

namespace {

void state_log_line(const std::string& text) {
    // The text goes in as an argument, so braces in an error message are not taken for format
    // fields.
    core::log_warn("{}", text);
}

// Returns a key only for exactly 32 bytes and wipes the source in either case; 31 bytes give
// nullopt and a zeroed buffer.
std::optional<Key32> exactly_32(core::Bytes& bytes) {
    std::optional<Key32> key;
    if (bytes.size() == 32) {
        key.emplace();
        std::memcpy(key->bytes.data(), bytes.data(), 32);
    }
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    return key;
}

}  // namespace

std::shared_ptr<CryptoState> load_crypto_state() {
    using platform::KeyringError;
    // Not yet shared with other threads, so the fields are filled without taking the lock.
    auto state = std::make_shared<CryptoState>();
    const std::string service = platform::kKeyService;

    // The master key: read as text, then decoded; undecodable or of another
    // length counts as an invalid stored value.
    try {
        if (platform::keyring_injected_failure(service, platform::kMasterKeyAccount))
            throw KeyringError(platform::KeyringErrorKind::Backend, "injected transient failure");
        std::string text = platform::keyring_get(service, platform::kMasterKeyAccount);
        auto bytes = core::base64_decode(text);
        sodium_memzero(text.data(), text.size());
        std::optional<Key32> key;
        if (bytes) key = exactly_32(*bytes);
        // Thrown to the catch just below, so a malformed value takes the same path as a store
        // failure: logged and flagged, with no key set.
        if (!key) throw KeyringError(platform::KeyringErrorKind::InvalidFormat);
        state->master_key = std::move(key);
    } catch (const KeyringError& e) {
        // Only a missing entry passes silently, which lets a new device go on to bootstrap.
        if (!e.not_found()) {
            state_log_line(std::string("crypto: failed to load master key from keyring: ") + e.what());
            state->keyring_unreadable = true;
        }
    }

    try {
        core::Bytes bytes = platform::keyring_get_secret(service, platform::kDeviceSecretAccount);
        const std::size_t size = bytes.size();
        state->device_secret = exactly_32(bytes);
        // A wrong length raises no KeyringError, so the flag has to be set here as well; otherwise
        // bootstrap could overwrite the stored entry.
        if (!state->device_secret) {
            state_log_line(std::string("crypto: stored device secret invalid: ") +
                           EnvelopeError::invalid_secret_key_length(size).what());
            state->keyring_unreadable = true;
        }
    } catch (const KeyringError& e) {
        if (!e.not_found()) {
            state_log_line(std::string("crypto: failed to load device secret from keyring: ") + e.what());
            state->keyring_unreadable = true;
        }
    }
    return state;
}

}  // namespace talvenora::crypto
