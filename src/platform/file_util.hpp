// Small file helpers shared by the stores that keep a file whole across a crash.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenora::platform {

// Owns a file descriptor and closes it when it goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// what() is the system's own error text ("No such file or directory"), so a
// caller can put it after its own prefix.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system's own words for an errno value ("No such file or directory").
std::string errno_text(int err);

// Writes the whole of `data` to `fd`, across short writes and interrupted
// calls. Throws FileError.
void write_all(int fd, std::string_view data);

// Makes the entries of a folder (a file renamed into it, or removed from it)
// durable. Throws FileError.
void sync_folder(const std::filesystem::path& folder);
// The same for a folder already open as `dir_fd` (also one open as O_PATH).
void sync_folder(int dir_fd);

// Makes a file written piece by piece durable under its final name, as
// write_file_replace does a whole one: `temp` is flushed to disk, renamed
// onto `target` (replacing it) and their folder synced. Throws FileError; on
// failure `temp` is left for the caller to remove and `target` is untouched
// unless the rename itself was done.
void move_into_place_durably(const std::filesystem::path& temp, const std::filesystem::path& target);

// Replaces `target` with `data`: writes a new file with a unique name beside
// it (mode `mode`), flushes it to disk and renames it into place, so that a
// crash at any moment leaves either the old file whole or the new one whole.
// `before_rename` runs after the new file is on disk and before the rename
// (tests use it to stop the process there). Throws FileError; on failure the
// temporary file is removed and the target is untouched.
void write_file_replace(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644,
                        const std::function<void()>& before_rename = {});
// The same, except that an existing `target` is never replaced: FileError
// with the system's "File exists" text, and nothing is left behind.
void write_file_new(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644);

namespace file_testing {
// Hears each target that write_file_replace, write_file_new or
// move_into_place_durably made durable: the file synced, moved into place and
// its folder synced. Tests only.
std::function<void(const std::filesystem::path&)>& durable_write_observer();
}  // namespace file_testing

// The program's files are the practice's data: this process creates files
// 0600 and folders 0700 from here on (umask 077), and `folders` and what lies
// beneath them, written by an earlier run with wider modes, lose every group
// and other permission. Symbolic links are neither followed nor changed. A
// file that cannot be changed is reported on standard error and passed over.
void make_files_private(const std::vector<std::filesystem::path>& folders);

}  // namespace talvenora::platform
