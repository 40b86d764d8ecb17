// The command road while the database is busy: commands that touch no
// database are answered at once however many slow reads hold the workers,
// and a read stopped at its deadline answers the clear sentence while the
// next command is served as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/command.hpp"
#include "db/database.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using namespace std::chrono_literals;
using core::Json;

namespace {

class BusyCore : public ::testing::Test {
protected:
    void SetUp() override {
        db::open_database(std::nullopt, app.states, nullptr);
        // Database work that takes a while: short reads on one leased
        // connection for the given number of milliseconds, or one read that
        // never ends on its own.
        app.registry.add("test_slow_reads", [](core::CommandContext& cx, const core::Args& args) {
            auto conn = db::current_pool(cx)->acquire();
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(args.required<std::int64_t>("ms"));
            std::int64_t n = 0;
            while (std::chrono::steady_clock::now() < until) n += conn->query_int("SELECT COUNT(*) FROM patients");
            return Json(n);
        });
        app.registry.add("test_endless_read", [](core::CommandContext& cx, const core::Args&) {
            return Json(db::current_pool(cx)->query_int(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c"));
        });
    }

    ::talvenora::testing::TempHome home;
    app::Application app;
};

TEST_F(BusyCore, DatabaseInfoIsAnsweredWhileEightSlowReadsHoldTheWorkers) {
    std::atomic<int> finished{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            core::Answer a = app.dispatcher.call("test_slow_reads", Json{{"ms", 3000}});
            EXPECT_TRUE(a.ok) << a.value.dump();
            ++finished;
        });
    }
    std::this_thread::sleep_for(300ms);  // every worker of the runtime is taken by now
    const auto asked = std::chrono::steady_clock::now();
    core::Answer info = app.dispatcher.call("get_current_database_info", Json::object());
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(finished.load(), 0) << "the slow reads ended before the question: nothing was shown";
    ASSERT_TRUE(info.ok) << info.value.dump();
    EXPECT_TRUE(info.value["db_path"].get<std::string>().ends_with("personal.db"));
    EXPECT_LT(waited, 1s);
    for (auto& t : readers) t.join();
}

TEST_F(BusyCore, AReadPastItsDeadlineAnswersTheSentenceAndTheNextCommandIsServed) {
    core::Answer stopped = app.dispatcher.call("test_endless_read", Json::object());
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.value,
              Json("The search or list took longer than 10 seconds and was stopped. Narrow it down and try again."));
    EXPECT_EQ(stopped.code, "READ_DEADLINE_SECONDS");
    EXPECT_EQ(stopped.params, std::vector<std::string>{"10"});
    core::Answer next = app.dispatcher.call("get_patients", Json::object());
    EXPECT_TRUE(next.ok) << next.value.dump();
}

}  // namespace
