// The file-backed credential store: one file per entry, readable by this user
// only, in a folder of its own. It lets several processes on one machine each
// keep their keys across a restart without a desktop session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/text.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring_backend.hpp"
#include "platform/paths.hpp"
#include "platform/readable_file.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

class FileKeyring final : public KeyringBackend {
public:
    explicit FileKeyring(fs::path folder) : folder_(std::move(folder)) {}

    std::string get(const std::string& service, const std::string& account) override {
        fs::path file = entry_path(service, account);
        // Read only when it is a regular file, not a link: a pipe in its
        // place would hold the reader for as long as it pleases.
        ReadableFile entry = open_regular_file(file, AT_FDCWD, O_NOFOLLOW);
        if (entry.fd.get() < 0) {
            // Only "this name does not exist in an existing-or-absent folder" means no entry;
            // a folder that is a file, a link or unreadable is a store that cannot answer.
            if (!entry.regular && entry.error == ENOENT) throw KeyringError(KeyringErrorKind::NotFound);
            throw KeyringError(KeyringErrorKind::Backend,
                               "cannot read " + file.string() + ": " +
                                   (entry.error == 0 ? std::string(kNotRegularFileReason) : errno_text(entry.error)));
        }
        const int fd = entry.fd.get();
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw KeyringError(KeyringErrorKind::Backend,
                                   "cannot read " + file.string() + ": " + errno_text(errno));
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    void set(const std::string& service, const std::string& account, const std::string& value) override {
        try {
            std::error_code ec;
            fs::create_directories(folder_.parent_path(), ec);  // a failure shows in the next step
            ensure_private_dir(folder_);
            write_file_replace(entry_path(service, account), value, 0600);
        } catch (const std::exception& e) {
            throw KeyringError(KeyringErrorKind::Backend,
                               "cannot write an entry in " + folder_.string() + ": " + e.what());
        }
    }

    void remove(const std::string& service, const std::string& account) override {
        fs::path file = entry_path(service, account);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw KeyringError(KeyringErrorKind::Backend, "cannot delete " + file.string() + ": " + errno_text(errno));
    }

private:
    // One distinct name per pair: the digest of both texts with the service's
    // length in front, so ("ab","c") and ("a","bc") never share a file.
    fs::path entry_path(const std::string& service, const std::string& account) const {
        std::string key = std::to_string(service.size()) + ":" + service + account;
        return folder_ / (core::sha256_hex(key) + ".entry");
    }

    fs::path folder_;
};

}  // namespace

std::unique_ptr<KeyringBackend> make_file_keyring(const fs::path& folder) {
    return std::make_unique<FileKeyring>(folder);
}

}  // namespace talvenora::platform
