#include "support/fresh_database.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "db/database.hpp"
#include "db/db_key.hpp"
#include "platform/paths.hpp"

namespace talvenora::testing {

namespace fs = std::filesystem;

namespace {

// The folder of this program build's copy of `file_name`, beside the program:
// its path, size and time of change name it, so a rebuilt program never takes
// a copy an older schema made.
std::optional<fs::path> copy_folder(const std::string& file_name) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    struct stat info {};
    if (ec || ::stat(exe.c_str(), &info) != 0) return std::nullopt;
    const std::string identity = exe.string() + "|" + std::to_string(info.st_size) + "|" +
                                 std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(identity));
    return exe.parent_path() / "fresh-databases" / (exe.filename().string() + "-" + hash) / file_name;
}

std::optional<core::Bytes> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_bytes(const fs::path& path, const core::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// Puts the kept copy at `target` when there is one whose key this process can
// use (no key yet, or the same key). True when the copy is in place.
bool place_copy(const fs::path& folder, const fs::path& target) {
    std::error_code ec;
    const auto key = read_bytes(folder / "key");
    if (!key || key->size() != 32 || !fs::exists(folder / "database", ec)) return false;
    const db::SecretBytes kept(*key);
    if (const auto held = db::cached_db_key()) {
        if (held->bytes() != kept.bytes()) return false;
    } else {
        db::store_recovered_db_key(kept);
    }
    fs::create_directories(target.parent_path(), ec);
    if (!fs::copy_file(folder / "database", target, ec) || ec) {
        fs::remove(target, ec);
        return false;
    }
    return true;
}

// Keeps a copy of the open, freshly made database and its key in `folder`,
// written aside and renamed into place so that programs starting together
// never see half of one. Any failure leaves no copy: later tests then make
// their file from nothing, as this one did.
void keep_copy(db::Pool& pool, const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder, ec)) return;
    const fs::path aside = folder.string() + "." + std::to_string(::getpid()) + ".tmp";
    fs::remove_all(aside, ec);
    fs::create_directories(aside, ec);
    if (ec) return;
    try {
        const auto key = db::cached_db_key();
        if (!key) throw std::runtime_error("no key");
        {
            auto lease = pool.acquire();
            lease->prepare("VACUUM INTO ?").bind(1, (aside / "database").string()).run();
        }
        // The copy must open under the same key and hold the same schema.
        db::Connection check =
            db::Connection::open(db::db_connect_options("sqlite:" + (aside / "database").string() + "?mode=ro"));
        if (check.query_int("PRAGMA user_version") != pool.query_int("PRAGMA user_version") ||
            check.query_int("SELECT COUNT(*) FROM sqlite_schema") !=
                pool.query_int("SELECT COUNT(*) FROM sqlite_schema")) {
            throw std::runtime_error("copy differs");
        }
        if (!write_bytes(aside / "key", key->bytes())) throw std::runtime_error("key not written");
        fs::permissions(aside / "key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        fs::rename(aside, folder, ec);  // another program may have kept its copy first
    } catch (const std::exception&) {
    }
    fs::remove_all(aside, ec);
}

}  // namespace

std::shared_ptr<db::Pool> open_fresh_database(const std::optional<std::string>& organization_id,
                                              core::SharedStates& states) {
    const std::string file_name = db::organization_db_file_name(organization_id);
    const fs::path target = platform::app_data_dir() / file_name;
    std::error_code ec;
    // A file the test prepared itself is opened as it is, and never kept.
    const auto folder = fs::exists(target, ec) ? std::nullopt : copy_folder(file_name);
    const bool placed = folder && place_copy(*folder, target);
    auto pool = db::open_database(organization_id, states, nullptr);
    if (folder && !placed) keep_copy(*pool, *folder);
    return pool;
}

}  // namespace talvenora::testing
