// Stream sockets on this computer's own loopback addresses, for a listener
// that only local programs (the browser of a sign-in) may reach. Each call
// fails as the system call does, with errno set, so the caller words and
// branches on its own errors while no system header leaves platform.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace talvenora::platform {

// A listening socket, closed on exec, on 127.0.0.1 or (`ipv6`) on ::1 alone,
// at `port` (0: one the system picks), with a backlog of 4. -1, its errno in
// `err`, when it cannot be made.
int listen_on_loopback(bool ipv6, unsigned port, int& err);
// The port an IPv4 socket is bound to; none, with errno set, when the
// system cannot tell.
std::optional<unsigned> bound_ipv4_port(int fd);
// A connection taken from the listening `fd`, closed on exec; -1 with errno
// set when none can be taken.
int accept_connection(int fd);
// What the connection has sent so far, without waiting: the count read, 0 at
// its end, -1 with errno set (EAGAIN while nothing has come).
long receive_now(int fd, char* data, std::size_t size);
// Sends `data` whole, never raising SIGPIPE; stops quietly at the first
// failure, the other end having gone.
void send_all_quietly(int fd, std::string_view data);
// Shuts a connection down both ways and closes it.
void close_connection(int fd);
// Closes a listening socket.
void close_socket(int fd);

// One socket waited on by wait_readable; `ready` says afterwards whether it
// has input, an error or a hang-up.
struct Readable {
    int fd = -1;
    bool ready = false;
};
// Waits up to `timeout_ms` until one of `sockets` is ready: how many are,
// 0 when the time passed, -1 with errno set (EINTR on a signal).
int wait_readable(std::vector<Readable>& sockets, int timeout_ms);

}  // namespace talvenora::platform
