/*
 * Finds unencrypted SQLite copies lying beside the personal database and puts the newest back in
 * its place. Lookup and restore share one search, and the restore runs it again, accepting the
 * caller's path only if it equals the present result. The current database is moved aside before
 * the copy is made, so the copy does not overwrite it. Trouble while searching the folder counts
 * as no backup; a failed restore step throws.
 */
#include "crypto/backup_restore.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/wal.hpp"
#include "platform/paths.hpp"

namespace talvenora::crypto {

namespace fs = std::filesystem;
using core::CommandError;

namespace {

constexpr std::string_view kMarker = ".pre-encryption-";
constexpr std::string_view kSuffix = ".bak";

fs::path personal_db_path() {
    try {
        return platform::app_data_dir() / db::organization_db_file_name(std::nullopt);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_RESOLVE_APP_DATA_FOLDER", e);
    }
}

}  // namespace

// The signature is 16 bytes with its closing zero, hence memcmp and not a string comparison. A
// file that is shorter or cannot be read gives false.
bool is_plaintext_sqlite_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 16> head{};
    if (!in.read(head.data(), head.size())) return false;
    return std::memcmp(head.data(), "SQLite format 3\0", 16) == 0;
}

// For "a.db" a candidate is named like "a.pre-encryption-7.bak", and its stamp is the part between
// marker and suffix, "7".
std::optional<PreEncryptionBackup> newest_pre_encryption_backup(const fs::path& database) {
    const fs::path folder = database.parent_path();
    const std::string stem = database.stem().string();
    if (folder.empty() || stem.empty() || !core::valid_utf8(stem)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    std::vector<PreEncryptionBackup> candidates;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!core::valid_utf8(name) || name.rfind(stem, 0) != 0) continue;
        const auto marker = name.rfind(kMarker);
        if (marker == std::string::npos || name.size() < kSuffix.size() ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        if (size_ec || size == 0 || !is_plaintext_sqlite_file(it->path())) continue;
        const std::size_t from = marker + kMarker.size();
        // Keeps the unsigned length below from wrapping round.
        if (from > name.size() - kSuffix.size()) continue;
        candidates.push_back({it->path().string(), name.substr(from, name.size() - kSuffix.size() - from), size});
    }
    if (candidates.empty()) return std::nullopt;
    // Stamps are compared as text, so this is the order of time only for stamps of fixed width
    // with the largest unit first: "9" would rank above "10".
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PreEncryptionBackup& a, const PreEncryptionBackup& b) { return a.stamp > b.stamp; });
    return candidates.front();
}

core::Json find_database_backup() {
    auto backup = newest_pre_encryption_backup(personal_db_path());
    if (!backup) return core::Json(nullptr);
    core::Json out = core::Json::object();
    out["path"] = backup->path;
    out["taken_at"] = backup->stamp;
    out["size_bytes"] = backup->size_bytes;
    return out;
}

std::string restore_database_backup(const std::string& backup_path) {
    const fs::path database = personal_db_path();
    auto newest = newest_pre_encryption_backup(database);
    if (!newest) throw core::refusal("NO_PRE_ENCRYPTION_BACKUP");
    // The texts must match exactly, so another spelling of the same path is refused; callers
    // should pass "path" as find_database_backup returned it.
    if (backup_path != newest->path) throw core::refusal("REFUSING_RESTORE_FILE_NOT_MOST");
    if (!is_plaintext_sqlite_file(backup_path)) throw core::refusal("REFUSING_RESTORE_BACKUP_NOT_READABLE");

    const std::string stamp = db::utc_file_stamp();
    std::error_code ec;
    if (fs::exists(database, ec)) {
        fs::path aside = database;
        aside.replace_extension("unopenable-" + stamp + ".db");
        // Its write-ahead log goes with it: the pages it holds may be the
        // only copy of recent rows, should the key turn up.
        try {
            db::move_database_file(database, aside);
        } catch (const fs::filesystem_error& e) {
            throw core::refusal("UNOPENABLE_DATABASE_NOT_SET_ASIDE", {e.code().message()});
        }
    }
    // This must come before the copy: SQLite could replay a write-ahead log left from the old
    // database into the restored file. It runs even when there was no database to move.
    db::remove_sqlite_sidecars(database);
    fs::copy_file(backup_path, database, fs::copy_options::overwrite_existing, ec);
    if (ec) throw core::refusal("PRE_ENCRYPTION_BACKUP_NOT_RESTORED", {ec.message()});
    // The time mark of the backup, not the `stamp` used in the name of the file set aside.
    return newest->stamp;
}

}  // namespace talvenora::crypto
