#include "backup/copy.hpp"

#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "db/write_queue.hpp"
#include "platform/file_calls.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
constexpr int kPinAttempts = 20;

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void check_destination_name(const fs::path& destination) {
    std::string text = lossy_path_text(destination);
    for (auto& c : text)
        if (c == '\\') c = '/';
    text = lower(text);
    auto ends_with = [&](const char* suffix) {
        std::string s = suffix;
        return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
    };
    if (ends_with(".db")) return;
    if (ends_with(".tmp") && text.find(".db.") != std::string::npos) return;
    throw core::refusal("INVALID_PATH_MUST_END_DB");
}

std::string first_text(db::Connection& conn, const char* sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.text(0) : std::string();
}

// Ends the read transaction of the copying connection on every way out.
struct ReadTransaction {
    db::Connection& conn;
    bool open = false;
    void begin() {
        conn.execute("BEGIN");
        conn.query_int("SELECT count(*) FROM main.sqlite_master");  // takes the read lock now
        open = true;
    }
    ~ReadTransaction() {
        if (open) {
            try {
                conn.execute("ROLLBACK");
            } catch (const std::exception&) {
                // A destructor must not throw; SQLite ends the read when the connection closes.
            }
        }
    }
};

// Holds the main file of `conn` still: afterwards `conn` is in a read
// transaction whose moment is wholly in the main file, and no connection can
// change the main file until that transaction ends. In rollback-journal mode
// the read lock alone does that. In write-ahead-log mode every committed frame
// is first checkpointed into the main file while a second connection keeps
// writers out; a reader that then begins reads the main file alone, and no
// checkpoint may write into the main file while such a reader lasts. False
// when older readers kept the checkpoint from finishing every time.
bool pin_main_file(db::Connection& conn, bool wal, const fs::path& path, const db::SecretBytes& key,
                   ReadTransaction& read) {
    if (!wal) {
        read.begin();
        return true;
    }
    db::ConnectOptions options;
    options.path = path;
    options.key = key;
    options.create = false;
    options.foreign_keys = false;
    db::Connection writer = db::Connection::open(options);
    for (int attempt = 0; attempt < kPinAttempts; ++attempt) {
        // This process's writers of the file wait in its queue while the log
        // is folded, instead of meeting the lock and its busy timeout.
        db::WriteTurn turn(writer.write_queue());
        writer.execute("BEGIN IMMEDIATE");
        bool done = false;
        {
            auto st = conn.prepare("PRAGMA main.wal_checkpoint(PASSIVE)");
            if (st.step()) done = st.int64(0) == 0 && st.int64(1) == st.int64(2);
        }
        if (done) read.begin();
        writer.execute("ROLLBACK");
        if (done) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + 5 * attempt, 50)));
    }
    return false;
}

// Leaves a copy in rollback-journal mode, so it opens read-only alone.
void leave_rollback_mode(const fs::path& copy, const db::SecretBytes& key) {
    db::ConnectOptions options;
    options.path = copy;
    options.key = key;
    options.create = false;
    options.foreign_keys = false;
    {
        db::Connection c = db::Connection::open(options);
        c.execute("PRAGMA journal_mode = DELETE");
    }
    db::remove_sqlite_sidecars(copy);
}

}  // namespace

