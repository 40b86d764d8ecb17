// Ciphertexts and sealed envelopes: the formats and every refusal in the
// order the readers check.
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/command.hpp"
#include "core/json.hpp"

namespace talvenora::crypto {
namespace {

// Filled keys make failures repeatable, and two different fills are two different keys.
Key32 key_of(std::uint8_t fill) {
    Key32 k;
    k.bytes.fill(fill);
    return k;
}

std::string b64(const core::Bytes& b) {
    return core::base64_encode(b);
}
// For fields where only the length counts; the fill value matters just where a test passes its
// own.
core::Bytes bytes(std::size_t n, std::uint8_t fill = 7) {
    return core::Bytes(n, fill);
}

TEST(Ciphertext, RoundTripsAndEmptyPlaintextIsATagOnly) {
    Key32 k = key_of(1);
    Ciphertext empty = encrypt_ciphertext(k, "", "ad");
    EXPECT_EQ(empty.v, 1);
    // A 24-byte nonce is 32 base64 characters, with no padding.
    EXPECT_EQ(empty.n.size(), 32u);
    EXPECT_EQ(empty.c.size(), 24u);  // 16 tag bytes
    // An empty result is a success here; a failed check throws and never returns empty bytes.
    EXPECT_TRUE(decrypt_ciphertext(k, empty, "ad").empty());

    Ciphertext a = encrypt_ciphertext(k, "patient notes", "ad");
    Ciphertext b = encrypt_ciphertext(k, "patient notes", "ad");
    // Key, text and associated data are the same in both calls, so only a fresh nonce can make the
    // results differ. A repeated nonce under one key would break the cipher's secrecy.
    EXPECT_NE(a.n, b.n);
    EXPECT_NE(a.c, b.c);
    core::Bytes plain = decrypt_ciphertext(k, a, "ad");
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "patient notes");
    // The ciphertext is as long as the text, 13 bytes, plus the 16-byte tag.
    EXPECT_EQ(core::base64_decode(a.c)->size(), 13u + 16u);
}

// Each row spoils one thing in a ciphertext that is otherwise good, so the error can only come
// from that check. The first row spoils two, to show which is looked at first. Kind and text are
// both compared, since callers may depend on either.
TEST(Ciphertext, RefusalsInCheckOrder) {
    Key32 k = key_of(2);
    const Ciphertext good = encrypt_ciphertext(k, "secret", "org-hash");
    struct Case {
        const char* name;
        Ciphertext ct;
        std::string ad;
        Key32 key;
        CipherErrorKind kind;
        std::string text;
    };
    Ciphertext v2 = good, v0 = good, n16 = good, nbad = good, cbad = good, c15 = good, tampered = good;
    v2.v = 2;
    v2.n = "!";  // the version is checked before anything else
    v0.v = 0;
    n16.n = b64(bytes(16));
    // Three characters without padding fail as base64 before any length is measured, whereas the
    // 16-byte nonce above is valid base64 and fails on its length.
    nbad.n = "AAA";
    cbad.c = "not base64";
    // One byte short of a tag, so nothing could be verified. It is reported like any other failed
    // decryption and gets no length error of its own.
    c15.c = b64(bytes(15));
    core::Bytes raw = *core::base64_decode(good.c);
    // Flipping a single bit is enough for the tag check to fail.
    raw[0] ^= 1;
    tampered.c = b64(raw);
    // One text for a wrong key, changed data and changed associated data: the cipher cannot tell
    // these apart, and the message claims no more than it knows.
    const std::string decrypt = "decryption failed (bad key, tampered ciphertext, or corrupted data)";
    const Case cases[] = {
        {"version 2", v2, "org-hash", k, CipherErrorKind::UnsupportedVersion,
         "unsupported ciphertext format version: 2"},
        {"version 0", v0, "org-hash", k, CipherErrorKind::UnsupportedVersion,
         "unsupported ciphertext format version: 0"},
        {"16-byte nonce", n16, "org-hash", k, CipherErrorKind::InvalidNonceLength,
         "invalid nonce length: expected 24 bytes, got 16"},
        {"nonce not base64", nbad, "org-hash", k, CipherErrorKind::Malformed, "malformed ciphertext: nonce base64"},
        {"ciphertext not base64", cbad, "org-hash", k, CipherErrorKind::Malformed,
         "malformed ciphertext: ciphertext base64"},
        {"15 bytes", c15, "org-hash", k, CipherErrorKind::Decrypt, decrypt},
        {"changed byte", tampered, "org-hash", k, CipherErrorKind::Decrypt, decrypt},
        {"changed associated data", good, "org-hasH", k, CipherErrorKind::Decrypt, decrypt},
        {"other key", good, "org-hash", key_of(3), CipherErrorKind::Decrypt, decrypt},
    };
    for (const Case& c : cases) {
        try {
            decrypt_ciphertext(c.key, c.ct, c.ad);
            // Reached only if nothing was thrown; without it, a tampered text that opened would
            // pass the test silently.
            ADD_FAILURE() << c.name << ": opened";
        } catch (const CipherError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
            EXPECT_EQ(crypto_error_message(e), c.text) << c.name;
        }
    }
}

TEST(Ciphertext, JsonFormKeyOrderAndStrictReading) {
    // No key is needed, since writing and reading the JSON looks only at the fields and never
    // decrypts.
    Ciphertext ct{1, b64(bytes(24)), b64(bytes(20))};
    EXPECT_EQ(serialize_ciphertext(ct), R"({"v":1,"n":")" + ct.n + R"(","c":")" + ct.c + R"("})");
    // Reading is looser than writing in three ways: keys in any order, unknown keys ignored, white
    // space around the object allowed.
    Ciphertext back = deserialize_ciphertext(R"( {"c":")" + ct.c + R"(","extra":[1],"n":")" + ct.n + R"(","v":1} )");
    EXPECT_EQ(back.n, ct.n);
    EXPECT_EQ(back.c, ct.c);
    // In turn: a missing field, a version one above 255, a negative one, a fraction, the same key
    // twice, an array in place of an object, and text after the end. A doubled key is refused
    // because two readers could pick different values.
    for (const char* bad : {R"({"v":1,"n":"a"})", R"({"v":256,"n":"a","c":"b"})", R"({"v":-1,"n":"a","c":"b"})",
                            R"({"v":1.0,"n":"a","c":"b"})", R"({"v":1,"v":1,"n":"a","c":"b"})", R"([1])",
                            R"({"v":1,"n":"a","c":"b"} x)"}) {
        EXPECT_ANY_THROW(deserialize_ciphertext(bad)) << bad;
    }
    // The reader takes any version from 0 to 255, and even fields that are not valid base64.
    // Whether the version is supported is decided at decryption, which can then name it in its
    // error.
    EXPECT_EQ(deserialize_ciphertext(R"({"v":255,"n":"a","c":"b"})").v, 255);
}

// Sealing needs only the receiver's public key; opening needs the matching secret. The sender's
// one-time public key travels in the envelope as epk.
TEST(Envelope, SealsToOneDeviceOnly) {
    Key32 mine = random_key_32(), theirs = random_key_32();
    SealedEnvelope e = seal_envelope(x25519_public_key(mine), "master key bytes");
    EXPECT_EQ(e.v, 1);
    // 32 bytes are 44 base64 characters, the last one padding.
    EXPECT_EQ(e.epk.size(), 44u);
    core::Bytes plain = open_sealed_envelope(mine, e);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "master key bytes");
    try {
        open_sealed_envelope(theirs, e);
        ADD_FAILURE() << "opened with another device's secret";
    } catch (const EnvelopeError& err) {
        // Another secret gives another shared key, so the envelope looks well formed and fails
        // only when its contents are decrypted.
        EXPECT_EQ(err.kind(), EnvelopeErrorKind::Aead);
        EXPECT_EQ(std::string(err.what()),
                  "envelope AEAD error: decryption failed (bad key, tampered ciphertext, or corrupted data)");
    }
    // Two seals of the same bytes share nothing.
    SealedEnvelope again = seal_envelope(x25519_public_key(mine), "master key bytes");
    EXPECT_NE(again.epk, e.epk);
}

