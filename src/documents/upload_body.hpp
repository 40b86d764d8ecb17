// Reading an upload's argument text without building a JSON value per byte.
#pragma once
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
// that is not strict JSON, exactly as parsing the whole text would.
core::Json read_upload_arguments(std::string_view text, std::optional<std::string>& bytes);

}  // namespace talvenora::documents
