/*
 * Encrypts and decrypts with XChaCha20-Poly1305, seals messages to an X25519 public key, and
 * derives keys through libsodium and OpenSSL. Sealing runs a one-time key pair through X25519 and
 * HKDF and hands the resulting key to encrypt_ciphertext; opening rebuilds that key from the
 * receiver's secret and the envelope's public key, then calls decrypt_ciphertext. The JSON readers
 * check shape and the version's range only, so a wrong version number or bad base64 is refused at
 * decryption, not at reading. Libsodium is initialised on first use by the public functions that
 * need it, so callers have no set-up order to keep.
 */
#include "crypto/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/command.hpp"
#include "crypto/labels.hpp"

namespace talvenora::crypto {

namespace {

// With 24 bytes a nonce can be drawn at random for each message without a practical risk of
// repeating under one key, so no counter has to be stored.
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16

// The local static runs sodium_init once, even when threads arrive together, and keeps the
// outcome: after a failure later calls throw too. sodium_init returns 1 when the library was
// already initialised, hence the test for >= 0.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("the cryptographic library could not be initialised");
}

// Wipes a buffer when the scope ends, on every path.
struct Wipe {
    // Not owned: the buffer must outlive this object, so declare the Wipe after the buffer it
    // covers. sodium_memzero is used because a plain memset on memory about to be released may be
    // optimised away.
    void* data;
    std::size_t size;
    ~Wipe() { sodium_memzero(data, size); }
};

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string with_number(const char* text, std::size_t n) {
    return text + std::to_string(n);
}

// Accepts 0 to 255, not just 1: 2 is read without complaint and refused later by the function that
// opens the data, while 256 and -1 fail here as "invalid value" and a text fails as "invalid
// type".
int read_version(const core::Json& object) {
    auto it = object.find("v");
    if (it == object.end()) throw core::DecodeError("missing field `v`");
    if (!it->is_number_integer())
        throw core::DecodeError("invalid type: " + core::describe_value(*it) + ", expected u8");
    // Unsigned numbers are compared as 64-bit unsigned, so one beyond the signed range keeps its
    // true size; the signed branch is there for values below zero.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 255
                                 : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 255))
        throw core::DecodeError("invalid value: " + core::describe_value(*it) + ", expected u8");
    return static_cast<int>(it->get<std::int64_t>());
}

// Hands back the same reference, so the check can sit inside another call's argument and runs
// before any field is looked up. `what` ends the error text, as in "expected struct Ciphertext".
const core::Json& require_object(const core::Json& value, const char* what) {
    if (!value.is_object())
        throw core::DecodeError("invalid type: " + core::describe_value(value) + ", expected " + what);
    return value;
}

// X25519 of a secret and a point. Points of small order give no shared secret
// (libsodium refuses them): the caller treats that as a failure.
bool x25519(std::uint8_t out[32], const std::uint8_t secret[32], const std::uint8_t point[32]) {
    return crypto_scalarmult(out, secret, point) == 0;
}

// Bytes 0 to 31 are the one-time key, bytes 32 to 63 the recipient's. The result serves both as
// HKDF salt and as associated data, so sealing and opening must build it in this same order;
// swapped halves would give another key and a failing tag.
std::string envelope_salt(const PublicKey& epk, const PublicKey& recipient) {
    std::string s(64, '\0');
    std::memcpy(s.data(), epk.data(), 32);
    std::memcpy(s.data() + 32, recipient.data(), 32);
    return s;
}

}  // namespace

// ---- errors ------------------------------------------------------------

CipherError CipherError::encrypt() {
    return {CipherErrorKind::Encrypt, "encryption failed"};
}
CipherError CipherError::decrypt() {
    // The same error serves a failed tag and input too short to hold one, so the text cannot say
    // which of the listed causes applied.
    return {CipherErrorKind::Decrypt, "decryption failed (bad key, tampered ciphertext, or corrupted data)"};
}
CipherError CipherError::unsupported_version(int v) {
    return {CipherErrorKind::UnsupportedVersion, "unsupported ciphertext format version: " + std::to_string(v)};
}
CipherError CipherError::invalid_key_length(std::size_t n) {
    return {CipherErrorKind::InvalidKeyLength, with_number("invalid key length: expected 32 bytes, got ", n)};
}
CipherError CipherError::invalid_nonce_length(std::size_t n) {
    return {CipherErrorKind::InvalidNonceLength, with_number("invalid nonce length: expected 24 bytes, got ", n)};
}
CipherError CipherError::malformed(const std::string& field) {
    return {CipherErrorKind::Malformed, "malformed ciphertext: " + field};
}

