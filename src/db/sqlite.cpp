#include "db/sqlite.hpp"

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/case_fold.hpp"
#include "db/change_notice.hpp"
#include "db/hooks.hpp"

namespace talvenora::db {

using SteadyClock = std::chrono::steady_clock;

// A statement the connection keeps prepared for prepare_cached().
struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;  // a Statement holds it now
};

// What a connection keeps beside its handle, at a fixed address (the progress
// handler holds a pointer to it) while the Connection object moves.
struct ConnectionState {
    std::shared_ptr<WriteQueue> queue;
    // The turn taken by a write statement run outside a transaction.
    WriteTurn statement_turn;
    std::optional<std::chrono::milliseconds> read_deadline;
    // The deadline of the read statement that armed it, if one runs.
    sqlite3_stmt* armed_by = nullptr;
    // Set while a read-only statement is being stepped: writes are never
    // interrupted (an interrupted write would undo its whole transaction).
    bool stepping_read = false;
    SteadyClock::time_point deadline{};
    bool deadline_hit = false;
    // The statements kept by prepare_cached(), by SQL text, found without
    // copying the text of each lookup into a key. The map's entries stay
    // where they are while others come and go, so a lent Statement points at
    // its own.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> statements;
    // Set once the connection closed: a statement lent before is then
    // finalized by its Statement, not given back.
    bool closed = false;
    // A change to send was logged in the transaction now open.
    bool change_logged = false;
};

namespace {

thread_local bool reads_unbounded = false;

// More distinct texts than this in prepare_cached() (SQL built from names
// that vary widely): the idle kept statements are dropped and the cache
// fills again with what recurs.
constexpr std::size_t kStatementCacheLimit = 256;

// Called every kProgressOps virtual-machine steps of a running statement.
constexpr int kProgressOps = 1000;
int on_progress(void* p) {
    auto* state = static_cast<ConnectionState*>(p);
    if (!state->armed_by || !state->stepping_read) return 0;
    if (SteadyClock::now() < state->deadline) return 0;
    state->deadline_hit = true;
    return 1;
}

void on_rollback(void* p) {
    if (p) static_cast<ConnectionState*>(p)->change_logged = false;
}

// Tells the sync layer that a logged change is now committed.
void announce_change_logged() noexcept {
    try {
        if (const auto& hook = hooks().change_logged) hook();
    } catch (...) {
        core::log_warn("[db] the notice of a logged change failed");
    }
}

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

core::CommandError read_deadline_refusal(std::chrono::milliseconds deadline) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    if (seconds == 1) return core::refusal("READ_DEADLINE_ONE_SECOND");
    return core::refusal("READ_DEADLINE_SECONDS", {std::to_string(seconds)});
}

bool is_read_deadline_error(const DbError& error) {
    return error.code() == SQLITE_INTERRUPT &&
           (error.refusal_code() == "READ_DEADLINE_ONE_SECOND" || error.refusal_code() == "READ_DEADLINE_SECONDS");
}

UnboundedReads::UnboundedReads() : previous_(reads_unbounded) {
    reads_unbounded = true;
}
UnboundedReads::~UnboundedReads() {
    reads_unbounded = previous_;
}

