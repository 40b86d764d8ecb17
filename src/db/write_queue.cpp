#include "db/write_queue.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <map>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::db {

namespace fs = std::filesystem;

bool WriteQueue::held_by_this_thread() const {
    std::lock_guard lock(mutex_);
    return held_ && owner_ == std::this_thread::get_id();
}

std::size_t WriteQueue::length() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void WriteQueue::enter(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (held_ || waiting_.front() != ticket) {
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && (held_ || waiting_.front() != ticket)) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            cv_.notify_all();
            throw DbError("database is locked", SQLITE_BUSY);
        }
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
}

void WriteQueue::leave() noexcept {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        owner_ = {};
        if (!waiting_.empty()) waiting_.pop_front();
    }
    cv_.notify_all();
}

std::shared_ptr<WriteQueue> write_queue_for(const fs::path& file) {
    if (file.empty()) return nullptr;
    const std::string name = file.native();
    if (name == ":memory:" || name.starts_with("file::memory:")) return nullptr;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) key = file.lexically_normal();

    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<WriteQueue>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key.native()];
    if (auto queue = slot.lock()) return queue;
    // Entries of files no longer open are dropped as new ones come.
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired() && &it->second != &slot) {
            it = registry.erase(it);
        } else {
            ++it;
        }
    }
    auto queue = std::make_shared<WriteQueue>();
    registry[key.native()] = queue;
    return queue;
}

WriteTurn::WriteTurn(std::shared_ptr<WriteQueue> queue, std::chrono::milliseconds timeout) {
    if (!queue || queue->held_by_this_thread()) return;
    queue->enter(timeout);
    queue_ = std::move(queue);
}

WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

void WriteTurn::release() noexcept {
    if (queue_) {
        queue_->leave();
        queue_.reset();
    }
}

}  // namespace talvenora::db
