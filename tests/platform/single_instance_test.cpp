// One running process per user: a second launch hands its arguments to the
// first over the real Unix socket, and the first passes scheme URLs on.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/trace.hpp"
#include "platform/deep_link.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// Stores what the listener hands over. Both lists grow together under the mutex, so the same index
// in each means the same launch.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> launches;
    std::vector<std::string> folders;

    // The handler keeps a pointer to this object, which must outlive the listener. The tests
    // declare it before the SingleInstance, so it is destroyed after it.
    platform::SingleInstance::Handler handler() {
        return [this](const std::vector<std::string>& args, const std::string& cwd) {
            std::lock_guard lock(mutex);
            launches.push_back(args);
            folders.push_back(cwd);
            cv.notify_all();
        };
    }
    // n is the total since the start, not the number still to come; launches that arrived before
    // the call count. False after 10 seconds. The lock is released on return, so callers read the
    // lists directly only when no further launch is on its way.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    }
};

}  // namespace

// Several objects in one process stand for several launches. acquire_or_forward answers true when
// the caller is to run itself and false when its arguments went to the one already running.
TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    talvenora::testing::TempHome home;
    fs::path run = home.runtime_dir();
    Received got;

    platform::SingleInstance first(run, "tv");
    ASSERT_TRUE(first.acquire_or_forward({"talvenora"}));
    first.start_listener(got.handler());

    // Arguments arrive byte for byte: URLs, empty texts, bytes that are not UTF-8.
    const std::vector<std::string> launch1 = {"/usr/bin/talvenora", "talvenora://auth/callback?code=abc&state=x", "",
                                              "odd \xff bytes"};
    const std::vector<std::string> launch2 = {"/usr/bin/talvenora"};
    {
        platform::SingleInstance second(run, "tv");
        EXPECT_FALSE(second.acquire_or_forward(launch1));
    }
    {
        platform::SingleInstance third(run, "tv");
        EXPECT_FALSE(third.acquire_or_forward(launch2));
    }
    // The test does not count on the handler having run when acquire_or_forward returns, so it
    // waits for both launches.
    ASSERT_TRUE(got.wait_for(2));
    EXPECT_EQ(got.launches[0], launch1);
    EXPECT_EQ(got.launches[1], launch2);
    // The working folder of the second launch travels with its arguments.
    EXPECT_EQ(got.folders[0], fs::current_path().string());

    // A launch for another data folder (another name) runs on its own.
    platform::SingleInstance other(run, "tv-other");
    EXPECT_TRUE(other.acquire_or_forward({"talvenora"}));
}

// Covers both ways a first process can end: in order, with its socket file removed, and killed,
// with the file left behind.
TEST(SingleInstance, TheNextLaunchAfterTheFirstEndedRunsItself) {
    talvenora::testing::TempHome home;
    fs::path run = home.runtime_dir();
    {
        platform::SingleInstance first(run, "tv");
        ASSERT_TRUE(first.acquire_or_forward({"talvenora"}));
        first.start_listener([](const auto&, const auto&) {});
    }
    // Leaving the scope destroyed the first instance; that alone, without a call to stop, must
    // remove the socket file.
    EXPECT_FALSE(fs::exists(run / "tv.sock"));

    // A socket file left by a process that was killed (bound, never removed,
    // nobody listening) does not stop the next one.
    {
        // bind creates the socket file and close does not remove it, which gives the same leftover
        // as a killed process.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = (run / "tv.sock").string();
        // The extra byte copies the ending zero. The path must fit in sun_path, which is 108 bytes
        // on Linux.
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(fs::exists(run / "tv.sock"));
    }
    Received got;
    platform::SingleInstance next(run, "tv");
    ASSERT_TRUE(next.acquire_or_forward({"talvenora"}));
    next.start_listener(got.handler());
    // A further launch proves that the new instance really listens on the path and did not merely
    // get past the old file.
    platform::SingleInstance later(run, "tv");
    EXPECT_FALSE(later.acquire_or_forward({"talvenora", "talvenora://x"}));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].back(), "talvenora://x");
}

