#include "runtime/tasks.hpp"

#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/signal_stack.hpp"

namespace talvenora::runtime {

void report_fault(const std::string& text);  // runtime.cpp

namespace {

struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};  // set by the task's thread as its last act
};

// A task that closed its own group cannot join its own thread: the thread is
// kept here and joined once it has finished, by the next group that starts
// or closes, or at the process's end.
struct Orphans {
    // Guards `entries`; the entries are joined with it released.
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;

    void add(std::shared_ptr<Entry> e) {
        std::lock_guard g(mutex);
        entries.push_back(std::move(e));
    }
    void reap() {
        std::vector<std::shared_ptr<Entry>> finished;
        {
            std::lock_guard g(mutex);
            std::erase_if(entries, [&](const std::shared_ptr<Entry>& e) {
                if (!e->done) return false;
                finished.push_back(e);
                return true;
            });
        }
        for (auto& e : finished)
            if (e->thread.joinable()) e->thread.join();
    }
    ~Orphans() {
        for (auto& e : entries)
            if (e->thread.joinable() && e->thread.get_id() != std::this_thread::get_id()) e->thread.join();
    }
};

Orphans& orphans() {
    static Orphans o;
    return o;
}

}  // namespace

struct TaskGroup::State {
    // Guards `closed` and `entries`; tasks are joined with it released.
    mutable std::mutex mutex;
    bool closed = false;
    std::list<std::shared_ptr<Entry>> entries;

    // Takes out the finished entries, to be joined with no lock held.
    std::vector<std::shared_ptr<Entry>> take_finished() {
        std::vector<std::shared_ptr<Entry>> out;
        std::erase_if(entries, [&](const std::shared_ptr<Entry>& e) {
            if (!e->done) return false;
            out.push_back(e);
            return true;
        });
        return out;
    }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
    close();
}

bool TaskGroup::start(std::string name, std::function<void()> task) {
    std::vector<std::shared_ptr<Entry>> finished;
    {
        std::lock_guard g(state_->mutex);
        if (state_->closed) return false;
        finished = state_->take_finished();
        auto entry = std::make_shared<Entry>();
        // Made under the lock: the task marks itself done under it too, so
        // it cannot finish before its thread is recorded.
        entry->thread = std::thread([state = state_, entry, name = std::move(name), task = std::move(task)] {
            core::ensure_signal_stack();
            try {
                task();
            } catch (const std::exception& e) {
                report_fault(name + ": " + e.what());
            } catch (...) {
                report_fault(name + ": <non-string panic payload>");
            }
            std::lock_guard g(state->mutex);
            entry->done = true;
        });
        state_->entries.push_back(std::move(entry));
    }
    for (auto& e : finished) e->thread.join();
    orphans().reap();
    return true;
}

void TaskGroup::adopt(std::thread thread) {
    if (!thread.joinable()) return;
    auto entry = std::make_shared<Entry>();
    entry->thread = std::move(thread);
    {
        std::lock_guard g(state_->mutex);
        if (!state_->closed) {
            state_->entries.push_back(std::move(entry));
            return;
        }
    }
    orphans().add(std::move(entry));
}

void TaskGroup::join_at_exit(std::thread thread) {
    if (!thread.joinable()) return;
    auto entry = std::make_shared<Entry>();
    entry->thread = std::move(thread);
    orphans().add(std::move(entry));
}

void TaskGroup::close() {
    std::list<std::shared_ptr<Entry>> all;
    {
        std::lock_guard g(state_->mutex);
        state_->closed = true;
        all.swap(state_->entries);
    }
    for (auto& e : all) {
        if (!e->thread.joinable()) continue;
        if (e->thread.get_id() == std::this_thread::get_id()) {
            orphans().add(e);
            continue;
        }
        e->thread.join();
    }
    orphans().reap();
}

std::size_t TaskGroup::running() const {
    std::lock_guard g(state_->mutex);
    std::size_t n = 0;
    for (const auto& e : state_->entries) n += e->done ? 0 : 1;
    return n;
}

}  // namespace talvenora::runtime
