// Small file helpers shared by the stores that keep a file whole across a crash.
#pragma once
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenora::platform {

// what() is the system's own error text ("No such file or directory"), so a
// caller can put it after its own prefix.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Replaces `target` with `data`: writes a new file with a unique name beside
// it (mode `mode`), flushes it to disk and renames it into place, so that a
// crash at any moment leaves either the old file whole or the new one whole.
// `before_rename` runs after the new file is on disk and before the rename
// (tests use it to stop the process there). Throws FileError; on failure the
// temporary file is removed and the target is untouched.
void write_file_replace(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644,
                        const std::function<void()>& before_rename = {});

}  // namespace talvenora::platform
