// Verifying minisign signatures of downloaded update packages (Ed25519 through
// libsodium). Both signature forms are read: "Ed" signs the file itself, "ED"
// signs its BLAKE2b-512 digest. The global signature over the file signature
// and the trusted comment is always checked, so a changed comment is refused.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenora::updater {

// A signature or key that does not verify; what() says why, in a sentence.
class SignatureRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the base64 text of a whole minisign public-key
// file (comment line and key line), as the key line alone, or as the file's
// text. Throws SignatureRefused for anything else.
MinisignKey parse_public_key(std::string_view text);

// Verifies `file` against `signature` (the text of a ".minisig" file, or the
// base64 of that text). Throws SignatureRefused when anything does not match:
// the key id, the file signature, or the global signature over the trusted
// comment. Answers the trusted comment.
std::string verify_file(const std::filesystem::path& file, std::string_view signature, const MinisignKey& key);

}  // namespace talvenora::updater
