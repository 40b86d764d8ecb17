/*
 * Opens files for reading in two steps: an O_PATH descriptor pins down what the name leads to, and
 * reopen_regular_file reads its kind and opens it only if it is a regular file. open_regular_file
 * and open_picked_file differ in how they get that first descriptor, and both close it once the
 * second exists.
 */
#include "platform/readable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "platform/file_grants.hpp"

namespace talvenora::platform {

ReadableFile reopen_regular_file(int path_fd) {
    ReadableFile out;
    struct stat st {};
    if (::fstat(path_fd, &st) != 0) {
        out.error = errno;
        return out;
    }
    // Leaves `error` at 0, which is how callers tell a wrong kind from a system failure.
    if (!S_ISREG(st.st_mode)) return out;
    out.regular = true;
    out.size = static_cast<std::uint64_t>(st.st_size);
    // The very file that was judged, whatever its name has become since: a
    // regular file, so opening it for reading waits on nothing.
    const std::string held = "/proc/self/fd/" + std::to_string(path_fd);
    // An O_PATH descriptor cannot be read from, so a new one is opened. If that fails, `regular`
    // stays true and `error` is set, so callers must look at `fd`.
    out.fd = UniqueFd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    if (out.fd.get() < 0) out.error = errno;
    return out;
}

ReadableFile open_regular_file(const std::filesystem::path& path, int dir, int flags) {
    // Other bits in `flags` are dropped. With O_NOFOLLOW, O_PATH opens a final symbolic link
    // itself, which then fails the regular-file test.
    UniqueFd named(::openat(dir, path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (named.get() < 0) {
        ReadableFile out;
        out.error = errno;
        return out;
    }
    return reopen_regular_file(named.get());
}

PickedFile open_picked_file(const std::filesystem::path& path, const std::vector<std::string>& acquisition_extensions) {
    PickedFile out;
    GrantedFile named = open_granted(path, O_PATH);
    if (!named.granted && !acquisition_extensions.empty())
        named = open_acquisition_file(path, O_PATH, acquisition_extensions);
    if (!named.granted) return out;
    out.granted = true;
    if (named.fd < 0) {
        out.file.error = named.error;
        return out;
    }
    // Owns the descriptor from here, so it is closed even when the refusal below throws.
    UniqueFd held(named.fd);
    out.file = reopen_regular_file(held.get());
    if (!out.file.regular && out.file.error == 0) throw core::CommandError(kNotRegularFileCode, kNotRegularFileText);
    return out;
}

}  // namespace talvenora::platform
