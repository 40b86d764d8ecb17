#include "db/wal.hpp"

#include <sqlcipher/sqlite3.h>

#include "core/refusals.hpp"
#include "db/db_key.hpp"

namespace talvenora::db {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& file, const char* suffix) {
    return fs::path(file.string() + suffix);
}

bool log_is_empty(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(with_suffix(file, "-wal"), ec);
    return ec || size == 0;
}

}  // namespace

void checkpoint_wal(Connection& conn) {
    Statement st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    // One row: busy (1 when it could not finish), pages in the log, pages moved.
    if (st.step() && st.int64(0) != 0) {
        throw DbError(core::refusal("WAL_KEPT_BUSY"), SQLITE_BUSY);
    }
}

FileCopyHold::FileCopyHold(ConnectOptions options) {
    options.wal = false;  // the file keeps whatever mode it has
    options.read_deadline.reset();
    options.foreign_keys = false;
    options.create = false;
    conn_ = Connection::open(options);
    turn_ = WriteTurn(conn_.write_queue());
    const fs::path file = options.path;
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        checkpoint_wal(conn_);
        conn_.execute("BEGIN IMMEDIATE");
        // Another process may have committed between the fold and the lock.
        if (log_is_empty(file)) return;
        conn_.execute("ROLLBACK");
        if (attempt == kTries) {
            throw DbError(core::refusal("DATABASE_FILE_KEPT_WRITING"), SQLITE_BUSY);
        }
    }
}

FileCopyHold::~FileCopyHold() {
    try {
        if (conn_.in_transaction()) conn_.execute("ROLLBACK");
    } catch (...) {
        // A destructor must not throw; the connection is closed just below, which ends the read.
    }
    conn_.close();
    turn_.release();
}

void move_database_file(const fs::path& from, const fs::path& to) {
    remove_sqlite_sidecars(to);
    fs::rename(from, to);
    std::error_code ec;
    for (const char* suffix : {"-wal", "-journal"}) {
        const fs::path side = with_suffix(from, suffix);
        if (!fs::exists(side, ec)) continue;
        fs::rename(side, with_suffix(to, suffix), ec);
        if (ec) {
            // The file is not moved without the pages its log still holds.
            std::error_code back;
            fs::rename(with_suffix(to, "-wal"), with_suffix(from, "-wal"), back);
            fs::rename(to, from, back);
            throw fs::filesystem_error("move the database's " + std::string(suffix + 1) + " file", side,
                                       with_suffix(to, suffix), ec);
        }
    }
    fs::remove(with_suffix(from, "-shm"), ec);
}

}  // namespace talvenora::db
