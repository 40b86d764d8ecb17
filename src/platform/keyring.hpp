// The credential store: text entries by service and account.
//
// Backends, chosen once per process, at the first operation:
//  - TALVENORA_KEYRING_MEMORY=1|true|yes|on : a process-wide in-memory map (tests);
//    entries vanish when the process ends. Any other value, the empty one included, is refused
//    with one line on standard error and the normal store is used, so that a
//    stray "0" never silently loses the database key at exit.
//  - TALVENORA_KEYRING_DIR=<folder>         : one 0600 file per entry in that folder
//                                             (several test processes on one machine);
//  - otherwise the desktop's Secret Service through libsecret.
// "No entry" and "store unreadable" are different errors everywhere: a key that
// exists but cannot be read must never be replaced by a new one.
#pragma once
#include <stdexcept>
#include <string>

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
// A pair in the injected-failure set fails first with Backend "injected transient failure".
core::Bytes keyring_get_secret(const std::string& service, const std::string& account);
void keyring_set_secret(const std::string& service, const std::string& account, const core::Bytes& value);

// Whether this process keeps its entries in the in-memory map (decided once).
bool keyring_memory_mode();

// Injection point for a caller that embeds the store and wants chosen secret
// reads to fail as a transient backend failure. Nothing in the system adds to it.
bool keyring_injected_failure(const std::string& service, const std::string& account);
void keyring_inject_failure(const std::string& service, const std::string& account, bool fail);

}  // namespace talvenora::platform
