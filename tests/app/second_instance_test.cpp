// Two real processes: a second launch hands its arguments to the running
// program and ends; the running program passes talvenora:// URLs to the
// interface as "deep-link://new-url" events.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// Runs real headless processes in a temporary home and watches them from outside, through the URL
// line they print, their exit status, the event socket and the trace log. A launch's environment
// comes from one helper, and another turns the printed URL into the host, port and token that the
// event socket needs. What decides whether a launch counts as a second one is the data folder: the
// same folder means a hand-over even when the runtime folder differs, while another folder means
// an independent program. The socket is connected before the second launch, so it is already
// listening when the event is sent.
std::map<std::string, std::string> env_for(const talvenora::testing::TempHome& home,
                                           const std::filesystem::path& data) {
    // Two environments built from one home share every folder except the data folder, so that
    // folder is the only difference when a test passes two values for it.
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_CONFIG_HOME", (home.root() / "config").string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_MEMORY", "1"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// Port 0 means that no usable URL was seen; the tests check it before they use the other fields.
struct Started {
    std::string host;
    std::uint16_t port = 0;
    std::string token;
};

// The whole text has to match: a 127.x.x.x host, a port and a token of 64 lowercase hex digits.
// Anything else, such as the empty text of a process that printed no URL, returns the defaults
// with port 0.
Started started_from(const std::string& url) {
    std::smatch m;
    Started s;
    if (std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
        s.host = m[1];
        s.port = static_cast<std::uint16_t>(std::stoi(m[2]));
        s.token = m[3];
    }
    return s;
}

}  // namespace

TEST(SecondInstance, HandsItsUrlsToTheRunningProgramAndEnds) {
    talvenora::testing::TempHome home;
    auto env = env_for(home, home.data_dir());
    talvenora::testing::ChildProcess first({TALVENORA_BIN, "--headless", "--port", "0"}, env);
    Started s = started_from(first.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60)));
    ASSERT_NE(s.port, 0);
    talvenora::testing::WebSocketClient events(s.port, "/events", {{"X-Talvenora-Token", s.token}}, s.host);

    const std::string url = "talvenora://auth/callback?code=SIGNIN-CODE-42&state=abc";
    talvenora::testing::ChildProcess second({TALVENORA_BIN, "--headless", "--port", "0", "TALVENORA://ignored", url},
                                            env);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0) << "the second launch ends once it has handed over";
    EXPECT_EQ(second.wait_for_line("TALVENORA_URL=", std::chrono::milliseconds(200)), "") << "it serves nothing itself";

    std::optional<std::string> msg;
    // Other events may arrive first and are skipped. The ten seconds apply to each read, not to
    // the whole loop, and a read without a message ends it.
    do {
        msg = events.read(std::chrono::seconds(10));
    } while (msg && msg->find("deep-link://new-url") == std::string::npos);
    ASSERT_TRUE(msg) << "no deep-link event reached the interface";
    // The URL can be pasted into the expected JSON as it is, because it holds no quote, backslash
    // or control character that would need escaping.
    EXPECT_EQ(*msg, R"({"event":"deep-link://new-url","payload":")" + url + R"("})");

    // The first process traced the hand-off without the sign-in code.
    first.terminate();
    // The log is read only after the process has ended, so nothing is still being written to it.
    EXPECT_EQ(first.wait(std::chrono::seconds(10)), 0);
    std::string log;
    for (auto& e : std::filesystem::recursive_directory_iterator(home.root()))
        if (e.path().filename() == "talvenora-trace.log") log = talvenora::testing::read_file(e.path());
    EXPECT_NE(log.find(" single_instance_cb :: args=["), std::string::npos) << log;
    EXPECT_NE(log.find(" emit_to_frontend :: talvenora://auth/callback?"), std::string::npos) << log;
    // This check would also pass on an empty log; the two searches above are what prove that the
    // hand-off was traced.
    EXPECT_EQ(log.find("SIGNIN-CODE-42"), std::string::npos) << log;
}

TEST(SecondInstance, AnotherDataFolderRunsOnItsOwn) {
    // Tests play several computers on one machine: a process with its own data
    // folder is not a second launch of the first.
    talvenora::testing::TempHome home;
    talvenora::testing::ChildProcess a({TALVENORA_BIN, "--headless", "--port", "0"},
                                       env_for(home, home.data_dir() / "a"));
    talvenora::testing::ChildProcess b({TALVENORA_BIN, "--headless", "--port", "0"},
                                       env_for(home, home.data_dir() / "b"));
    // Both launches come before either wait, so the second starts while the first is still in
    // scope. A launch that had handed over would print no URL and give port 0 here.
    EXPECT_NE(started_from(a.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60))).port, 0);
    EXPECT_NE(started_from(b.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60))).port, 0);
}

TEST(SecondInstance, ALaunchFromAnotherRuntimeFolderStillHandsOver) {
    // A desktop session and a remote shell share the data folder but not the
    // runtime folder: the second must not open the same databases.
    talvenora::testing::TempHome home;
    auto env = env_for(home, home.data_dir());
    talvenora::testing::ChildProcess first({TALVENORA_BIN, "--headless", "--port", "0"}, env);
    Started s = started_from(first.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60)));
    ASSERT_NE(s.port, 0);
    talvenora::testing::WebSocketClient events(s.port, "/events", {{"X-Talvenora-Token", s.token}}, s.host);

    auto other_runtime = home.root() / "other-runtime";
    std::filesystem::create_directories(other_runtime);
    // A runtime folder is expected to be open to its owner alone, while a newly created folder
    // gets its mode from the umask.
    std::filesystem::permissions(other_runtime, std::filesystem::perms::owner_all);
    auto other_env = env;
    other_env["XDG_RUNTIME_DIR"] = other_runtime.string();
    const std::string url = "talvenora://from-the-remote-shell";
    talvenora::testing::ChildProcess second({TALVENORA_BIN, "--headless", "--port", "0", url}, other_env);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0) << "the second launch ends once it has handed over";
    EXPECT_EQ(second.wait_for_line("TALVENORA_URL=", std::chrono::milliseconds(200)), "") << "it serves nothing itself";

    std::optional<std::string> msg;
    do {
        msg = events.read(std::chrono::seconds(10));
    } while (msg && msg->find("deep-link://new-url") == std::string::npos);
    ASSERT_TRUE(msg) << "the hand-off did not reach the running program";
    EXPECT_EQ(*msg, R"({"event":"deep-link://new-url","payload":")" + url + R"("})");
}
