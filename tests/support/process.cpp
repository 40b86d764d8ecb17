/*
 * Starts a child with its stdout on a pipe and follows it until it ends. A reader thread moves the
 * output into a buffer under a mutex and signals each arrival; the test's thread takes whole lines
 * from that buffer. Ending the child is separate from reading: the exit status comes from polling
 * waitpid and is then kept. The destructor ends the child first, then joins the reader, and closes
 * the descriptors last because the reader uses them.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvenora::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& copy_to) {
    if (!copy_to.empty()) {
        copy_fd_ = open(copy_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (copy_fd_ < 0) throw std::runtime_error("could not open " + copy_to + ": " + std::strerror(errno));
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on stdout loses the close-on-exec flag, so the child keeps that one and
    // neither original pipe end.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto name = kv.substr(0, kv.find('='));
        // Inherited variables that env also names are left out: PATH=/a with env PATH=/b passes
        // only PATH=/b.
        if (!env.count(name)) env_strings.push_back(kv);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken once the list is complete, as further growth could move the strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With our write end still open, the reader would never see the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        if (copy_fd_ >= 0) close(copy_fd_);
        throw std::runtime_error(std::string("could not start ") + argv[0] + ": " + std::strerror(rc));
    }
    out_fd_ = out[0];
    reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
    terminate();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
    if (copy_fd_ >= 0) close(copy_fd_);
}

void ChildProcess::read_output() {
    // Polls in short steps so that the destructor can stop it even when a
    // grandchild still holds the pipe open.
    while (!stop_) {
        pollfd p{out_fd_, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0) continue;
        if (ready < 0 && errno == EINTR) continue;
        char buf[4096];
        ssize_t n = ready > 0 ? read(out_fd_, buf, sizeof buf) : -1;
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            arrived_.notify_all();
            return;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        arrived_.notify_all();
        // A short or failed copy loses only the copy, never the reading.
        if (copy_fd_ >= 0 && write(copy_fd_, buf, static_cast<std::size_t>(n)) < 0) {
            close(copy_fd_);
            copy_fd_ = -1;
        }
    }
}

void ChildProcess::terminate() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(5)) == -1) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

// Lines before the match are consumed and lost to later calls. With "a\nPORT=41\nrest" buffered,
// the prefix "PORT=" returns "41" and leaves "rest", which counts as a line only once its newline
// arrives.
std::string ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        std::size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        // Checked after the buffer, so lines written just before the exit are still found.
        if (ended_) return "";
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && buffer_.find('\n') == std::string::npos)
            return "";
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid reports a child's end only once, so later calls answer from the kept status. Death
    // by a signal gives 128 plus its number: SIGTERM (15) gives 143.
    if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace talvenora::testing
