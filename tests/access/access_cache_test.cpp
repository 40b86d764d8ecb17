/*
 * Checks the table that maps commands to permissions, the filter that consults it, and the cache
 * that holds the current access. A refresh has two steps: begin_refresh hands out a number, and
 * store takes it back with the result. A result of nullopt means unrestricted, while an empty set
 * grants nothing. The filter judges a command by what the cache holds at that moment, so the tests
 * steer it by storing sets.
 */
#include "access/access_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "access/command_permissions.hpp"
#include "app/application.hpp"

using namespace talvenora;
using access::AccessCache;
using access::PermissionSet;

namespace {

TEST(CommandPermissionTable, HoldsEveryCommandOnce) {
    auto table = access::command_permission_table();
    // The three totals belong together: 276 entries with a permission and 140 without make 416.
    // Adding a command changes the total and one of the other two.
    EXPECT_EQ(table.size(), 416u);
    std::size_t with = 0;
    std::set<std::string_view> names;
    std::map<std::string_view, int> per_permission;
    for (const auto& e : table) {
        EXPECT_TRUE(names.insert(e.command).second) << "listed twice: " << e.command;
        // A null permission marks a command that anyone may run, so it is neither counted nor
        // looked up in the catalogue.
        if (e.permission) {
            ++with;
            ++per_permission[e.permission];
            EXPECT_TRUE(access::is_catalogue_permission(e.permission)) << e.command << " -> " << e.permission;
        }
    }
    EXPECT_EQ(with, 276u);
    EXPECT_EQ(table.size() - with, 140u);
    // The two permissions that gate no command.
    EXPECT_EQ(per_permission.count("staff:view"), 0u);
    // count looks a key up without inserting it, whereas operator[] in the lines below would add a
    // missing key with 0.
    EXPECT_EQ(per_permission.count("settings:view"), 0u);
    EXPECT_EQ(per_permission["settings:manage"], 46);
    EXPECT_EQ(per_permission["records:view"], 26);
    EXPECT_EQ(per_permission["users:manage"], 12);

    const auto* records = access::find_command_permission("get_records");
    ASSERT_NE(records, nullptr);
    EXPECT_STREQ(records->permission, "records:view");
    const auto* mine = access::find_command_permission("get_my_permissions");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->permission, nullptr);
    // Lookup is exact: unlike stored role entries, a command name is neither case-folded nor
    // trimmed.
    EXPECT_EQ(access::find_command_permission("Get_records"), nullptr);
    EXPECT_EQ(access::find_command_permission("get_records "), nullptr);
}

TEST(CommandPermissionTable, CoversEveryRegisteredCommand) {
    app::Application application;
    auto names = application.registry.names();
    ASSERT_FALSE(names.empty());
    // The filter passes a name that the table lacks, so a registered command left out of the table
    // would run for everybody. The check goes one way only: a table entry with no registered
    // command is not noticed here.
    for (const auto& name : names) {
        EXPECT_NE(access::find_command_permission(name), nullptr) << "registered but not in the table: " << name;
    }
}

PermissionSet set_of(std::initializer_list<const char*> items) {
    PermissionSet s;
    for (const char* i : items) s.insert(i);
    return s;
}

// The filter's refusal as text ("" when the command may run), with its code
// checked on the way.
std::string refusal_text(const AccessCache& cache, const char* command) {
    auto refused = access::command_permission_filter(cache, command);
    if (!refused) return "";
    EXPECT_EQ(refused->code(), "PERMISSION_DENIED") << command;
    return refused->what();
}

