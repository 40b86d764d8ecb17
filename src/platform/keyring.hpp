// The credential store: text entries by service and account.
//
// Backends, chosen once per process:
//  - TALVENORA_KEYRING_MEMORY=1|true|yes|on : a process-wide in-memory map (tests);
//    entries vanish when the process ends. Any other value, the empty one included, is refused
//    with one line on standard error and the normal store is used, so that a
//    stray "0" never silently loses the database key at exit.
//  - TALVENORA_KEYRING_DIR=<folder>         : one 0600 file per entry in that folder
//                                             (several test processes on one machine);
//  - otherwise the program's start-up picks, with keyring_select_store(), the
//    desktop's Secret Service through libsecret or a file store of its own in
//    the state folder (for machines without a desktop session). A process that
//    never calls it uses the Secret Service.
// "No entry" and "store unreadable" are different errors everywhere: a key that
// exists but cannot be read must never be replaced by a new one.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/error.hpp"
#include "core/text.hpp"

namespace talvenora::platform {

enum class KeyringErrorKind { NotFound, InvalidFormat, Backend };

class KeyringError : public std::runtime_error {
public:
    KeyringError(KeyringErrorKind kind, const std::string& detail = {});
    KeyringErrorKind kind() const { return kind_; }
    bool not_found() const { return kind_ == KeyringErrorKind::NotFound; }
    // The store's own text for a Backend error (empty for the other kinds).
    const std::string& detail() const { return detail_; }
    // what(): "keyring entry not found", "invalid stored value format",
    // or "keyring backend error: <detail>".
private:
    KeyringErrorKind kind_;
    std::string detail_;
};

std::string keyring_get(const std::string& service, const std::string& account);  // throws KeyringError
void keyring_set(const std::string& service, const std::string& account,
                 const std::string& value);                                   // throws KeyringError
void keyring_delete(const std::string& service, const std::string& account);  // absent entry is not an error
// keyring_get decoded as standard base64; undecodable text -> InvalidFormat. No length check.
// A pair in the injected-failure set fails first with Backend "injected transient failure"
// (reads); a pair in the injected write-failure set likewise (writes).
core::Bytes keyring_get_secret(const std::string& service, const std::string& account);
void keyring_set_secret(const std::string& service, const std::string& account, const core::Bytes& value);

// Whether this process keeps its entries in the in-memory map (decided once).
bool keyring_memory_mode();

// What the start-up choice of the store is made from.
struct KeyStoreSetup {
    std::string service, account;        // the entry whose custody decides: the database key
    std::filesystem::path state_folder;  // holds the file store ("keyring") and the kept choice ("key-store")
    std::function<bool()> encrypted_database_exists;  // in the data folder; asked only when it matters
};

// Chooses the store of this process, before any other operation, unless an
// environment value above names one: the desktop store when it answers; the
// file store (folder 0700, one 0600 file per entry, each written whole and
// renamed into place) when it holds the key, or when no desktop store can be
// reached and no encrypted database exists yet. When a database exists and
// neither store holds its key, the desktop store is kept: its reads fail and
// the database's own refusal stands, with nothing created. The choice is
// recorded in the state folder once its store holds the key, and kept.
// Without a state folder (empty) there is no file store. Returns the one
// line for standard error that names the store; never throws.
// Called after another operation it changes nothing and names the store in use.
std::string keyring_select_store(const KeyStoreSetup& setup);

// Injection point for a caller that embeds the store and wants chosen secret
// reads to fail as a transient backend failure. Nothing in the system adds to it.
bool keyring_injected_failure(const std::string& service, const std::string& account);
void keyring_inject_failure(const std::string& service, const std::string& account, bool fail);
bool keyring_injected_write_failure(const std::string& service, const std::string& account);
void keyring_inject_write_failure(const std::string& service, const std::string& account, bool fail);

// The service and accounts of this device's own keys.
inline constexpr const char* kKeyService = "com.quill-fen.talvenora";
inline constexpr const char* kMasterKeyAccount = "sync-master-key-v1";
inline constexpr const char* kDeviceSecretAccount = "sync-device-secret-v1";

// keyring_set_secret of a 32-byte master key under `service`, account sync-master-key-v1.
void store_master_key(const std::string& service, const std::array<std::uint8_t, 32>& key);

// The refusal a key-creating command answers when a write to the store failed:
// "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist '<account>' to the OS keyring
// (<detail>)." followed by the lines that say how to make the store available.
std::string keyring_persist_error(const std::string& account, const KeyringError& error);
// The same text as the refusal it is, with its code.
core::CommandError keyring_persist_refusal(const std::string& account, const KeyringError& error);

// 32 bytes wiped when they go away.
struct SecretKey32 {
    std::array<std::uint8_t, 32> bytes{};
    SecretKey32() = default;
    SecretKey32(const SecretKey32& other) = default;
    SecretKey32& operator=(const SecretKey32& other) = default;
    ~SecretKey32();
};

// This device's X25519 secret; none when the entry is missing, unreadable for
// any reason, not base64 or not exactly 32 bytes (the reason is not reported).
std::optional<SecretKey32> load_device_secret();

// What LAN sync signs its discovery and authority claims with.
struct DeviceAuthoritySigner {
    std::string device_id;
    std::string org_hash;
    SecretKey32 device_secret;
};
// None when load_device_secret() gives none.
std::optional<DeviceAuthoritySigner> device_authority_signer(const std::string& device_id, const std::string& org_hash);

}  // namespace talvenora::platform
