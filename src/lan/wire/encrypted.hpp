// An `Encrypted` payload carries the three fields of a crypto::Ciphertext
// field for field; these convert between the two without linking the cipher.
#pragma once
#include "crypto/cipher.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {

inline EncryptedPayload to_encrypted_payload(const crypto::Ciphertext& sealed) {
    return EncryptedPayload{static_cast<std::uint8_t>(sealed.v), sealed.n, sealed.c};
}

// The reader took any v from 0 to 255; opening refuses all but 1.
inline crypto::Ciphertext to_ciphertext(const EncryptedPayload& payload) {
    return crypto::Ciphertext{payload.v, payload.n, payload.c};
}

}  // namespace talvenora::lan::wire