// A forked child gives up root and tries to hand over a launch. It must find the running program,
// yet its arguments must never reach the handler.
TEST(SingleInstance, ALaunchOfAnotherUserIsNotHeard) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A folder every user can reach, so that only the peer check stands in the way.
    char tmpl[] = "/tmp/talvenora-si-XXXXXX";
    // mkdtemp writes the final name into the array, so it cannot be a string constant. The folder
    // is made for its owner only, which is why its mode is widened next.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path run = tmpl;
    ::chmod(run.c_str(), 0777);
    Received got;
    platform::SingleInstance first(run, "tv");
    ASSERT_TRUE(first.acquire_or_forward({"talvenora"}));
    first.start_listener(got.handler());
    ::chmod((run / "tv.lock").c_str(), 0666);
    ::chmod(first.socket_path().c_str(), 0777);

    // Only the calling thread exists in the child, so the listener that answers is the parent's.
    // The child leaves with _exit, which skips the destructors of the objects it copied; the first
    // instance's would remove the socket file.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, the group could not be changed.
        // Exit code 3 means the switch failed, 2 that the child believed itself alone, 0 that it
        // found the running program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        platform::SingleInstance other(run, "tv");
        bool alone = other.acquire_or_forward({"talvenora", "talvenora://from-another-user"});
        ::_exit(alone ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's launch did not find the running program";

    // The next launch of the same user is the first one heard.
    platform::SingleInstance same(run, "tv");
    // This launch serves as a marker: had the other user's been heard, it would stand in front of
    // this one.
    EXPECT_FALSE(same.acquire_or_forward({"talvenora", "talvenora://same-user"}));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches.front().back(), "talvenora://same-user");
    // Stops listening before the folder that holds the socket and the lock is removed.
    first.stop();
    fs::remove_all(run);
}

// Follows one call through its three effects: the window callback, the events emitted and the
// trace log.
TEST(DeepLinks, ASecondLaunchEmitsEachSchemeUrlInOrder) {
    talvenora::testing::TempHome home;
    core::set_trace_folder(home.tmp_dir());
    core::EventBus events;
    std::vector<std::pair<std::string, core::Json>> emitted;
    // The list is read right after each call without waiting, so subscribers must have run by the
    // time on_second_instance returns.
    events.subscribe([&](const std::string& name, const core::Json& payload) { emitted.emplace_back(name, payload); });
    int raised = 0;

    platform::on_second_instance(events, [&] { ++raised; },
                                 {"/usr/bin/talvenora", "talvenora://auth?code=SECRET123", "TALVENORA://upper",
                                  " talvenora://blank-first", "talvenora://", "--flag"});
    EXPECT_EQ(raised, 1);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].first, "deep-link://new-url");
    EXPECT_EQ(emitted[0].second, core::Json("talvenora://auth?code=SECRET123"));  // whole, not redacted
    EXPECT_EQ(emitted[1].second, core::Json("talvenora://"));

    // A launch with only the program path raises the window and emits nothing;
    // a window that cannot be raised stops nothing.
    emitted.clear();
    platform::on_second_instance(events, [&] { ++raised; }, {"/usr/bin/talvenora"});
    EXPECT_EQ(raised, 2);
    EXPECT_TRUE(emitted.empty());
    platform::on_second_instance(events, [] { throw std::runtime_error("no window"); }, {"x", "talvenora://y"});
    EXPECT_EQ(emitted.size(), 1u);
    // An empty callback is allowed and the URL is still emitted.
    platform::on_second_instance(events, nullptr, {"x", "talvenora://z"});
    EXPECT_EQ(emitted.size(), 2u);

    // The trace log has the calls, with the sign-in code kept out of it.
    std::string trace = talvenora::testing::read_file(core::trace_log_path());
    EXPECT_NE(trace.find("single_instance_cb :: args=[\"/usr/bin/talvenora\", "), std::string::npos) << trace;
    EXPECT_NE(trace.find("emit_to_frontend :: talvenora://"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("SECRET123"), std::string::npos) << trace;
    // The trace folder is a setting of the whole process, so it is reset before the temporary home
    // goes.
    core::set_trace_folder({});
}

// Each call replaces the list of the one before. Without a scheme URL there is no value at all,
// not an empty list; otherwise the URLs keep their order and other arguments are left out.
TEST(DeepLinks, TheLaunchUrlsAreTheCurrentOnes) {
    platform::set_launch_deep_links({"/usr/bin/talvenora", "--headless"});
    EXPECT_FALSE(platform::current_deep_links().has_value());
    platform::set_launch_deep_links({"/usr/bin/talvenora", "talvenora://a", "x", "talvenora://b"});
    EXPECT_EQ(platform::current_deep_links(), (std::vector<std::string>{"talvenora://a", "talvenora://b"}));
    platform::set_launch_deep_links({});
}

TEST(DeepLinks, TheTracedArgumentListQuotesEachArgument) {
    struct Case {
        std::vector<std::string> args;
        const char* written;
    } cases[] = {
        {{}, "[]"},
        {{"/usr/bin/talvenora", "talvenora://x"}, R"(["/usr/bin/talvenora", "talvenora://x"])"},
        {{"say \"hi\"\tthen\r\nend\\"}, R"(["say \"hi\"\tthen\r\nend\\"])"},
        {{std::string("a\x01"
                      "b\x7f"
                      "c",
                      5)},
         R"(["a\u{1}b\u{7f}c"])"},
        {{std::string("e\0f", 3)}, R"(["e\u{0}f"])"},
        {{"next\xc2\x85line \xc2\xa0nbsp \xc3\xa9t\xc3\xa9"}, "[\"next\\u{85}line \xc2\xa0nbsp \xc3\xa9t\xc3\xa9\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::trace_list(c.args), c.written) << c.written;
}
