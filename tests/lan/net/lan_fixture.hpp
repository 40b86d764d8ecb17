// A migrated organization database with the real dispatcher, and discovery
// kept on this machine: the announcements of a started coordinator go by
// unicast to a port of the test's own instead of the network's broadcast.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

using core::Json;

// A UDP port of this test process's own that is free at the moment of
// asking (see lan_ports.cpp); the same port comes back only after fifteen
// others.
unsigned short free_udp_port();

class LanFixture : public CommandFixture {
protected:
    void SetUp() override {
        std::string port = std::to_string(free_udp_port());
        setenv("TALVENORA_LAN_DISCOVERY_PORT", port.c_str(), 1);
        setenv("TALVENORA_LAN_DISCOVERY_TARGETS", ("127.0.0.1:" + port).c_str(), 1);
        open_app(std::string("org-a"));
    }
    void TearDown() override {
        CommandFixture::TearDown();
        unsetenv("TALVENORA_LAN_DISCOVERY_PORT");
        unsetenv("TALVENORA_LAN_DISCOVERY_TARGETS");
    }
};

}  // namespace talvenora::testing
