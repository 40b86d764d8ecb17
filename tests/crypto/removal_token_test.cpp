/*
 * Exercises signed removal tokens: the claims text and a 64-byte signature, both in unpadded
 * base64url, joined by a full stop. The signer holds an X25519 secret, and the verifier is given
 * the X25519 public key, whose Edwards image the signature must satisfy. A good signature is not
 * enough, because the claims must also have the right shape. Secrets come from a fixed formula,
 * and the refusal cases assemble tokens by hand so that a chosen part differs from a token that
 * verifies.
 */
#include "crypto/removal_token.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "core/text.hpp"
#include "crypto/labels.hpp"

namespace talvenora::crypto {
namespace {

// Byte i is seed * 31 + i * 7, cut to eight bits: seed 3 starts 93, 100, 107. The bytes are not
// clamped here.
Key32 fixed_secret(std::uint8_t seed) {
    Key32 k;
    for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return k;
}

std::string b64u(std::string_view bytes) {
    return core::base64url_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Signs and checks nothing, so a test can pair claims with a signature that does not belong to
// them.
std::string token_of(std::string_view claims_json, const Signature64& sig) {
    return b64u(claims_json) + "." + core::base64url_encode(sig.data(), sig.size());
}

// The order is author, target, org, at. The refusal test below searches the JSON for "dev-b", so
// the target must keep that text.
const RemovalClaims kClaims{"dev-a", "dev-b", "0123456789abcdef", "2026-05-04T10:00:00.5+00:00"};

TEST(RemovalToken, SignedWithTheX25519KeyVerifiesUnderItsEdwardsImage) {
    ASSERT_GE(sodium_init(), 0);
    for (std::uint8_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(int(seed));
        Key32 secret = fixed_secret(seed);
        const PublicKey u = x25519_public_key(secret);
        // The Edwards key of the clamped scalar, with its sign bit dropped, is
        // the image of the X25519 key, and libsodium maps it back to u.
        EdwardsKey from_scalar{};
        // libsodium clamps the scalar itself in this call, which is why the raw secret can be
        // passed.
        ASSERT_EQ(crypto_scalarmult_ed25519_base(from_scalar.data(), secret.bytes.data()), 0);
        // The top bit of the last byte is the sign of x. An X25519 key does not carry that sign,
        // so the two sides can agree only once it is cleared.
        from_scalar[31] &= 0x7F;
        std::optional<EdwardsKey> mapped = edwards_key_of_x25519(u);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(*mapped, from_scalar);
        PublicKey back{};
        ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(back.data(), mapped->data()), 0);
        EXPECT_EQ(back, u);

        const std::string token = make_removal_token(secret, kClaims);
        EXPECT_EQ(token.find('='), std::string::npos);
        EXPECT_EQ(verify_removal_token(token, u), kClaims);
        // Seeds 100 to 111 never meet 0 to 11, so this is a well-formed key of someone else.
        EXPECT_FALSE(
            verify_removal_token(token, x25519_public_key(fixed_secret(static_cast<std::uint8_t>(seed + 100)))));
    }
}

TEST(RemovalToken, AnyFaultInTheTokenVerifiesToNone) {
    Key32 secret = fixed_secret(3);
    const PublicKey key = x25519_public_key(secret);
    const std::string json = removal_claims_json(kClaims);
    const Signature64 sig = xeddsa_sign(secret, removal_signed_message(json));
    const std::string good = token_of(json, sig);
    // The control: the cases below mean something only because the unchanged token verifies.
    ASSERT_TRUE(verify_removal_token(good, key));

    std::string other_target = json;
    // Offset 4 is the last letter, giving "dev-c". The JSON stays well formed, so the refusal must
    // come from the signature.
    other_target[other_target.find("dev-b") + 4] = 'c';
    Signature64 flipped = sig;
    // Bytes 0 to 31 are R and 32 to 63 are S, so this bit lies in S and R stays as signed.
    flipped[40] ^= 0x01;
    // S + L: the same point equation, but S is not reduced.
    Signature64 unreduced = sig;
    {
        // The order of the base point, lowest byte first. L times B is the identity, which is why
        // adding it leaves the equation true.
        static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            // Schoolbook addition: a sum of 0x1a3 stores 0xa3 and carries 1. S is below L, and L
            // is below 2^253, so nothing is carried out of the last byte.
            carry += unreduced[32 + i] + L[i];
            unreduced[32 + i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
    }
    std::string other_prefix = "talvenora/directory-removal/v2\n" + json;
    const std::string sig_part = good.substr(good.find('.') + 1);
    const std::string sig63 = core::base64url_encode(sig.data(), 63);
    std::string sig65_bytes(reinterpret_cast<const char*>(sig.data()), 64);
    // The added byte is zero and the first 64 are the good signature, so the length alone is at
    // fault.
    sig65_bytes += '\0';

    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"one claim character changed", b64u(other_target) + "." + sig_part},
        {"one signature bit changed", token_of(json, flipped)},
        {"S not reduced", token_of(json, unreduced)},
        {"63-byte signature", b64u(json) + "." + sig63},
        {"65-byte signature", b64u(json) + "." + b64u(sig65_bytes)},
        {"padding on the signature", good + "=="},
        {"padding on the claims", b64u(json) + "=." + sig_part},
        {"no full stop", b64u(json) + sig_part},
        {"empty", ""},
        {"another prefix", token_of(json, xeddsa_sign(secret, other_prefix))},
        {"no prefix", token_of(json, xeddsa_sign(secret, json))},
    };
    // The key is the right one throughout. "==" is the padding that 64 bytes would take in padded
    // base64, yet it is refused.
    for (const Case& c : cases) {
        EXPECT_FALSE(verify_removal_token(c.token, key)) << c.name;
    }
}

TEST(RemovalToken, ClaimsAreReadByNameAndExtraMembersAreIgnored) {
    Key32 secret = fixed_secret(5);
    const std::string extra = R"({"author":"a1","target":"t1","org":"o1","at":"2026-01-01T00:00:00Z","why":"lost"})";
    const std::string token = token_of(extra, xeddsa_sign(secret, removal_signed_message(extra)));
    const RemovalClaims want{"a1", "t1", "o1", "2026-01-01T00:00:00Z"};
    EXPECT_EQ(verify_removal_token(token, x25519_public_key(secret)), want);
    EXPECT_EQ(read_removal_claims(token), want);

    // The claims may also be a plain list, read by position in the order author, target, org, at.
    const std::string listed = R"(["a1","t1","o1","2026-01-01T00:00:00Z"])";
    EXPECT_EQ(verify_removal_token(token_of(listed, xeddsa_sign(secret, removal_signed_message(listed))),
                                   x25519_public_key(secret)),
              want);

    // A signature over claims that are not four texts is still refused.
    for (std::string bad :
         {R"({"author":"a1","target":"t1","org":"o1"})", R"({"author":"a1","target":"t1","org":"o1","at":5})",
          R"({"author":"a1","author":"a2","target":"t1","org":"o1","at":"x"})",
          R"({"author":"a1","target":"t1","org":"o1","at":"x"} x)", R"(["a1","t1","o1"])", R"(["a1","t1","o1",4])",
          "not json"}) {
        // The signature is genuine for these exact bytes, so what is refused is the shape: a
        // missing, repeated or non-text member, trailing text, or a short list.
        const std::string t = token_of(bad, xeddsa_sign(secret, removal_signed_message(bad)));
        EXPECT_FALSE(verify_removal_token(t, x25519_public_key(secret))) << bad;
        EXPECT_FALSE(read_removal_claims(t)) << bad;
    }
}

PublicKey u_of(std::function<void(PublicKey&)> fill) {
    PublicKey u{};
    fill(u);
    return u;
}

// The prime p is 2^255 - 19, stored lowest byte first as 0xed, thirty bytes of 0xff, then 0x7f.
// Changing the first byte to 0xec or 0xee gives p - 1 or p + 1. The map y = (u - 1) / (u + 1)
// would divide by zero at u = -1.
TEST(RemovalToken, KeysWithoutASoundImageAreRefused) {
    // p - 1 (u = -1 has no image), p and p + 1 (not canonical), a set top bit.
    const PublicKey minus_one = u_of([](PublicKey& u) {
        u.fill(0xff);
        u[0] = 0xec;
        u[31] = 0x7f;
    });
    const PublicKey p = u_of([](PublicKey& u) {
        u.fill(0xff);
        u[0] = 0xed;
        u[31] = 0x7f;
    });
    const PublicKey p_plus_one = u_of([](PublicKey& u) {
        u.fill(0xff);
        u[0] = 0xee;
        u[31] = 0x7f;
    });
    PublicKey top_bit = x25519_public_key(fixed_secret(1));
    top_bit[31] |= 0x80;
    for (const PublicKey& u : {minus_one, p, p_plus_one, top_bit}) {
        EXPECT_FALSE(edwards_key_of_x25519(u));
    }
    Key32 secret = fixed_secret(1);
    const std::string token = make_removal_token(secret, kClaims);
    // The token is signed with the secret behind this key, so the set top bit is the reason for
    // the refusal.
    EXPECT_FALSE(verify_removal_token(token, top_bit));
}

TEST(RemovalToken, ASmallOrderKeyIsRefusedEvenWithASignatureALaxCheckWouldTake) {
    // u = 0 maps to y = -1, the point of order 2. With R the identity and S = 0
    // the equation S·B = R + h·A holds whenever h is even, so only a strict
    // check refuses it. Pick a message whose h is even.
    ASSERT_GE(sodium_init(), 0);
    const PublicKey zero{};
    std::optional<EdwardsKey> a = edwards_key_of_x25519(zero);
    ASSERT_TRUE(a);
    // y = -1 is p - 1, whose lowest byte is 0xec.
    EXPECT_EQ((*a)[0], 0xec);
    Signature64 sig{};
    sig[0] = 1;  // the identity point (0, 1)
    for (int i = 0;; ++i) {
        // About half of the messages give an even h, so 64 tries are ample. The messages are
        // fixed, so each run stops at the same one.
        ASSERT_LT(i, 64);
        const std::string message = removal_signed_message("m" + std::to_string(i));
        std::uint8_t h[64], reduced[32];
        crypto_hash_sha512_state st;
        crypto_hash_sha512_init(&st);
        // h is SHA-512 over R, the Edwards key and the message, in that order.
        crypto_hash_sha512_update(&st, sig.data(), 32);
        crypto_hash_sha512_update(&st, a->data(), 32);
        crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        crypto_hash_sha512_final(&st, h);
        crypto_core_ed25519_scalar_reduce(reduced, h);
        // Parity is read after the reduction because L is odd: taking it away an odd number of
        // times turns even into odd.
        if (reduced[0] & 1) continue;
        EXPECT_FALSE(xeddsa_verify(zero, message, sig));
        break;
    }
}

}  // namespace
}  // namespace talvenora::crypto
