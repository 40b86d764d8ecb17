// A read-write lock around one value, fair to writers: once a writer waits,
// new readers queue behind it, so a steady stream of pollers can never keep a
// start or a stop out. Guards give access to the value only while held.
//
// Tasks of the runtime run on its worker threads, so waiting here blocks one
// worker; holders keep these locks only to copy or set fields (never across a
// network wait), which keeps such waits short.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace talvenora::runtime {

template <class T>
class RwLock {
public:
    template <class... A>
    explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    class ReadGuard {
    public:
        explicit ReadGuard(const RwLock& lock) : lock_(&lock) { lock_->lock_shared(); }
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
        }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        const RwLock* lock_;
    };

    class WriteGuard {
    public:
        explicit WriteGuard(RwLock& lock) : lock_(&lock) { lock_->lock_exclusive(); }
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock_exclusive();
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        RwLock* lock_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }
    // Whether a writer is queued (for diagnostics and tests).
    bool writer_waiting() const {
        std::lock_guard g(m_);
        return waiting_writers_ > 0;
    }

private:
    void lock_shared() const {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return !writer_ && waiting_writers_ == 0; });
        ++readers_;
    }
    void unlock_shared() const {
        std::lock_guard g(m_);
        if (--readers_ == 0) cv_.notify_all();
    }
    void lock_exclusive() {
        std::unique_lock g(m_);
        ++waiting_writers_;
        cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
        --waiting_writers_;
        writer_ = true;
    }
    void unlock_exclusive() {
        std::lock_guard g(m_);
        writer_ = false;
        cv_.notify_all();
    }

    // Guards the counts and flag below (not `value_`, which the guards give access to).
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable std::size_t readers_ = 0;
    mutable std::size_t waiting_writers_ = 0;
    mutable bool writer_ = false;
    T value_;
};

}  // namespace talvenora::runtime