TEST(PermissionFilter, RefusesOnlyWhatARestrictedAccessLacks) {
    AccessCache cache;
    // Unrestricted at start: everything passes.
    EXPECT_FALSE(access::command_permission_filter(cache, "get_records"));
    EXPECT_FALSE(access::command_permission_filter(cache, "reset_password"));

    // An empty set is not the same as no set: this store moves the cache from unrestricted to
    // nothing granted, which counts as a change and returns true.
    ASSERT_TRUE(cache.store(cache.begin_refresh(), PermissionSet{}));
    EXPECT_EQ(refusal_text(cache, "get_records"), "PERMISSION_DENIED: records:view");
    EXPECT_EQ(refusal_text(cache, "get_records_count"), "PERMISSION_DENIED: records:view");
    EXPECT_EQ(refusal_text(cache, "delete_patient"), "PERMISSION_DENIED: patients:delete");
    EXPECT_FALSE(access::command_permission_filter(cache, "get_roles"));        // entry without permission
    EXPECT_FALSE(access::command_permission_filter(cache, "no_such_command"));  // not in the table
    EXPECT_FALSE(access::command_permission_filter(cache, "get_my_permissions"));

    ASSERT_TRUE(cache.store(cache.begin_refresh(), set_of({"records:view", "prescriptions:view"})));
    EXPECT_FALSE(access::command_permission_filter(cache, "get_records"));
    // Holding records:view does not bring records:create; the filter looks for the exact
    // permission of the command.
    EXPECT_EQ(refusal_text(cache, "create_record"), "PERMISSION_DENIED: records:create");

    // Back to unrestricted lifts every refusal.
    ASSERT_TRUE(cache.store(cache.begin_refresh(), std::nullopt));
    EXPECT_FALSE(access::command_permission_filter(cache, "create_record"));
}

TEST(AccessCacheStore, ReportsChangesOnlyAndIgnoresOlderRefreshes) {
    AccessCache cache;
    auto first = cache.begin_refresh();
    auto second = cache.begin_refresh();
    // The second refresh stores first. Its number is the higher one, which is what makes the first
    // one outdated below.
    EXPECT_TRUE(cache.store(second, set_of({"billing:view"})));
    // The earlier refresh finishes later: nothing stored, nothing reported.
    EXPECT_FALSE(cache.store(first, std::nullopt));
    EXPECT_EQ(cache.permissions(), set_of({"billing:view"}));
    EXPECT_EQ(cache.applied_generation(), second);
    // Same outcome again: stored, but no change.
    EXPECT_FALSE(cache.store(cache.begin_refresh(), set_of({"billing:view"})));
    EXPECT_TRUE(cache.store(cache.begin_refresh(), set_of({"billing:edit"})));
    EXPECT_TRUE(cache.store(cache.begin_refresh(), PermissionSet{}));
    EXPECT_FALSE(cache.store(cache.begin_refresh(), PermissionSet{}));
}

// Each refresh's number, written in binary over the catalogue, is its result,
// so the stored set tells which refresh stored it.
PermissionSet encode(std::uint64_t number) {
    PermissionSet s;
    for (std::size_t bit = 0; bit < access::PERMISSION_CATALOGUE.size(); ++bit) {
        // Bit n selects catalogue entry n, so 5 (binary 101) gives entries 0 and 2. Different
        // numbers give different sets as long as the catalogue has an entry for each bit used;
        // 3200, the highest here, needs 12.
        if (number & (1ull << bit)) s.emplace(access::PERMISSION_CATALOGUE[bit]);
    }
    return s;
}

TEST(AccessCacheStore, ConcurrentRefreshesNeverLeaveAnOlderResult) {
    AccessCache cache;
    constexpr int kThreads = 16;
    constexpr int kPerThread = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> regressions{0};
    // Reads the applied number while the workers store. Seeing it fall even once would mean that
    // an older result replaced a newer one.
    std::thread watcher([&] {
        std::uint64_t last = 0;
        while (!stop) {
            auto now = cache.applied_generation();
            if (now < last) ++regressions;
            last = now;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < kPerThread; ++i) {
                auto number = cache.begin_refresh();
                // Work of random length between taking the number and storing.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
                cache.store(number, encode(number));
            }
        });
    }
    for (auto& t : threads) t.join();
    // The watcher is stopped only after the workers have joined, so it runs for as long as they
    // store.
    stop = true;
    watcher.join();
    // 16 threads with 200 refreshes each take the numbers 1 to 3200. Number 3200 can't be outdated
    // by any other, so its set must remain: 2048 + 1024 + 128, which is entries 11, 10 and 7.
    constexpr std::uint64_t total = kThreads * kPerThread;
    EXPECT_EQ(regressions.load(), 0);
    EXPECT_EQ(cache.applied_generation(), total);
    EXPECT_EQ(cache.permissions(), encode(total));
}

}  // namespace