// ---- Connection ------------------------------------------------------------

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db), state_(std::make_shared<ConnectionState>()) {}
Connection::Connection(Connection&& other) noexcept : db_(other.db_), state_(std::move(other.state_)) {
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        state_ = std::move(other.state_);
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    if (db_) {
        if (state_) {
            for (auto& [sql, kept] : state_->statements)
                if (!kept.lent) sqlite3_finalize(kept.stmt);
            state_->statements.clear();
            state_->closed = true;
        }
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

const std::shared_ptr<WriteQueue>& Connection::write_queue() const {
    static const std::shared_ptr<WriteQueue> none;
    return state_ ? state_->queue : none;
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
    // What a file's own schema may do is limited to what this program writes
    // into schemas: functions and virtual tables in triggers, views and
    // indexes must be marked harmless, and no statement may write the schema
    // table or otherwise damage the file on purpose. A database from outside
    // (a restored backup) then cannot smuggle work into our statements.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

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
    // Each page read from the file is decrypted and checked: a cache of 16 MiB
    // per connection (SQLite's default is 2 MiB) keeps a practice's working
    // set of rows (its patients, this year's appointments, the invoices)
    // decrypted once rather than once per read that passes through them.
    conn.execute("PRAGMA cache_size = -16384");
    // A wrong key or a file that is no database fails here, not at first use.
    conn.execute("SELECT count(*) FROM sqlite_master");
    if (options.wal && !options.read_only) {
        // The mode is kept by the file: only its first open changes it.
        if (conn.prepare("PRAGMA journal_mode").step_text() != "wal") {
            auto st = conn.prepare("PRAGMA journal_mode = WAL");
            const std::string mode = st.step_text();
            if (mode != "wal") throw DbError("could not put the database in write-ahead-log mode (" + mode + ")");
        }
        conn.execute(options.sync_each_commit ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
        conn.execute("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit));
    }
    if (!options.read_only) {
        const char* file = sqlite3_db_filename(raw, "main");
        if (file && *file) conn.state_->queue = write_queue_for(file);
    }
    sqlite3_rollback_hook(raw, on_rollback, conn.state_.get());
    if (options.read_deadline) {
        conn.state_->read_deadline = options.read_deadline;
        sqlite3_progress_handler(raw, kProgressOps, on_progress, conn.state_.get());
    }
    return conn;
}

void Connection::execute(std::string_view sql) {
    if (!db_) throw DbError("database connection is closed");
    // Statement by statement, so that each follows the rules of step():
    // a write outside a transaction takes the file's writer turn.
    const char* p = sql.data();
    const char* end = p + sql.size();
    while (p < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            throw_db(db_, rc);
        }
        p = tail ? tail : end;
        if (!raw) continue;  // only blanks or a comment were left
        Statement st(raw, db_, state_);
        while (st.step()) {
        }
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
    return Statement(stmt, db_, state_);
}

Statement Connection::prepare_cached(std::string_view sql) {
    if (!db_) throw DbError("database connection is closed");
    auto& kept = state_->statements;
    if (auto it = kept.find(sql); it != kept.end()) {
        if (it->second.lent) return prepare(sql);
        it->second.lent = true;
        return Statement(it->second.stmt, db_, state_, &it->second);
    }
    if (kept.size() >= kStatementCacheLimit) {
        for (auto it = kept.begin(); it != kept.end();) {
            if (it->second.lent) {
                ++it;
                continue;
            }
            sqlite3_finalize(it->second.stmt);
            it = kept.erase(it);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_db(db_, rc);
    }
    if (!stmt) throw DbError("empty SQL statement");
    auto [pos, inserted] = kept.emplace(std::string(sql), CachedStatement{stmt, true});
    (void)inserted;
    return Statement(stmt, db_, state_, &pos->second);
}

bool Connection::has_table(std::string_view name) {
    if (!db_) throw DbError("database connection is closed");
    const std::string table(name);
    const int rc =
        sqlite3_table_column_metadata(db_, "main", table.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    if (rc == SQLITE_ERROR) return false;  // no such table, or a view
    throw_db(db_, rc);
}

std::int64_t Connection::query_int(std::string_view sql) {
    Statement st = prepare(sql);
    if (!st.step()) return 0;
    return st.int64(0);
}

std::int64_t Connection::changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}
std::int64_t Connection::last_insert_rowid() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}
bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

void note_change_logged(Connection& conn) {
    sqlite3* db = conn.handle();
    if (!db) return;
    if (sqlite3_get_autocommit(db)) {
        announce_change_logged();
        return;
    }
    // The rollback hook's argument is the connection's state (set at open):
    // setting the hook answers the argument it had, which is put back.
    void* state = sqlite3_rollback_hook(db, on_rollback, nullptr);
    sqlite3_rollback_hook(db, on_rollback, state);
    if (state) static_cast<ConnectionState*>(state)->change_logged = true;
}

// ---- Statement -------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = other.stmt_;
        db_ = other.db_;
        state_ = std::move(other.state_);
        cached_ = other.cached_;
        holds_turn_ = other.holds_turn_;
        other.stmt_ = nullptr;
        other.cached_ = nullptr;
        other.holds_turn_ = false;
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    // Finalizing or resetting ends the statement (an autocommit write commits
    // here at the latest) before its turn passes on.
    const bool give_back = cached_ && state_ && !state_->closed;
    if (give_back) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    statement_ended();
    if (give_back) cached_->lent = false;
    cached_ = nullptr;
    stmt_ = nullptr;
}

void Statement::before_step() {
    if (!state_ || !stmt_ || sqlite3_stmt_busy(stmt_)) return;  // only when it starts running
    if (sqlite3_stmt_readonly(stmt_)) {
        if (state_->read_deadline && !state_->armed_by && !reads_unbounded) {
            state_->armed_by = stmt_;
            state_->deadline = SteadyClock::now() + *state_->read_deadline;
            state_->deadline_hit = false;
        }
        return;
    }
    // A write outside a transaction is a transaction of its own: it waits
    // its turn like every other writer of the file.
    if (state_->queue && !holds_turn_ && !state_->statement_turn.owns() && sqlite3_get_autocommit(db_)) {
        state_->statement_turn = WriteTurn(state_->queue);
        holds_turn_ = state_->statement_turn.owns();
    }
}

void Statement::statement_ended() noexcept {
    if (!state_) return;
    if (state_->armed_by == stmt_ && stmt_) {
        state_->armed_by = nullptr;
    }
    if (holds_turn_) {
        state_->statement_turn.release();
        holds_turn_ = false;
    }
    // The statement that ended the transaction (a COMMIT, a RELEASE of the
    // outermost savepoint) committed what was logged in it.
    if (state_->change_logged && db_ && sqlite3_get_autocommit(db_)) {
        state_->change_logged = false;
        announce_change_logged();
    }
}

std::string Statement::step_text() {
    if (!step()) return {};
    return text(0);
}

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
    before_step();
    const bool reading = state_ && state_->armed_by && sqlite3_stmt_readonly(stmt_);
    if (reading) state_->stepping_read = true;
    int rc = sqlite3_step(stmt_);
    if (reading) state_->stepping_read = false;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        statement_ended();
        return false;
    }
    // The statement must be reset before its error text is final.
    std::string msg = sqlite3_errmsg(db_);
    const bool past_deadline = rc == SQLITE_INTERRUPT && state_ && state_->deadline_hit && state_->read_deadline;
    sqlite3_reset(stmt_);
    statement_ended();
    if (past_deadline) {
        state_->deadline_hit = false;
        throw DbError(read_deadline_refusal(*state_->read_deadline), SQLITE_INTERRUPT);
    }
    throw DbError(msg, rc);
}

std::int64_t Statement::run() {
    while (step()) {
    }
    return sqlite3_changes64(db_);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    statement_ended();
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? n : "";
}

bool Statement::is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

double Statement::real(int index) const {
    return sqlite3_column_double(stmt_, index);
}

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

Transaction::Transaction(Connection& connection) : connection_(connection), turn_(connection.write_queue()) {
    connection_.prepare_cached("BEGIN IMMEDIATE").run();
    open_ = true;
}

Transaction::~Transaction() {
    if (open_) {
        try {
            rollback();
        } catch (...) {
            // A destructor must not throw; SQLite rolls an open transaction back on close.
        }
    }
}

void Transaction::commit() {
    if (!open_) throw DbError("transaction is no longer open");
    connection_.prepare_cached("COMMIT").run();
    open_ = false;
    turn_.release();
}

void Transaction::rollback() {
    if (!open_) return;
    open_ = false;
    // A failed statement may already have ended the transaction.
    try {
        if (connection_.in_transaction()) connection_.prepare_cached("ROLLBACK").run();
    } catch (...) {
        turn_.release();
        throw;
    }
    turn_.release();
}

}  // namespace talvenora::db
