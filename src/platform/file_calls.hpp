// The file system's own calls for the code outside platform/ that words its
// own errors: each fails as the system call does, with errno set (or, where
// it says so, as std::system_error of that errno), so a caller keeps its
// texts and its branches on the error while no system header leaves here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_util.hpp"

namespace talvenora::platform {

// What stat(2) tells of an entry.
struct EntryStatus {
    bool regular = false;
    bool folder = false;
    bool link = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0, inode = 0;  // together: which file it is
    std::int64_t modified_seconds = 0;
    long modified_nanoseconds = 0;
};

// The status of `path`, following a symbolic link when `follow`; none, with
// errno set, when it cannot be read.
std::optional<EntryStatus> entry_status(const std::filesystem::path& path, bool follow = true);
// The same for `name` in the folder open as `dir_fd`.
std::optional<EntryStatus> entry_status_at(int dir_fd, const char* name, bool follow);
// The same for an open descriptor.
std::optional<EntryStatus> entry_status_of(int fd);

// When `name` in the folder open as `dir_fd` was created, in seconds since
// 1970 (its link, not what it leads to); none when the file system keeps no
// such time.
std::optional<std::int64_t> creation_seconds_at(int dir_fd, const char* name);

// Creates `path`, which must not exist yet, open for writing and closed on
// exec, with `mode`; the descriptor is -1, with errno set, when it cannot.
UniqueFd create_new_file(const std::filesystem::path& path, unsigned mode = 0600);

// Closes `fd` now, which then holds nothing; false, with errno set, when the
// system reports a failure (a write it could not finish).
bool close_file(UniqueFd& fd);

// Opens an existing regular file or folder for reading, closed on exec.
// -1, with errno set, when it cannot. `no_follow`: a symbolic link as the
// last component fails (ELOOP) instead of being followed.
UniqueFd open_for_reading(const std::filesystem::path& path, bool no_follow = false);
UniqueFd open_folder(const std::filesystem::path& path, bool no_follow = false);

// Opens the folder `path` as a handle for the *_at calls only (O_PATH), never
// through a symbolic link; -1, with errno set, when it cannot.
UniqueFd open_folder_handle(const std::filesystem::path& path);

// Writes `data` as `name` inside the open folder `dir_fd` by replacement: a
// file of a temporary name (".talvenora-<16 hex digits>.part") created
// without following links with `mode` (exactly, or as the umask leaves it
// when `exact_mode` is false), flushed to disk, then renamed onto `name`,
// replacing a file or a link of that name, never writing through it. The
// folder itself is not synced here. Throws FileError with the system's text;
// the temporary file is removed then.
void replace_file_at(int dir_fd, const std::string& name, std::string_view data, unsigned mode, bool exact_mode);

// Whether `probe` (made 0600, or emptied; never through a symbolic link)
// takes a two-byte write and closes cleanly; it is removed afterwards either
// way. 0, or the system's error of the step that failed (EIO for a short
// write).
int probe_small_write(const std::filesystem::path& probe);

// read(2), again after an interrupted call: the count read, 0 at the end,
// -1 with errno set.
long read_some(int fd, void* data, std::size_t size);

// Writes the whole of `data` at offset `at` of `fd`, across short writes and
// interrupted calls. Throws std::system_error of the system's error.
void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t at);

// Flushes the file's data (and what reading it back needs) to disk; false,
// with errno set, when it cannot.
bool sync_data(int fd);

// Moves the file offset of `fd` back to its start; false, with errno set.
bool rewind_file(int fd);
// The bytes from the file offset of `fd` to its end, the offset left where it
// was; none when the descriptor cannot seek.
std::optional<std::uint64_t> bytes_left(int fd);

// Copies what `from_fd` reads, from its offset to its end, to `to`, which
// must not exist yet (made 0600); the copy is synced and closed. 0, or the
// system's error of the first step that failed (`to` is then left as it is).
int copy_to_new_file(int from_fd, const std::filesystem::path& to);

// Renames `from` to `to` unless `to` exists: false then, and nothing moved.
// On a file system without the no-replace rename a hard link stands in for
// it. Throws std::system_error of any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file `name` in the folder open as `dir_fd`; false, with errno
// set, when it cannot.
bool remove_file_at(int dir_fd, const char* name);

// A file mapped read-only for one pass from start to end: its pages are read
// as the reader reaches them and are the kernel's to drop again once passed,
// so a large file is never held twice in memory.
class MappedFile {
public:
    // Maps the first `size` bytes of `fd` (which stays the caller's). Throws
    // std::system_error of the system's error.
    MappedFile(int fd, std::size_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {data_ ? data_ : "", data_ ? size_ : 0}; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The names in a folder, one at a time, "." and ".." among them as the system
// lists them. Owns the folder's descriptor.
class FolderEntries {
public:
    // Opens `path`; !ok(), with errno set, when it cannot.
    explicit FolderEntries(const std::filesystem::path& path);
    // Takes `fd` (open on a folder), closed here even when it cannot be
    // listed: !ok() then, with errno set to the listing's error.
    explicit FolderEntries(UniqueFd fd);
    ~FolderEntries();
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;

    bool ok() const { return dir_ != nullptr; }
    // The folder's descriptor, for the *_at calls above.
    int fd() const;
    // The next name; none at the end (errno 0) or when the listing fails
    // (errno set).
    std::optional<std::string> next();

private:
    void* dir_ = nullptr;
};

}  // namespace talvenora::platform
