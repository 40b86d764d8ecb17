// The desktop window under a virtual X server: the core starts
// talvenora-window, the page loads from the bridge and calls the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

#ifdef TALVENORA_WINDOW_BIN
TEST(DesktopWindow, ShowsTheInterfaceWhichCallsTheCore) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    talvenora::testing::TempHome home;
    talvenora::testing::ChildProcess xvfb(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    std::string display = xvfb.wait_for_line("", std::chrono::seconds(30));
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";

    std::map<std::string, std::string> env = {
        {"DISPLAY", ":" + display},
        {"WAYLAND_DISPLAY", ""},
        {"HOME", (home.root() / "home").string()},
        {"XDG_DATA_HOME", home.data_dir().string()},
        {"XDG_STATE_HOME", home.state_dir().string()},
        {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
        {"TMPDIR", home.tmp_dir().string()},
        {"TALVENORA_KEYRING_MEMORY", "1"},
        // Containers without user namespaces cannot run WebKit's sandbox.
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
    talvenora::testing::ChildProcess core({TALVENORA_BIN}, env);

    // The interface records "Application started" in its log as soon as it
    // runs, and stores that log through the core (save_app_logs) in the log
    // folder: the file appearing proves the window showed the interface and
    // the interface reached the core.
    std::string log;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& e : std::filesystem::recursive_directory_iterator(home.root())) {
            if (e.path().filename() == "app-logs.json") log = talvenora::testing::read_file(e.path());
        }
        if (log.find("Application started") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_NE(log.find("Application started"), std::string::npos) << "the interface stored no log; app-logs.json:\n"
                                                                  << log;
    core.terminate();
    xvfb.terminate();
}
#endif
