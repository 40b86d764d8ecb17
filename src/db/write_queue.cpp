#include "db/write_queue.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "db/write_refusal.hpp"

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

namespace {

struct Refusals {
    std::mutex mutex;
    std::map<const WriteQueue*, std::pair<std::weak_ptr<WriteQueue>, std::string>> by_queue;
};
Refusals& refusals() {
    static Refusals r;
    return r;
}

// The refusal of `queue`, when its writers are refused.
std::optional<std::string> refusal_of(const WriteQueue* queue) {
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    if (r.by_queue.empty()) return std::nullopt;
    auto it = r.by_queue.find(queue);
    if (it == r.by_queue.end()) return std::nullopt;
    // The address of a queue gone is not that queue.
    if (it->second.first.expired()) {
        r.by_queue.erase(it);
        return std::nullopt;
    }
    return it->second.second;
}

}  // namespace

void refuse_writers(const std::shared_ptr<WriteQueue>& queue, std::string why) {
    if (!queue) return;
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    r.by_queue[queue.get()] = {queue, std::move(why)};
}

void WriteQueue::enter(std::chrono::milliseconds timeout) {
    if (auto refused = refusal_of(this)) throw DbError(*refused);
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
    if (auto refused = refusal_of(this)) {
        waiting_.pop_front();
        lock.unlock();
        cv_.notify_all();
        throw DbError(*refused);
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
