// The crash log and the "panic" trace lines of faults on any thread.
#include <gtest/gtest.h>

#include <thread>

#include "app/crash.hpp"
#include "core/trace.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

TEST(CrashLog, NamesTheThreadAndKeepsOnlyTheLatestFault) {
    talvenora::testing::TempHome home;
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
    EXPECT_EQ(crash.front(), '[');
    EXPECT_NE(crash.find("] thread=worker-7 at <unknown> :: second fault\n"), std::string::npos) << crash;

    std::string trace = talvenora::testing::read_file(core::trace_log_path());
    EXPECT_NE(trace.find(" panic :: thread=<unnamed> at src/x.cpp:10:5 :: first fault\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" panic :: thread=worker-7 at <unknown> :: second fault\n"), std::string::npos) << trace;
    core::set_trace_folder({});
}
