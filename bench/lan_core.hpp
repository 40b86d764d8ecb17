// A real core started headless as one computer of a practice, for the
// benchmarks that need several: its own home, credential folder, machine id
// and discovery port; the other computers are found by unicast discovery
// through `targets`. The including benchmark defines TALVENORA_BIN.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace talvenora::bench {

// A UDP port free on 127.0.0.1 at the time of asking.
inline unsigned short free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct LanCore {
    std::string device_id;
    unsigned short discovery_port = 0;
    std::filesystem::path home;
    std::unique_ptr<testing::ChildProcess> process;
    std::string host, token;
    std::uint16_t port = 0;

    core::Json call(const std::string& command, const core::Json& args = core::Json::object()) const {
        auto r =
            testing::http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}}, args.dump(), host);
        return core::parse_strict(r.body);
    }
    core::Json ok(const std::string& command, const core::Json& args = core::Json::object()) const {
        core::Json answer = call(command, args);
        if (!answer.contains("ok")) throw std::runtime_error(device_id + " " + command + ": " + answer.dump());
        return answer["ok"];
    }
    // Starts the program and reads its address; `targets` empty: this
    // computer looks for no other.
    void launch(const std::string& targets) {
        for (const char* sub : {"home", "data", "state", "run", "tmp", "keys"})
            std::filesystem::create_directories(home / sub);
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        std::map<std::string, std::string> env = {{"HOME", (home / "home").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_STATE_HOME", (home / "state").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"TALVENORA_KEYRING_DIR", (home / "keys").string()},
                                                  {"TALVENORA_MACHINE_ID", "machine-" + device_id},
                                                  {"TALVENORA_LAN_DISCOVERY_PORT", std::to_string(discovery_port)},
                                                  {"TALVENORA_LAN_DISCOVERY_TARGETS", targets},
                                                  {"TALVENORA_LAN_SYNC_TICK_MS", "250"},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}};
        // TALVENORA_BENCH_CORE names another build of the program, so that
        // two builds can be compared in one run of the same benchmark.
        const char* other = std::getenv("TALVENORA_BENCH_CORE");
        const std::string program = other && *other ? other : TALVENORA_BIN;
        process = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "unset TALVENORA_KEYRING_MEMORY; exec \"$0\" --headless --port 0 2>>\"$1\"",
                                     program, (home / "stderr.log").string()},
            env);
        const std::string url = process->wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
        std::smatch m;
        if (!std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
            throw std::runtime_error(device_id + " did not start: " + url);
        host = m[1];
        port = static_cast<std::uint16_t>(std::stoi(m[2]));
        token = m[3];
    }
    void start_sync(const std::string& practice, const std::string& name) const {
        ok("local_sync_start", {{"deviceId", device_id}, {"organizationId", practice}, {"deviceName", name}});
    }
    void stop() {
        process->terminate();
        process.reset();
    }
};

}  // namespace talvenora::bench
