#include "support/port_block.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <stdexcept>
#include <string>

namespace talvenora::testing {

namespace {

namespace asio = boost::asio;

constexpr const char* kLockFolder = "/tmp/talvenora-test-ports";

// The widest stretch of ports 10000..65535 outside the kernel's ephemeral
// range, as [first, end).
std::pair<unsigned, unsigned> usable_ports() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const unsigned below_end = low > 10000 ? low : 10000;
    const unsigned above_first = high + 1 > 10000 ? high + 1 : 10000;
    if (below_end - 10000 >= 65536 - above_first) return {10000, below_end};
    return {above_first, 65536};
}

// Whether every port of the block binds now: TCP as a server does (no
// address reuse, so a port still in TIME_WAIT counts as taken) and UDP.
bool block_binds(unsigned first) {
    asio::io_context io;
    for (unsigned p = first; p < first + kPortBlockSize; ++p) {
        boost::system::error_code ec;
        asio::ip::tcp::acceptor tcp(io);
        asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), static_cast<std::uint16_t>(p));
        tcp.open(at.protocol(), ec);
        if (!ec) tcp.bind(at, ec);
        if (ec) return false;
        asio::ip::udp::socket udp(io);
        asio::ip::udp::endpoint to(asio::ip::address_v4::any(), static_cast<std::uint16_t>(p));
        udp.open(to.protocol(), ec);
        if (!ec) udp.bind(to, ec);
        if (ec) return false;
    }
    return true;
}

PortBlock claim() {
    // Shared by every user's tests: anyone may add a lock file, none remove another's.
    if (::mkdir(kLockFolder, 01777) == 0) ::chmod(kLockFolder, 01777);
    const auto [first, end] = usable_ports();
    const unsigned blocks = (end - first) / kPortBlockSize;
    if (blocks == 0) throw std::runtime_error("no ports outside the ephemeral range for tests");
    // Processes started together try different blocks first.
    const unsigned start = static_cast<unsigned>(::getpid()) % blocks;
    for (unsigned i = 0; i < blocks; ++i) {
        const unsigned block = (start + i) % blocks;
        const unsigned port = first + block * kPortBlockSize;
        const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && block_binds(port)) {
            return PortBlock{static_cast<std::uint16_t>(port)};  // the descriptor stays open: the claim holds
        }
        ::close(fd);
    }
    throw std::runtime_error(std::string("no free block of test ports (locks in ") + kLockFolder + ")");
}

}  // namespace

const PortBlock& own_port_block() {
    static const PortBlock block = claim();
    return block;
}

}  // namespace talvenora::testing
