// Runs the real talvenora executable as a child process for end-to-end checks.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenora::testing {

class ChildProcess {
public:
    // Starts `argv` with the current environment plus `env`; stdout is captured.
    // A thread reads it as it comes, so that a chatty child never blocks on a
    // full pipe while the test waits on something else (an answer from it).
    // With `copy_to`, everything the child writes there is also appended to
    // that file, so that a failing test can show what the child said.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 const std::string& copy_to = {});
    ~ChildProcess();  // SIGTERM, then SIGKILL after 5 s
    // Reads stdout until a line starting with `prefix`; returns the rest of it ("" on timeout or exit).
    std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
    // Waits for the process to end; returns its exit status, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    void terminate();
    pid_t pid() const { return pid_; }

private:
    void read_output();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int copy_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string buffer_;  // read and not yet consumed
    bool ended_ = false;  // the pipe was closed or failed
    std::atomic<bool> stop_{false};
    std::thread reader_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace talvenora::testing
