// The command road while the database is busy: commands that touch no
// database are answered at once however many slow reads hold the workers.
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
        // connection for the given number of milliseconds.
        app.registry.add("test_slow_reads", [this](core::CommandContext& cx, const core::Args& args) {
            ++running;
            auto conn = db::current_pool(cx)->acquire();
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(args.required<std::int64_t>("ms"));
            std::int64_t n = 0;
            while (std::chrono::steady_clock::now() < until) n += conn->query_int("SELECT COUNT(*) FROM patients");
            return Json(n);
        });
    }

    std::atomic<int> running{0};  // slow reads a worker has taken up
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
    // Every worker of the runtime is taken once the eight reads have started.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         running.load() < 8 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running.load(), 8) << "the eight slow reads did not all start";
    const auto asked = std::chrono::steady_clock::now();
    core::Answer info = app.dispatcher.call("get_current_database_info", Json::object());
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(finished.load(), 0) << "the slow reads ended before the question: nothing was shown";
    ASSERT_TRUE(info.ok) << info.value.dump();
    EXPECT_TRUE(info.value["db_path"].get<std::string>().ends_with("personal.db"));
    EXPECT_LT(waited, 1s);
    for (auto& t : readers) t.join();
}

}  // namespace
