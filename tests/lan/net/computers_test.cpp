// Several computers on this machine: real talvenora processes, each with a
// home, credential folder and machine id of its own, finding each other by
// unicast discovery on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "lan_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Computer {
    std::string device_id;
    unsigned short discovery_port = 0;
    std::unique_ptr<ChildProcess> process;
    std::string host, token;
    std::uint16_t port = 0;

    core::Json call(const std::string& command, const core::Json& args = core::Json::object()) const {
        auto r = http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}}, args.dump(), host);
        return core::parse_strict(r.body);
    }
    core::Json status() const { return call("local_sync_status").value("ok", core::Json()); }
};

// Starts one core whose announcements go to every port in `targets`.
void launch(Computer& c, const fs::path& root, const std::string& targets) {
    fs::path home = root / c.device_id;
    for (const char* sub : {"home", "data", "state", "run", "tmp", "keys"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::map<std::string, std::string> env = {{"HOME", (home / "home").string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_STATE_HOME", (home / "state").string()},
                                              {"XDG_RUNTIME_DIR", (home / "run").string()},
                                              {"TMPDIR", (home / "tmp").string()},
                                              {"TALVENORA_KEYRING_DIR", (home / "keys").string()},
                                              {"TALVENORA_MACHINE_ID", "machine-" + c.device_id},
                                              {"TALVENORA_LAN_DISCOVERY_PORT", std::to_string(c.discovery_port)},
                                              {"TALVENORA_LAN_DISCOVERY_TARGETS", targets},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    c.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "unset TALVENORA_KEYRING_MEMORY; exec \"$0\" --headless --port 0",
                                 TALVENORA_BIN},
        env);
    std::string url = c.process->wait_for_line("TALVENORA_URL=", 60s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
        << url;
    c.host = m[1];
    c.port = static_cast<std::uint16_t>(std::stoi(m[2]));
    c.token = m[3];
}

// Polls until `done` holds for every computer, at most `limit`.
template <class F>
bool eventually(const std::vector<Computer*>& computers, std::chrono::seconds limit, F done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (auto* c : computers) all = all && done(*c);
        if (all) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

TEST(Computers, ThreeCoresAgreeOnOneLeaderIgnoreAnotherPracticeAndForgetAStoppedOne) {
    TempHome home;
    std::vector<Computer> all(4);
    const char* ids[] = {"a1000000000000000000000000000000", "b2000000000000000000000000000000",
                         "c3000000000000000000000000000000", "05000000000000000000000000000000"};
    std::string targets;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].device_id = ids[i];
        all[i].discovery_port = free_udp_port();
        targets += (targets.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(all[i].discovery_port);
    }
    for (auto& c : all) {
        launch(c, home.root(), targets);
        ASSERT_NE(c.port, 0);
    }
    // The fourth belongs to another practice; its id would lead if it counted.
    for (std::size_t i = 0; i < all.size(); ++i) {
        core::Json start = {{"deviceId", all[i].device_id},
                            {"organizationId", i < 3 ? "org-practice" : "org-elsewhere"},
                            {"deviceName", "Desk " + std::to_string(i)}};
        EXPECT_EQ(core::dump_compact(all[i].call("local_sync_start", start)), R"({"ok":null})");
    }
    std::vector<Computer*> practice = {&all[0], &all[1], &all[2]};
    bool agreed = eventually(practice, 30s, [&](const Computer& c) {
        core::Json s = c.status();
        return s.is_object() && s["peer_count"] == 2 && s["leader_device_id"] == all[0].device_id;
    });
    for (auto* c : practice) {
        core::Json s = c->status();
        EXPECT_TRUE(agreed) << c->device_id << ": " << s.dump();
        EXPECT_EQ(s["status"], c == &all[0] ? "Leader" : "Connected") << c->device_id;
        EXPECT_EQ(s["is_leader"], c == &all[0]) << c->device_id;
    }
    core::Json peers = all[1].call("local_sync_get_peers")["ok"];
    ASSERT_EQ(peers.size(), 2u) << peers.dump();
    for (const auto& p : peers) {
        EXPECT_EQ(p["org_hash"], core::short_hash("org-practice"));
        EXPECT_EQ(p["ip_address"], "127.0.0.1");
        EXPECT_EQ(p["is_leader"], p["device_id"] == all[0].device_id);
        EXPECT_TRUE(p["device_name"].get<std::string>().rfind("Desk ", 0) == 0);
    }
    // The other practice's core hears nobody of its own.
    EXPECT_EQ(all[3].status()["peer_count"], 0);

    // The leader stops: the other two forget it after 15 s and elect anew.
    EXPECT_EQ(core::dump_compact(all[0].call("local_sync_stop")), R"({"ok":null})");
    EXPECT_EQ(all[0].status()["status"], "Stopped");
    std::vector<Computer*> left = {&all[1], &all[2]};
    bool forgot = eventually(left, 30s, [&](const Computer& c) {
        core::Json s = c.status();
        return s.is_object() && s["peer_count"] == 1 && s["leader_device_id"] == all[1].device_id;
    });
    EXPECT_TRUE(forgot) << all[1].status().dump() << " " << all[2].status().dump();
    EXPECT_EQ(all[1].status()["status"], "Leader");
    EXPECT_EQ(all[2].status()["status"], "Connected");
}

}  // namespace
}  // namespace talvenora::testing
