// The real executable, started as a person without a desktop would start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

std::map<std::string, std::string> home_env(const talvenora::testing::TempHome& home) {
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_MEMORY", "1"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

}  // namespace

TEST(Headless, PrintsTheUrlAndServesCommands) {
    talvenora::testing::TempHome home;
    talvenora::testing::ChildProcess core({TALVENORA_BIN, "--headless", "--port", "0"}, home_env(home));
    std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
        << url;
    std::string host = m[1];
    auto port = static_cast<std::uint16_t>(std::stoi(m[2]));
    std::string token = m[3];

    auto r = talvenora::testing::http_request(port, "POST", "/ipc/trace_frontend", {{"X-Talvenora-Token", token}},
                                              R"({"event":"boot","detail":"from the test"})", host);
    EXPECT_EQ(r.body, R"({"ok":null})");
    r = talvenora::testing::http_request(port, "POST", "/ipc/nope", {{"X-Talvenora-Token", token}}, "{}", host);
    EXPECT_EQ(r.body, R"({"error":"Command nope not found","code":"REFUSED"})");
    r = talvenora::testing::http_request(port, "POST", "/ipc/trace_frontend", {}, "{}", host);
    EXPECT_EQ(r.status, 403);

    // Start-up opened the personal database in the empty home before serving.
    r = talvenora::testing::http_request(port, "POST", "/ipc/get_current_database_info", {{"X-Talvenora-Token", token}},
                                         "{}", host);
    auto info = core::parse_strict(r.body);
    ASSERT_TRUE(info.contains("ok")) << r.body;
    EXPECT_NE(info["ok"].dump().find("personal.db"), std::string::npos) << r.body;
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "com.quill-fen.talvenora" / "personal.db"));

    core.terminate();
    EXPECT_EQ(core.wait(std::chrono::seconds(5)), 0) << "SIGTERM ends the server in order";

    // The trace log lies in the private temporary folder and holds both the
    // start line and the interface's line.
    std::string log;
    for (auto& e : std::filesystem::recursive_directory_iterator(home.root())) {
        if (e.path().filename() == "talvenora-trace.log") log = talvenora::testing::read_file(e.path());
    }
    EXPECT_NE(log.find(" main_entry :: argc=4 argv=["), std::string::npos) << log;
    EXPECT_NE(log.find(" fe:boot :: from the test\n"), std::string::npos) << log;
}

TEST(Headless, ServesOnTheOriginOfTheLastRun) {
    // The interface's web storage belongs to its origin, so a restart must
    // come back on the same address and port when the port is free.
    talvenora::testing::TempHome home;
    auto origin_of = [](const std::string& url) {
        std::smatch m;
        return std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=[0-9a-f]{64})"))
                   ? std::make_pair(m[1].str(), std::stoi(m[2]))
                   : std::make_pair(std::string(), 0);
    };
    std::pair<std::string, int> first;
    {
        talvenora::testing::ChildProcess core({TALVENORA_BIN, "--headless"}, home_env(home));
        std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
        first = origin_of(url);
        ASSERT_NE(first.second, 0) << url;
        // A page still connected when the program ends: the server closes that
        // connection itself, which leaves the port lingering for a while.
        talvenora::testing::WebSocketClient page(static_cast<std::uint16_t>(first.second), "/events",
                                                 {{"X-Talvenora-Token", url.substr(url.find("token=") + 6)}},
                                                 first.first);
        core.terminate();
        ASSERT_EQ(core.wait(std::chrono::seconds(5)), 0);
    }
    talvenora::testing::ChildProcess again({TALVENORA_BIN, "--headless"}, home_env(home));
    EXPECT_EQ(origin_of(again.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60))), first);
}

TEST(Headless, HandoffCheckNeverFailsForAProgramPathNoEntryCanHold) {
    // The program run from a folder whose name holds a line break: no desktop
    // entry can name that path, yet the check must answer, not fail.
    talvenora::testing::TempHome home;
    auto folder = home.root() / "odd\nfolder";
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::create_hard_link(TALVENORA_BIN, folder / "talvenora", ec);
    if (ec) std::filesystem::copy_file(TALVENORA_BIN, folder / "talvenora");
    auto entry = home.data_dir() / "applications" / "talvenora-url-handler.desktop";
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"/opt/other/talvenora\" %u\n"
                            "MimeType=x-scheme-handler/talvenora;\n";

    talvenora::testing::ChildProcess core({(folder / "talvenora").string(), "--headless", "--port", "0"},
                                          home_env(home));
    std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
        << url;
    auto r = talvenora::testing::http_request(static_cast<std::uint16_t>(std::stoi(m[2])), "POST",
                                              "/ipc/sso_handoff_available", {{"X-Talvenora-Token", m[3].str()}}, "{}",
                                              m[1].str());
    EXPECT_EQ(r.body, R"({"ok":true})");
}

TEST(Headless, AnEmptyDisplayVariableNamesNoDisplay) {
    // Started without --headless where DISPLAY and WAYLAND_DISPLAY are set but
    // empty: no window is tried, the program serves headless and says why.
    talvenora::testing::TempHome home;
    auto errors = home.root() / "stderr.txt";
    talvenora::testing::ChildProcess core(
        {"/bin/sh", "-c", "exec \"$0\" --port 0 2>\"$1\"", TALVENORA_BIN, errors.string()}, home_env(home));
    EXPECT_NE(core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60)), "");
    core.terminate();
    EXPECT_EQ(core.wait(std::chrono::seconds(5)), 0);
    std::string text = talvenora::testing::read_file(errors);
    EXPECT_NE(text.find("[init] no display found; running headless\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("window could not be started"), std::string::npos) << text;
}
