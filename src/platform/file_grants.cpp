#include "platform/file_grants.hpp"

#include <mutex>
#include <optional>
#include <set>

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

struct Grants {
    std::mutex mutex;
    std::set<fs::path> files;
    std::set<fs::path> folders;
    std::function<std::vector<std::string>()> configured;
};

Grants& grants() {
    static Grants g;
    return g;
}

// The absolute, link-free form of a path; parts that do not exist yet (a file
// a save dialog named) are kept lexically normalised.
std::optional<fs::path> resolved(const fs::path& p) {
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

void grant_path(const fs::path& path, GrantKind kind) {
    auto r = resolved(path);
    if (!r) return;
    std::lock_guard lock(grants().mutex);
    (kind == GrantKind::File ? grants().files : grants().folders).insert(*r);
}

void set_configured_folders_source(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock(grants().mutex);
    grants().configured = std::move(source);
}

bool path_is_granted(const fs::path& path) {
    auto r = resolved(path);
    if (!r) return false;
    std::vector<fs::path> folders;
    std::function<std::vector<std::string>()> configured;
    {
        std::lock_guard lock(grants().mutex);
        if (grants().files.count(*r)) return true;
        folders.assign(grants().folders.begin(), grants().folders.end());
        configured = grants().configured;
    }
    if (configured) {
        try {
            for (const auto& text : configured())
                if (auto f = resolved(text)) folders.push_back(*f);
        } catch (...) {
            // A source that cannot answer grants nothing.
        }
    }
    for (const auto& f : folders)
        if (within(*r, f)) return true;
    return false;
}

void clear_grants() {
    std::lock_guard lock(grants().mutex);
    grants().files.clear();
    grants().folders.clear();
    grants().configured = nullptr;
}

}  // namespace talvenora::platform
