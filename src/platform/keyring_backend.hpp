// The credential store's backends behind one interface, so that tests can run
// the same cases against each of them in one process. The rest of the system
// uses keyring.hpp, which picks one backend per process.
#pragma once
#include <filesystem>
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

}  // namespace talvenora::platform
