// Commands that arrive while the database is switched, through the real
// dispatcher: a command that began on one database finishes on it, and none
// reports a failure for a switch its caller could not see.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "db/database.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;

namespace {

Json backup_settings(int n) {
    return Json{{"input",
                 {{"enabled", false},
                  {"destination_path", ""},
                  {"schedule_kind", "daily"},
                  {"schedule_hour", 2},
                  {"schedule_minute", n % 60},
                  {"retention_count", n % 100 + 1}}}};
}

}  // namespace

TEST(DatabaseSwitch, SavesDuringSwitchesAllSucceedAndALaterSaveLandsInTheFileNowOpen) {
    talvenora::testing::TempHome home;
    app::Application a;
    db::open_database(std::nullopt, a.states, nullptr);

    std::atomic<bool> switching{true};
    std::atomic<int> answered{0};
    std::vector<std::vector<std::string>> failures(3);
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            // A save reads the row, writes it and reads it back: three leases
            // of the pool it cloned, of which a switch may come between any two.
            for (int n = t; switching.load(); n += 3) {
                core::Answer saved = a.dispatcher.call("set_backup_settings", backup_settings(n));
                if (!saved.ok) failures[t].push_back(saved.value.dump());
                ++answered;
            }
        });
    }
    // Back and forth between two files, as signing in and out does, and the
    // same file again, as every page load does.
    for (int i = 0; i < 12; ++i) {
        const Json organization = i % 3 == 0 ? Json(nullptr) : Json("clinic-a");
        core::Answer switched =
            a.dispatcher.call("switch_organization_database", Json{{"organizationId", organization}});
        EXPECT_TRUE(switched.ok) << switched.value.dump();
        // Some saves run against every database opened.
        const int seen = answered.load();
        while (answered.load() < seen + 3) std::this_thread::yield();
    }
    switching = false;
    for (auto& c : callers) c.join();
    for (const auto& list : failures) {
        for (const auto& f : list) ADD_FAILURE() << f;
    }

    core::Answer last = a.dispatcher.call("set_backup_settings", backup_settings(41));
    ASSERT_TRUE(last.ok) << last.value.dump();
    EXPECT_EQ(db::current_database(a.states)->organization_id, "clinic-a");
    EXPECT_EQ(db::current_pool(a.states)->query_int("SELECT retention_count FROM backup_settings"), 42);
    a.runtime.stop();
}
