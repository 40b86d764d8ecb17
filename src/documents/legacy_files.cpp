/*
 * Reads or removes one file by its name relative to an opened folder descriptor, so both calls act
 * on the folder that was opened rather than looking its path up again for the file. Reading tells
 * its result through the outcome, removing only through true or false.
 */
#include "documents/legacy_files.hpp"

#include <cerrno>
#include <cstring>

#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/readable_file.hpp"

namespace talvenora::documents {

namespace {

using Fd = platform::UniqueFd;

Fd open_folder(const std::filesystem::path& folder) {
    return platform::open_folder(folder, true);
}

}  // namespace

LegacyFile read_legacy_file(const std::filesystem::path& folder, const std::string& name) {
    LegacyFile out;
    const Fd dir = open_folder(folder);
    if (dir.get() < 0) return out;
    // A link, a pipe or a device under the name is never opened for reading.
    platform::ReadableFile file = platform::open_regular_file(name, dir.get(), O_NOFOLLOW);
    // Not regular with error 0 is an entry of another kind; with an error set, the outcome stays
    // at its initial Missing.
    if (!file.regular) {
        if (file.error == 0) out.outcome = LegacyRead::NotRegular;
        return out;
    }
    if (file.fd.get() < 0) {
        out.outcome = LegacyRead::Failed;
        out.error = std::strerror(file.error);
        return out;
    }
    // The size only sets room aside; the loop reads until 0, whatever the length turns out to be.
    out.bytes.reserve(static_cast<std::size_t>(file.size));
    char buffer[1 << 16];
    for (;;) {
        const long n = platform::read_some(file.fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            out.outcome = LegacyRead::Failed;
            out.error = std::strerror(errno);
            // A Failed result must not carry the part read so far.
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
    const Fd dir = open_folder(folder);
    if (dir.get() < 0) return false;
    const auto st = platform::entry_status_at(dir.get(), name.c_str(), false);
    if (!st || !st->regular) return false;
    return platform::remove_file_at(dir.get(), name.c_str());
}

}  // namespace talvenora::documents
