/*
 * Decides by an exclusive flock which process is the first, and carries a later launch's arguments
 * to it over a Unix stream socket. acquire_or_forward either takes the lock, notes the socket's
 * path in the lock file and listens, or reads that path and sends one encoded message through
 * forward. On the receiving side start_listener runs serve on a thread of its own, which reads to
 * the end of the stream, decodes, answers "ok\n" and then calls the handler. acquire_or_forward
 * comes before start_listener, which does nothing without a listening socket. The lock outlives
 * stop and is released by the destructor.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes serve accepts for one message. read_all tests after appending a chunk, so the buffer may
// pass this by up to 8192 bytes before the message is refused.
constexpr std::size_t kMaxMessage = 1 << 20;  // a command line is far smaller
// One limit for a whole exchange, not for each call: connecting, sending and waiting for the reply
// share it in forward, reading and answering share it in serve.
constexpr auto kIoLimit = std::chrono::seconds(5);
constexpr char kMagic[] = "TALV1";

void warn(const std::string& text) {
    core::log_warn("[single-instance] {}", text);
}

// Hashing the path keeps the name at 10 + 8 = 18 characters however long the data folder's path
// is, which matters for the short socket address.
std::string default_name() {
    try {
        return "talvenora-" + core::sha256_hex(app_data_dir().string()).substr(0, 8);
    } catch (const std::exception&) {
        return "talvenora";
    }
}

// False when the path and its closing null do not fit sun_path; on Linux that holds 108 bytes, so
// 107 characters is the longest path.
bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Host byte order will do: a Unix socket joins processes of one machine.
void put_u32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Needs `at` <= in.size(), or the subtraction would wrap; decode starts behind the magic it has
// just matched, and each read moves `at` only over bytes that are there.
bool get_u32(const std::string& in, std::size_t& at, std::uint32_t& v) {
    if (in.size() - at < sizeof v) return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

bool get_text(const std::string& in, std::size_t& at, std::string& out) {
    std::uint32_t len = 0;
    if (!get_u32(in, at, len) || in.size() - at < len) return false;
    out.assign(in, at, len);
    at += len;
    return true;
}

// The message: magic, working folder, argument count, arguments; each text
// preceded by its length. Texts are bytes, not required to be UTF-8.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
    // With the folder "/x" and the single argument "a" the message takes 5 + (4 + 2) + 4 + (4 + 1)
    // = 20 bytes.
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(cwd.size()));
    out += cwd;
    put_u32(out, static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args) {
        put_u32(out, static_cast<std::uint32_t>(a.size()));
        out += a;
    }
    return out;
}

// On false `args` and `cwd` may be partly filled; serve uses them only after true.
bool decode(const std::string& in, std::vector<std::string>& args, std::string& cwd) {
    std::size_t magic_len = sizeof kMagic - 1;
    if (in.compare(0, magic_len, kMagic) != 0) return false;
    std::size_t at = magic_len;
    std::uint32_t count = 0;
    if (!get_text(in, at, cwd) || !get_u32(in, at, count)) return false;
    args.clear();
    // Nothing is reserved from `count`: each turn uses up at least four bytes, so a count larger
    // than the message holds fails at the first missing length.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string a;
        if (!get_text(in, at, a)) return false;
        args.push_back(std::move(a));
    }
    return at == in.size();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew each turn, so an interrupted poll does not lengthen the wait. Less than
        // a whole millisecond left counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool instance_write_all(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL makes a peer that has gone a failed send instead of a SIGPIPE. A send may
        // take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes its side; false on time-out, error or too much data.
bool read_all(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
    char buf[8192];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return false;
    }
}

std::string working_folder() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

namespace {

fs::path data_folder_or_empty() {
    try {
        return app_data_dir();
    } catch (const std::exception& e) {
        warn(std::string("no data folder for the instance lock: ") + e.what());
        return {};
    }
}

}  // namespace

SingleInstance::SingleInstance() : SingleInstance(fs::path(), std::string(), data_folder_or_empty()) {}

// `folder` is settled before `lock_folder`, which may borrow it. Without a runtime folder the lock
// still works and only the socket path stays empty; with neither folder acquire_or_forward runs
// alone.
SingleInstance::SingleInstance(fs::path folder, std::string name, fs::path lock_folder) {
    if (folder.empty()) {
        try {
            folder = runtime_dir();
        } catch (const std::exception& e) {
            warn(std::string("no private runtime folder: ") + e.what());
        }
    }
    if (name.empty()) name = default_name();
    if (lock_folder.empty()) lock_folder = folder;
    if (!folder.empty()) socket_path_ = folder / (name + ".sock");
    if (!lock_folder.empty()) lock_path_ = lock_folder / (name + ".lock");
}

// stop removes the socket while the lock is still held. Released first, the lock could go to a new
// launch whose fresh socket would then be unlinked here.
SingleInstance::~SingleInstance() {
    stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::acquire_or_forward(const std::vector<std::string>& args) {
    if (lock_path_.empty()) return primary_ = true;  // nowhere to coordinate: run alone
    // Opened without O_TRUNC, since the file may hold the socket path of a running first process.
    // O_CLOEXEC matters for the lock too: a program started from here would otherwise inherit the
    // descriptor and keep the lock after this process ended.
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        warn("cannot open " + lock_path_.string() + ": " + errno_text(errno) +
             "; running without the single-instance check");
        return primary_ = true;
    }
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            // The first process wrote where its socket is; its runtime folder
            // may not be ours.
            std::string named;
            char buf[4096];
            ssize_t n = ::pread(lock_fd_, buf, sizeof buf, 0);
            if (n > 0) named.assign(buf, static_cast<std::size_t>(n));
            // The closing line break shows that the note was written to its end. An empty or
            // partial one is passed over, and the socket path built by the constructor stays.
            if (!named.empty() && named.back() == '\n' && named.front() == '/') {
                named.pop_back();
                socket_path_ = named;
            }
            ::close(lock_fd_);
            lock_fd_ = -1;
            if (!forward(args)) warn("another Talvenora is running but did not take this launch's arguments");
            return false;
        }
        warn("cannot lock " + lock_path_.string() + ": " + errno_text(errno) +
             "; running without the single-instance check");
        return primary_ = true;
    }
    primary_ = true;
    if (socket_path_.empty()) return true;  // no runtime folder: nothing to listen on
    // Tells later launches where to hand over; written while the lock is held.
    std::string named = socket_path_.string() + "\n";
    // Emptied first, so that a shorter path does not leave the tail of a longer earlier one behind
    // it.
    if (::ftruncate(lock_fd_, 0) != 0 ||
        ::pwrite(lock_fd_, named.data(), named.size(), 0) != static_cast<ssize_t>(named.size())) {
        warn("cannot note the socket in " + lock_path_.string() + ": " + errno_text(errno));
    }
    // From here on a failure costs only the hand-off: the lock already makes this process the
    // first, so the answer stays true and listen_fd_ stays -1.
    sockaddr_un addr{};
    if (!make_address(socket_path_, addr)) {
        warn("the socket path " + socket_path_.string() +
             " is too long; later launches cannot hand over their arguments");
        return true;
    }
    ::unlink(socket_path_.c_str());  // left by a process that ended without cleaning up; we hold the lock
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        warn("cannot listen on " + socket_path_.string() + ": " + errno_text(errno));
        if (fd >= 0) ::close(fd);
        return true;
    }
    // Set only after bind and listen succeeded, so stop unlinks only a socket bound here. Launches
    // that connect before start_listener wait in the queue of 16.
    listen_fd_ = fd;
    return true;
}

bool SingleInstance::forward(const std::vector<std::string>& args) {
    sockaddr_un addr{};
    if (!make_address(socket_path_, addr)) return false;
    std::string message = encode(args, working_folder());
    // The first process may hold the lock but not listen yet: retry briefly.
    auto deadline = Clock::now() + kIoLimit;
    for (;;) {
        // A new socket for each try, as one whose connect failed cannot portably be used again.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string reply;
            // The shutdown marks the end of the message: read_all in serve returns only at the end
            // of the stream, so without it both sides would wait until the deadline.
            bool ok = instance_write_all(fd, message, deadline) && ::shutdown(fd, SHUT_WR) == 0 &&
                      read_all(fd, reply, 16, deadline) && reply == "ok\n";
            ::close(fd);
            return ok;
        }
        ::close(fd);
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::start_listener(Handler handler) {
    if (listen_fd_ < 0 || listening_) return;
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) {
        warn("cannot start the listener: " + errno_text(errno));
        return;
    }
    // The pipe and the handler are in place before the thread starts, because serve uses both
    // without a lock.
    handler_ = std::move(handler);
    listening_ = listener_.start("second-launch listener", [this] { serve(); });
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            warn("listener stopped: " + errno_text(errno));
            return;
        }
        // Looked at before the socket, so a stop goes ahead of connections still waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // Only this user's own launches may hand over arguments.
        ucred cred{};
        socklen_t len = sizeof cred;
        // The user id is the one the kernel recorded for the peer, not something the message
        // claims.
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(conn);
            continue;
        }
        std::string message, cwd;
        std::vector<std::string> args;
        auto deadline = Clock::now() + kIoLimit;
        bool ok = read_all(conn, message, kMaxMessage, deadline) && decode(message, args, cwd);
        // Answered before the handler runs, so the waiting launch does not depend on how long that
        // takes: "ok" means received and decoded, not handled.
        if (ok) instance_write_all(conn, "ok\n", deadline);
        ::close(conn);
        if (!ok) continue;
        try {
            if (handler_) handler_(args, cwd);
        } catch (const std::exception& e) {
            warn(std::string("handling a second launch failed: ") + e.what());
        } catch (...) {
            warn("handling a second launch failed");
        }
    }
}

// May be called again, as the destructor does: what was closed is set to -1. Not for use inside
// the handler, which runs on the very thread being joined.
void SingleInstance::stop() {
    if (listening_) {
        char b = 1;
        if (::write(wake_fd_[1], &b, 1) < 0) {
            // The pipe cannot be full or closed here; nothing else to do.
        }
        // Joined before the descriptors are closed, since serve polls them until it returns.
        listener_.close();
        listening_ = false;
    }
    for (int& fd : wake_fd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path_.c_str());
    }
}

}  // namespace talvenora::platform
