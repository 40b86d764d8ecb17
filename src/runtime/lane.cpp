#include "runtime/lane.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace talvenora::runtime {
void report_fault(const std::string& text);

struct Lane::State {
    Runtime* runtime;
    std::string name;
    std::mutex mutex;  // guards jobs and draining
    std::deque<std::function<void()>> jobs;
    // A worker is taking the jobs in turn; a post then only queues.
    bool draining = false;
};

namespace {

// The lane whose job this thread runs, if any.
thread_local const Lane::State* current_lane = nullptr;

// Runs the queued jobs one after the other until none is left; the lane's
// lock is held only to take the next job.
void drain(const std::shared_ptr<Lane::State>& state) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(state->mutex);
            if (state->jobs.empty()) {
                state->draining = false;
                return;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        current_lane = state.get();
        try {
            job();
        } catch (const std::exception& e) {
            report_fault(state->name + ": " + e.what());
        } catch (...) {
            report_fault(state->name + ": <non-string panic payload>");
        }
        current_lane = nullptr;
        job = nullptr;  // what it holds is let go before the next is taken
    }
}

}  // namespace

Lane::Lane(Runtime& runtime, std::string name) : state_(std::make_shared<State>()) {
    state_->runtime = &runtime;
    state_->name = std::move(name);
}

void Lane::post(std::function<void()> job) const {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (std::exchange(state_->draining, true)) return;
    }
    state_->runtime->spawn_work([state = state_] { drain(state); }, state_->name);
}

}  // namespace talvenora::runtime

namespace talvenora::runtime {

bool Lane::running_here() const {
    return current_lane == state_.get();
}

}  // namespace talvenora::runtime
