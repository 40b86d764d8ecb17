// The interface's file access: reading a file the person picked, writing text
// to a file the person chose, and listing the pictures of the imaging
// acquisition folder. Each reaches only paths the person chose in file
// dialogs of this session (platform/file_grants.hpp); the acquisition folder
// chosen on this computer adds only listing it and reading the pictures
// directly inside it. Any other path is refused with a sentence that says so.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace talvenora::app {

inline constexpr std::uint64_t kMaxPickedFileBytes = 104857600;  // 100 MiB

// {file_name, mime, base64, byte_len}. Throws core::CommandError.
core::Json read_picked_file(const std::string& path);
// Creates or truncates the file and writes `contents` as they are. Throws core::CommandError.
void write_text_file_to_path(const std::string& path, const std::string& contents);
// [{path, file_name, modified_ms, size_bytes}] of the PNG and JPEG files
// directly in `folder`, newest first (equal times by name), those older than
// `since_ms` left out. Throws core::CommandError.
core::Json list_acquisition_images(const std::string& folder, std::optional<std::int64_t> since_ms);

// The media type for a file name's extension ("application/octet-stream" when unknown).
std::string mime_for_file_name(const std::string& file_name);

}  // namespace talvenora::app