// The checks run from the outside in: version, then the text and length of the one-time key, then
// the encrypted contents. The rows follow the same idea as those for ciphertexts, but the errors
// are of the envelope's own type.
TEST(Envelope, RefusalsInCheckOrder) {
    Key32 mine = random_key_32();
    const SealedEnvelope good = seal_envelope(x25519_public_key(mine), "k");
    SealedEnvelope v0 = good, v2 = good, epk31 = good, epk_bad = good, other_epk = good;
    v0.v = 0;
    // Spoiled along with the version, to show that the version is reported first.
    v0.epk = "!";
    v2.v = 2;
    epk31.epk = b64(bytes(31));
    epk_bad.epk = "not base64!";
    // A perfectly valid public key, only not the one used for sealing. Nothing is wrong with its
    // form, so the refusal has to come from the decryption.
    other_epk.epk = core::base64_encode(x25519_public_key(random_key_32()).data(), 32);
    struct Case {
        const char* name;
        // A reference to the locals above, which outlive the table.
        const SealedEnvelope& env;
        EnvelopeErrorKind kind;
        std::string text;
    } cases[] = {
        {"version 0", v0, EnvelopeErrorKind::UnsupportedVersion, "unsupported envelope version: 0"},
        {"version 2", v2, EnvelopeErrorKind::UnsupportedVersion, "unsupported envelope version: 2"},
        {"31-byte epk", epk31, EnvelopeErrorKind::InvalidPublicKeyLength,
         "invalid public key length: expected 32 bytes, got 31"},
        {"epk not base64", epk_bad, EnvelopeErrorKind::InvalidEphemeralKey, "invalid ephemeral public key in envelope"},
        {"epk swapped", other_epk, EnvelopeErrorKind::Aead,
         "envelope AEAD error: decryption failed (bad key, tampered ciphertext, or corrupted data)"},
    };
    for (const Case& c : cases) {
        try {
            open_sealed_envelope(mine, c.env);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const EnvelopeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
    }
    // A one-time key of small order (here the all-zero point) never opens.
    SealedEnvelope zero = good;
    // It has the right length and so passes the checks on form; the refusal comes from the key
    // agreement.
    zero.epk = b64(bytes(32, 0));
    EXPECT_THROW(open_sealed_envelope(mine, zero), EnvelopeError);
}

TEST(Envelope, JsonFormKeyOrderAndStrictReading) {
    SealedEnvelope e = seal_envelope(x25519_public_key(random_key_32()), "x");
    const std::string text = serialize_sealed_envelope(e);
    // The ciphertext is nested as an object with its own version, not as a string holding JSON.
    EXPECT_EQ(text, R"({"v":1,"epk":")" + e.epk + R"(","ct":{"v":1,"n":")" + e.ct.n + R"(","c":")" + e.ct.c + R"("}})");
    SealedEnvelope back =
        deserialize_sealed_envelope("\n{\"ct\":{\"c\":\"" + e.ct.c + "\",\"n\":\"" + e.ct.n +
                                    "\",\"v\":1},\"added\":true,\"epk\":\"" + e.epk + "\",\"v\":1}\t");
    // Keys in reverse order, white space and an unknown field all disappear when the envelope is
    // written again, so equal envelopes have equal text.
    EXPECT_EQ(serialize_sealed_envelope(back), text);
    // The second text lacks a field inside the nested ciphertext, so strictness reaches down to
    // that level. The last one gives the version as a string, which is not converted.
    for (std::string bad :
         {std::string(R"({"v":1,"epk":"a"})"), std::string(R"({"v":1,"epk":"a","ct":{"v":1,"n":"a"}})"), text + "x",
          std::string(R"({"v":"1","epk":"a","ct":{"v":1,"n":"a","c":"b"}})")}) {
        EXPECT_ANY_THROW(deserialize_sealed_envelope(bad)) << bad;
    }
}

TEST(PublicKeyText, DecodesTrimmedStrictBase64Of32Bytes) {
    Key32 s = random_key_32();
    const std::string text = device_public_key_b64(s);
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(decode_public_key_b64(text), x25519_public_key(s));
    // White space around the key is dropped, as when a key is pasted with a line end.
    EXPECT_EQ(decode_public_key_b64("  " + text + "\n"), x25519_public_key(s));
    // 31, 32 and 33 bytes all make 44 characters of base64, so the length has to be checked after
    // decoding.
    EXPECT_FALSE(decode_public_key_b64(b64(bytes(31))));
    EXPECT_FALSE(decode_public_key_b64(b64(bytes(33))));
    // The 44th character is the padding sign. All key bits are still there, but the strict reader
    // wants the complete form.
    EXPECT_FALSE(decode_public_key_b64(text.substr(0, 43)));  // padding left out
    EXPECT_FALSE(decode_public_key_b64("not a key"));
}

// The salt must be exactly 16 bytes and is neither padded nor cut; the message reports the 5 bytes
// of "short".
TEST(Kdf, Argon2RefusesASaltOfAnotherLength) {
    try {
        argon2id_key("password", "short");
        ADD_FAILURE() << "derived";
    } catch (const KdfError& e) {
        EXPECT_EQ(e.kind(), KdfErrorKind::InvalidSaltLength);
        EXPECT_EQ(std::string(e.what()), "invalid salt length: expected 16 bytes, got 5");
    }
}

TEST(Hmac, Rfc4231Vectors) {
    std::string key25;
    // The key runs through the bytes 01 to 19 in hexadecimal.
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<char>(i));
    // 131 bytes is more than the 64-byte block of SHA-256, so HMAC has to hash this key first.
    const std::string big_key(131, '\xaa');
    struct Case {
        std::string key, message, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {big_key,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        auto mac = hmac_sha256(c.key, c.message);
        EXPECT_EQ(core::to_hex(mac.data(), mac.size()), c.mac) << c.message;
    }
    // The fifth vector checks a 128-bit truncation, which is how discovery proofs use it.
    auto mac = hmac_sha256(std::string(20, '\x0c'), "Test With Truncation");
    // Only the first 16 of the 32 bytes are compared, as the published vector is cut there.
    EXPECT_EQ(core::to_hex(mac.data(), 16), "a3b6167473100ee06e0c796c2955552b");
}

TEST(Hmac, ConstantTimeEqualComparesWholeRuns) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // A common beginning is not enough: runs of different length are unequal. Two empty runs count
    // as equal, so a caller that must not accept an empty value has to check for it separately.
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(X25519, BothSidesAgreeAndSmallOrderPointsAreRefused) {
    Key32 a = random_key_32(), b = random_key_32();
    // Each side combines its own secret with the other's public key and must reach the same 32
    // bytes.
    auto ab = x25519_shared(a, x25519_public_key(b));
    auto ba = x25519_shared(b, x25519_public_key(a));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->bytes, ba->bytes);
    // u = 0 and u = 1 give the all-zero result for every secret.
    PublicKey zero{};
    PublicKey one{};
    // Coordinates are stored with the lowest byte first, so setting byte 0 gives u = 1.
    one[0] = 1;
    // The refusal is an empty result and not an exception, so callers have to test it before using
    // the key.
    EXPECT_FALSE(x25519_shared(a, zero));
    EXPECT_FALSE(x25519_shared(a, one));
}

}  // namespace
}  // namespace talvenora::crypto
