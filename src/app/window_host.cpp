#include "app/window_host.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "runtime/serialiser.hpp"
#include "runtime/tasks.hpp"

extern char** environ;

namespace talvenora::app {

struct WindowHost::Impl {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    // The reader of the window's answers: a task of the host's own, for the
    // window's whole life, since it waits on the pipe.
    runtime::TaskGroup reader;
    // Lines to the window go one whole line at a time.
    runtime::Serialiser writes{"the lines to the window"};
    // Guards `replies` and `next_id`; `cv` waits on it. Never held across the pipe.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<long, core::Json> replies;
    long next_id = 1;
    std::atomic<bool> alive{false};
    int exit_status = 0;

    void send(const core::Json& message) {
        std::string line = message.dump() + "\n";
        auto turn = writes.enter();
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0 && to_child >= 0) {
            ssize_t n = ::write(to_child, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void read_loop() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(from_child, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                try {
                    auto msg = core::Json::parse(line);
                    if (msg.contains("id") && msg["id"].is_number_integer()) {
                        std::lock_guard lock(mutex);
                        replies[msg["id"].get<long>()] = msg.value("result", core::Json());
                        cv.notify_all();
                    }
                } catch (...) {
                    // A malformed line from the window is ignored.
                }
            }
        }
        alive = false;
        std::lock_guard lock(mutex);
        cv.notify_all();
    }
};

WindowHost::WindowHost() : impl_(std::make_unique<Impl>()) {}

WindowHost::~WindowHost() {
    if (impl_->pid > 0 && impl_->alive) ::kill(impl_->pid, SIGTERM);
    if (impl_->to_child >= 0) ::close(impl_->to_child);
    impl_->reader.close();
    if (impl_->from_child >= 0) ::close(impl_->from_child);
}

bool WindowHost::start(const std::string& binary, const std::string& url) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return false;
    }
    // The address and its token go through a pipe of their own, written whole
    // and closed before the window starts: what a process's arguments and
    // environment hold, every user of the machine can read in /proc.
    int launch_pipe[2];
    if (::pipe2(launch_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return false;
    }
    const std::string launch_line = url + "\n";
    bool handed = launch_line.size() <= PIPE_BUF && ::write(launch_pipe[1], launch_line.data(), launch_line.size()) ==
                                                        static_cast<ssize_t>(launch_line.size());
    ::close(launch_pipe[1]);
    if (!handed) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], launch_pipe[0]}) ::close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, launch_pipe[0], kWindowLaunchFd);
    // The core blocks SIGINT and SIGTERM to wait for them and ignores SIGPIPE;
    // the window starts with none of that, or close() could not end it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    int rc = posix_spawn(&impl_->pid, binary.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(launch_pipe[0]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        impl_->pid = -1;
        return false;
    }
    impl_->to_child = in_pipe[1];
    impl_->from_child = out_pipe[0];
    impl_->alive = true;
    impl_->reader.start("window reader", [impl = impl_.get()] { impl->read_loop(); });
    return true;
}

void WindowHost::focus() {
    impl_->send({{"cmd", "focus"}});
}

core::Json WindowHost::dialog(const std::string& kind, const core::Json& options) {
    // Without a window nobody could answer: say so rather than look cancelled.
    if (!impl_->alive) throw std::runtime_error("File dialogs are not available: the window is not open.");
    long id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->next_id++;
    }
    impl_->send({{"cmd", "dialog"}, {"id", id}, {"kind", kind}, {"options", options}});
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return impl_->replies.count(id) || !impl_->alive; });
    auto it = impl_->replies.find(id);
    if (it == impl_->replies.end()) return core::Json(nullptr);
    core::Json result = std::move(it->second);
    impl_->replies.erase(it);
    return result;
}

void WindowHost::close() {
    if (impl_->pid > 0 && impl_->alive) ::kill(impl_->pid, SIGTERM);
}

int WindowHost::wait() {
    if (impl_->pid <= 0) return -1;
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->alive = false;
    impl_->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return impl_->exit_status;
}

bool WindowHost::running() const {
    return impl_->alive;
}

std::string window_binary_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "talvenora-window";
    auto beside = self.parent_path() / "talvenora-window";
    if (std::filesystem::exists(beside)) return beside.string();
    // In the build tree the window lives in its own folder.
    auto built = self.parent_path().parent_path() / "window" / "talvenora-window";
    if (std::filesystem::exists(built)) return built.string();
    return beside.string();
}

}  // namespace talvenora::app
