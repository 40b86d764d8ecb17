// The real executable, started as a person without a desktop would start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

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
    EXPECT_EQ(r.body, R"({"error":"Command nope not found","code":"COMMAND_NOT_FOUND","params":["nope"]})");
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

TEST(Headless, ATerminationSignalEndsTheProgramWhileCommandsStillWork) {
    // Eight commands hash a picked file of 8 TiB (sparse: it takes no disk),
    // which keeps every worker of the pool busy for hours. SIGTERM still
    // ends the program, with a line that says what it did not wait for.
    talvenora::testing::TempHome home;
    const auto folder = home.root() / "picked";
    std::filesystem::create_directories(folder);
    const auto huge = folder / "huge.db";
    std::ofstream(huge).flush();
    if (::truncate(huge.c_str(), 8LL << 40) != 0) GTEST_SKIP() << "this file system holds no 8 TiB sparse file";
    const auto script = home.root() / "dialogs.json";
    std::ofstream(script) << core::Json::array({{{"kind", "open"}, {"result", folder.string()}}}).dump();
    auto env = home_env(home);
    env["TALVENORA_DIALOG_SCRIPT"] = script.string();
    const auto errors = home.root() / "stderr.txt";

    // Declared before the process: the callers end once it has gone.
    struct Callers {
        std::vector<std::thread> threads;
        ~Callers() {
            for (auto& t : threads) t.join();
        }
    } callers;
    talvenora::testing::ChildProcess core(
        {"/bin/sh", "-c", "exec \"$0\" --headless --port 0 2>\"$1\"", TALVENORA_BIN, errors.string()}, env);
    std::smatch m;
    std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
        << url;
    const std::string host = m[1], token = m[3];
    const auto port = static_cast<std::uint16_t>(std::stoi(m[2]));
    auto post = [=](const std::string& command, const core::Json& args) {
        return talvenora::testing::http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}},
                                                args.dump(), host);
    };
    ASSERT_EQ(post("plugin:dialog|open", {{"options", {{"directory", true}}}}).body,
              core::Json({{"ok", folder.string()}}).dump());

    for (int i = 0; i < 8; ++i)
        callers.threads.emplace_back([=] {
            try {
                post("verify_backup_at_path", {{"path", huge.string()}});
            } catch (const std::exception&) {
                // The program ended with the call unanswered, as it should.
            }
        });
    // Every call is at work once the program holds the file open eight times.
    auto readers = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(core.pid()) + "/fd", ec))
            n += std::filesystem::read_symlink(fd.path(), ec) == huge ? 1 : 0;
        return n;
    };
    for (int tries = 0; readers() < 8; ++tries) {
        ASSERT_LT(tries, 1200) << "the eight calls did not all start";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
    // A safety net, not a measure of speed: without the bound of the stop
    // the program would hash for hours.
    EXPECT_EQ(core.wait(std::chrono::seconds(90)), 0) << "SIGTERM did not end the program";
    EXPECT_NE(talvenora::testing::read_file(errors).find(
                  "[shutdown] commands still running after 10 s; ending without them\n"),
              std::string::npos)
        << talvenora::testing::read_file(errors);
}
