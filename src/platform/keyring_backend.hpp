// The credential store's backends behind one interface, so that tests can run
// the same cases against each of them in one process. The rest of the system
// uses keyring.hpp, which picks one backend per process.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyring.hpp"

namespace talvenora::platform {

class KeyringBackend {
public:
    virtual ~KeyringBackend() = default;
    // NotFound when no entry exists; Backend when the store cannot answer.
    virtual std::string get(const std::string& service, const std::string& account) = 0;
    // Backend on any failure; never NotFound or InvalidFormat.
    virtual void set(const std::string& service, const std::string& account, const std::string& value) = 0;
    // Deleting an absent entry succeeds.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// A fresh map of its own (the process-wide map is one such backend).
std::unique_ptr<KeyringBackend> make_memory_keyring();
// One file per entry under `folder` (created 0700 on the first write).
std::unique_ptr<KeyringBackend> make_file_keyring(const std::filesystem::path& folder);
// The desktop's Secret Service through libsecret.
std::unique_ptr<KeyringBackend> make_secret_service_keyring();

enum class KeyringMode { Memory, File, SecretService };

struct KeyringChoice {
    KeyringMode mode;
    std::filesystem::path folder;        // for File
    std::optional<std::string> warning;  // a line for standard error, when a value was refused
};

// The choice made from the two environment values (nullptr = unset).
KeyringChoice choose_keyring(const char* memory_value, const char* dir_value);

// Why the desktop's Secret Service cannot be reached at all (no session bus,
// or nothing on it that owns or can be started as the Secret Service); none
// when it can. A service that is there but fails or is locked is reachable.
std::optional<std::string> secret_service_unreachable();

// ---- Which store keeps the keys when no environment value names one ----

// What one store says about the database key's entry.
enum class EntryPresence {
    Present,      // held and readable
    Missing,      // the store answers and holds no such entry
    Unreadable,   // the store answers, but the entry cannot be read (a locked keyring, an unreadable file)
    Unreachable,  // the store cannot be reached at all (the desktop store only)
};

enum class KeyStore { Desktop, File };

enum class KeyStoreReason {
    DesktopAnswers,       // the desktop store holds the key, or answers and will be given one
    FileHoldsKey,         // the file store holds the key (or an entry it cannot read)
    FileKept,             // neither store holds the key; the file store was this data folder's choice
    NoDesktopNoDatabase,  // no desktop store, and no encrypted database a new key could orphan
    Refused,              // a database exists whose key no reachable store holds: the desktop store
                          // is used, its reads fail, and no key is created anywhere
};

// What the choice is made from. Each function is asked at most once, and
// only when its answer can change the outcome (the desktop store is not
// asked while the file store holds the key, so no unlock prompt appears).
struct KeyStoreFacts {
    std::optional<KeyStore> kept;  // the choice recorded at an earlier start
    std::function<EntryPresence()> desktop;
    std::function<EntryPresence()> file;
    std::function<bool()> encrypted_database_exists;
};

struct KeyStoreDecision {
    KeyStore store;
    KeyStoreReason reason;
    bool keep;  // record `store` for the next starts: it holds the key now and is not yet the recorded choice
};

// Use the desktop store when it answers, the file store when it holds the
// key or when no desktop store can be reached and no encrypted database
// exists; otherwise refuse. A key is never created in one store while the
// other holds one (or holds one that cannot be read), and a recorded desktop
// choice whose store holds the key wins over a file entry.
KeyStoreDecision decide_key_store(const KeyStoreFacts& facts);

}  // namespace talvenora::platform
