// The key subsystem's commands.
#pragma once
#include "core/command.hpp"

namespace talvenora::crypto {

// Adds "crypto_bootstrap", "crypto_restore_from_phrase",
// "crypto_bootstrap_status", "crypto_get_device_public_key",
// "crypto_publish_identity_key" and "chat_provision_device_identity". Each
// takes the registered CryptoState; the last two also the cloud credential.
void register_crypto_commands(core::CommandRegistry& registry);

}  // namespace talvenora::crypto
