// Ciphertexts, sealed envelopes and the key derivations behind them.
//
// Both formats are byte-exact contracts between the practice's computers and
// between versions of this program:
//
//   Ciphertext      {"v":1,"n":<24-byte nonce>,"c":<encrypted bytes + 16-byte tag>}
//                   XChaCha20-Poly1305 under a 32-byte key, standard base64 with padding.
//   SealedEnvelope  {"v":1,"epk":<one-time X25519 public key>,"ct":<Ciphertext>}
//                   sealed to one device's X25519 public key: the key of `ct` is
//                   HKDF-SHA256(salt = epk || recipient key, ikm = X25519 shared secret,
//                   info = labels::kEnvelopeHkdfInfo), its associated data epk || recipient key.
//
// Every failure is thrown as one of the three error types below, whose what()
// is the text callers pass on. Base64 is read strictly (standard alphabet,
// canonical padding, no white space). Key material passing through temporary
// buffers is wiped before the buffers are released.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/keyring.hpp"

namespace talvenora::crypto {

// A 32-byte secret (key, device secret), wiped when it goes away.
using Key32 = platform::SecretKey32;
using PublicKey = std::array<std::uint8_t, 32>;

struct Ciphertext {
    int v = 1;
    std::string n;  // nonce, standard base64
    std::string c;  // encrypted bytes and tag, standard base64
};

struct SealedEnvelope {
    int v = 1;
    std::string epk;  // sender's one-time X25519 public key, standard base64
    Ciphertext ct;
};

enum class CipherErrorKind { Encrypt, Decrypt, UnsupportedVersion, InvalidKeyLength, InvalidNonceLength, Malformed };

// what(): "encryption failed", "decryption failed (bad key, tampered
// ciphertext, or corrupted data)", "unsupported ciphertext format version: N",
// "invalid key length: expected 32 bytes, got N", "invalid nonce length:
// expected 24 bytes, got N" or "malformed ciphertext: nonce base64|ciphertext base64".
class CipherError : public std::runtime_error {
public:
    static CipherError encrypt();
    static CipherError decrypt();
    static CipherError unsupported_version(int version);
    static CipherError invalid_key_length(std::size_t length);
    static CipherError invalid_nonce_length(std::size_t length);
    static CipherError malformed(const std::string& field);
    CipherErrorKind kind() const { return kind_; }

private:
    CipherError(CipherErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    CipherErrorKind kind_;
};

enum class EnvelopeErrorKind {
    InvalidPublicKeyLength,
    InvalidSecretKeyLength,
    InvalidEphemeralKey,
    UnsupportedVersion,
    SubkeyDerivation,
    Aead,
};

// what(): "invalid public key length: expected 32 bytes, got N", "invalid
// secret key length: expected 32 bytes, got N", "invalid ephemeral public key
// in envelope", "unsupported envelope version: N", "subkey derivation failed"
// or "envelope AEAD error: <CipherError text>".
class EnvelopeError : public std::runtime_error {
public:
    static EnvelopeError invalid_public_key_length(std::size_t length);
    static EnvelopeError invalid_secret_key_length(std::size_t length);
    static EnvelopeError invalid_ephemeral_key();
    static EnvelopeError unsupported_version(int version);
    static EnvelopeError subkey_derivation();
    static EnvelopeError aead(const CipherError& cause);
    EnvelopeErrorKind kind() const { return kind_; }

private:
    EnvelopeError(EnvelopeErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    EnvelopeErrorKind kind_;
};

enum class KdfErrorKind { ArgonParams, ArgonDerive, Hkdf, InvalidSaltLength };

// what(): "argon2 derivation failed: <why>",
// "hkdf derivation failed" or "invalid salt length: expected 16 bytes, got N".
class KdfError : public std::runtime_error {
public:
    static KdfError argon_derive(const std::string& why);
    static KdfError hkdf();
    static KdfError invalid_salt_length(std::size_t length);
    KdfErrorKind kind() const { return kind_; }

private:
    KdfError(KdfErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    KdfErrorKind kind_;
};

// The text of a cipher failure (its what()).
std::string crypto_error_message(const CipherError& error);

// ---- ciphertexts -------------------------------------------------------

// A fresh random nonce each call. Throws CipherError::encrypt() only for a
// plaintext at the cipher's length limit.
Ciphertext encrypt_ciphertext(const Key32& key, std::string_view plaintext, std::string_view associated_data);
// Checks in order: version 1, nonce base64, nonce 24 bytes, ciphertext base64,
// at least a tag's length, tag. Throws CipherError.
core::Bytes decrypt_ciphertext(const Key32& key, const Ciphertext& ct, std::string_view associated_data);

// Compact JSON, keys v, n, c in that order.
core::Json ciphertext_json(const Ciphertext& ct);
std::string serialize_ciphertext(const Ciphertext& ct);
// Keys in any order, each once, others ignored; v an integer 0..255. Throws
// core::DecodeError (or core::JsonError for text) with the reader's text.
Ciphertext read_ciphertext(const core::Json& value);
Ciphertext deserialize_ciphertext(std::string_view text);

// ---- sealed envelopes --------------------------------------------------

SealedEnvelope seal_envelope(const PublicKey& recipient, std::string_view plaintext);
// Checks in order: version 1, epk base64, epk 32 bytes, then the ciphertext
// under the derived key (Aead). Throws EnvelopeError.
core::Bytes open_sealed_envelope(const Key32& own_secret, const SealedEnvelope& envelope);

std::string serialize_sealed_envelope(const SealedEnvelope& envelope);
// The whole text must be one object (white space around it allowed).
SealedEnvelope deserialize_sealed_envelope(std::string_view text);

// ---- keys ----------------------------------------------------------------

// 32 bytes from the operating system's random source.
Key32 random_key_32();
// X25519 public key of a secret (clamped as RFC 7748 prescribes).
PublicKey x25519_public_key(const Key32& secret);
// The device public key text: standard base64 of x25519_public_key, 44 characters.
std::string device_public_key_b64(const Key32& secret);
// White space trimmed, strict standard base64, exactly 32 bytes; none otherwise.
std::optional<PublicKey> decode_public_key_b64(std::string_view text);

// X25519 agreement of a secret and a peer's public key; none when the result
// is all zeros (a small-order point: the agreement is not contributory).
std::optional<Key32> x25519_shared(const Key32& secret, const PublicKey& peer);

// HMAC-SHA256 (RFC 2104) of `message` under `key` of any length.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);
// Equality of two byte runs in time that depends only on their length.
bool constant_time_equal(std::string_view a, std::string_view b);

// HKDF-SHA256 (RFC 5869). Throws KdfError::hkdf().
Key32 hkdf_sha256_32(std::string_view salt, std::string_view ikm, std::string_view info);
// PBKDF2-HMAC-SHA512 with the given salt and iterations, 64 bytes out.
std::array<std::uint8_t, 64> pbkdf2_sha512_64(std::string_view password, std::string_view salt, unsigned iterations);
// Argon2id v0x13, 3 passes, 64 MiB, 1 lane, 32 bytes out, no secret or
// associated data. Throws KdfError (InvalidSaltLength for a salt other than
// 16 bytes, ArgonDerive when the derivation fails).
Key32 argon2id_key(std::string_view password, std::string_view salt);

// Bytes as a string_view (for the std::string_view arguments above).
inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
template <class C>
std::string_view as_view(const C& bytes) {
    return as_view(bytes.data(), bytes.size());
}

}  // namespace talvenora::crypto
