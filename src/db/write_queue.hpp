// One writer queue per open database file in this process.
//
// SQLite lets one writer at a time into a file and makes the others poll
// with growing sleeps until their busy timeout ends: under load that is
// unfair, and a writer can lose every race until it is refused with
// "database is locked". Here every write transaction of the process first
// takes its turn on the file's queue, in arrival order, and only then asks
// SQLite for the lock, which it then finds free unless another process holds
// it (the busy timeout stays as the guard against those).
//
//   db::WriteTurn turn(db::write_queue_for(path));   // waits its turn
//   ... BEGIN IMMEDIATE ... COMMIT ...
//   // the next writer in line goes when `turn` goes
//
// db::Transaction, db::WriteScope and every write statement run outside a
// transaction take their turn themselves; code needs a WriteTurn of its own
// only around a plain "BEGIN" that writes.
//
// A thread that already holds the file's turn passes straight through (a
// write nested in another on the same thread then meets SQLite's lock as it
// always did, instead of waiting on itself).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace talvenora::db {

class WriteQueue {
public:
    // How long a writer waits for its turn before it is refused with
    // DbError "database is locked" (code SQLITE_BUSY). Only a writer that
    // keeps its turn this long (or a wait on itself) can cause that.
    static constexpr std::chrono::seconds kTurnTimeout{60};

    WriteQueue() = default;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    bool held_by_this_thread() const;
    // Writers holding or waiting for the turn now.
    std::size_t length() const;

private:
    friend class WriteTurn;
    void enter(std::chrono::milliseconds timeout);
    void leave() noexcept;

    // Guards the ticket fields below; `cv_` waits on it. Held only to take or
    // give back the turn, never while the turn is used.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> waiting_;  // tickets in arrival order; the front holds the turn
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
    std::thread::id owner_;
};

// The queue of a database file: the same object for every connection to the
// same file in this process, for as long as any of them lives. An empty path
// (an in-memory or temporary database) has no queue: nullptr.
std::shared_ptr<WriteQueue> write_queue_for(const std::filesystem::path& file);

// Holds the turn of one queue from construction to destruction (or
// release()). A null queue, or one this thread already holds, is passed
// through without waiting.
class WriteTurn {
public:
    WriteTurn() = default;
    explicit WriteTurn(std::shared_ptr<WriteQueue> queue, std::chrono::milliseconds timeout = WriteQueue::kTurnTimeout);
    WriteTurn(WriteTurn&& other) noexcept : queue_(std::move(other.queue_)) {}
    WriteTurn& operator=(WriteTurn&& other) noexcept;
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { release(); }

    // True when this object holds the turn (false when passed through).
    bool owns() const { return queue_ != nullptr; }
    void release() noexcept;

private:
    std::shared_ptr<WriteQueue> queue_;  // set only while this object holds the turn
};

}  // namespace talvenora::db
