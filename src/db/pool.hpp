// The connection pool of one open database file, and the shared state that
// names the pool every command uses.
//
//   // in a command:
//   std::shared_ptr<db::Pool> pool = db::current_pool(cx);   // clone of the published pool
//   auto conn = pool->acquire();                             // waits up to 15 s, FIFO
//   conn->prepare("SELECT ...").bind(1, id).step();
//   {
//       db::Transaction tx(*conn);                           // BEGIN IMMEDIATE
//       ...
//       tx.commit();
//   }                                                        // conn returns to the pool here
//
//   pool->execute("CREATE TABLE ...; CREATE INDEX ...");    // a batch on any free connection
//
// A pool cloned before a switch of database stays usable while its holder
// runs; the switch closes it in the background once every lease is back.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::core {
class CommandContext;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::db {

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{15'000};
    std::chrono::seconds max_lifetime{1'800};
    std::chrono::seconds idle_timeout{600};
};

class Pool;

// A connection leased from a pool; it goes back to the pool when the lease
// goes. A connection returned inside an open transaction is rolled back first.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    Connection& get() { return *conn_; }
    // Closes the connection instead of returning it: for a connection whose
    // state can no longer be trusted (a setting that did not come back).
    void discard() noexcept;

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created);
    void give_back() noexcept;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Builds the pool and opens its first connection at once (which creates a
    // missing file). Throws DbError when that connection cannot be opened.
    static std::shared_ptr<Pool> open(ConnectOptions connect, PoolOptions options = {});

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A tested connection, served to waiters in arrival order. A thread that
    // holds the file's writer turn (db/write_queue.hpp) is served ahead of
    // them, beyond max_connections when none is free: the one writer going
    // never waits for readers or for writers queued behind it. Throws DbError
    // "pool timed out while waiting for an open connection" after the acquire
    // time-out, and "attempted to acquire a connection on a closed pool" once
    // the pool is closed.
    PooledConnection acquire();

    // Convenience calls that lease one connection for one call.
    void execute(std::string_view sql);
    std::int64_t query_int(std::string_view sql);

    // Marks the pool closed (every later acquire fails at once), wakes every
    // waiter, and waits until each leased connection has come back; then
    // closes all connections.
    void close();
    bool is_closed() const;

    const std::filesystem::path& path() const { return connect_.path; }
    // The writer queue of the pool's file.
    const std::shared_ptr<WriteQueue>& write_queue() const { return queue_; }
    std::size_t size() const;  // connections open now (idle + leased)
    std::size_t idle() const;

private:
    friend class PooledConnection;
    Pool(ConnectOptions connect, PoolOptions options);
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point returned;
    };
    void release(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created) noexcept;
    void drop_expired_locked(std::chrono::steady_clock::time_point now);
    PooledConnection acquire_for_turn_holder();

    ConnectOptions connect_;
    std::shared_ptr<WriteQueue> queue_;
    PoolOptions options_;
    // Guards the waiters, idle connections and counts below; `cv_` waits on it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> waiters_;  // tickets in arrival order
    std::uint64_t next_ticket_ = 0;
    std::vector<Idle> idle_;  // most recently returned last
    std::size_t total_ = 0;   // idle + leased + being opened
    bool closed_ = false;
};

// Shared state: the pool every command uses. Replaced, never removed, when
// another database is opened.
class DatabasePool {
public:
    explicit DatabasePool(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> get() const;
    // Puts `next` in place and returns the pool it replaced.
    std::shared_ptr<Pool> replace(std::shared_ptr<Pool> next);

private:
    // Guards `pool_`.
    mutable std::mutex mutex_;
    std::shared_ptr<Pool> pool_;
};

// Shared state: which file is open. organization_id is none for "personal.db".
struct CurrentDatabase {
    std::filesystem::path path;
    std::optional<std::string> organization_id;
};

class ActiveDatabase {
public:
    explicit ActiveDatabase(std::optional<CurrentDatabase> current) : current_(std::move(current)) {}
    std::optional<CurrentDatabase> get() const;
    void replace(std::optional<CurrentDatabase> next);

private:
    // Guards `current_`.
    mutable std::mutex mutex_;
    std::optional<CurrentDatabase> current_;
};

// What a command that needs the database answers while none is open (code
// NO_DATABASE_OPEN): start-up could not open it, and its screen says why.
inline constexpr const char* kNoDatabaseOpen =
    "No database is open: Talvenora could not open it when it started, so this cannot be done now. The start-up "
    "screen says what happened.";

// The published pool for a command. With none published it refuses with
// core::CommandError NO_DATABASE_OPEN (kNoDatabaseOpen) when start-up ended
// without a database, and DATABASE_STILL_OPENING while the open has not
// ended yet. Those coded refusals are all it throws as refusals (anything
// else is a fault), so a command just calls it.
std::shared_ptr<Pool> current_pool(const core::CommandContext& cx);
// The published pool, or nullptr when none is registered yet.
std::shared_ptr<Pool> current_pool(const core::SharedStates& states);

}  // namespace talvenora::db
