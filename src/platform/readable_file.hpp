// Opening a file for reading without waiting on what its name leads to.
//
// A named pipe, a device or a socket can hold a reader for as long as it
// pleases: open(2) of a pipe waits for a writer, a read of it for data. So a
// file is first opened with O_PATH, which opens nothing but the name and
// never waits, and reopened for reading only once it is known to be a regular
// file (a file's kind cannot change while it is held open). Every command
// that reads a file a person picked goes through open_picked_file; what lies
// beside such a file (a backup's manifest) goes through open_regular_file.
#pragma once
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_util.hpp"

namespace talvenora::platform {

// The refusal of a picked path that names anything but a regular file.
inline constexpr const char* kNotRegularFileCode = "NOT_A_REGULAR_FILE";
inline constexpr const char* kNotRegularFileText =
    "The chosen item is not a regular file (it may be a folder, a pipe or a device), so Talvenora does not read it. "
    "Choose the file itself.";
// The reason a file that lies beside a picked one is passed over, for a
// caller's own text ("Failed to read manifest: not a regular file").
inline constexpr const char* kNotRegularFileReason = "not a regular file";

// A file opened for reading, or why not.
struct ReadableFile {
    UniqueFd fd{-1};       // open for reading (O_RDONLY, close-on-exec); -1 when not opened
    int error = 0;         // the system's error when the name could not be opened
    bool regular = false;  // false with no error: the name leads to something else, left unopened
    std::uint64_t size = 0;
};

// Reopens for reading the file behind `path_fd` (a descriptor opened with
// O_PATH, which stays the caller's) when it is a regular file.
ReadableFile reopen_regular_file(int path_fd);

// Opens `path` for reading when it names a regular file, relative to the
// folder behind `dir` when the path is relative (AT_FDCWD: the working
// folder). `flags` may add O_NOFOLLOW, so that a symbolic link as the last
// component counts as something else instead of being followed.
ReadableFile open_regular_file(const std::filesystem::path& path, int dir = AT_FDCWD, int flags = 0);

// Opens for reading a file the person picked: one a dialog granted (reached
// as open_granted reaches it, without following links) or, when
// `acquisition_extensions` is not empty, an image directly inside the
// acquisition folder with one of those extensions. `granted` is false when
// the path is neither, and nothing was opened; `error` is the system's when
// the name could not be opened. A path that names anything but a regular
// file is refused with core::CommandError(kNotRegularFileCode,
// kNotRegularFileText), never opened for reading.
struct PickedFile {
    ReadableFile file;
    bool granted = false;
};
PickedFile open_picked_file(const std::filesystem::path& path,
                            const std::vector<std::string>& acquisition_extensions = {});

}  // namespace talvenora::platform
