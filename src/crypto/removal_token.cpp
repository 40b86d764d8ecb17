/*
 * Makes and checks signed removal tokens with the device's X25519 key pair, using Ed25519
 * arithmetic. Signing serialises the claims, prefixes them, signs the result and joins both parts
 * in base64url. Verification goes the other way: it decodes, converts the author's public key to
 * its Edwards form, checks the signature over the decoded bytes and only then parses the claims.
 * The signer and the key conversion must agree that the public point has sign bit 0, or signatures
 * would not verify.
 */
#include "crypto/removal_token.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "core/json_writer.hpp"
#include "crypto/labels.hpp"

namespace talvenora::crypto {

namespace {

// Wipes a scalar, nonce or hash buffer when it goes out of scope.
template <std::size_t N>
struct Wiped {
    // Zero-filled at the start; xeddsa_sign relies on this for the upper half of its 64-byte
    // scalar buffer.
    std::array<std::uint8_t, N> b{};
    ~Wiped() { sodium_memzero(b.data(), b.size()); }
};

// Hashes the parts as one run of bytes with no separators, so "ab","c" and "a","bc" give the same
// digest. Callers keep the split unambiguous by letting at most one part vary in length.
void sha512(std::uint8_t out[64], std::initializer_list<std::string_view> parts) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    for (std::string_view p : parts) {
        crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    }
    crypto_hash_sha512_final(&st, out);
    // The hash state has absorbed secret bytes when it computes the nonce, so it is wiped like the
    // buffers.
    sodium_memzero(&st, sizeof st);
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Initialisation runs once, on first use, and its result is kept. sodium_init returns 1 when the
// library is already running, hence the test for >= 0.
bool removal_ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// These exact bytes are both signed and carried in the token, so the member order written here is
// part of what the signature covers.
std::string removal_claims_json(const RemovalClaims& claims) {
    core::JsonWriter w;
    w.begin_object();
    w.key("author").string(claims.author);
    w.key("target").string(claims.target);
    w.key("org").string(claims.org);
    w.key("at").string(claims.at);
    w.end_object();
    return w.take().text;
}

// The prefix ties a signature to this purpose. Signer and verifier both build the message here, so
// they can't drift apart.
std::string removal_signed_message(std::string_view claims_json) {
    std::string m(labels::kDirectoryRemovalPrefix);
    m += claims_json;
    return m;
}

std::optional<EdwardsKey> edwards_key_of_x25519(const PublicKey& u_bytes) {
    // A set top bit is refused, not masked off, so that one key has just one accepted encoding.
    if (u_bytes[31] & 0x80) return std::nullopt;
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), u(BN_lebin2bn(u_bytes.data(), static_cast<int>(u_bytes.size()), nullptr)), num(BN_new()),
        den(BN_new()), y(BN_new());
    if (!ctx || !p || !u || !num || !den || !y) return std::nullopt;
    // p = 2^255 - 19
    if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return std::nullopt;
    // Values from p upwards would be second names for small ones: p + 9 reduces to 9.
    if (BN_cmp(u.get(), p.get()) >= 0) return std::nullopt;
    // Worked example: u = 9 gives 8 here and 10 in the next step, so y = 8/10 = 4/5 mod p, the y
    // of the Ed25519 base point.
    if (!BN_mod_sub(num.get(), u.get(), BN_value_one(), p.get(), ctx.get())) return std::nullopt;
    if (!BN_mod_add(den.get(), u.get(), BN_value_one(), p.get(), ctx.get())) return std::nullopt;
    // Happens for u = p - 1, where the denominator wraps to 0 and has no inverse.
    if (BN_is_zero(den.get())) return std::nullopt;  // u = -1
    if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return std::nullopt;
    if (!BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get())) return std::nullopt;
    EdwardsKey out{};
    // Writes little-endian and pads with zeros to 32 bytes, so a small y still fills the whole
    // key.
    if (BN_bn2lebinpad(y.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
        return std::nullopt;
    }
    out[31] &= 0x7F;  // y < p < 2^255, so this only states the sign bit 0
    return out;
}

Signature64 xeddsa_sign(const Key32& device_secret, std::string_view message) {
    if (!removal_ensure_sodium()) throw std::runtime_error("the signing library could not start");
    // a: the clamped X25519 scalar, reduced modulo the group order.
    Wiped<64> wide;
    // The reduction below reads 64 bytes. The secret goes into the low half, and the zero upper
    // half leaves its little-endian value unchanged.
    std::memcpy(wide.b.data(), device_secret.bytes.data(), 32);
    // X25519 clamping, needed to reach the same scalar as the device's public key. It clears the
    // low three bits and bit 255 and sets bit 254: a first byte 0xFF becomes 0xF8, a last byte
    // 0x00 becomes 0x40.
    wide.b[0] &= 248;
    wide.b[31] &= 127;
    wide.b[31] |= 64;
    Wiped<32> a;
    crypto_core_ed25519_scalar_reduce(a.b.data(), wide.b.data());
    EdwardsKey big_a{};
    // The noclamp variant is required because the scalar is already clamped and reduced; clamping
    // it again would change it and yield another point.
    if (crypto_scalarmult_ed25519_base_noclamp(big_a.data(), a.b.data()) != 0) {
        throw std::runtime_error("the device key cannot sign");
    }
    // Negating the scalar negates the point, which keeps y and flips the sign of x. The verifier
    // derives its key with sign bit 0, so without this step signatures from such secrets would
    // fail.
    if (big_a[31] & 0x80) {
        Wiped<32> neg;
        crypto_core_ed25519_scalar_negate(neg.b.data(), a.b.data());
        a.b = neg.b;
        big_a[31] &= 0x7F;
    }
    // Z: the first half of SHA-512(nonce label || secret); r = SHA-512(Z || M) mod L.
    Wiped<64> h;
    sha512(h.b.data(), {labels::kDirectoryRemovalNonceLabel, as_view(device_secret.bytes)});
    Wiped<32> z;
    std::memcpy(z.b.data(), h.b.data(), 32);
    // The buffer h is reused, which is why Z was copied out first. The message enters the nonce,
    // so different messages get different nonces, and the same secret and message give the same
    // signature.
    sha512(h.b.data(), {as_view(z.b), message});
    Wiped<32> r;
    crypto_core_ed25519_scalar_reduce(r.b.data(), h.b.data());
    Signature64 sig{};
    // Writes R into the first 32 bytes of the signature; S fills the other 32 below.
    if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.b.data()) != 0) {
        throw std::runtime_error("the signature nonce was degenerate");
    }
    // S = r + SHA-512(R || A || M) * a mod L.
    sha512(h.b.data(), {as_view(sig.data(), 32), as_view(big_a), message});
    Wiped<32> k, ka;
    crypto_core_ed25519_scalar_reduce(k.b.data(), h.b.data());
    crypto_core_ed25519_scalar_mul(ka.b.data(), k.b.data(), a.b.data());
    crypto_core_ed25519_scalar_add(sig.data() + 32, r.b.data(), ka.b.data());
    return sig;
}