void export_with_sqlcipher(db::Connection& source, const fs::path& destination) {
    db::UnboundedReads unbounded;  // a copy must finish however long it takes
    check_destination_name(destination);
    const fs::path target = fs::absolute(destination);
    // The file is made here, so the attach also works on a connection that
    // may not create files, and a name already taken is never written into.
    if (platform::create_new_file(target, 0600).get() < 0)
        throw core::refusal("ATTACH_ENCRYPTED_BACKUP_TARGET_FAILED", {std::generic_category().message(errno)});
    // Attached by a bound file name, never a URI built from the path, so no
    // character of a folder name ('#', '?', '%', quotes) changes the file.
    try {
        source.prepare("ATTACH DATABASE ? AS bkp").bind(1, target.string()).run();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("ATTACH_ENCRYPTED_BACKUP_TARGET_FAILED", e);
    }
    std::optional<std::string> failure;
    // Another connection may have changed the schema since this one last
    // read it; the export then stops with SQLITE_SCHEMA, and one more run
    // on the schema just read succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            source.query_int("SELECT count(*) FROM main.sqlite_master");
            source.prepare("SELECT sqlcipher_export('bkp')").run();
            failure.reset();
            break;
        } catch (const db::DbError& e) {
            failure = e.what();
            if ((e.code() & 0xff) != SQLITE_SCHEMA) break;
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
    }
    std::int64_t version = 0;
    try {
        version = source.query_int("PRAGMA main.user_version");
    } catch (const std::exception&) {
        version = 0;
    }
    try {
        source.execute("PRAGMA bkp.user_version = " + std::to_string(version));
    } catch (const std::exception& e) {
        core::log_warn("[backup] the exported copy's schema version could not be set: {}", e.what());
    }
    try {
        source.execute("DETACH DATABASE bkp");
    } catch (const std::exception&) {
        // Clean-up only: the export's outcome is decided by `failure` below.
    }
    if (failure) throw core::refusal("EXPORT_ENCRYPTED_BACKUP_FAILED", {*failure});
}

CopyResult export_database_copy(db::Pool& pool, const fs::path& destination, const ByteProgress& progress,
                                const CopyFollower& follower) {
    db::UnboundedReads unbounded;  // a copy must finish however long it takes
    check_destination_name(destination);
    db::SecretBytes key;
    try {
        key = db::get_or_create_db_key();
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    std::optional<db::PooledConnection> leased;
    try {
        leased.emplace(pool.acquire());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_ACQUIRE_ENCRYPTED_BACKUP_CONNECTION", e);
    }
    db::Connection& conn = leased->get();
    const fs::path target = fs::absolute(destination);

    CopyResult result;
    bool wal = false;
    std::string digest_hex;
    {
        ReadTransaction read{conn};
        bool pinned = false;
        try {
            wal = lower(first_text(conn, "PRAGMA main.journal_mode")) == "wal";
            pinned = pin_main_file(conn, wal, pool.path(), key, read);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("EXPORT_ENCRYPTED_BACKUP_FAILED", e);
        }
        if (!pinned) {
            // Readers of an older moment kept the log from being folded in:
            // let SQLite copy the rows of one moment instead.
            export_with_sqlcipher(conn, target);
            leave_rollback_mode(target, key);
            std::error_code ec;
            result.size_bytes = fs::file_size(target, ec);
            result.by_sqlite = true;
            return result;
        }

        std::uint64_t total = 0;
        sqlite3_file* file = nullptr;
        try {
            total = static_cast<std::uint64_t>(conn.query_int("PRAGMA main.page_count")) *
                    static_cast<std::uint64_t>(conn.query_int("PRAGMA main.page_size"));
            if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
                !file->pMethods)
                throw std::runtime_error("the database file is not reachable");
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("EXPORT_ENCRYPTED_BACKUP_FAILED", e);
        }

        platform::UniqueFd out = platform::create_new_file(target, 0600);
        if (out.get() < 0)
            throw core::refusal("ATTACH_ENCRYPTED_BACKUP_TARGET_FAILED", {std::generic_category().message(errno)});
        try {
            // The pages are read through SQLite's own handle of the file: a
            // second descriptor closed here would drop the process's locks.
            std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
                throw std::runtime_error("SHA-256 is not available");
            std::vector<unsigned char> buf(kCopyChunk);
            // Chunks start at multiples of the chunk size, so no page of the
            // file (at most 64 KiB, a power of two) is split between two.
            const bool backwards = follower.out_of_order;
            const std::uint64_t chunks = (total + kCopyChunk - 1) / kCopyChunk;
            std::vector<bool> copied(backwards ? chunks : 0, false);
            std::uint64_t cursor = 0;  // out of order: the next chunk when no reader waits
            auto next_chunk = [&]() -> std::uint64_t {
                if (follower.wanted) {
                    if (auto offset = follower.wanted()) {
                        const std::uint64_t c = *offset / kCopyChunk;
                        if (c < chunks && !copied[c]) return c;
                    }
                }
                while (copied[cursor]) cursor = cursor == 0 ? chunks - 1 : cursor - 1;
                return cursor;
            };
            for (std::uint64_t done = 0; done < total;) {
                std::uint64_t at = done;
                if (backwards) {
                    const std::uint64_t c = next_chunk();
                    copied[c] = true;
                    cursor = c == 0 ? chunks - 1 : c - 1;
                    at = c * kCopyChunk;
                }
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, total - at));
                int rc = file->pMethods->xRead(file, buf.data(), static_cast<int>(n), static_cast<sqlite3_int64>(at));
                if (rc != SQLITE_OK)
                    throw std::runtime_error("read of the database file failed (" + std::to_string(rc) + ")");
                if (!backwards) EVP_DigestUpdate(md.get(), buf.data(), n);
                platform::write_all_at(out.get(), buf.data(), n, at);
                done += n;
                if (progress) progress(done, total);
                if (follower.wrote) follower.wrote(at, n, total);
            }
            if (!platform::sync_data(out.get())) throw std::system_error(errno, std::generic_category());
            if (!platform::close_file(out)) throw std::system_error(errno, std::generic_category());
            unsigned char hash[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(md.get(), hash, &len);
            if (!backwards) digest_hex = core::to_hex(hash, len);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("EXPORT_ENCRYPTED_BACKUP_FAILED", e);
        }
        result.size_bytes = total;
    }
    if (wal) {
        // The copied header still names the write-ahead log; the copy's own
        // header is rewritten, so its bytes are hashed by the caller.
        try {
            if (!follower.leaves_wal_header) leave_rollback_mode(target, key);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("EXPORT_ENCRYPTED_BACKUP_FAILED", e);
        }
        std::error_code ec;
        result.size_bytes = fs::file_size(target, ec);
    } else if (!digest_hex.empty()) {
        result.sha256 = digest_hex;
    }
    return result;
}

