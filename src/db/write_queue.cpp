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

// The key of a file in the registries below: the same text for every path
// that names it.
std::string file_key(const fs::path& file) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec) key = file.lexically_normal();
    return key.native();
}

bool has_no_queue(const fs::path& file) {
    const std::string& name = file.native();
    return file.empty() || name == ":memory:" || name.starts_with("file::memory:");
}

// Refused files by key, with the refusal's text, and the key of each live
// queue's file (set when write_queue_for makes the queue, so an address
// reused by a later queue is given its own file). Guards only the maps; no
// lock of a queue is taken while it is held.
struct Refusals {
    std::mutex mutex;
    std::map<std::string, core::CommandError> by_file;
    std::map<const WriteQueue*, std::string> file_of;
};
Refusals& refusals() {
    static Refusals r;
    return r;
}

std::optional<core::CommandError> refusal_of(const WriteQueue* queue) {
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    if (r.by_file.empty()) return std::nullopt;
    auto file = r.file_of.find(queue);
    if (file == r.file_of.end()) return std::nullopt;
    auto it = r.by_file.find(file->second);
    if (it == r.by_file.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void refuse_writers(const fs::path& file, core::CommandError why) {
    if (has_no_queue(file)) return;
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    r.by_file.insert_or_assign(file_key(file), std::move(why));
}

void allow_writers(const fs::path& file) {
    if (has_no_queue(file)) return;
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    r.by_file.erase(file_key(file));
}

void allow_all_writers() {
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    r.by_file.clear();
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
    if (has_no_queue(file)) return nullptr;
    const std::string key = file_key(file);

    // Guards `registry`; no queue's own lock is taken while it is held.
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<WriteQueue>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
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
    {
        auto& r = refusals();
        std::lock_guard refusals_lock(r.mutex);
        // Entries of queues that are gone go too.
        for (auto it = r.file_of.begin(); it != r.file_of.end();) {
            auto live = registry.find(it->second);
            if (live == registry.end() || live->second.expired()) {
                it = r.file_of.erase(it);
            } else {
                ++it;
            }
        }
        r.file_of[queue.get()] = key;
    }
    registry[key] = queue;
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
