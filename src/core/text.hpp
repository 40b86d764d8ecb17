// Ids, hashes, encodings and number texts shared by every layer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::core {

using Bytes = std::vector<std::uint8_t>;

// Random version-4 UUID, lower-case hexadecimal with hyphens.
std::string new_uuid();
// Hexadecimal digests, lower case.
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// The first 8 bytes of the SHA-256 of the text as 16 lower-case hexadecimal
// digits (the organization hash is short_hash of the organization id).
std::string short_hash(std::string_view text);
Bytes sha256(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}
// Standard base64 with padding, and the URL-safe alphabet without padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const Bytes& b) {
    return base64_encode(b.data(), b.size());
}
inline std::string base64_encode(std::string_view s) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::optional<Bytes> base64_decode(std::string_view text);  // standard, padding required
// Standard base64 read strictly: the 64 symbols only (no white space), canonical
// "=" padding and zero unused bits in the last symbol. A refusal leaves one of
// these reasons in `reason` ({byte} the offending byte's value, {offset} its
// position from 0, {length} the input's length):
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet
//   "Invalid input length: {length}"            one symbol left over, which holds no byte
//   "Invalid padding"                           missing, surplus or misplaced "="
//   "Invalid last symbol {byte}, offset {offset}."  unused bits that are not zero
std::optional<Bytes> base64_decode_strict(std::string_view text, std::string& reason);
std::string base64url_encode(const std::uint8_t* data, std::size_t size);
std::optional<Bytes> base64url_decode(std::string_view text);
// Cryptographically random bytes from the operating system.
Bytes random_bytes(std::size_t n);
// Shortest decimal text that reads back to the same double ("0.1", "1e+21" style as JSON writers do).
std::string shortest_decimal(double value);
// Appends the UTF-8 encoding of one code point (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);
// ASCII white space trimmed at both ends.
std::string trim(std::string_view s);

// `s` as a quoted literal for trace lines: a backslash before every double
// quote and backslash; tab, carriage return and line feed as \t, \r and \n;
// other control characters (U+0080 to U+009F included) as \u{<hex>}.
std::string quote_literal(std::string_view s);

}  // namespace talvenora::core
