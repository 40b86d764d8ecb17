// Removal tokens: a device's signed statement that it removed another
// device's key from the practice's directory, so that the hosting computer can
// tell an authorised removal from one a device merely claims.
//
// Token: base64url(claims JSON) "." base64url(64-byte signature), both without
// padding. The claims are {"author","target","org","at"} in that order, all
// texts. The signature is an Ed25519 signature over
// labels::kDirectoryRemovalPrefix followed by the claim bytes exactly as they
// stand in the token, made with the device's X25519 key pair: the clamped
// X25519 secret is used as the Edwards scalar (negated when needed so that
// the public point has sign bit 0), so anyone holding the device's X25519
// public key can verify it. The nonce is derived deterministically from the
// secret and the message.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/cipher.hpp"

namespace talvenora::crypto {

struct RemovalClaims {
    std::string author;  // device id of the signer
    std::string target;  // device id whose key was removed
    std::string org;     // organization hash of the signer's organization
    std::string at;      // the removal time, RFC 3339
    bool operator==(const RemovalClaims&) const = default;
};

using Signature64 = std::array<std::uint8_t, 64>;
using EdwardsKey = std::array<std::uint8_t, 32>;

// Compact JSON of the claims, members in the order above.
std::string removal_claims_json(const RemovalClaims& claims);

// The removal prefix followed by `claims_json`.
std::string removal_signed_message(std::string_view claims_json);

// The Ed25519 verification key of an X25519 public key u: y = (u - 1)/(u + 1)
// mod 2^255 - 19 with sign bit 0. None for a u that is not canonical (top bit
// set or not below the field prime) and for u = -1, which has no image.
std::optional<EdwardsKey> edwards_key_of_x25519(const PublicKey& u);

// Signs `message` with the X25519 secret `device_secret` (clamped here).
// The working copies of the scalar and nonce are wiped.
Signature64 xeddsa_sign(const Key32& device_secret, std::string_view message);

// Strict Ed25519 verification under the Edwards image of `x25519_public`:
// small-order keys and non-canonical signatures are refused.
bool xeddsa_verify(const PublicKey& x25519_public, std::string_view message, const Signature64& signature);

// The token for `claims` signed with `device_secret`.
std::string make_removal_token(const Key32& device_secret, const RemovalClaims& claims);

// The claims a token carries, read without checking its signature: none when
// it has no ".", its first part is not base64url, or is neither a JSON
// object with the four text members, each once (other members are ignored),
// nor an array of exactly the four texts in field order.
std::optional<RemovalClaims> read_removal_claims(std::string_view token);

// The claims of a token whose signature verifies under the author's X25519
// public key; none for any fault. Never throws.
std::optional<RemovalClaims> verify_removal_token(std::string_view token, const PublicKey& author_public_key);

}  // namespace talvenora::crypto
