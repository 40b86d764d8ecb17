// How a document's file is named and classified. Stored names reach other
// computers and become file names in the legacy documents folder, so every
// name is judged by is_safe_stored_filename before it is stored, read or
// removed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvenora::documents {

// Whether a stored name is one plain file name: 1 to 255 bytes, one path
// component, no separators, "..", ':', control bytes or "*?<>|\"", not
// ending in a blank or '.', not dots only, and not a reserved device name
// (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9) before its first dot.
bool is_safe_stored_filename(std::string_view name);

// The text after the last '.' (the whole name without one), reduced to its
// ASCII letters and digits, at most 10, lower-cased; "bin" when none is left.
std::string document_file_extension(std::string_view original_name);

// "pdf", "image", "document", "spreadsheet", "text", "dicom" by extension;
// other extensions by the MIME type ("image/..." or "application/pdf..."),
// else "other".
std::string document_file_type(std::string_view extension, const std::optional<std::string>& mime_type);

// The legacy documents folder, <app data>/documents (not checked to exist);
// throws core::CommandError "Failed to get app data dir: <reason>" when the
// application-data folder cannot be named.
std::filesystem::path documents_dir();

// id + "_" + up to 50 Unicode letters, digits, '-' and '_' of the original
// name + "." + its extension.
std::string stored_document_filename(std::string_view document_id, std::string_view original_name);

}  // namespace talvenora::documents
