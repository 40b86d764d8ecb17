#include "documents/legacy_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_util.hpp"
#include "platform/readable_file.hpp"

namespace talvenora::documents {

namespace {

using Fd = platform::UniqueFd;

int open_folder(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

LegacyFile read_legacy_file(const std::filesystem::path& folder, const std::string& name) {
    LegacyFile out;
    Fd dir(open_folder(folder));
    if (dir.get() < 0) return out;
    // A link, a pipe or a device under the name is never opened for reading.
    platform::ReadableFile file = platform::open_regular_file(name, dir.get(), O_NOFOLLOW);
    if (!file.regular) {
        if (file.error == 0) out.outcome = LegacyRead::NotRegular;
        return out;
    }
    if (file.fd.get() < 0) {
        out.outcome = LegacyRead::Failed;
        out.error = std::strerror(file.error);
        return out;
    }
    out.bytes.reserve(static_cast<std::size_t>(file.size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.outcome = LegacyRead::Failed;
            out.error = std::strerror(errno);
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out.outcome = LegacyRead::Ok;
    return out;
}

bool remove_legacy_file(const std::filesystem::path& folder, const std::string& name) {
    Fd dir(open_folder(folder));
    if (dir.get() < 0) return false;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

}  // namespace talvenora::documents
