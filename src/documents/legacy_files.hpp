// Files of the legacy documents folder, reached only as plain regular files
// inside that folder: stored names come from other computers, so a name is
// opened relative to the folder, and neither the folder nor the file may be
// a symbolic link.
#pragma once
#include <filesystem>
#include <string>

namespace talvenora::documents {

enum class LegacyRead { Ok, Missing, NotRegular, Failed };

struct LegacyFile {
    LegacyRead outcome = LegacyRead::Missing;
    std::string bytes;
    std::string error;  // the system's message when Failed
};

// The file `name` directly inside `folder`. The caller has judged the name
// with is_safe_stored_filename.
LegacyFile read_legacy_file(const std::filesystem::path& folder, const std::string& name);
// Removes `name` from `folder` when it is a regular file there; false when
// nothing was removed.
bool remove_legacy_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace talvenora::documents