EnvelopeError EnvelopeError::invalid_public_key_length(std::size_t n) {
    return {EnvelopeErrorKind::InvalidPublicKeyLength,
            with_number("invalid public key length: expected 32 bytes, got ", n)};
}
EnvelopeError EnvelopeError::invalid_secret_key_length(std::size_t n) {
    return {EnvelopeErrorKind::InvalidSecretKeyLength,
            with_number("invalid secret key length: expected 32 bytes, got ", n)};
}
EnvelopeError EnvelopeError::invalid_ephemeral_key() {
    return {EnvelopeErrorKind::InvalidEphemeralKey, "invalid ephemeral public key in envelope"};
}
EnvelopeError EnvelopeError::unsupported_version(int v) {
    return {EnvelopeErrorKind::UnsupportedVersion, "unsupported envelope version: " + std::to_string(v)};
}
EnvelopeError EnvelopeError::subkey_derivation() {
    return {EnvelopeErrorKind::SubkeyDerivation, "subkey derivation failed"};
}
// Keeps the cause's text but not its kind. An inner version of 2 becomes kind Aead with "envelope
// AEAD error: unsupported ciphertext format version: 2".
EnvelopeError EnvelopeError::aead(const CipherError& cause) {
    return {EnvelopeErrorKind::Aead, std::string("envelope AEAD error: ") + cause.what()};
}

KdfError KdfError::argon_derive(const std::string& why) {
    return {KdfErrorKind::ArgonDerive, "argon2 derivation failed: " + why};
}
KdfError KdfError::hkdf() {
    return {KdfErrorKind::Hkdf, "hkdf derivation failed"};
}
KdfError KdfError::invalid_salt_length(std::size_t n) {
    return {KdfErrorKind::InvalidSaltLength, with_number("invalid salt length: expected 16 bytes, got ", n)};
}

std::string crypto_error_message(const CipherError& error) {
    return error.what();
}

// ---- ciphertexts -------------------------------------------------------

Ciphertext encrypt_ciphertext(const Key32& key, std::string_view plaintext, std::string_view associated_data) {
    ensure_sodium();
    // Checked before anything is allocated, because libsodium treats an oversized message as
    // misuse and aborts the process instead of returning an error.
    if (plaintext.size() >= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) throw CipherError::encrypt();
    std::uint8_t nonce[kNonceBytes];
    randombytes_buf(nonce, sizeof nonce);
    // In place on one buffer with room for the tag.
    core::Bytes buf(plaintext.size() + kTagBytes);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!plaintext.empty()) std::memcpy(buf.data(), plaintext.data(), plaintext.size());
    unsigned long long written = 0;
    // Libsodium allows output and input to be the same memory, so the ciphertext overwrites the
    // plaintext and no second copy is left to wipe. A 5-byte plaintext sits in a 21-byte buffer
    // and fills it with 5 encrypted bytes and the 16-byte tag.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf.data(), &written, buf.data(), plaintext.size(),
                                                   bytes_of(associated_data), associated_data.size(), nullptr, nonce,
                                                   key.bytes.data()) != 0) {
        // After a failure the buffer may still hold the plaintext, so it is wiped before the
        // exception releases it.
        sodium_memzero(buf.data(), buf.size());
        throw CipherError::encrypt();
    }
    return Ciphertext{1, core::base64_encode(nonce, sizeof nonce), core::base64_encode(buf.data(), written)};
}

core::Bytes decrypt_ciphertext(const Key32& key, const Ciphertext& ct, std::string_view associated_data) {
    ensure_sodium();
    // The version comes first because it decides how the other two fields are to be read.
    if (ct.v != 1) throw CipherError::unsupported_version(ct.v);
    auto nonce = core::base64_decode(ct.n);
    if (!nonce) throw CipherError::malformed("nonce base64");
    if (nonce->size() != kNonceBytes) throw CipherError::invalid_nonce_length(nonce->size());
    auto sealed = core::base64_decode(ct.c);
    if (!sealed) throw CipherError::malformed("ciphertext base64");
    // Without this check the subtraction below would wrap round to a huge size. Exactly 16 bytes
    // is valid: a lone tag, which opens to an empty plaintext.
    if (sealed->size() < kTagBytes) throw CipherError::decrypt();
    core::Bytes out(sealed->size() - kTagBytes);
    unsigned long long written = 0;
    // The associated data is not carried in the Ciphertext, so the caller must supply the same
    // bytes as at encryption. A difference of one byte there, in the nonce or in the key fails the
    // tag, and no plaintext is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed->data(), sealed->size(),
                                                   bytes_of(associated_data), associated_data.size(), nonce->data(),
                                                   key.bytes.data()) != 0)
        throw CipherError::decrypt();
    out.resize(written);
    return out;
}

