/*
 * Works out this computer's LAN address from two readings: the routing table names the interfaces
 * that carry a default route, and getifaddrs gives the addresses of the interfaces. local_lan_ipv4
 * takes both readings and passes them to default_route_interfaces and choose_lan_address, which
 * work on plain values and ask the system nothing. When several interfaces qualify, the order of
 * the adapter list decides, not that of the routing table.
 */
#include "platform/net_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace talvenora::platform {

std::vector<std::string> default_route_interfaces(const std::string& route_table) {
    std::vector<std::string> out;
    std::istringstream in(route_table);
    std::string line;
    // The table's first line holds column titles, so it is dropped unread.
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination;
        if (!(fields >> iface >> destination)) continue;
        if (destination == "00000000" && std::find(out.begin(), out.end(), iface) == out.end()) out.push_back(iface);
    }
    return out;
}

std::optional<std::string> choose_lan_address(const std::vector<std::string>& default_interfaces,
                                              const std::vector<AdapterAddresses>& adapters) {
    for (const auto& adapter : adapters) {
        if (std::find(default_interfaces.begin(), default_interfaces.end(), adapter.name) == default_interfaces.end()) {
            continue;
        }
        // A default-route adapter without IPv4 does not end the search: if eth0 has none and wlan0
        // has one, wlan0's is returned.
        if (!adapter.ipv4.empty()) return adapter.ipv4.front();
    }
    return std::nullopt;
}

std::optional<std::vector<AdapterAddresses>> list_adapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<AdapterAddresses> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // getifaddrs gives an entry per address, so one interface can recur; its entries are
        // merged under its name.
        auto it =
            std::find_if(out.begin(), out.end(), [&](const AdapterAddresses& x) { return x.name == a->ifa_name; });
        if (it == out.end()) {
            out.push_back({a->ifa_name, {}});
            it = out.end() - 1;
        }
        // An entry may carry no address at all, hence the null test before the family is read.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) it->ipv4.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::string> local_lan_ipv4() {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    auto adapters = list_adapters();
    if (!adapters) return std::nullopt;
    return choose_lan_address(default_route_interfaces(ss.str()), *adapters);
}

}  // namespace talvenora::platform
