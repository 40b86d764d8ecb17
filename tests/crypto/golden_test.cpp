// The fixed labels and vectors made with them once (and opened then by an
// independent implementation: Python's cryptography package with HChaCha20
// written out). If any of these fails, a change would orphan every master
// key, envelope or recovery file already in use at a practice: add a new
// format version instead.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/cipher.hpp"
#include "crypto/labels.hpp"
#include "crypto/phrase.hpp"
#include "crypto/removal_token.hpp"

namespace talvenora::crypto {
namespace {

core::Json golden() {
    std::ifstream in(std::string(TALVENORA_CRYPTO_TEST_DATA) + "/golden_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return core::parse_strict(ss.str());
}

Key32 key_from_hex(const std::string& hex) {
    Key32 k;
    for (std::size_t i = 0; i < 32; ++i)
        k.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

TEST(Golden, LabelsAreByteForByteFixed) {
    EXPECT_EQ(labels::kEnvelopeHkdfInfo, "talvenora/sealed-envelope/x25519-hkdf-sha256-xchacha20/v01");
    EXPECT_EQ(labels::kEnvelopeHkdfInfo.size(), 58u);
    EXPECT_EQ(labels::kPhraseSalt, "quillfen-rcvr-v1");
    EXPECT_EQ(labels::kPhraseSalt.size(), 16u);
    EXPECT_EQ(labels::kRecoveryFileAad, "talvenora-db-key-recovery-v1");
    EXPECT_EQ(labels::kRecoveryFileAad.size(), 28u);
    EXPECT_EQ(labels::kDiscoveryAuthorityLabel, "talvenora/discovery-authority/v1");
    EXPECT_EQ(labels::kDiscoveryAuthorityLabel.size(), 32u);
    EXPECT_EQ(labels::kLanHandshakeLabel, "talvenora/lan-handshake/v2");
    EXPECT_EQ(labels::kLanHandshakeLabel.size(), 26u);
    EXPECT_EQ(labels::kLanAdmissionProofInfo, "talvenora/lan-admission-proof/v1");
    EXPECT_EQ(labels::kLanAdmissionProofInfo.size(), 32u);
    EXPECT_EQ(labels::kDirectoryRemovalPrefix, "talvenora/directory-removal/v1\n");
    EXPECT_EQ(labels::kDirectoryRemovalPrefix.size(), 31u);
    EXPECT_EQ(labels::kDirectoryRemovalNonceLabel, "talvenora/directory-removal-nonce/v1");
    EXPECT_EQ(labels::kDirectoryRemovalNonceLabel.size(), 36u);
    EXPECT_EQ(labels::kLanInviteProofLabel, "talvenora/lan-invite-proof/v1");
    EXPECT_EQ(labels::kLanInviteProofLabel.size(), 29u);
    EXPECT_EQ(labels::kLanInviteAckLabel, "talvenora/lan-invite-ack/v1");
    EXPECT_EQ(labels::kLanInviteAckLabel.size(), 27u);
    EXPECT_EQ(labels::kLanLeaderKeyProofLabel, "talvenora/lan-leader-key-proof/v1");
    EXPECT_EQ(labels::kLanLeaderKeyProofLabel.size(), 33u);
    EXPECT_EQ(labels::kLanLeaderDeviceProofInfo, "talvenora/lan-leader-device-proof/v1");
    EXPECT_EQ(labels::kLanLeaderDeviceProofInfo.size(), 36u);
}

TEST(Golden, RemovalTokenOfFixedInputs) {
    // Computed once in Python with hashlib and Ed25519 arithmetic written out
    // by hand (no signing library): device secret bytes 1..32, whose public
    // point has sign bit 1, so the scalar's negation is part of the vector.
    Key32 secret;
    for (std::size_t i = 0; i < 32; ++i) secret.bytes[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(device_public_key_b64(secret), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
    const RemovalClaims claims{"dev-author-1", "dev-target-2", "9f86d081884c7d65", "2026-03-01T09:30:00+00:00"};
    const std::string expected =
        "eyJhdXRob3IiOiJkZXYtYXV0aG9yLTEiLCJ0YXJnZXQiOiJkZXYtdGFyZ2V0LTIiLCJvcmciOiI5Zjg2ZDA4MTg4NGM3ZDY1IiwiYXQiOiIy"
        "MDI2LTAzLTAxVDA5OjMwOjAwKzAwOjAwIn0.ZIeDTePSncwpDTzS3IhsCHV91P8_nn0gBwmaYm6dmfU7Np44QVOyUORQZX13hxTCx4LxqIzo_"
        "YF-c92UL2xiDg";
    EXPECT_EQ(make_removal_token(secret, claims), expected);
    EXPECT_EQ(verify_removal_token(expected, x25519_public_key(secret)), claims);
}

namespace {
// A LAN handshake transcript of fixed inputs: device "dev-1", organization
// hash "9f86d081884c7d65", time 1700000000, challenge "Y2hhbGxlbmdl",
// version "2", encryption on, rekey key text "cmVrZXk=".
std::string fixed_handshake_transcript() {
    auto prefixed = [](std::string_view field) {
        std::string out(4, '\0');
        out[3] = static_cast<char>(field.size());
        return out + std::string(field);
    };
    return std::string(labels::kLanHandshakeLabel) + prefixed("dev-1") + prefixed("9f86d081884c7d65") +
           prefixed("1700000000") + prefixed("Y2hhbGxlbmdl") + prefixed("2") + prefixed("1") + "\x01" +
           prefixed("cmVrZXk=");
}
}  // namespace

TEST(Golden, LanHandshakeSignatureOfFixedInputs) {
    // Computed once with Python's hmac module under key bytes 0..31.
    Key32 key;
    for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    auto mac = hmac_sha256(as_view(key.bytes), fixed_handshake_transcript());
    EXPECT_EQ(core::base64_encode(mac.data(), mac.size()), "jQQYItVdhGeNXxAT2aKWKanEsH3wX6W8AJQjG/UbSP8=");
}

TEST(Golden, LanAdmissionProofOfFixedInputs) {
    // Computed once with Python's hmac module (HKDF written out by hand):
    // shared secret bytes 0..31, admission key 32 x 0x11, device key 32 x 0x22.
    Key32 shared;
    for (std::size_t i = 0; i < 32; ++i) shared.bytes[i] = static_cast<std::uint8_t>(i);
    std::string salt = std::string(32, '\x11') + std::string(32, '\x22');
    Key32 key = hkdf_sha256_32(salt, as_view(shared.bytes), labels::kLanAdmissionProofInfo);
    auto mac = hmac_sha256(as_view(key.bytes), fixed_handshake_transcript());
    EXPECT_EQ(core::base64_encode(mac.data(), mac.size()), "2q6AdvzHbzW5YQSkrTwSRYpAzIv+fcKPPeYuVEOMcXc=");
}

TEST(Golden, LanLeaderKeyProofOfFixedInputs) {
    // Computed once with Python's hmac module under key bytes 0..31: the
    // label, the fixed transcript, then the ack's device id "dev-h", an empty
    // sealed key and epoch "3", each length-prefixed.
    auto prefixed = [](std::string_view field) {
        std::string out(4, '\0');
        out[3] = static_cast<char>(field.size());
        return out + std::string(field);
    };
    Key32 key;
    for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    std::string message = std::string(labels::kLanLeaderKeyProofLabel) + fixed_handshake_transcript() +
                          prefixed("dev-h") + prefixed("") + prefixed("3");
    auto mac = hmac_sha256(as_view(key.bytes), message);
    EXPECT_EQ(core::base64_encode(mac.data(), mac.size()), "V5B2qj/NhFGD+DOvdbVQJNabJDSje9r133iBRGf6XM4=");
}

TEST(Golden, DiscoveryAuthorityProofOfFixedInputs) {
    // Computed once with Python's hmac module: key bytes 0..31, device id
    // "0123456789abcdef0123456789abcdef", organization hash "9f86d081884c7d65",
    // authority 7; the first 16 bytes in standard base64.
    Key32 key;
    for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    std::string message(labels::kDiscoveryAuthorityLabel);
    message += "|0123456789abcdef0123456789abcdef|9f86d081884c7d65|7";
    auto mac = hmac_sha256(as_view(key.bytes), message);
    EXPECT_EQ(core::base64_encode(mac.data(), 16), "06U9yp7Bkp9zvoYrdUFYVQ==");
}

TEST(Golden, MasterKeyOfAFixedPhrase) {
    // Computed once with an independent implementation (Python hashlib and
    // the cryptography package's Argon2id) from the same parameters.
    Key32 k = recovery_phrase_key("legal winner thank year wave sausage worth useful legal winner thank yellow");
    EXPECT_EQ(core::to_hex(k.bytes.data(), 32), "47bffa76c0fb2556876a3d0064e6f8c7b114b440eb4ca5c55aa26222d9e756d1");
}

TEST(Golden, StoredCiphertextStillOpens) {
    const core::Json g = golden().at("ciphertext");
    Ciphertext ct = read_ciphertext(g.at("sealed"));
    core::Bytes plain = decrypt_ciphertext(key_from_hex(g.at("keyHex")), ct, labels::kRecoveryFileAad);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), g.at("plaintext").get<std::string>());
    EXPECT_EQ(serialize_ciphertext(ct), core::dump_compact(g.at("sealed")));
}

TEST(Golden, StoredEnvelopeStillOpens) {
    const core::Json g = golden().at("envelope");
    Key32 secret = key_from_hex(g.at("deviceSecretHex"));
    EXPECT_EQ(device_public_key_b64(secret), g.at("devicePublicKey").get<std::string>());
    SealedEnvelope e = deserialize_sealed_envelope(core::dump_compact(g.at("sealed")));
    core::Bytes plain = open_sealed_envelope(secret, e);
    EXPECT_EQ(core::to_hex(plain), g.at("plaintextHex").get<std::string>());
}

}  // namespace
}  // namespace talvenora::crypto