core::Json ciphertext_json(const Ciphertext& ct) {
    core::Json j = core::Json::object();
    j["v"] = ct.v;
    j["n"] = ct.n;
    j["c"] = ct.c;
    return j;
}

std::string serialize_ciphertext(const Ciphertext& ct) {
    return core::dump_compact(ciphertext_json(ct));
}

Ciphertext read_ciphertext(const core::Json& value) {
    // The base64 texts are taken as they stand; decoding and length checks are left to
    // decrypt_ciphertext, so a successful read does not mean the value can be opened.
    core::Fields f(require_object(value, "struct Ciphertext"));
    Ciphertext ct;
    ct.v = read_version(value);
    ct.n = f.required<std::string>("n");
    ct.c = f.required<std::string>("c");
    return ct;
}

Ciphertext deserialize_ciphertext(std::string_view text) {
    return read_ciphertext(core::parse_strict(text));
}

// ---- sealed envelopes --------------------------------------------------

SealedEnvelope seal_envelope(const PublicKey& recipient, std::string_view plaintext) {
    ensure_sodium();
    // A new key pair for each envelope: its public half travels as `epk`, and its secret half goes
    // away when the function ends, so the sender keeps nothing that could reopen the envelope.
    Key32 e = random_key_32();
    PublicKey epk = x25519_public_key(e);
    std::uint8_t shared[32];
    Wipe wipe_shared{shared, sizeof shared};
    // Fails for a recipient key of small order, before anything is encrypted.
    if (!x25519(shared, e.bytes.data(), recipient.data())) throw EnvelopeError::subkey_derivation();
    const std::string salt = envelope_salt(epk, recipient);
    // The raw X25519 output is not evenly distributed and should not be used directly as a cipher
    // key; HKDF turns it into one. The salt ties the key to both public keys, and the label must
    // be the one used in open_sealed_envelope.
    Key32 k = hkdf_sha256_32(salt, as_view(shared, sizeof shared), labels::kEnvelopeHkdfInfo);
    try {
        return SealedEnvelope{1, core::base64_encode(epk.data(), epk.size()), encrypt_ciphertext(k, plaintext, salt)};
    } catch (const CipherError& c) {
        throw EnvelopeError::aead(c);
    }
}

core::Bytes open_sealed_envelope(const Key32& own_secret, const SealedEnvelope& envelope) {
    ensure_sodium();
    if (envelope.v != 1) throw EnvelopeError::unsupported_version(envelope.v);
    auto epk_bytes = core::base64_decode(envelope.epk);
    if (!epk_bytes) throw EnvelopeError::invalid_ephemeral_key();
    if (epk_bytes->size() != 32) throw EnvelopeError::invalid_public_key_length(epk_bytes->size());
    PublicKey epk;
    std::memcpy(epk.data(), epk_bytes->data(), 32);
    // Worked out from the secret, as the envelope does not name its recipient. An envelope meant
    // for another device therefore yields a different salt and shared secret, and fails at the
    // tag.
    PublicKey own = x25519_public_key(own_secret);
    std::uint8_t shared[32];
    Wipe wipe_shared{shared, sizeof shared};
    // A one-time key of small order gives no shared secret; nothing sealed
    // honestly can carry one, so the envelope does not open.
    if (!x25519(shared, own_secret.bytes.data(), epk.data())) throw EnvelopeError::aead(CipherError::decrypt());
    const std::string salt = envelope_salt(epk, own);
    Key32 k = hkdf_sha256_32(salt, as_view(shared, sizeof shared), labels::kEnvelopeHkdfInfo);
    try {
        // The same 64 bytes that salted the key go in as associated data, matching seal_envelope.
        return decrypt_ciphertext(k, envelope.ct, salt);
    } catch (const CipherError& c) {
        throw EnvelopeError::aead(c);
    }
}

