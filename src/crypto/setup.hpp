// The key set-up of this computer: creating the master key and device secret
// on a first computer, restoring the master key from the recovery phrase on
// another, and reading what is set up.
//
// An existing key is never silently replaced: when start-up could not read
// the credential store, bootstrap refuses, because new keys would lock the
// user out of everything sealed under the old ones. Restoring is the way out.
// A failed credential-store write never leaves a key in the state that is not
// also in the store. Refusals are thrown as core::CommandError with the exact
// texts the interface shows.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "crypto/state.hpp"

namespace talvenora::crypto {

struct BootstrapResult {
    std::string recovery_phrase;  // shown once; nothing stores it
    std::string device_public_key;
};

BootstrapResult crypto_bootstrap(CryptoState& state);
// Returns the device public key now held.
std::string crypto_restore_from_phrase(CryptoState& state, std::string_view phrase);
// True only when both keys are held.
bool crypto_bootstrap_status(const CryptoState& state);
// Throws "device keypair not bootstrapped" without a device secret.
std::string crypto_get_device_public_key(const CryptoState& state);

namespace testing {
// Replaces the credential-store write of the key set-up (keyring_set_secret
// of service, account and bytes) so a test can make chosen writes fail; an
// empty function restores the real one. Only tests call this.
using KeyWriter = std::function<void(const std::string&, const std::string&, const core::Bytes&)>;
void set_key_writer(KeyWriter writer);
}  // namespace testing

}  // namespace talvenora::crypto
