// This computer's address on the local network: the first IPv4 address of
// the first adapter that carries a default route.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace talvenora::platform {

struct AdapterAddresses {
    std::string name;               // interface name ("eth0")
    std::vector<std::string> ipv4;  // unicast addresses as dotted quads, in the system's order
};

// The interface names of the default routes (destination 0.0.0.0) in the
// text of /proc/net/route.
std::vector<std::string> default_route_interfaces(const std::string& route_table);

// The first address of the first adapter (in the given order) among the
// default-route interfaces; none when there is no such adapter or address.
std::optional<std::string> choose_lan_address(const std::vector<std::string>& default_interfaces,
                                              const std::vector<AdapterAddresses>& adapters);

// The adapters with their IPv4 addresses, in the order getifaddrs lists them;
// none when the query fails.
std::optional<std::vector<AdapterAddresses>> list_adapters();

// The whole reading from the system; none on any failure.
std::optional<std::string> local_lan_ipv4();

}  // namespace talvenora::platform
