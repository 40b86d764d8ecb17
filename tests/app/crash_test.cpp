// The crash log and the "panic" trace lines of faults on any thread.
#include "app/crash.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/trace.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

TEST(CrashLog, NamesTheThreadAndKeepsOnlyTheLatestFault) {
    talvenora::testing::TempHome home;
    // The folder belongs to the process, not to this test: a forked child inherits it, and it
    // outlives `home`. The test therefore ends by setting an empty folder again.
    core::set_trace_folder(home.tmp_dir());

    // A worker thread nobody named, as the task runtime's threads are.
    std::thread([] { app::record_panic("src/x.cpp:10:5", "first fault"); }).join();
    std::string crash = talvenora::testing::read_file(core::crash_log_path());
    EXPECT_NE(crash.find("] thread=<unnamed> at src/x.cpp:10:5 :: first fault\n"), std::string::npos) << crash;

    std::thread([] {
        app::set_thread_name("worker-7");
        app::record_panic("<unknown>", "second fault");
    }).join();
    crash = talvenora::testing::read_file(core::crash_log_path());
    EXPECT_EQ(crash.find("first fault"), std::string::npos) << "the crash log holds only the latest fault";
    // Byte 0 is already the bracket of the second record, so the second fault replaced the file
    // rather than adding to it. The trace log below keeps both faults.
    EXPECT_EQ(crash.front(), '[');
    EXPECT_NE(crash.find("] thread=worker-7 at <unknown> :: second fault\n"), std::string::npos) << crash;

    std::string trace = talvenora::testing::read_file(core::trace_log_path());
    EXPECT_NE(trace.find(" panic :: thread=<unnamed> at src/x.cpp:10:5 :: first fault\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" panic :: thread=worker-7 at <unknown> :: second fault\n"), std::string::npos) << trace;
    core::set_trace_folder({});
}

namespace {

// Runs `fault` in a child process with the crash handlers installed, as
// process entry installs them; answers the child's wait status.
int run_in_child(void (*fault)()) {
    // The child inherits the trace folder, so its records land in the files the parent reads
    // afterwards. If `fault` returns, `_exit(0)` ends the child without running the test program's
    // exit handlers, and the caller sees a plain exit instead of a signal.
    pid_t pid = ::fork();
    if (pid == 0) {
        app::install_crash_handlers();
        fault();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(CrashLog, FatalSignalsAndUncaughtExceptionsEndTheProcessWithARecord) {
    talvenora::testing::TempHome home;
    core::set_trace_folder(home.tmp_dir());

    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // `run_in_child` takes.
    int status = run_in_child([] {
        std::thread([] {
            app::set_thread_name("sync-worker");
            std::raise(SIGSEGV);
        }).join();
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "the signal still ends the process";
    std::string crash = talvenora::testing::read_file(core::crash_log_path());
    // `regex_match` must cover the whole file, so this also proves that the log holds one record
    // and nothing else.
    EXPECT_TRUE(std::regex_match(
        crash, std::regex(R"(\[\d+\] thread=sync-worker at <unknown> :: fatal signal Segmentation fault\n)")))
        << crash;

    // An exception that leaves a thread's function calls `std::terminate`. The installed handlers
    // are expected to turn that into an ordinary exit with status 101, not a death by SIGABRT, and
    // to record the exception's `what()` text.
    status = run_in_child([] { std::thread([] { throw std::runtime_error("the disk went away"); }).join(); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
    crash = talvenora::testing::read_file(core::crash_log_path());
    EXPECT_TRUE(std::regex_match(crash, std::regex(R"(\[\d+\] thread=<unnamed> at <unknown> :: the disk went away\n)")))
        << crash;

    std::string trace = talvenora::testing::read_file(core::trace_log_path());
    EXPECT_TRUE(std::regex_search(
        trace,
        std::regex(
            R"(\n?\[\d+\] pid=\d+ panic :: thread=sync-worker at <unknown> :: fatal signal Segmentation fault\n)")))
        << trace;
    EXPECT_NE(trace.find(" panic :: thread=<unnamed> at <unknown> :: the disk went away\n"), std::string::npos)
        << trace;
    core::set_trace_folder({});
}

#if !defined(TALVENORA_ASAN)
namespace {

// Recurses until the thread's stack runs out (the limit is never reached);
// the frame's buffer keeps the compiler from turning it into a loop.
volatile int depth_limit = 1 << 30;
int overflow(int depth) {
    volatile char frame[512];
    // The remainder keeps the index within the buffer at any depth: 511 writes the last byte and
    // 512 wraps to 0.
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth >= depth_limit) return frame[0];
    // The addition is still pending when the call is made, so every level keeps its frame. With at
    // least 512 bytes each, an 8 MiB stack is gone before 16384 calls, far below the limit of 1 <<
    // 30.
    return overflow(depth + 1) + frame[0];
}

}  // namespace
#endif

TEST(CrashLog, AStackOverflowOnAnyThreadStillLeavesARecord) {
#if defined(TALVENORA_ASAN)
    GTEST_SKIP() << "AddressSanitizer reports stack overflows itself";
#else
    talvenora::testing::TempHome home;
    core::set_trace_folder(home.tmp_dir());
    // A handler cannot run on the exhausted stack, and an alternate signal stack serves one thread
    // only. The worker itself must have one by the time it overflows.
    int status = run_in_child([] {
        std::thread([] {
            app::set_thread_name("deep-worker");
            (void)overflow(0);
        }).join();
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::string crash = talvenora::testing::read_file(core::crash_log_path());
    EXPECT_NE(crash.find("] thread=deep-worker at <unknown> :: fatal signal Segmentation fault\n"), std::string::npos)
        << crash;
    core::set_trace_folder({});
#endif
}

TEST(CrashLog, AFaultInsideTheAllocatorStillEndsTheProcess) {
    // The signal arrives while the faulting thread is inside malloc, holding
    // the allocator's lock: a handler that allocated would wait for that lock
    // for ever and the program would hang instead of ending.
    talvenora::testing::TempHome home;
    core::set_trace_folder(home.tmp_dir());
    // Whether the signal lands inside malloc is a matter of timing, so the test tries twenty
    // times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        pid_t pid = ::fork();
        if (pid == 0) {
            app::install_crash_handlers();
            pthread_t self = ::pthread_self();
            std::thread([self] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ::pthread_kill(self, SIGSEGV);
            }).detach();
            // Calling through volatile pointers stops the compiler from dropping the matching
            // malloc and free.
            void* (*volatile allocate)(std::size_t) = std::malloc;
            void (*volatile release)(void*) = std::free;
            // Sizes run from 4096 to 8191 and start over at i = 4096. The loop has no end, so only
            // a signal stops the child.
            for (std::size_t i = 0;; ++i) release(allocate(4096 + i % 4096));
        }
        int status = 0;
        bool ended = false;
        // Polls for about five seconds (500 waits of 10 ms), because a blocking wait would hang
        // along with the child.
        for (int waited = 0; waited < 500 && !ended; ++waited) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // A hung child is killed and reaped before the assertion below leaves the test.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "attempt " << attempt << ": the fault handler hung";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    }
    std::string crash = talvenora::testing::read_file(core::crash_log_path());
    EXPECT_NE(crash.find("thread=main at <unknown> :: fatal signal Segmentation fault\n"), std::string::npos) << crash;
    core::set_trace_folder({});
}
