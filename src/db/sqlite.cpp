#include "db/sqlite.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstring>

#include "db/case_fold.hpp"

namespace talvenora::db {

namespace {

void wipe_string(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(msg ? msg : "unknown database error", rc);
}

}  // namespace

// ---- SecretBytes -----------------------------------------------------------

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    bytes_.clear();
}

std::string key_blob_literal(const SecretBytes& key) {
    return "x'" + core::to_hex(key.bytes()) + "'";
}

// ---- Connection ------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Connection Connection::open(const ConnectOptions& options) {
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* raw = nullptr;
    const std::string path = options.path.string();
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);  // closes on every failure below
    if (rc != SQLITE_OK) throw_db(raw, rc);
    sqlite3_extended_result_codes(raw, 1);

    if (options.key) {
        // The key pragma comes first: nothing may touch the file before it.
        std::string pragma = "PRAGMA key = \"" + key_blob_literal(*options.key) + "\";";
        rc = sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr);
        wipe_string(pragma);
        if (rc != SQLITE_OK) throw_db(raw, rc);
    }
    sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
    register_case_fold(raw);
    if (options.foreign_keys) conn.execute("PRAGMA foreign_keys = ON");
    // A wrong key or a file that is no database fails here, not at first use.
    conn.execute("SELECT count(*) FROM sqlite_master");
    return conn;
}

void Connection::execute(std::string_view sql) {
    if (!db_) throw DbError("database connection is closed");
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(msg, rc);
    }
}

Statement Connection::prepare(std::string_view sql) {
    if (!db_) throw DbError("database connection is closed");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_db(db_, rc);
    }
    if (!stmt) throw DbError("empty SQL statement");
    return Statement(stmt, db_);
}

std::int64_t Connection::query_int(std::string_view sql) {
    Statement st = prepare(sql);
    if (!st.step()) return 0;
    return st.int64(0);
}

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// ---- Statement -------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) throw_db(db_, rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    static const char empty = 0;
    check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_blob_in_place(int index, const void* data, std::size_t size) {
    static const char empty = 0;
    check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_STATIC));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement must be reset before its error text is final.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw DbError(msg, rc);
}

std::int64_t Statement::run() {
    while (step()) {
    }
    return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? n : "";
}

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::text(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view Statement::text_view(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::vector<std::uint8_t> Statement::blob(int index) const {
    const void* p = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (!p || n <= 0) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

std::optional<std::int64_t> Statement::optional_int64(int index) const {
    if (is_null(index)) return std::nullopt;
    return int64(index);
}

std::optional<double> Statement::optional_real(int index) const {
    if (is_null(index)) return std::nullopt;
    return real(index);
}

std::optional<std::string> Statement::optional_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
}

// ---- Transaction -----------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
    connection_.execute("BEGIN IMMEDIATE");
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) {
        try {
            rollback();
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    if (!open_) throw DbError("transaction is no longer open");
    connection_.execute("COMMIT");
    open_ = false;
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    // A failed statement may already have ended the transaction.
    if (connection_.in_transaction()) connection_.execute("ROLLBACK");
}

}  // namespace talvenora::db
