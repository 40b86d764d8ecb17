#include "platform/file_grants.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "core/error.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

struct Grants {
    // Guards the fields below; callbacks are copied out and called with it released.
    std::mutex mutex;
    std::set<fs::path> files;
    std::set<fs::path> folders;
    std::vector<std::function<std::vector<std::string>()>> configured;
    std::function<std::optional<std::string>()> acquisition;
};

Grants& grants() {
    static Grants g;
    return g;
}

// The absolute, link-free form of a path; parts that do not exist yet (a file
// a save dialog named) are kept lexically normalised. Every path this file
// judges comes through here: one holding a NUL is refused.
std::optional<fs::path> resolved(const fs::path& p) {
    refuse_nul_in_path(p.native());
    if (p.empty() || !p.is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

bool within(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
        if (c == child.end() || *c != *f) return false;
    }
    return true;
}

}  // namespace

void refuse_nul_in_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        throw core::CommandError(std::string(kPathHoldsNulCode), std::string(kPathHoldsNulText));
}

void grant_path(const fs::path& path, GrantKind kind) {
    auto r = resolved(path);
    if (!r) return;
    std::lock_guard lock(grants().mutex);
    (kind == GrantKind::File ? grants().files : grants().folders).insert(*r);
}

void set_configured_folders_source(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock(grants().mutex);
    grants().configured.clear();
    if (source) grants().configured.push_back(std::move(source));
}

namespace {

bool resolved_is_granted(const fs::path& r) {
    std::vector<fs::path> folders;
    std::vector<std::function<std::vector<std::string>()>> configured;
    {
        std::lock_guard lock(grants().mutex);
        if (grants().files.count(r)) return true;
        folders.assign(grants().folders.begin(), grants().folders.end());
        configured = grants().configured;
    }
    for (const auto& source : configured) {
        try {
            for (const auto& text : source()) {
                if (text.find('\0') != std::string::npos) continue;  // names no folder
                if (auto f = resolved(text)) folders.push_back(*f);
            }
        } catch (...) {
            // A source that cannot answer grants nothing.
        }
    }
    for (const auto& f : folders)
        if (within(r, f)) return true;
    return false;
}

// Opens an absolute, link-free path component by component, refusing every
// symbolic link on the way (ELOOP), the last component included.
int open_without_links(const fs::path& path, int flags, unsigned mode) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        // "." and ".." never appear in a resolved path; refuse them should one.
        if (parts[i] == "." || parts[i] == "..") {
            ::close(dir);
            errno = EACCES;
            return -1;
        }
        int next = last ? ::openat(dir, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        ::close(dir);
        if (next < 0) {
            // A link met on the way fails here: as the last component with
            // ELOOP, as a folder with ENOTDIR.
            errno = saved;
            return -1;
        }
        dir = next;
    }
    if (parts.empty()) {
        // The root itself: reopen it with the caller's flags.
        int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
        int saved = errno;
        ::close(dir);
        errno = saved;
        return fd;
    }
    return dir;
}

}  // namespace

bool path_is_granted(const fs::path& path) {
    auto r = resolved(path);
    return r && resolved_is_granted(*r);
}

bool folder_holds_granted_file(const fs::path& folder) {
    auto r = resolved(folder);
    if (!r) return false;
    if (!r->has_filename()) r = r->parent_path();  // a trailing separator
    std::lock_guard lock(grants().mutex);
    for (const auto& f : grants().files)
        if (f.parent_path() == *r) return true;
    return false;
}

GrantedFile open_granted(const fs::path& path, int flags, unsigned mode) {
    GrantedFile out;
    auto r = resolved(path);
    if (!r || !resolved_is_granted(*r)) return out;
    out.granted = true;
    out.fd = open_without_links(*r, flags, mode);
    if (out.fd < 0) out.error = errno;
    return out;
}

GrantedFile open_granted_parent(const fs::path& path, std::string& name) {
    GrantedFile out;
    auto r = resolved(path);
    if (!r || !r->has_filename() || !r->has_parent_path() || !resolved_is_granted(*r)) return out;
    out.granted = true;
    name = r->filename().string();
    out.fd = open_without_links(r->parent_path(), O_PATH | O_DIRECTORY, 0);
    if (out.fd < 0) out.error = errno;
    return out;
}

bool path_chosen_in_dialog(const fs::path& path) {
    auto r = resolved(path);
    if (!r) return false;
    std::lock_guard lock(grants().mutex);
    if (grants().files.count(*r)) return true;
    for (const auto& f : grants().folders)
        if (within(*r, f)) return true;
    return false;
}

void set_acquisition_folder_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(grants().mutex);
    grants().acquisition = std::move(source);
}

namespace {

// The acquisition folder, resolved; none when there is none or it cannot be named.
std::optional<fs::path> acquisition_folder() {
    std::function<std::optional<std::string>()> source;
    {
        std::lock_guard lock(grants().mutex);
        source = grants().acquisition;
    }
    if (!source) return std::nullopt;
    try {
        if (auto text = source()) return resolved(*text);
    } catch (...) {
        // A source that cannot answer grants nothing.
    }
    return std::nullopt;
}

}  // namespace

GrantedFile open_acquisition_folder(const fs::path& path) {
    GrantedFile out;
    auto folder = acquisition_folder();
    auto r = resolved(path);
    if (!folder || !r || *r != *folder) return out;
    out.granted = true;
    out.fd = open_without_links(*r, O_RDONLY | O_DIRECTORY, 0);
    if (out.fd < 0) out.error = errno;
    return out;
}

GrantedFile open_acquisition_file(const fs::path& path, int flags, const std::vector<std::string>& extensions) {
    GrantedFile out;
    const bool reads_only = (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY;
    if (!reads_only || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0) return out;
    auto folder = acquisition_folder();
    auto r = resolved(path);
    if (!folder || !r || r->parent_path() != *folder) return out;
    std::string ext = r->extension().string();
    if (ext.size() < 2) return out;
    ext.erase(0, 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) return out;
    out.granted = true;
    out.fd = open_without_links(*r, flags, 0);
    if (out.fd < 0) out.error = errno;
    return out;
}

void clear_grants() {
    std::lock_guard lock(grants().mutex);
    grants().files.clear();
    grants().folders.clear();
    grants().configured.clear();
}

}  // namespace talvenora::platform
