// Files on the command road without a JSON form in between.
//
// A request may carry a file's bytes as its raw body
// (`application/octet-stream`) with the command's other arguments as one
// JSON object in the `X-Talvenora-Args` header (or the `args` query
// parameter); the command then finds the arguments in the payload's value and
// the bytes in its `raw` text.
//
// A command answers file bytes as a binary value (byte_value), alone or as
// the one binary member of a record. The JSON answer writes the bytes as an
// array of numbers, or as standard base64 text when made with Base64Text; a
// request that accepts `application/octet-stream` gets them raw instead, with
// the record's other members as one JSON object in `X-Talvenora-Fields`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"

namespace talvenora::core {

inline constexpr std::string_view kBytesType = "application/octet-stream";
inline constexpr std::string_view kArgsHeader = "x-talvenora-args";
inline constexpr std::string_view kFieldsHeader = "X-Talvenora-Fields";

// The subtype of a binary value that the JSON answer writes as base64 text.
inline constexpr std::uint64_t kBase64Subtype = 64;

enum class BytesForm { Numbers, Base64Text };

// Bytes as a command's result, taken over without a copy.
Json byte_value(std::vector<std::uint8_t> bytes, BytesForm form);

// The arguments of a raw-body request from their JSON text: a JSON object,
// else a refusal whose what() is a whole sentence. Throws CommandError.
Json raw_arguments(std::string_view text);

// Whether the request carried a file as its raw body (the bridge then keeps
// the body in `raw`, the headers by lower-case name, and the arguments from
// the header in `value`, so that Args reads them as usual).
bool has_raw_body(const Payload& payload);
// That body: taken over when the command owns its arguments (no copy of a
// file of some hundred MiB), else copied.
std::string take_raw_body(const Args& args);

// Whether an Accept header asks for raw bytes.
bool accepts_raw_bytes(std::string_view accept);

// The bytes of a result that has them (a binary value, or an object with
// exactly one binary member), taken out of it; `fields` is then the object's
// other members as compact JSON ("{}" for a bare binary value). None for any
// other result, which is left as it was.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
    std::string fields;
};
std::optional<RawBytes> take_raw_bytes(Json& result);

// JSON text with every character beyond ASCII written as a \u escape, so that
// it may stand in an HTTP header.
std::string ascii_json(const Json& value);

}  // namespace talvenora::core
