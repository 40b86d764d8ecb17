// Device identity assertions: the cloud's signed statement that a device's
// X25519 public key belongs to a member of the organization.
//
// Wire form: base64url(claims JSON exactly as signed) "." base64url(Ed25519
// signature), both without padding. The verifier checks the signature over
// the decoded bytes and never re-serializes the claims. The cloud's verifying
// key is built in (CMake -DTALVENORA_DEVICE_IDENTITY_PUBLIC_KEY=<44 base64>);
// the environment variable of the same name takes its place (tests).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credential.hpp"
#include "core/state.hpp"
#include "crypto/state.hpp"
#include "db/pool.hpp"

namespace talvenora::crypto {

struct DeviceIdentityClaims {
    std::string device_id;
    std::string user_id;
    std::string organization_id;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    std::optional<std::string> device_public_key;  // absent or null: none
};

using VerifyingKey = std::array<std::uint8_t, 32>;

// The built-in key, white space trimmed. Throws std::runtime_error "device
// identity public key is not valid base64", "... is not 32 bytes" or
// "device identity public key: <why>".
VerifyingKey device_identity_verifying_key();

// Checks in order: a full stop, both halves non-empty, body base64url,
// signature base64url, 64 bytes, the signature, the claims JSON, not expired
// (exp > now). Throws std::runtime_error with the failing check's text.
DeviceIdentityClaims verify_device_identity_assertion(std::string_view assertion, const VerifyingKey& key);

// The same checks but the expiry: the claims the cloud signed, whenever
// they were valid. Throws std::runtime_error with the failing check's text.
DeviceIdentityClaims verify_device_identity_signature(std::string_view assertion, const VerifyingKey& key);

// The settings key under which this computer keeps the last assertion the
// cloud gave for it and one user: a shared computer keeps one per user who
// signed in here, so that each one's chat rows can prove who wrote them.
std::string user_identity_assertion_setting(std::string_view user_id);

bool assertion_binds_member_device(const DeviceIdentityClaims& claims, std::string_view device_id,
                                   std::string_view user_id, std::string_view org_hash);

enum class DeviceKeyMatch { Match, Mismatch, NoKey };
DeviceKeyMatch assertion_device_key_match(const DeviceIdentityClaims& claims, std::string_view public_key);

// Seconds since 1970 by core::Clock; 0 before that.
std::int64_t unix_now_seconds();

// POST "<api base>/desktop/device-identity" with a 15-second limit. None when
// the cloud answers 409 IDENTITY_KEY_NOT_PUBLISHED. Throws core::CommandError
// "http client: <e>", "device identity request failed: <e>", "device identity
// response: <e>", "device identity request: HTTP <n>" or "device identity
// response had no assertion".
std::optional<std::string> request_device_identity_assertion(const std::string& access_token,
                                                             const std::string& device_id,
                                                             const std::string& organization_id,
                                                             const std::string& public_key);

// The command's work: obtains, checks and stores this device's assertion.
// Throws core::CommandError with the refusal texts.
void chat_provision_device_identity(core::SharedStates& states, const std::string& access_token,
                                    const std::string& device_id, const std::string& organization_id);

}  // namespace talvenora::crypto
