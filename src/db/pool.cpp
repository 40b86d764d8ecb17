/*
 * Lends out SQLite connections, takes them back when their handle dies, and keeps the program's
 * current pool. `total_` counts idle, lent and still opening connections alike, `idle_` holds
 * those at rest, and both change only under `mutex_`, with `cv_` waking waiters after a change.
 * acquire serves threads in order of arrival up to the limit, except that a thread holding the
 * write turn passes both queue and limit. Returned connections are kept or closed by release, and
 * close waits until none is out. The shared states at the end let one pool be swapped for another
 * while threads still hold the old one.
 */
#include "db/pool.hpp"

#include <algorithm>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "db/startup.hpp"

namespace talvenora::db {

using SteadyClock = std::chrono::steady_clock;

// ---- PooledConnection ------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                   SteadyClock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

// Moving empties the other handle's pointers, so its destructor gives nothing back a second time.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far must go back first. Overwriting it would close it without
        // lowering `total_`, and close() would then wait forever.
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    give_back();
}

// Closes the connection instead of returning it, and frees its place so that a waiter may open a
// new one. The later destructor then finds nothing to give back.
void PooledConnection::discard() noexcept {
    if (pool_ && conn_) {
        conn_.reset();
        std::lock_guard lock(pool_->mutex_);
        --pool_->total_;
        pool_->cv_.notify_all();
    }
    pool_.reset();
}

void PooledConnection::give_back() noexcept {
    // The handle's pool reference is dropped only after release is done, since it may be the last
    // one and release still uses the pool's mutex.
    if (pool_ && conn_) pool_->release(std::move(conn_), created_);
    pool_.reset();
    conn_.reset();
}

// ---- Pool ------------------------------------------------------------------

Pool::Pool(ConnectOptions connect, PoolOptions options) : connect_(std::move(connect)), options_(options) {
    // With a limit of zero, acquire could never open a connection and would always time out.
    if (options_.max_connections == 0) options_.max_connections = 1;
}

// Each lent handle holds a shared_ptr to the pool, so once this runs none is out and only idle
// connections remain.
Pool::~Pool() {
    std::lock_guard lock(mutex_);
    idle_.clear();
}

std::shared_ptr<Pool> Pool::open(ConnectOptions connect, PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(std::move(connect), options));
    // The first connection is opened now so that a missing file is created
    // (already encrypted) and a bad key or path fails here.
    auto now = SteadyClock::now();
    auto conn = std::make_unique<Connection>(Connection::open(pool->connect_));
    // The queue of the file SQLite opened, whatever form the path was given in.
    pool->queue_ = conn->write_queue();
    // `queue_` is set before the pool is shared and not changed afterwards in this code, which is
    // why acquire can read it without the lock.
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(Idle{std::move(conn), now, now});
    pool->total_ = 1;
    return pool;
}

// The caller must hold `mutex_`. A connection goes when it is too old since opening or has rested
// too long since its last return; even the last one may go, and acquire then opens a new one.
void Pool::drop_expired_locked(SteadyClock::time_point now) {
    auto expired = [&](const Idle& i) {
        return now - i.created >= options_.max_lifetime || now - i.returned >= options_.idle_timeout;
    };
    auto it = std::remove_if(idle_.begin(), idle_.end(), expired);
    total_ -= static_cast<std::size_t>(idle_.end() - it);
    idle_.erase(it, idle_.end());
}

namespace {
// Clears a leftover transaction, then runs a trivial query. It touches the database, so callers
// run it without the pool's lock.
bool connection_alive(Connection& c) {
    try {
        if (c.in_transaction()) c.execute("ROLLBACK");
        auto st = c.prepare_cached("SELECT 1");
        return st.step();
    } catch (...) {
        return false;
    }
}
}  // namespace

// Never waits for a free place. Other threads may hold every connection while waiting for the
// write turn this thread has, so waiting here would be a deadlock. Idle connections are tried
// first; after that a new one is opened even beyond the limit, and release shrinks the pool again.
PooledConnection Pool::acquire_for_turn_holder() {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (closed_) throw DbError("attempted to acquire a connection on a closed pool");
        drop_expired_locked(SteadyClock::now());
        if (idle_.empty()) {
            // Counted before the lock is let go, so close() waits for this connection too while it
            // is still opening.
            ++total_;
            lock.unlock();
            try {
                auto conn = std::make_unique<Connection>(Connection::open(connect_));
                return PooledConnection(shared_from_this(), std::move(conn), SteadyClock::now());
            } catch (...) {
                lock.lock();
                --total_;
                cv_.notify_all();
                throw;
            }
        }
        Idle item = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (connection_alive(*item.conn)) {
            return PooledConnection(shared_from_this(), std::move(item.conn), item.created);
        }
        // Closed before the count drops, so `total_` never leaves out a connection that is still
        // open.
        item.conn.reset();
        lock.lock();
        --total_;
        cv_.notify_all();
    }
}

