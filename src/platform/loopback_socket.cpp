/*
 * Wraps the socket calls a small loopback listener needs and keeps no state between them. The
 * caller owns each descriptor: one from listen_on_loopback goes to accept_connection and ends in
 * close_socket, an accepted one ends in close_connection. Accepted sockets stay blocking, so
 * receive_now asks for no waiting itself, while send_all_quietly may block.
 */
#include "platform/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talvenora::platform {

int listen_on_loopback(bool ipv6, unsigned port, int& err) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    int rc;
    if (family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) {
        // Saved before close, which may overwrite errno.
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<unsigned> bound_ipv4_port(int fd) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return std::nullopt;
    // After a bind to port 0 this is the number the system picked.
    return ntohs(bound.sin_port);
}

int accept_connection(int fd) {
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

long receive_now(int fd, char* data, std::size_t size) {
    return ::recv(fd, data, size, MSG_DONTWAIT);
}

void send_all_quietly(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;  // the other end went away: nothing more to tell it
        // A send may take only part: if 4 of 10 bytes went, the next round offers the other 6.
        sent += static_cast<std::size_t>(w);
    }
}

void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void close_socket(int fd) {
    ::close(fd);
}

int wait_readable(std::vector<Readable>& sockets, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const Readable& s : sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    // Entry i of both vectors is the same socket. On a timeout or failure rc is not positive, so
    // flags left from an earlier wait are cleared.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        sockets[i].ready = rc > 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP));
    return rc;
}

}  // namespace talvenora::platform
