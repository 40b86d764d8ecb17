/*
 * Creates or restores the key pair of secrets in CryptoState and answers questions about it. Both
 * ways in write to the credential store first and change the shared state last, under its
 * exclusive lock, so a failed write leaves the state as it was. Each holds a set-up turn from its
 * first look at the state until it returns. Bootstrap insists on an empty, readable start, while
 * restore replaces the master key and keeps the device secret where it can.
 */
#include "crypto/setup.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "crypto/phrase.hpp"

namespace talvenora::crypto {

using core::CommandError;
using platform::KeyringError;

namespace {

constexpr const char* kAlreadyBootstrapped = "crypto already bootstrapped";
constexpr const char* kUnreadableRefusal =
    "Could not read this device's existing keys from the OS keychain, so setting up new ones would overwrite them "
    "and lock you out of your own encrypted data. This is usually temporary. Close and reopen Talvenora, and if it "
    "persists, restore from your recovery phrase instead.";
constexpr const char* kDeviceSecretUnreadable =
    "Could not read this device's key from the OS keychain. Restoring now would have to create a new one, and this "
    "device would stop receiving its private conversations. This is usually temporary: close Talvenora, reopen it, "
    "and try again.";
constexpr const char* kDerivationFailed = "key derivation failed";

// Guards writer_slot(), the test's stand-in for the store; copied out before a write.
std::mutex& writer_mutex() {
    // A function-local static is built on first use, so the mutex is ready even if it is needed
    // during static initialisation.
    static std::mutex m;
    return m;
}
testing::KeyWriter& writer_slot() {
    static testing::KeyWriter w;
    return w;
}

// Writes one 32-byte key; a failure becomes the keyring_persist_refusal.
void persist(const char* account, const Key32& key) {
    core::Bytes bytes(key.bytes.begin(), key.bytes.end());
    testing::KeyWriter writer;
    {
        // Held only for the copy. The write itself runs unlocked, so a slow store or a writer that
        // calls set_key_writer can't block on this mutex.
        std::lock_guard lock(writer_mutex());
        writer = writer_slot();
    }
    try {
        if (writer)
            writer(platform::kKeyService, account, bytes);
        else
            platform::keyring_set_secret(platform::kKeyService, account, bytes);
        sodium_memzero(bytes.data(), bytes.size());
    } catch (const KeyringError& e) {
        // The temporary copy of the key is wiped on this path too, before the refusal leaves the
        // function.
        sodium_memzero(bytes.data(), bytes.size());
        throw platform::keyring_persist_refusal(account, e);
    }
}

// Shared by bootstrap and restore, so the same phrase leads to the same master key in both.
Key32 derive_or_refuse(std::string_view phrase) {
    try {
        return recovery_phrase_key(phrase);
    } catch (const KdfError&) {
        throw core::refusal("KEY_DERIVATION_FAILED");
    }
}

}  // namespace

void testing::set_key_writer(KeyWriter writer) {
    std::lock_guard lock(writer_mutex());
    writer_slot() = std::move(writer);
}

BootstrapResult crypto_bootstrap(CryptoState& state) {
    // Kept until return. The checks below hold for the later writes only as long as no other
    // set-up runs in between.
    auto turn = state.setup.enter();
    {
        std::shared_lock lock(state.lock);
        // One held key is enough to refuse: a device secret without a master key must not be
        // overwritten either.
        if (state.master_key || state.device_secret) throw core::refusal("CRYPTO_ALREADY_BOOTSTRAPPED");
        if (state.keyring_unreadable) throw core::refusal("KEYCHAIN_UNREADABLE_SETUP");
    }

    BootstrapResult out;
    out.recovery_phrase = generate_recovery_phrase();
    // If anything in here fails, the phrase is wiped before the error goes on, since the caller
    // never receives it.
    try {
        Key32 master = derive_or_refuse(out.recovery_phrase);
        Key32 device = random_key_32();
        persist(platform::kMasterKeyAccount, master);
        persist(platform::kDeviceSecretAccount, device);
        // Computed before the state is locked, so an error here still leaves the state without new
        // keys.
        out.device_public_key = device_public_key_b64(device);
        // Both keys are set under one exclusive lock, so a reader sees either neither or both.
        std::unique_lock lock(state.lock);
        state.master_key = master;
        state.device_secret = device;
    } catch (...) {
        wipe(out.recovery_phrase);
        throw;
    }
    return out;
}

// Checks the phrase and derives the key before taking a turn, so a mistyped phrase touches neither
// store nor state. Unlike bootstrap, it does not test keyring_unreadable. The normalised copy and
// the word list are wiped on success and failure; the phrase itself stays with the caller.
std::string crypto_restore_from_phrase(CryptoState& state, std::string_view phrase) {
    std::string normalized = normalize_phrase(phrase);
    std::string words;
    try {
        words = parse_mnemonic(normalized);
    } catch (const PhraseError& e) {
        wipe(normalized);
        throw e.refusal;
    }
    wipe(normalized);
    Key32 master;
    try {
        master = derive_or_refuse(words);
    } catch (...) {
        wipe(words);
        throw;
    }
    wipe(words);

    auto turn = state.setup.enter();
    std::optional<Key32> device;
    {
        std::shared_lock lock(state.lock);
        device = state.device_secret;
    }
    // True when a device secret already exists, in the state or in the store. Such a secret is
    // kept, because a new one would change the device's public key.
    bool adopted = device.has_value();
    if (!device) {
        try {
            core::Bytes stored = platform::keyring_get_secret(platform::kKeyService, platform::kDeviceSecretAccount);
            // A stored value of another length is not adopted: it is wiped from memory, and a new
            // secret replaces it below.
            if (stored.size() == 32) {
                device.emplace();
                std::memcpy(device->bytes.data(), stored.data(), 32);
                adopted = true;
            }
            if (!stored.empty()) sodium_memzero(stored.data(), stored.size());
        } catch (const KeyringError& e) {
            // Missing or not base64: a new secret is made. A failing store: refuse, write nothing.
            if (e.kind() == platform::KeyringErrorKind::Backend) throw core::refusal("COULD_NOT_READ_DEVICE_KEY");
        }
    }
    // Comes after the device key has been looked up, so an unreadable store is refused before
    // anything is written.
    persist(platform::kMasterKeyAccount, master);
    // An adopted secret is not written again; only a newly made one needs storing before it enters
    // the state.
    if (!adopted) {
        device = random_key_32();
        persist(platform::kDeviceSecretAccount, *device);
    }
    std::unique_lock lock(state.lock);
    state.device_secret = device;
    state.master_key = master;  // the previous key's bytes are overwritten in place
    return device_public_key_b64(*device);
}

bool crypto_bootstrap_status(const CryptoState& state) {
    std::shared_lock lock(state.lock);
    // Stricter than the bootstrap check: with only one key held this returns false, yet
    // crypto_bootstrap still refuses.
    return state.master_key.has_value() && state.device_secret.has_value();
}

std::string crypto_get_device_public_key(const CryptoState& state) {
    std::shared_lock lock(state.lock);
    // Needs only the device secret, so it also answers when the master key is absent.
    if (!state.device_secret) throw core::refusal("DEVICE_KEYPAIR_NOT_BOOTSTRAPPED");
    return device_public_key_b64(*state.device_secret);
}

}  // namespace talvenora::crypto
