// BackupRunLock: the process-wide shared state that keeps backups and database
// optimisation from running at the same time. Nobody waits for it: a backup
// run or an optimisation takes it with try_lock() and refuses to start when
// it is held.
//
//   auto lock = cx.state<db::BackupRunLock>();
//   auto held = lock->try_lock();
//   if (!held) throw core::refusal("BACKUP_CURRENTLY_RUNNING_WAIT_FINISH");
//   ...                       // released when `held` goes
#pragma once
#include <atomic>
#include <optional>

namespace talvenora::db {

class BackupRunLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_) lock_->held_.store(false, std::memory_order_release);
        }

    private:
        friend class BackupRunLock;
        explicit Guard(BackupRunLock* lock) : lock_(lock) {}
        BackupRunLock* lock_;
    };

    // The lock when it was free; none when someone holds it.
    std::optional<Guard> try_lock() {
        bool expected = false;
        if (!held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return Guard(this);
    }
    bool is_held() const { return held_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace talvenora::db