std::string serialize_sealed_envelope(const SealedEnvelope& envelope) {
    core::Json j = core::Json::object();
    j["v"] = envelope.v;
    j["epk"] = envelope.epk;
    j["ct"] = ciphertext_json(envelope.ct);
    return core::dump_compact(j);
}

SealedEnvelope deserialize_sealed_envelope(std::string_view text) {
    core::Json value = core::parse_strict(text);
    core::Fields f(require_object(value, "struct SealedEnvelope"));
    SealedEnvelope e;
    e.v = read_version(value);
    e.epk = f.required<std::string>("epk");
    // Tested before value.at, so a missing member gives the reader's own DecodeError text instead
    // of the JSON library's exception.
    if (!f.has("ct")) throw core::DecodeError("missing field `ct`");
    e.ct = read_ciphertext(value.at("ct"));
    return e;
}

// ---- keys ----------------------------------------------------------------

Key32 random_key_32() {
    ensure_sodium();
    Key32 k;
    randombytes_buf(k.bytes.data(), k.bytes.size());
    return k;
}

PublicKey x25519_public_key(const Key32& secret) {
    ensure_sodium();
    PublicKey p;
    // Libsodium clamps the scalar internally, so any 32 random bytes serve as a secret and the
    // stored secret stays as it was drawn.
    crypto_scalarmult_base(p.data(), secret.bytes.data());
    return p;
}

std::string device_public_key_b64(const Key32& secret) {
    PublicKey p = x25519_public_key(secret);
    return core::base64_encode(p.data(), p.size());
}

std::optional<PublicKey> decode_public_key_b64(std::string_view text) {
    auto bytes = core::base64_decode(core::trim(text));
    // Only the length is checked. A point of small order passes here and is refused later, when
    // x25519_shared or seal_envelope computes the agreement.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    PublicKey p;
    std::memcpy(p.data(), bytes->data(), 32);
    return p;
}

std::optional<Key32> x25519_shared(const Key32& secret, const PublicKey& peer) {
    ensure_sodium();
    Key32 out;
    // libsodium refuses an all-zero result already; the explicit check keeps
    // the promise whatever the library does.
    if (!x25519(out.bytes.data(), secret.bytes.data(), peer.data())) return std::nullopt;
    if (sodium_is_zero(out.bytes.data(), out.bytes.size())) return std::nullopt;
    return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(key.data());
    // HMAC returns null on failure; the length test confirms that all 32 bytes of `out` were
    // written.
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out.data(), &len) ||
        len != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An ordinary memcmp may stop at the first difference, and its timing would then show how many
    // leading bytes matched. Unequal lengths return early above, so the length itself is not
    // hidden.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Key32 hkdf_sha256_32(std::string_view salt, std::string_view ikm, std::string_view info) {
    // Both OpenSSL objects are freed on every exit, including the throws; the context is declared
    // second and so released first.
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) throw KdfError::hkdf();
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) throw KdfError::hkdf();
    // A local array because the parameter constructor takes a non-const char pointer; the size 0
    // passed with it makes OpenSSL measure the text itself. The parameters only point at their
    // data, which must stay alive until the derive call returns.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Key32 out;
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) throw KdfError::hkdf();
    return out;
}

std::array<std::uint8_t, 64> pbkdf2_sha512_64(std::string_view password, std::string_view salt, unsigned iterations) {
    std::array<std::uint8_t, 64> out{};
    // 64 bytes is exactly one SHA-512 output, so a single PBKDF2 block is computed; asking for
    // more would repeat all iterations for each further block.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PBKDF2-HMAC-SHA512 failed");
    return out;
}

Key32 argon2id_key(std::string_view password, std::string_view salt) {
    ensure_sodium();
    // crypto_pwhash receives only a pointer to the salt and reads 16 bytes from it, so a shorter
    // one would be read past its end.
    if (salt.size() != crypto_pwhash_SALTBYTES) throw KdfError::invalid_salt_length(salt.size());
    Key32 out;
    // Cleared so that a value left by some earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    // The 3 passes and 64 MiB (67,108,864 bytes) are part of the result: changing either yields a
    // different key for the same password and salt, and data under the old key would no longer
    // open.
    if (crypto_pwhash(out.bytes.data(), out.bytes.size(), password.data(), password.size(), bytes_of(salt), 3,
                      std::size_t{64} * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        // Copied at once, before building the message can change errno.
        const int err = errno;
        throw KdfError::argon_derive(err ? std::strerror(err) : "the derivation did not complete");
    }
    return out;
}

}  // namespace talvenora::crypto
