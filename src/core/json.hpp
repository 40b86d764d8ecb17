// Strict JSON reading and ordered JSON writing.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenora::core {

// Every JSON value in the system keeps its keys in insertion order, so records
// serialize in the order their type lists the fields.
using Json = nlohmann::ordered_json;

// Thrown by parse_strict; what() is a readable description with line and column.
struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects parse_strict reads; far beyond any
// real input, and shallow enough that code walking a value recursively (copy,
// comparison, writing) cannot run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// An array of at least this many elements, every one an integer from 0 to 255,
// is read as a byte run: a binary value holding the bytes, not a node per
// element (a file sent as an array of numbers stays the size of the file).
// dump_compact writes it back as the array; decode_bytes and the list readers
// of Args and Fields take either form.
inline constexpr std::size_t kByteRunMin = 4096;

// Parses one JSON document. Refuses a duplicate key in any object
// ("duplicate field `x` at line L column C"), nesting beyond kMaxJsonDepth
// ("nesting deeper than 512 levels at line L column C"), text after the
// document, and malformed input. Integers stay integers and `1.0` stays a float, so a reader
// that wants an integer can refuse `1.0`.
Json parse_strict(std::string_view text);

// Compact text of a value (no blanks), numbers in their shortest round-trip form.
std::string dump_compact(const Json& value);

// A readable name of a value's kind for refusal texts: "string \"x\"",
// "integer `1`", "floating point `1.0`", "boolean `true`", "null", "map", "sequence".
std::string describe_value(const Json& value);

}  // namespace talvenora::core