void check_integrity(db::Connection& conn) {
    check_integrity(conn, "PRAGMA integrity_check");
}

void check_integrity(db::Connection& conn, const std::string& pragma) {
    db::UnboundedReads unbounded;  // a whole-file check is never cut short
    std::optional<db::Statement> st;
    bool row = false;
    try {
        st.emplace(conn.prepare(pragma));
        row = st->step();
    } catch (const db::DbError& e) {
        // A page that does not decrypt or parse stops the check itself: the
        // file is damaged all the same.
        const int code = e.code() & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            core::trace_event("backup_integrity_check", std::string("the check stopped: ") + e.what());
            core::log_error("[backup] integrity check stopped on a damaged page: {}", e.what());
            throw DamagedDatabase(core::refusal("INTEGRITY_CHECK_FAILED", {e.what()}), 1);
        }
        throw db::refusal_behind_code("INTEGRITY_CHECK_QUERY_FAILED", e);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("INTEGRITY_CHECK_QUERY_FAILED", e);
    }
    if (!row || st->is_null(0)) throw core::refusal("INTEGRITY_CHECK_NO_ROW");
    std::string report = st->text(0);
    if (lower(core::trim(report)) == "ok") return;
    // Each problem is a row, or a line of one.
    std::string unfinished;
    try {
        while (st->step())
            if (!st->is_null(0)) report += "\n" + st->text(0);
    } catch (const std::exception& e) {
        unfinished = std::string("\n(the report ended early: ") + e.what() + ")";
    }
    std::size_t problems = 0;
    std::string first;
    for (std::size_t start = 0; start <= report.size();) {
        std::size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = core::trim(report.substr(start, end - start));
        if (!line.empty() && problems++ == 0) first = line;
        start = end + 1;
    }
    problems = std::max<std::size_t>(problems, 1);
    report += unfinished;
    core::trace_event("backup_integrity_check", std::to_string(problems) + " problems:\n" + report);
    core::log_error("[backup] integrity check found {} problems:\n{}", problems, report);
    throw DamagedDatabase(core::refusal("INTEGRITY_CHECK_FAILED", {first}), problems);
}

void check_integrity(db::Pool& pool) {
    std::optional<db::PooledConnection> conn;
    try {
        conn.emplace(pool.acquire());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("INTEGRITY_CHECK_QUERY_FAILED", e);
    }
    check_integrity(conn->get());
}

}  // namespace talvenora::backup
