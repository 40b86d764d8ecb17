/*
 * Starts other programs with posix_spawn, waits for them or reaps them later, and can replace this
 * process by another executable. spawn_detached and run_and_wait share `start`, which finds the
 * program and gives it a clean signal state; the first records the pid for later reaping, the
 * second waits under a time limit. start_piped_child does its own spawning because it wires up
 * three pipes, and its caller ends the child's life with terminate_child and wait_for_child. A pid
 * must be reaped once only, as the system may then give the number to another process.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/file_util.hpp"

extern char** environ;

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

// The result points into the strings of `argv` without copying them, and ends with the null
// pointer that the exec family requires. The const_cast only fits the C signature.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

pid_t start(const std::vector<std::string>& argv) {
    if (argv.empty()) throw SpawnError("No program to start.");
    auto program = find_program(argv[0]);
    if (!program) throw SpawnError(argv[0] + " is not installed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once instead of taking this process's input; its output and
    // error streams stay shared with this process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling whatever this process set up.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal stays blocked across exec. Without the empty mask, a child started after
    // block_stop_signals could ignore SIGTERM without meaning to.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    auto args = c_argv(argv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw SpawnError(errno_text(rc));
    return pid;
}

// Turns a raw wait status into one number, as shells do: an exit with 3 gives 3, and death by
// SIGKILL (9) gives 128 + 9 = 137.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path already, so PATH is not searched; a relative one is resolved
    // against the working folder.
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t pos = 0;
    // For "/usr/bin:/bin" (13 characters) the pieces start at 0 and 9; the last piece sets `pos`
    // to 14, which ends the loop.
    while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        // Empty entries, which by convention mean the working folder, are skipped, so nothing is
        // started from there by accident.
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            // Folders also pass the X_OK test, so the kind of file is checked too.
            if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec)) return candidate;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

namespace {
// Children started by spawn_detached and not reaped yet. Each one is a few
// bytes in the kernel until reaped; they are reaped without waiting at every
// later start, so no thread of this process waits on them. The mutex guards
// `unreaped`; the reaping under it never waits (WNOHANG).
std::mutex unreaped_mutex;
std::vector<pid_t> unreaped;

void reap_finished_children() {
    std::lock_guard g(unreaped_mutex);
    std::erase_if(unreaped, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 for a child still running, which stays listed. ECHILD means there is
        // nothing left to reap, and the pid would otherwise stay in the list for good.
        return r == pid || (r < 0 && errno == ECHILD);
    });
}
}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    reap_finished_children();
    // Runs without the mutex, so a slow start holds up no other caller; if it throws, no pid is
    // recorded.
    pid_t pid = start(argv);
    std::lock_guard g(unreaped_mutex);
    unreaped.push_back(pid);
}

std::size_t unreaped_children() {
    reap_finished_children();
    std::lock_guard g(unreaped_mutex);
    return unreaped.size();
}

namespace {
// A descriptor that becomes readable when the child ends; closed on scope exit.
struct ChildHandle {
    int fd;
    explicit ChildHandle(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
    ~ChildHandle() {
        if (fd >= 0) ::close(fd);
    }
};

// Blocks until the child has ended and returns the raw status, which status_code translates.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw SpawnError(errno_text(errno));
    }
    return status;
}
}  // namespace

int run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const pid_t pid = start(argv);
    // The wait sleeps on the child's own descriptor until it ends or the
    // limit passes: no polling, and a child that ends is seen at once.
    ChildHandle child(pid);
    if (child.fd < 0) {
        // Kept before kill and waitpid can change errno. The child is killed and reaped on each
        // failure path, so no process or zombie outlives the exception.
        const int err = errno;
        ::kill(pid, SIGKILL);
        reap(pid);
        throw SpawnError(errno_text(err));
    }
    // Fixed once on a clock that is never set back, so interrupted waits do not lengthen the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would give 0 and end
        // the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ended{child.fd, POLLIN, 0};
        // poll takes an int, so a longer limit is waited out in several rounds.
        const int n =
            ::poll(&ended, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        if (n > 0) return status_code(reap(pid));
        // A timeout (0) or an interrupted call goes round again, and the time left is worked out
        // afresh.
        if (n < 0 && errno != EINTR) {
            const int err = errno;
            ::kill(pid, SIGKILL);
            reap(pid);
            throw SpawnError(errno_text(err));
        }
    }
    ::kill(pid, SIGKILL);
    reap(pid);
    throw SpawnError(argv[0] + " did not finish in time");
}

fs::path current_executable() {
    // The first call's result is kept even when the link cannot be read; the path is then empty,
    // and exec_program answers that with a text.
    static const fs::path exe = [] {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return exe;
}

std::string exec_self(const std::vector<std::string>& argv) {
    return exec_program(current_executable(), argv);
}

std::string exec_program(const fs::path& exe, const std::vector<std::string>& argv) {
    if (exe.empty()) return "the program's own path is unknown";
    auto args = c_argv(argv.empty() ? std::vector<std::string>{exe.string()} : argv);
    ::execve(exe.c_str(), args.data(), environ);
    // Reached only on failure, since a successful execve does not return.
    return errno_text(errno);
}

std::optional<PipedChild> start_piped_child(const std::string& binary, std::string_view launch_line, int line_fd) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the original ends out of the child. The dup2 actions below make copies
    // without that flag, so the child gets just the descriptors meant for it.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::nullopt;
    }
    int launch_pipe[2];
    if (::pipe2(launch_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return std::nullopt;
    }
    // No child reads yet, so the write must not wait: up to PIPE_BUF bytes (4096 on Linux) fit the
    // empty pipe. Closing the write end afterwards lets the child see end of file after the line.
    bool handed = launch_line.size() <= PIPE_BUF && ::write(launch_pipe[1], launch_line.data(), launch_line.size()) ==
                                                        static_cast<ssize_t>(launch_line.size());
    ::close(launch_pipe[1]);
    if (!handed) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], launch_pipe[0]}) ::close(fd);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, launch_pipe[0], line_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    pid_t pid = -1;
    // Takes `binary` as a path as it stands, with no search of PATH, unlike `start`.
    int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(launch_pipe[0]);
    // The child's ends are closed here by now, started or not. Were out_pipe[1] still open,
    // reading from_child would never reach end of file after the child exits.
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return std::nullopt;
    }
    PipedChild child;
    child.pid = pid;
    child.to_child = UniqueFd(in_pipe[1]);
    child.from_child = UniqueFd(out_pipe[0]);
    return child;
}

// Only sends the signal; the child still has to be reaped with wait_for_child, and must not have
// been reaped before.
void terminate_child(long long pid) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

int wait_for_child(long long pid) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    return status_code(status);
}

}  // namespace talvenora::platform
