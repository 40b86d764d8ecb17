#include "backup/carried_key.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backup/files.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "crypto/backup_restore.hpp"
#include "crypto/recovery.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "platform/file_calls.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

// The manifest beside `backup`, when there is one that reads.
struct ManifestLook {
    std::optional<BackupManifest> manifest;
};
ManifestLook look_for_manifest(const fs::path& backup) {
    ManifestLook out;
    const fs::path path = manifest_path_for(backup);
    if (!entry_exists(path)) return out;
    try {
        std::string why;
        if (auto text = read_file_text(path, why)) out.manifest = parse_backup_manifest(*text);
    } catch (const std::exception&) {
        // An unreadable manifest counts as none; the caller decides without it.
    }
    return out;
}

bool same_hash(const std::string& a, const std::string& b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

db::Connection open_with(const fs::path& backup, const db::SecretBytes& key) {
    db::ConnectOptions o;
    o.path = backup;
    o.key = key;
    o.create = false;
    o.read_only = true;
    o.foreign_keys = false;
    return db::Connection::open(o);  // reads the schema: a wrong key fails here
}

// Whether the file may be a database encrypted with a key not here: its
// bytes show no plaintext header, and its size is whole pages.
bool may_be_encrypted(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0 || size % 512 != 0) return false;
    return !crypto::is_plaintext_sqlite_file(file);
}

}  // namespace

core::CommandError lone_backup_refusal(const fs::path& backup) {
    return core::refusal("BACKUP_MANIFEST_NOT_BESIDE_COPY", {manifest_path_for(backup).filename().string()});
}

BackupOpening open_backup_anywhere(const fs::path& backup, const fs::path& manifest_of) {
    BackupOpening out;
    try {
        out.conn = db::open_backup_database(backup);
        return out;
    } catch (const std::exception&) {
        const ManifestLook look = look_for_manifest(manifest_of);
        bool unwrapped = false;
        if (look.manifest && look.manifest->key_recovery) {
            for (auto& key : crypto::unwrap_backup_key_recovery(*look.manifest->key_recovery)) {
                unwrapped = true;
                try {
                    out.conn = open_with(backup, key);
                    out.carried = std::move(key);
                    return out;
                } catch (const std::exception&) {
                    // Not this key: the next carried key is tried.
                }
            }
        }
        // A file its manifest vouches for is whole: what is missing is the key.
        bool vouched = false;
        if (look.manifest && !unwrapped) {
            try {
                vouched = same_hash(sha256_file(backup), look.manifest->sha256);
            } catch (const std::exception&) {
                // A file that cannot be hashed is simply not vouched for.
            }
        }
        if (vouched) throw core::refusal("BACKUP_MADE_ANOTHER_DATABASE_KEY");
        if (!look.manifest && !entry_exists(manifest_path_for(manifest_of)) && may_be_encrypted(backup))
            throw lone_backup_refusal(manifest_of);
        throw;
    }
}

void reencrypt_for_this_computer(const fs::path& source, const db::SecretBytes& key, const fs::path& destination) {
    const fs::path target = fs::absolute(destination);
    // Made here, so a name already taken is never written into.
    if (platform::create_new_file(target, 0600).get() < 0)
        throw std::system_error(errno, std::generic_category(), "create re-encrypted copy");
    try {
        db::ConnectOptions o = db::db_connect_options("sqlite:" + target.string() + "?mode=rw");
        o.create = false;
        o.wal = false;
        o.foreign_keys = false;
        o.read_deadline.reset();
        db::Connection conn = db::Connection::open(o);
        // Attached by a bound file name and a bound key, never written into
        // the statement.
        std::string literal = db::key_blob_literal(key);
        try {
            conn.prepare("ATTACH DATABASE ? AS carried KEY ?")
                .bind(1, fs::absolute(source).string())
                .bind(2, literal)
                .run();
        } catch (...) {
            std::fill(literal.begin(), literal.end(), '\0');
            throw;
        }
        std::fill(literal.begin(), literal.end(), '\0');
        conn.prepare("SELECT sqlcipher_export('main', 'carried')").run();
        const std::int64_t version = conn.query_int("PRAGMA carried.user_version");
        conn.execute("PRAGMA main.user_version = " + std::to_string(version));
        conn.execute("DETACH DATABASE carried");
    } catch (...) {
        std::error_code ec;
        fs::remove(target, ec);
        db::remove_sqlite_sidecars(target);
        throw;
    }
    db::remove_sqlite_sidecars(target);
}

}  // namespace talvenora::backup
