// The ports this program's tests use, all from the process's own block
// (support/port_block.hpp), so that its tests run beside each other: the
// first half is the range the sync server of every coordinator started here
// picks from, in this process and in the cores it starts (they inherit the
// setting), the second half the discovery ports.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <string>

#include "lan_fixture.hpp"
#include "support/port_block.hpp"

namespace talvenora::testing {

namespace {

constexpr unsigned kSyncPorts = kPortBlockSize / 2;

class LanPorts : public ::testing::Environment {
public:
    void SetUp() override {
        const unsigned first = own_port_block().first;
        const std::string range = std::to_string(first) + "-" + std::to_string(first + kSyncPorts - 1);
        setenv("TALVENORA_LAN_SYNC_PORTS", range.c_str(), 1);
    }
};

[[maybe_unused]] ::testing::Environment* const lan_ports = ::testing::AddGlobalTestEnvironment(new LanPorts);

}  // namespace

unsigned short free_udp_port() {
    static std::atomic<unsigned> next{0};
    const unsigned first = own_port_block().first + kSyncPorts;
    constexpr unsigned count = kPortBlockSize - kSyncPorts;
    boost::asio::io_context io;
    for (unsigned tries = 0; tries < count; ++tries) {
        const auto port = static_cast<unsigned short>(first + next++ % count);
        boost::asio::ip::udp::socket s(io);
        boost::system::error_code ec;
        s.open(boost::asio::ip::udp::v4(), ec);
        if (!ec) s.bind({boost::asio::ip::address_v4::any(), port}, ec);
        if (!ec) return port;
    }
    ADD_FAILURE() << "every discovery port of this test process is taken";
    return 0;
}

}  // namespace talvenora::testing
