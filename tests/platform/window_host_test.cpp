// The core's side of the window process: stand-in window programs show how it
// closes the window and how a dialog is asked and answered over the pipes.
#include "app/window_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// Waits for the window process to end, at most `limit`; none when it did not.
std::optional<int> wait_at_most(app::WindowHost& window, std::chrono::seconds limit, std::thread& waiter) {
    auto done = std::make_shared<std::promise<int>>();
    auto ended = done->get_future();
    waiter = std::thread([&window, done] { done->set_value(window.wait()); });
    if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended.get();
}

}  // namespace

TEST(WindowHost, CloseEndsTheWindowThoughTheCoreBlocksTerminationSignals) {
    // The program blocks SIGINT and SIGTERM in all its threads to wait for them
    // with sigwait, and it starts the window from such a thread.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    talvenora::testing::TempHome home;
    fs::path script = home.root() / "window.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 20\n";
    ::chmod(script.c_str(), 0755);
    app::WindowHost window;
    bool started = window.start(script.string(), "http://127.0.0.1:1/?token=t");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(window.running());

    window.close();
    std::thread waiter;
    auto status = wait_at_most(window, std::chrono::seconds(10), waiter);
    EXPECT_EQ(status, std::optional<int>(128 + SIGTERM)) << "the window did not end when asked to close";
    waiter.join();
    EXPECT_FALSE(window.running());
}

TEST(WindowHost, AsksTheWindowForADialogAndSeesItGoAway) {
    talvenora::testing::TempHome home;
    // A stand-in window: records the first request, answers it, then ends
    // while the second dialog is still open.
    fs::path script = home.root() / "window.sh";
    fs::path request = home.root() / "request.json";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "read line\n"
           "printf '%s\\n' \"$line\" > '" +
               request.string() +
               "'\n"
               "printf '%s\\n' 'not json' '{\"id\":1,\"result\":[\"/picked/a.png\",\"/picked/b.png\"]}'\n"
               "read line\n"
               "exit 0\n";
    ::chmod(script.c_str(), 0755);

    app::WindowHost window;
    ASSERT_TRUE(window.start(script.string(), "http://127.0.0.1:1/?token=t"));
    auto answer = window.dialog("open", {{"multiple", true}});
    EXPECT_EQ(answer, core::Json::array({"/picked/a.png", "/picked/b.png"}));
    EXPECT_EQ(talvenora::testing::read_file(request),
              R"({"cmd":"dialog","id":1,"kind":"open","options":{"multiple":true}})"
              "\n");

    // The window ends without answering: the dialog counts as cancelled.
    auto later = std::async(std::launch::async, [&] { return window.dialog("save", core::Json::object()); });
    ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dialog never returned";
    EXPECT_TRUE(later.get().is_null());
    EXPECT_EQ(window.wait(), 0);

    // With the window gone, or never started, a dialog is refused, not taken as cancelled.
    app::WindowHost never_started;
    for (app::WindowHost* w : {&window, &never_started}) {
        try {
            w->dialog("open", core::Json::object());
            ADD_FAILURE() << "a dialog without a window answered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "File dialogs are not available: the window is not open.");
        }
    }
}

TEST(WindowHost, HandsTheAddressOverAPrivatePipeNeverInArgumentsOrEnvironment) {
    talvenora::testing::TempHome home;
    // A stand-in window: records what another user could read of it (its
    // arguments and environment, as /proc shows them) and what it finds on
    // the launch descriptor, then waits for the core to close it.
    fs::path script = home.root() / "window.sh";
    fs::path seen = home.root() / "seen";
    std::ofstream(script) << "#!/bin/sh\n"
                             "tr '\\0' '\\n' < /proc/$$/cmdline > '" +
                                 seen.string() +
                                 "/cmdline'\n"
                                 "tr '\\0' '\\n' < /proc/$$/environ > '" +
                                 seen.string() +
                                 "/environ'\n"
                                 "cat <&3 > '" +
                                 seen.string() +
                                 "/launch'\n"
                                 "exec 3<&-\n"
                                 "cat > /dev/null\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(seen);

    const std::string token(64, 'f');
    const std::string url = "http://127.0.0.1:4242/?token=" + token;
    app::WindowHost window;
    ASSERT_TRUE(window.start(script.string(), url));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(seen / "launch") || talvenora::testing::read_file(seen / "launch").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in window never read its launch pipe";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The pipe held the URL once, whole, and then its end: `cat` returned.
    EXPECT_EQ(talvenora::testing::read_file(seen / "launch"), url + "\n");
    const std::string cmdline = talvenora::testing::read_file(seen / "cmdline");
    const std::string environ_text = talvenora::testing::read_file(seen / "environ");
    EXPECT_FALSE(cmdline.empty());
    EXPECT_FALSE(environ_text.empty());
    EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("127.0.0.1:4242"), std::string::npos) << cmdline;
    EXPECT_EQ(environ_text.find(token), std::string::npos);

    window.close();
    std::thread waiter;
    auto status = wait_at_most(window, std::chrono::seconds(10), waiter);
    EXPECT_TRUE(status.has_value()) << "the stand-in window did not end";
    waiter.join();
}
