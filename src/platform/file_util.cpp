/*
 * Turns a block of data into a durable file in four steps: write a hidden temporary beside the
 * target, flush it, move it into place, flush the folder. Both whole-file writers share one
 * routine and differ in whether an existing target may be replaced; a file written piece by piece
 * joins at the flush step. System failures become FileError with the text of errno, except that a
 * failed folder flush at the end of a whole-file write is logged. A separate pass narrows the
 * permissions of files already on disk.
 */
#include "platform/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

using Fd = UniqueFd;

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

void write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may take less than it was given: of 10 bytes it may accept 4, and the next round
        // then offers the remaining 6. Empty data makes no call.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // An interrupted call has written nothing, so the same bytes are offered again.
            if (errno == EINTR) continue;
            throw FileError(errno_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace file_testing {
// Returns a reference, so a test installs its observer by assigning to the result; an empty
// function means nobody listens.
std::function<void(const fs::path&)>& durable_write_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}
}  // namespace file_testing

// The caller keeps dir_fd; what is closed here is the second descriptor.
void sync_folder(int dir_fd) {
    // Opened again for reading: a folder held only as a path (O_PATH) cannot be synced itself.
    Fd dfd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) throw FileError(errno_text(errno));
}

void sync_folder(const fs::path& folder) {
    // A bare file name such as "a.txt" has an empty parent path, which stands for the current
    // folder.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) throw FileError(errno_text(errno));
}

void move_into_place_durably(const fs::path& temp, const fs::path& target) {
    {
        // A read-only descriptor is enough: fsync flushes the file's data whichever descriptor
        // wrote it. The flush must come before the rename, or a crash could leave the final name
        // on incomplete contents.
        Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw FileError(errno_text(errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) throw FileError(errno_text(errno));
    sync_folder(target.parent_path());
    if (auto& observer = file_testing::durable_write_observer()) observer(target);
}

namespace {

// Moves `temp` onto `target` (replacing it, or only when it is free).
void move_into_place(const fs::path& temp, const fs::path& target, bool replace) {
    if (replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) throw FileError(errno_text(errno));
        return;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    // Only these three errors mean that the flag or call is not supported. Others, such as EEXIST
    // for a taken name, go to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw FileError(errno_text(errno));
    // A file system without the no-replace rename: a hard link never
    // replaces either, and the first name goes afterwards.
    if (::link(temp.c_str(), target.c_str()) != 0) throw FileError(errno_text(errno));
    ::unlink(temp.c_str());
}

void write_durably(const fs::path& target, std::string_view data, unsigned mode, bool replace,
                   const std::function<void()>& before_rename) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // Being in the target's own folder keeps the rename within one file system. For "a.txt" the
    // name is ".a.txt.tmp-" and the hex of 6 random bytes.
    fs::path temp = dir / ("." + target.filename().string() + ".tmp-" + core::to_hex(core::random_bytes(6)));
    // O_EXCL refuses a name already in use. This open stands before the try block, so the cleanup
    // there cannot delete a file that this call did not create.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw FileError(errno_text(errno));
    try {
        write_all(fd.get(), data);
        if (::fsync(fd.get()) != 0) throw FileError(errno_text(errno));
        // release() gives up ownership first, so the destructor does not close the same number
        // again. The result is checked because close can still report a write error.
        if (::close(fd.release()) != 0) throw FileError(errno_text(errno));
        if (before_rename) before_rename();
        move_into_place(temp, target, replace);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the move itself durable. The file is in place whole either way,
    // so a failure here is said, not thrown: the caller's work is done.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) {
        // The text is taken before logging, since later calls may change errno.
        const std::string why = errno_text(errno);
        core::log_warn("[files] the folder of {} could not be synced: {}", target.string(), why);
        return;
    }
    if (auto& observer = file_testing::durable_write_observer()) observer(target);
}

}  // namespace

void write_file_replace(const fs::path& target, std::string_view data, unsigned mode,
                        const std::function<void()>& before_rename) {
    write_durably(target, data, mode, true, before_rename);
}

void write_file_new(const fs::path& target, std::string_view data, unsigned mode) {
    write_durably(target, data, mode, false, {});
}

void make_files_private(const std::vector<fs::path>& folders) {
    ::umask(077);
    auto tighten = [](const fs::path& p) {
        std::error_code ec;
        auto st = fs::symlink_status(p, ec);
        if (ec || fs::is_symlink(st)) return;
        auto wide = fs::perms::group_all | fs::perms::others_all;
        if ((st.permissions() & wide) == fs::perms::none) return;
        // Removes just the group and other bits: 0644 becomes 0600 and 0755 becomes 0700.
        fs::permissions(p, wide, fs::perm_options::remove | fs::perm_options::nofollow, ec);
        if (ec) core::log_warn("[init] {} stays readable by others: {}", p.string(), ec.message());
    };
    for (const auto& folder : folders) {
        tighten(folder);
        std::error_code ec;
        // By default this iterator does not descend into linked folders. A folder that cannot be
        // opened sets ec, and the loop body does not run.
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            tighten(it->path());
        }
    }
}

}  // namespace talvenora::platform
