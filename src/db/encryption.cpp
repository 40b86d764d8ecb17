#include "db/encryption.hpp"

#include <sqlcipher/sqlite3.h>

#include <ctime>
#include <system_error>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_key.hpp"
#include "db/wal.hpp"

namespace talvenora::db {

namespace fs = std::filesystem;

namespace {

fs::path sibling(const fs::path& db, const std::string& new_extension) {
    fs::path out = db;
    if (db.has_extension()) {
        out.replace_extension(new_extension);  // "clinic.db" -> "clinic.<new>"
    } else {
        out += "." + new_extension;
    }
    return out;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The first pre-encryption backup of this database in its folder.
std::optional<fs::path> find_pre_encryption_backup(const fs::path& db) {
    const std::string prefix = db.stem().string() + ".pre-encryption-";
    if (db.stem().empty()) return std::nullopt;
    fs::path folder = db.has_parent_path() ? db.parent_path() : fs::path(".");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".bak") == 0) {
            return entry.path();
        }
    }
    return std::nullopt;
}

std::string file_error_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

std::string utc_file_stamp() {
    std::time_t t = std::chrono::system_clock::to_time_t(core::Clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

fs::path encryption_target_path(const fs::path& db) {
    return sibling(db, "encrypting.tmp");
}
fs::path set_aside_path(const fs::path& db) {
    return sibling(db, "pre-swap.old");
}

bool probe_database(const std::string& url, const std::optional<SecretBytes>& key) {
    try {
        ConnectOptions o = plain_connect_options(url);
        o.key = key;
        o.foreign_keys = false;
        Connection c = Connection::open(o);  // reads sqlite_master
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ensure_database_encrypted(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        std::optional<fs::path> artifact;
        if (path_exists(encryption_target_path(path))) {
            artifact = encryption_target_path(path);
        } else if (path_exists(set_aside_path(path))) {
            artifact = set_aside_path(path);
        } else {
            artifact = find_pre_encryption_backup(path);
        }
        if (artifact) {
            throw DbError(core::refusal("DATABASE_RECOVERY_ARTIFACT_FOUND", {artifact->string()}));
        }
        return;
    }

    SecretBytes key = get_or_create_db_key();
    const std::string url = "sqlite:" + path.string() + "?mode=rw";
    if (probe_database(url, key)) return;

    if (!probe_database(url, std::nullopt)) {
        fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const bool recovery_file = path_exists(folder / "db-key-recovery.json");
        // With recovery data beside the file, signing in brings the key back.
        if (recovery_file) throw DbError(core::refusal("DATABASE_KEY_ABSENT_RECOVERABLE", {path.string()}));
        throw DbError(core::refusal("DATABASE_KEY_ABSENT", {path.string()}));
    }

    // Plaintext: fold any write-ahead log into the file first, so the copies
    // below hold every committed row. A log that cannot be folded leaves the
    // file as it is: a copy without it would lose rows.
    try {
        ConnectOptions o = plain_connect_options(url);
        o.foreign_keys = false;
        Connection c = Connection::open(o);
        checkpoint_wal(c);
    } catch (const std::exception& e) {
        throw DbError(std::string("Encryption migration failed (original DB left untouched): ") + e.what());
    }

    const fs::path backup = sibling(path, "pre-encryption-" + utc_file_stamp() + ".bak");
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) throw DbError("Failed to back up DB before encryption migration: " + file_error_text(ec));

    const fs::path target = encryption_target_path(path);
    fs::remove(target, ec);

    auto fail_export = [&](const std::string& text) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw DbError("Encryption migration failed (original DB left untouched, backup at " + backup.string() +
                      "): " + text);
    };
    {
        ConnectOptions o;
        try {
            o = db_connect_options("sqlite:" + target.string() + "?mode=rwc");
        } catch (const std::exception& e) {
            fail_export(e.what());
        }
        o.foreign_keys = false;
        // The export is written straight into the file, with no -wal beside
        // it to lose in the rename; the first open in use sets the mode.
        o.wal = false;
        std::optional<Connection> conn;
        try {
            conn.emplace(Connection::open(o));
        } catch (const std::exception& e) {
            fail_export(std::string("open encrypted target: ") + e.what());
        }
        // The source is attached by a bound file name rather than a URI, so
        // no character of the path ('#', '%', '?', quotes) changes which file
        // is read.
        try {
            conn->prepare("ATTACH DATABASE ? AS plaintext KEY ''").bind(1, path.string()).run();
        } catch (const std::exception& e) {
            conn.reset();
            fail_export(std::string("attach plaintext source: ") + e.what());
        }
        try {
            conn->prepare("SELECT sqlcipher_export('main', 'plaintext')").run();
        } catch (const std::exception& e) {
            conn.reset();
            fail_export(std::string("sqlcipher_export: ") + e.what());
        }
        std::int64_t version = 0;
        try {
            version = conn->query_int("PRAGMA plaintext.user_version");
        } catch (const std::exception&) {
            version = 0;
        }
        try {
            conn->execute("PRAGMA main.user_version = " + std::to_string(version));
        } catch (const std::exception& e) {
            core::log_warn("[encryption] the encrypted copy's schema version could not be set: {}", e.what());
        }
        try {
            conn->execute("DETACH DATABASE plaintext");
        } catch (const std::exception& e) {
            conn.reset();
            fail_export(std::string("detach: ") + e.what());
        }
        conn.reset();
    }

    const fs::path aside = set_aside_path(path);
    fs::remove(aside, ec);
    fs::rename(path, aside, ec);
    if (ec) throw DbError("move plaintext original aside before swap: " + file_error_text(ec));
    fs::rename(target, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(aside, path, ignored);
        fs::remove(target, ignored);
        throw DbError("install encrypted DB failed; original restored (backup at " + backup.string() +
                      "): " + file_error_text(ec));
    }
    fs::remove(aside, ec);
    remove_sqlite_sidecars(path);
    remove_sqlite_sidecars(target);
}

Connection open_backup_database(const fs::path& path) {
    const std::string url = "sqlite:" + path.string() + "?mode=ro";
    try {
        ConnectOptions o = db_connect_options(url);
        o.foreign_keys = false;
        return Connection::open(o);
    } catch (const std::exception&) {
        // Not with this computer's key: opened as plaintext below.
    }
    ConnectOptions o;
    try {
        o = plain_connect_options(url);
    } catch (const std::exception& e) {
        throw DbError(std::string("backup connect options: ") + e.what());
    }
    o.foreign_keys = false;
    try {
        return Connection::open(o);
    } catch (const DbError& e) {
        // Connection::open both opens and reads; tell the two apart by
        // whether the file could be opened at all. Any failure after that
        // (not a database, a damaged page) is a read failure.
        if ((e.code() & 0xff) == SQLITE_CANTOPEN) {
            throw DbError(core::refusal("BACKUP_CANNOT_OPEN", {e.what()}));
        }
        throw DbError(core::refusal("BACKUP_NOT_READABLE_DATABASE"));
    }
}

}  // namespace talvenora::db
