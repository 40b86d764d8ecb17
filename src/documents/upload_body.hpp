// Reading an upload's argument text without building a JSON value per byte.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::documents {

// The argument object of `upload_document` read from its JSON text. When
// `input.file_data` is an array of whole numbers 0-255, its bytes are
// decoded straight into `bytes` and the object holds an empty array in its
// place; otherwise `bytes` is left empty and the array stays in the object,
// for the ordinary decoder to read or refuse. Throws core::JsonError for text
// that is not strict JSON, exactly as parsing the whole text would, and for
// text whose values would cost more than `max_tree_bytes` to hold
// (core::parse_strict's budget).
core::Json read_upload_arguments(std::string_view text, std::optional<std::string>& bytes, std::size_t max_tree_bytes);

// What the arguments read from an upload's text of `text_bytes` may cost:
// half the text's size (and 64 KiB at least). A file's byte array is read
// straight into bytes, outside this budget, and the other arguments are
// small, so only a text that is not such an array spends it; the body and
// all it is read into then stay within twice the body, the reader's own
// overhead included. (A file sent as one long base64 text in this form is
// refused; the JSON road and the raw-body road take it.)
std::size_t upload_tree_budget(std::size_t text_bytes);

}  // namespace talvenora::documents
