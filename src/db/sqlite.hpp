// RAII over the SQLCipher C API: one connection, one prepared statement, one
// write transaction.
//
//   db::Connection conn = db::Connection::open({.path = file, .key = key});
//   db::Statement st = conn.prepare("SELECT name FROM patients WHERE id = ?");
//   st.bind(1, patient_id);
//   while (st.step()) {
//       std::string name = st.text(0);
//       std::optional<std::string> email = st.optional_text(1);
//   }
//
//   // A statement run again and again (the write path's bookkeeping): kept
//   // prepared by the connection and handed out again, reset and unbound.
//   conn.prepare_cached("INSERT INTO audit_log (...) VALUES (?, ...)").bind(1, id).run();
//
//   db::Transaction tx(conn);              // BEGIN IMMEDIATE
//   conn.prepare("UPDATE ...").bind(1, x).run();
//   tx.commit();                           // otherwise rolled back when tx goes
//
// Every failure throws db::DbError whose what() is SQLite's own message
// ("no such table: x", "UNIQUE constraint failed: ..."). Connections are not
// shared between threads at the same time; the pool (db/pool.hpp) hands each
// to one user at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "db/write_queue.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace talvenora::db {

// A database failure: what() is the text SQLite gives, code() its result code
// (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), or -1 for failures of our own.
class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, int code = -1) : std::runtime_error(message), code_(code) {}
    // A refusal of our own raised inside the database layer: answered with
    // its own code and parameters (db::refusal_of).
    explicit DbError(const core::CommandError& refusal, int code = -1)
        : std::runtime_error(refusal.what()),
          code_(code),
          refusal_code_(refusal.code()),
          refusal_params_(refusal.params()) {}
    int code() const { return code_; }
    // The refusal code it was raised with; empty for an engine's failure or a
    // text of our own without one.
    const std::string& refusal_code() const noexcept { return refusal_code_; }
    const std::vector<std::string>& refusal_params() const noexcept { return refusal_params_; }

private:
    int code_;
    std::string refusal_code_;
    std::vector<std::string> refusal_params_;
};

// Key material that is wiped when it goes.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(core::Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    const core::Bytes& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void wipe();

private:
    core::Bytes bytes_;
};

// How a connection is opened. With a key, the key pragma is the first thing
// run on the connection (an SQL blob literal of the key's hexadecimal digits).
struct ConnectOptions {
    std::filesystem::path path;
    std::optional<SecretBytes> key;  // none: a plaintext file
    std::chrono::milliseconds busy_timeout{5000};
    bool foreign_keys = true;
    bool create = true;  // create the file when it is missing
    bool read_only = false;
    // Write-ahead-log mode: the file is put in it after the key (the mode is
    // kept by the file), with synchronous FULL and the log truncated back to
    // kWalSizeLimit whenever a checkpoint empties it. Readers then never keep
    // a writer from committing.
    bool wal = false;
    // In write-ahead-log mode: true makes every commit wait until the log is
    // on disk (synchronous FULL). false (synchronous NORMAL) waits only at
    // checkpoints: a power cut may then lose the latest commits but never
    // leaves the file inconsistent. Only for a batch that is made durable as
    // a whole afterwards, such as a schema migration.
    bool sync_each_commit = true;
    // A statement that only reads is interrupted once it has run this long,
    // failing with read_deadline_refusal(); none: no limit.
    std::optional<std::chrono::milliseconds> read_deadline;
};

// The -wal file is cut back to this size each time a checkpoint has moved
// all of it into the database file.
inline constexpr std::int64_t kWalSizeLimit = std::int64_t{64} * 1024 * 1024;

// "The search or list took longer than <n> seconds and was stopped. Narrow it
// down and try again." -- the answer to a read stopped at its deadline, under
// its own code (a DbError raised with it carries the code, db::refusal_of).
core::CommandError read_deadline_refusal(std::chrono::milliseconds deadline);
bool is_read_deadline_error(const DbError& error);

// While one lives on a thread, reads on that thread run without deadline:
// for work that must finish however long it takes (schema migrations,
// integrity checks, copies).
class UnboundedReads {
public:
    UnboundedReads();
    ~UnboundedReads();
    UnboundedReads(const UnboundedReads&) = delete;
    UnboundedReads& operator=(const UnboundedReads&) = delete;

private:
    bool previous_;
};

