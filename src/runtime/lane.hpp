// Blocking jobs of one owner, run one at a time and in the order posted, on
// the runtime's worker pool: for blocking work what a strand is for handlers
// on the io_context. No thread is the lane's own; a lane with nothing queued
// holds no worker.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace talvenora::runtime {

class Runtime;

class Lane {
public:
    // `name` is given to the lane's jobs in fault reports.
    Lane(Runtime& runtime, std::string name);

    // Queues `job` after the lane's earlier ones. A job never runs while
    // another job of the same lane runs, and each sees what the one before
    // it did. An exception that escapes a job is reported as a task's fault
    // and the lane goes on with the next job.
    void post(std::function<void()> job) const;

    // True inside one of this lane's jobs.
    bool running_here() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace talvenora::runtime