bool xeddsa_verify(const PublicKey& x25519_public, std::string_view message, const Signature64& signature) {
    if (!removal_ensure_sodium()) return false;
    std::optional<EdwardsKey> key = edwards_key_of_x25519(x25519_public);
    if (!key) return false;
    return crypto_sign_ed25519_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key->data()) == 0;
}

// The JSON is built once and used for both the signature and the first part, so the signed and the
// carried bytes are identical.
std::string make_removal_token(const Key32& device_secret, const RemovalClaims& claims) {
    const std::string json = removal_claims_json(claims);
    const Signature64 sig = xeddsa_sign(device_secret, removal_signed_message(json));
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()) + "." +
           core::base64url_encode(sig.data(), sig.size());
}

namespace {

// Accepts the claims as an object or as a bare array and returns nullopt for anything else, parse
// errors included. It doesn't look at the signature.
std::optional<RemovalClaims> claims_of_bytes(const core::Bytes& bytes) {
    try {
        core::Json j = core::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        RemovalClaims c;
        if (j.is_array()) {
            // The four texts in field order read the same as the object.
            if (j.size() != 4) return std::nullopt;
            for (const auto& v : j) {
                if (!v.is_string()) return std::nullopt;
            }
            return RemovalClaims{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(),
                                 j[3].get<std::string>()};
        }
        if (!j.is_object()) return std::nullopt;
        // Pairs each member name with the address of its field, so one loop checks and fills all
        // four. A partly filled result is dropped when a later member is missing or not a string.
        for (auto [name, field] : {std::pair{"author", &c.author}, std::pair{"target", &c.target},
                                   std::pair{"org", &c.org}, std::pair{"at", &c.at}}) {
            auto it = j.find(name);
            if (it == j.end() || !it->is_string()) return std::nullopt;
            *field = it->get<std::string>();
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Useful for learning which author a token names, so that the right public key can be fetched;
// until verify_removal_token succeeds, the claims are only what the token says.
std::optional<RemovalClaims> read_removal_claims(std::string_view token) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<core::Bytes> body = core::base64url_decode(token.substr(0, dot));
    if (!body) return std::nullopt;
    return claims_of_bytes(*body);
}

std::optional<RemovalClaims> verify_removal_token(std::string_view token, const PublicKey& author_public_key) {
    try {
        const std::size_t dot = token.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        std::optional<core::Bytes> body = core::base64url_decode(token.substr(0, dot));
        std::optional<core::Bytes> sig_bytes = core::base64url_decode(token.substr(dot + 1));
        // The length must be checked before the copy below, which reads exactly 64 bytes.
        if (!body || !sig_bytes || sig_bytes->size() != 64) return std::nullopt;
        Signature64 sig{};
        std::memcpy(sig.data(), sig_bytes->data(), 64);
        // The message is rebuilt from the decoded bytes, not from re-serialised claims, so the
        // signer's spacing and member order don't affect the check.
        const std::string message =
            removal_signed_message(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (!xeddsa_verify(author_public_key, message, sig)) return std::nullopt;
        // Reached only with a good signature, yet it can still return nullopt when the signed
        // bytes don't have the form of claims.
        return claims_of_bytes(*body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace talvenora::crypto