struct ConnectionState;
struct CachedStatement;

class Statement;

class Connection {
public:
    // Opens the file, applies the key, busy timeout and foreign keys, and reads
    // the schema once so that a wrong key fails here ("file is not a database").
    static Connection open(const ConnectOptions& options);

    Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs one text of one or more statements; each takes effect as it
    // succeeds, the first failure throws and the rest does not run.
    void execute(std::string_view sql);
    Statement prepare(std::string_view sql);
    // The same as prepare() for one statement whose text recurs (fixed SQL,
    // or SQL built from a bounded set of names): the connection keeps it
    // prepared, keyed by its exact text, and hands it out again reset and
    // with its bindings cleared once the Statement returned earlier is gone.
    // While that Statement still lives (the same text nested), a statement of
    // its own is prepared. The kept statements are finalized when the
    // connection closes. The Statement behaves as one from prepare().
    Statement prepare_cached(std::string_view sql);
    // Whether the main database has a table (not a view) of this name; reads
    // the connection's schema, not the file.
    bool has_table(std::string_view name);

    // Convenience: the first column of the first row as an integer, 0 when
    // there is no row or the value is NULL.
    std::int64_t query_int(std::string_view sql);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;  // false in autocommit mode

    // The writer queue of this connection's file (nullptr for an in-memory
    // database).
    const std::shared_ptr<WriteQueue>& write_queue() const;

    void close() noexcept;

private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    // Shared with the connection's statements, which may outlive it.
    std::shared_ptr<ConnectionState> state_;
};

// One prepared statement. Indexes of bind() start at 1 (as in SQL "?"),
// indexes of the column readers at 0.
class Statement {
public:
    Statement(Statement&& other) noexcept
        : stmt_(other.stmt_),
          db_(other.db_),
          state_(std::move(other.state_)),
          cached_(other.cached_),
          holds_turn_(other.holds_turn_) {
        other.stmt_ = nullptr;
        other.cached_ = nullptr;
        other.holds_turn_ = false;
    }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind_blob(int index, const void* data, std::size_t size);
    // The same without a copy, for large values: the bytes must stay alive and
    // unchanged until the statement has run.
    Statement& bind_blob_in_place(int index, const void* data, std::size_t size);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }

    // Advances: true when a row is ready to read, false when done.
    bool step();
    // Steps to the end; returns the number of rows changed.
    std::int64_t run();
    void reset();  // ready to step again; bindings stay

    int column_count() const;
    std::string column_name(int index) const;
    bool is_null(int index) const;
    std::int64_t int64(int index) const;  // NULL reads as 0
    double real(int index) const;         // NULL reads as 0.0
    std::string text(int index) const;    // NULL reads as ""
    // Steps once: the first column of the row as text, "" when there is none.
    std::string step_text();
    // The text without a copy, valid until the next step, reset or read of
    // the same column in another form; NULL reads as "".
    std::string_view text_view(int index) const;
    std::vector<std::uint8_t> blob(int index) const;
    std::optional<std::int64_t> optional_int64(int index) const;
    std::optional<double> optional_real(int index) const;
    std::optional<std::string> optional_text(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<ConnectionState> state,
              CachedStatement* cached = nullptr)
        : stmt_(stmt), db_(db), state_(std::move(state)), cached_(cached) {}
    void check_bind(int rc) const;
    void before_step();
    void statement_ended() noexcept;
    // Ends the statement: finalized, or reset, unbound and given back to its
    // connection's cache.
    void release() noexcept;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionState> state_;
    CachedStatement* cached_ = nullptr;  // the cache entry it was lent from, if any
    bool holds_turn_ = false;            // took the file's writer turn for a write outside a transaction
};

// A write transaction begun with "BEGIN IMMEDIATE" once this process's
// earlier writers of the file have had their turn (db/write_queue.hpp). It
// rolls back when it goes without commit() (an exception on the way out
// included); the turn passes on when it ends either way.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    void rollback();
    Connection& connection() { return connection_; }

private:
    Connection& connection_;
    WriteTurn turn_;
    bool open_ = false;
};

// SQL blob literal text "x'<hex>'" of a key, for the key pragma.
std::string key_blob_literal(const SecretBytes& key);

}  // namespace talvenora::db