PooledConnection Pool::acquire() {
    if (queue_ && queue_->held_by_this_thread()) return acquire_for_turn_holder();
    std::unique_lock lock(mutex_);
    if (closed_) throw DbError("attempted to acquire a connection on a closed pool");
    const auto deadline = SteadyClock::now() + options_.acquire_timeout;
    // Tickets make the order fair: only the thread at the front may take or open a connection, and
    // a latecomer cannot slip in when one is returned.
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    auto leave_queue = [&] {
        auto it = std::find(waiters_.begin(), waiters_.end(), ticket);
        if (it != waiters_.end()) waiters_.erase(it);
        // The next ticket may now be at the front, and its thread sleeps until told.
        cv_.notify_all();
    };
    for (;;) {
        if (closed_) {
            leave_queue();
            throw DbError("attempted to acquire a connection on a closed pool");
        }
        if (!waiters_.empty() && waiters_.front() == ticket) {
            auto now = SteadyClock::now();
            drop_expired_locked(now);
            if (!idle_.empty()) {
                // Taking the most recently returned connection lets the others rest long enough to
                // reach idle_timeout, so the pool shrinks when demand falls.
                Idle item = std::move(idle_.back());
                idle_.pop_back();
                waiters_.pop_front();
                cv_.notify_all();
                lock.unlock();
                if (connection_alive(*item.conn)) {
                    return PooledConnection(shared_from_this(), std::move(item.conn), item.created);
                }
                // A connection that fails its test is discarded; try again
                // at the head of the queue.
                item.conn.reset();
                lock.lock();
                --total_;
                waiters_.push_front(ticket);
                continue;
            }
            if (total_ < options_.max_connections) {
                // The place is reserved under the lock, because the opening happens without it.
                // With a limit of 5 and 4 in use, this makes 5, and the next thread waits instead
                // of opening a sixth. A failed open gives the place back and is reported to the
                // caller, not retried.
                ++total_;
                waiters_.pop_front();
                cv_.notify_all();
                lock.unlock();
                try {
                    auto conn = std::make_unique<Connection>(Connection::open(connect_));
                    return PooledConnection(shared_from_this(), std::move(conn), SteadyClock::now());
                } catch (...) {
                    lock.lock();
                    --total_;
                    cv_.notify_all();
                    throw;
                }
            }
        }
        // The deadline was fixed on entry, so neither early wake-ups nor failed connection tests
        // extend the wait.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && SteadyClock::now() >= deadline) {
            leave_queue();
            throw DbError("pool timed out while waiting for an open connection");
        }
    }
}

void Pool::release(std::unique_ptr<Connection> conn, SteadyClock::time_point created) noexcept {
    auto now = SteadyClock::now();
    bool keep = true;
    // An open transaction would otherwise pass to the next borrower. If it cannot be rolled back,
    // the connection is not kept.
    if (conn->in_transaction()) {
        try {
            conn->execute("ROLLBACK");
        } catch (...) {
            keep = false;
        }
    }
    std::unique_ptr<Connection> discard;
    {
        std::lock_guard lock(mutex_);
        // A connection opened beyond the limit for a writer goes when it comes back.
        if (closed_ || !keep || now - created >= options_.max_lifetime || total_ > options_.max_connections) {
            discard = std::move(conn);
            --total_;
        } else {
            idle_.push_back(Idle{std::move(conn), created, now});
        }
        cv_.notify_all();
    }
    // `discard` closes outside the lock.
}

// New acquires fail from the moment `closed_` is set, then this waits without a time limit until
// every lent connection is back. A thread that still holds one of this pool's connections must not
// call it, as it would wait for itself. The idle connections are closed after the lock is
// released.
void Pool::close() {
    std::vector<Idle> to_close;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return total_ == idle_.size(); });
        to_close.swap(idle_);
        total_ = 0;
    }
}

bool Pool::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Includes lent connections and those still being opened, and may briefly exceed the limit.
std::size_t Pool::size() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t Pool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// The connection goes back after this one statement, and release rolls back open transactions, so
// a BEGIN sent through here has no lasting effect.
void Pool::execute(std::string_view sql) {
    auto conn = acquire();
    conn->execute(sql);
}

std::int64_t Pool::query_int(std::string_view sql) {
    auto conn = acquire();
    return conn->query_int(sql);
}

// ---- shared states ---------------------------------------------------------

std::shared_ptr<Pool> DatabasePool::get() const {
    std::lock_guard lock(mutex_);
    return pool_;
}

// Returns the previous pool, so the caller can close it and it is not destroyed under this lock.
// Threads that fetched it earlier keep it alive through their own shared_ptr.
std::shared_ptr<Pool> DatabasePool::replace(std::shared_ptr<Pool> next) {
    std::lock_guard lock(mutex_);
    std::swap(pool_, next);
    return next;
}

std::optional<CurrentDatabase> ActiveDatabase::get() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void ActiveDatabase::replace(std::optional<CurrentDatabase> next) {
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
}

// Never returns null: without a pool it throws, and the error tells a failed start-up from one
// still running. When no start-up error state is registered, it counts as still opening.
std::shared_ptr<Pool> current_pool(const core::CommandContext& cx) {
    auto pool = current_pool(cx.states());
    if (pool) return pool;
    // Until start-up has ended, the open may still publish its pool.
    auto failed = cx.states().try_get<StartupErrorState>();
    if (failed && failed->get()) throw core::CommandError("NO_DATABASE_OPEN", kNoDatabaseOpen);
    throw core::refusal("DATABASE_STILL_OPENING");
}

// Gives null both when no DatabasePool is registered and when it holds no pool yet, so callers of
// this overload must check.
std::shared_ptr<Pool> current_pool(const core::SharedStates& states) {
    auto s = states.try_get<DatabasePool>();
    return s ? s->get() : nullptr;
}

}  // namespace talvenora::db
