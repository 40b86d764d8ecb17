/*
 * Wraps the Linux file calls so that callers get optionals, owned descriptors or error numbers
 * instead of system types. Most functions report failure through errno, which must be read before
 * another call can change it; the replacing, positioned-write and renaming functions and the
 * mapping throw instead. Whole files are written in two ways: replace_file_at fills a temporary
 * file and renames it over the target, while copy_to_new_file refuses a target that exists.
 */
#include "platform/file_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/text.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

EntryStatus status_from(const struct stat& st) {
    // A link shows up only when the status was taken without following it. For a socket, pipe or
    // device all three flags stay false.
    EntryStatus s;
    s.regular = S_ISREG(st.st_mode);
    s.folder = S_ISDIR(st.st_mode);
    s.link = S_ISLNK(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.modified_nanoseconds = st.st_mtim.tv_nsec;
    return s;
}

}  // namespace

std::optional<EntryStatus> entry_status(const fs::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return status_from(st);
}

std::optional<EntryStatus> entry_status_at(int dir_fd, const char* name, bool follow) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status_from(st);
}

std::optional<EntryStatus> entry_status_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return status_from(st);
}

std::optional<std::int64_t> creation_seconds_at(int dir_fd, const char* name) {
    struct statx sx {};
    // statx can succeed without supplying a creation time, so the returned mask has to be checked
    // as well.
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec);
}

UniqueFd create_new_file(const fs::path& path, unsigned mode) {
    // O_EXCL makes the existence check and the creation one step, and also fails when the name is
    // a symbolic link.
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
}

bool close_file(UniqueFd& fd) {
    // Ownership is given up before closing because Linux frees the descriptor number even when
    // close reports an error; a second close could hit a file opened since.
    return ::close(fd.release()) == 0;
}

UniqueFd open_for_reading(const fs::path& path, bool no_follow) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
}

UniqueFd open_folder(const fs::path& path, bool no_follow) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
}

UniqueFd open_folder_handle(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void replace_file_at(int dir_fd, const std::string& name, std::string_view data, unsigned mode, bool exact_mode) {
    // The temporary file sits in the same folder as the target, so the rename stays within one
    // file system and swaps the name in one step.
    const std::string temp = ".talvenora-" + core::to_hex(core::random_bytes(8)) + ".part";
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw FileError(errno_text(errno));
    try {
        // The mode asked for, whatever the umask made of it.
        if (exact_mode && ::fchmod(fd.get(), mode) != 0) throw FileError(errno_text(errno));
        write_all(fd.get(), data);
        // On disk before it takes the name: a crash leaves the old file or
        // the new one whole, never an empty one.
        if (::fsync(fd.get()) != 0) throw FileError(errno_text(errno));
        // Closed by hand before the rename so that a late write error still stops the replacement.
        // The catch block then removes the temporary file, and the old target remains.
        if (::close(fd.release()) != 0) throw FileError(errno_text(errno));
        if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) throw FileError(errno_text(errno));
    } catch (...) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        throw;
    }
}

int probe_small_write(const fs::path& probe) {
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    ssize_t written = ::write(fd, "ok", 2);
    // Each errno is saved at once because the close and unlink that follow may overwrite it. A
    // short write sets no errno, hence EIO below.
    int write_error = errno;
    int closed = ::close(fd);
    int close_error = errno;
    ::unlink(probe.c_str());
    if (written != 2) return written < 0 ? write_error : EIO;
    if (closed != 0) return close_error;
    return 0;
}

long read_some(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t at) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t w = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        // After a short write all three move together: 10 bytes at offset 100 with 4 written
        // leaves 6 to write at offset 104.
        p += w;
        at += static_cast<std::uint64_t>(w);
        size -= static_cast<std::size_t>(w);
    }
}

bool sync_data(int fd) {
    return ::fdatasync(fd) == 0;
}

bool rewind_file(int fd) {
    return ::lseek(fd, 0, SEEK_SET) >= 0;
}

std::optional<std::uint64_t> bytes_left(int fd) {
    // Measuring moves the offset to the end, so it is put back before the result is judged. Offset
    // 30 in a 100-byte file gives 70; an offset beyond the end gives none.
    const off_t here = ::lseek(fd, 0, SEEK_CUR), end = ::lseek(fd, 0, SEEK_END);
    if (here >= 0) ::lseek(fd, here, SEEK_SET);
    if (here < 0 || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

int copy_to_new_file(int from_fd, const fs::path& to) {
    UniqueFd out = create_new_file(to, 0600);
    // Here and below, the errno value is copied into the result before the destructor of `out`
    // closes the file, so that close cannot change it.
    if (out.get() < 0) return errno;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const long n = read_some(from_fd, buf.data(), buf.size());
        if (n < 0) return errno;
        if (n == 0) break;
        // One write may take only part of the block: if 600 of 1000 bytes go out, the next round
        // starts at 600 with 400 left.
        for (long done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
    if (!sync_data(out.get())) return errno;
    if (!close_file(out)) return errno;
    return 0;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    // These errors are taken to mean that the flag or call is unsupported; others are thrown as
    // they are. During the fallback both names refer to the same file for a moment. Folders cannot
    // be hard-linked, so there the link's own error is thrown.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the no-replace rename: a hard link never
        // replaces either, and the first name goes afterwards.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST) return false;
        err = errno;
    }
    throw std::system_error(err, std::generic_category());
}

bool remove_file_at(int dir_fd, const char* name) {
    return ::unlinkat(dir_fd, name, 0) == 0;
}

MappedFile::MappedFile(int fd, std::size_t size) : size_(size) {
    // mmap rejects a length of zero, so an empty file keeps a null pointer and bytes() returns an
    // empty view.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category());
    ::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(p);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
}

FolderEntries::FolderEntries(const fs::path& path) : dir_(::opendir(path.c_str())) {}

FolderEntries::FolderEntries(UniqueFd fd) {
    // On success the directory stream owns the descriptor, so `fd` must let go of it or it would
    // be closed twice.
    dir_ = ::fdopendir(fd.get());
    if (dir_) {
        fd.release();
        return;
    }
    // Closing may change errno, so the descriptor is closed here explicitly and the listing's
    // error restored afterwards.
    const int err = errno;
    fd = UniqueFd(-1);
    errno = err;
}

FolderEntries::~FolderEntries() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

int FolderEntries::fd() const {
    // Requires ok(), as does next(): neither checks for a null stream. The descriptor still
    // belongs to the stream and must not be closed by the caller.
    return ::dirfd(static_cast<DIR*>(dir_));
}

std::optional<std::string> FolderEntries::next() {
    // readdir returns null both at the end and on failure; clearing errno first is what lets the
    // caller tell them apart.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (!e) return std::nullopt;
    return std::string(e->d_name);
}

}  // namespace talvenora::platform
