// Ports of this machine that one test process alone uses. A test that must
// name a port before anything listens on it (a range a core's server picks
// from, a discovery port handed to a core at its start) takes it from here
// rather than asking the kernel for a free port and letting it go, so that
// tests run side by side, by one ctest or by several on the machine, never
// take each other's ports.
#pragma once
#include <cstdint>

namespace talvenora::testing {

inline constexpr std::uint16_t kPortBlockSize = 32;

struct PortBlock {
    std::uint16_t first = 0;  // first..first + kPortBlockSize - 1
};

// This process's block, claimed at the first call and held until the process
// ends: the block's lock file (under /tmp/talvenora-test-ports) stays locked
// meanwhile. The blocks lie outside the kernel's range of ephemeral ports, so
// no connection and no bind to port 0 takes one of their ports, and a block
// is claimed only when each of its ports binds for TCP and UDP. Throws when
// no block can be claimed.
const PortBlock& own_port_block();

}  // namespace talvenora::testing
