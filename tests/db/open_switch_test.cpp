// Switching databases, the start-up database task and the commands of the
// database core, through the real command registry.
#include <string>
#include <thread>
#include <vector>

#include "core/command.hpp"
#include "core/trace.hpp"
#include "db/commands.hpp"
#include "db/hooks.hpp"
#include "db/startup.hpp"
#include "db_fixture.hpp"
#include "runtime/runtime.hpp"

using namespace talvenora;
using namespace talvenora::db;
using namespace talvenora::db::testing;

namespace {

class CommandTest : public DbTest {
protected:
    core::CommandRegistry registry;
    void SetUp() override {
        register_db_commands(registry);
        register_startup_states(states);
    }
    // Runs a command by name with JSON text arguments; returns the result, or
    // the error text prefixed with "error: ".
    std::string call(const std::string& name, const std::string& args = "{}") {
        const auto* entry = registry.find(name);
        if (!entry) return "error: no command " + name;
        core::Payload payload;
        payload.value = core::parse_strict(args);
        core::Args a(name, payload);
        core::CommandContext cx(states, events, name);
        try {
            return core::dump_compact(entry->handler(cx, a));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
};

}  // namespace

TEST_F(CommandTest, SwitchMovesEveryStateToTheOrganizationFile) {
    // What the window hears: each switched database once it is open.
    std::vector<std::string> opened;
    events.subscribe([&](const std::string& name, const core::Json& payload) {
        if (name == "db://opened") opened.push_back(core::dump_compact(payload));
    });
    EXPECT_EQ(call("get_current_database_info"), "null");
    open_database(std::nullopt, states, &events);
    const std::string personal = (app_dir() / "personal.db").string();
    EXPECT_EQ(call("get_current_database_info"),
              core::dump_compact(core::Json{{"organization_id", nullptr}, {"db_path", personal}}));
    // Watched, not held: a holder keeps a replaced pool open until it lets go.
    std::weak_ptr<Pool> personal_pool = current_pool(states);

    EXPECT_EQ(call("switch_organization_database", R"({"organizationId": "org-1"})"),
              R"("Switched to database: org-1.db")");
    const std::string org = (app_dir() / "org-1.db").string();
    EXPECT_EQ(call("get_current_database_info"),
              core::dump_compact(core::Json{{"organization_id", "org-1"}, {"db_path", org}}));
    auto org_pool = current_pool(states);
    EXPECT_NE(org_pool, personal_pool.lock());
    EXPECT_EQ(org_pool->path(), app_dir() / "org-1.db");
    // The replaced pool is closed in the background once nobody holds it.
    const auto closed = [&] {
        auto p = personal_pool.lock();
        return !p || p->is_closed();
    };
    for (int i = 0; i < 200 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed());

    // The organization chat room exists once, with the id every computer derives.
    const std::string room = core::sha256_hex("chat:org:org-1");
    EXPECT_EQ(org_pool->query_int("SELECT COUNT(*) FROM chat_rooms"), 1);
    {
        auto c = org_pool->acquire();
        auto st = c->prepare("SELECT id, kind FROM chat_rooms");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), room);
        EXPECT_EQ(st.text(1), "org");
        c->execute("UPDATE chat_rooms SET title = 'Front desk'");
    }
    // Opening the same organization again keeps the row as it is.
    EXPECT_EQ(call("switch_organization_database", R"({"organizationId": "org-1"})"),
              R"("Switched to database: org-1.db")");
    EXPECT_EQ(current_pool(states)->query_int("SELECT COUNT(*) FROM chat_rooms WHERE title = 'Front desk'"), 1);
    // The personal database has no organization room.
    EXPECT_EQ(call("switch_organization_database", R"({"organizationId": null})"),
              R"("Switched to database: personal.db")");
    EXPECT_EQ(current_pool(states)->query_int("SELECT COUNT(*) FROM chat_rooms"), 0);
    EXPECT_EQ(opened, (std::vector<std::string>{R"({"organizationId":"org-1"})", R"({"organizationId":"org-1"})",
                                                R"({"organizationId":null})"}));
}

// A first open runs every migration step and must leave them on disk: the
// database file itself (without its log) already holds the finished schema,
// and the pool that commands use still waits for the disk on every commit.
TEST_F(CommandTest, AFirstOpenLeavesTheMigratedSchemaInTheFileAndCommitsStillWaitForTheDisk) {
    EXPECT_EQ(call("switch_organization_database", R"({"organizationId": "org-new"})"),
              R"("Switched to database: org-new.db")");
    auto pool = current_pool(states);
    {
        auto first = pool->acquire();
        auto second = pool->acquire();  // a connection opened after the migration as well
        EXPECT_EQ(first->query_int("PRAGMA synchronous"), 2);
        EXPECT_EQ(second->query_int("PRAGMA synchronous"), 2);
    }
    const auto copy = app_dir() / "file-only.db";
    std::filesystem::copy_file(app_dir() / "org-new.db", copy);
    ConnectOptions o = db_connect_options("sqlite:" + copy.string() + "?mode=rw");
    o.wal = false;
    Connection c = Connection::open(o);
    EXPECT_EQ(c.query_int("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'chat_rooms'"), 1);
}

TEST_F(CommandTest, AFailedSwitchKeepsThePreviousDatabase) {
    open_database(std::nullopt, states, &events);
    int opened = 0;
    events.subscribe([&](const std::string& name, const core::Json&) { opened += name == "db://opened"; });
    auto before = current_pool(states);
    {
        auto newer = raw_pool("org-new.db");
        newer->execute("PRAGMA user_version = 100");
    }
    // The file's own refusal, with its code, is what the switch answers.
    EXPECT_EQ(call("switch_organization_database", R"({"organizationId": "org-new"})"),
              "error: Database file was created by a newer Talvenora version (schema v100, this app supports v99). "
              "Update Talvenora or restore from a compatible backup.");
    EXPECT_EQ(current_pool(states), before);
    EXPECT_FALSE(current_database(states)->organization_id);
    EXPECT_FALSE(before->is_closed());
    EXPECT_EQ(opened, 0);  // nothing new is open
}

TEST_F(CommandTest, OrganizationIdsThatAreNoFileNameAreRefused) {
    open_database(std::nullopt, states, &events);
    for (const char* id : {"../escape", "a/b", "..", "", "personal", "attachments", "bad name", "x.db", "ü"}) {
        SCOPED_TRACE(id);
        core::Json args{{"organizationId", id}};
        const std::string got = call("switch_organization_database", core::dump_compact(args));
        EXPECT_EQ(got.rfind("error: The organization id cannot name a database file", 0), 0u) << got;
    }
    // Nothing was created outside or inside the folder for them.
    EXPECT_FALSE(std::filesystem::exists(app_dir().parent_path() / "escape.db"));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(app_dir())) {
        const std::string name = e.path().filename().string();
        files += e.is_regular_file() && name != "personal.db-wal" && name != "personal.db-shm" ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);  // personal.db (with its write-ahead log while open)
    EXPECT_TRUE(is_safe_organization_id("3f2a9c1e-77b0-4c1d-9a51-0c8e6f1d2b3a"));
}

TEST_F(CommandTest, ConcurrentSwitchesLeaveBothStatesOnOneFile) {
    open_database(std::nullopt, states, nullptr);
    std::vector<std::thread> threads;
    for (const char* org : {"org-a", "org-b", "org-c"}) {
        threads.emplace_back([&, org] { switch_organization_database(std::string(org), states, events); });
    }
    for (auto& t : threads) t.join();
    auto current = current_database(states);
    ASSERT_TRUE(current);
    EXPECT_EQ(current_pool(states)->path(), current->path);
    EXPECT_EQ(current->path, app_dir() / (*current->organization_id + ".db"));
}

TEST_F(CommandTest, StartupStatesAndTheirCommands) {
    EXPECT_EQ(call("get_startup_error"), "null");
    EXPECT_EQ(call("get_startup_warning"), "null");
    EXPECT_EQ(call("dismiss_startup_warning"), "null");
    states.try_get<StartupWarningState>()->set({"restore_imaging_missing", std::nullopt});
    EXPECT_EQ(call("get_startup_warning"), R"({"code":"restore_imaging_missing","detail":null})");
    EXPECT_EQ(call("get_startup_warning"), R"({"code":"restore_imaging_missing","detail":null})");
    EXPECT_EQ(call("dismiss_startup_warning"), "null");
    EXPECT_EQ(call("get_startup_warning"), "null");
    states.try_get<StartupWarningState>()->set({"restore_imaging_failed", "disk full"});
    EXPECT_EQ(call("get_startup_warning"), R"({"code":"restore_imaging_failed","detail":"disk full"})");
}

TEST_F(CommandTest, StartupTaskOpensThePersonalDatabase) {
    startup_database_task(states, events);
    EXPECT_EQ(call("get_startup_error"), "null");
    EXPECT_EQ(call("get_current_database_info"),
              core::dump_compact(
                  core::Json{{"organization_id", nullptr}, {"db_path", (app_dir() / "personal.db").string()}}));
    EXPECT_EQ(current_pool(states)->query_int("PRAGMA user_version"), 99);
}

TEST_F(CommandTest, StartupTaskReportsAFailedOpenWithThePreviousCrash) {
    core::set_trace_folder(home.tmp_dir());
    std::ofstream(core::crash_log_path()) << "\n  panicked at main.cpp:12  \n";
    {
        auto newer = raw_pool("personal.db");
        newer->execute("PRAGMA user_version = 100");
    }
    startup_database_task(states, events);
    EXPECT_FALSE(std::filesystem::exists(core::crash_log_path()));
    EXPECT_EQ(*states.try_get<StartupErrorState>()->get(),
              "Failed to initialize database: Database file was created by a newer Talvenora version (schema v100, "
              "this app supports v99). Update Talvenora or restore from a compatible backup.\n\nThe previous launch "
              "also crashed before the UI could load:\npanicked at main.cpp:12");
    EXPECT_FALSE(current_pool(states));
    core::set_trace_folder({});
}

TEST(StartupTimeout, AnOpenPastTheLimitIsReportedAndNeverPublished) {
    // The states outlive the test: the abandoned open may finish after it.
    static talvenora::testing::TempHome home_storage;
    static core::SharedStates states_storage;
    static core::EventBus events_storage;
    auto* home = &home_storage;
    auto* states = &states_storage;
    auto* events = &events_storage;
    // An abandoned open is handed to the runtime's tasks, whose close waits for its end.
    runtime::Runtime rt;
    states->manage(std::shared_ptr<runtime::Runtime>(&rt, [](runtime::Runtime*) {}));
    // Another connection holds the file exclusively, so the open waits on it.
    auto holder = Connection::open(
        db_connect_options("sqlite:" + (platform::app_data_dir() / "personal.db").string() + "?mode=rwc"));
    holder.execute(
        "PRAGMA locking_mode = EXCLUSIVE; CREATE TABLE hold (v INTEGER); BEGIN EXCLUSIVE; INSERT INTO hold VALUES (1)");
    startup_database_task(*states, *events, std::chrono::milliseconds(300));
    EXPECT_EQ(*states->try_get<StartupErrorState>()->get(),
              "Database initialization timed out after 60 seconds. Check that the app data directory is reachable.");
    holder.execute("COMMIT");
    holder.close();
    // The abandoned open stops before publishing anything.
    rt.tasks().close();
    EXPECT_FALSE(current_pool(*states));
    (void)home;
}

TEST(StartupTimeout, AnOpenAbandonedWhileItSweepsNeverPublishes) {
    // The states outlive the test: the abandoned open finishes after it.
    static talvenora::testing::TempHome home_storage;
    static core::SharedStates states_storage;
    static core::EventBus events_storage;
    runtime::Runtime rt;
    states_storage.manage(std::shared_ptr<runtime::Runtime>(&rt, [](runtime::Runtime*) {}));
    {
        core::SharedStates earlier;
        open_database(std::nullopt, earlier, nullptr);  // the file is at version 99: reopening is quick
    }
    // The migrations finish within the limit; the legacy sweep outlasts it.
    hooks().sweep_legacy_documents = [](const std::filesystem::path&, const std::shared_ptr<Pool>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    startup_database_task(states_storage, events_storage, std::chrono::milliseconds(500));
    EXPECT_EQ(*states_storage.try_get<StartupErrorState>()->get(),
              "Database initialization timed out after 60 seconds. Check that the app data directory is reachable.");
    // The abandoned open has ended before the checks: the runtime's tasks hold it.
    rt.tasks().close();
    hooks().sweep_legacy_documents = nullptr;
    EXPECT_FALSE(current_pool(states_storage));
    EXPECT_FALSE(current_database(states_storage));
    (void)home_storage;
}

TEST(StartupTimeout, AnOpenThatPublishedBeforeTheLimitEndedIsReportedAsOpened) {
    // The states outlive the test in case the open outlives it.
    static talvenora::testing::TempHome home_storage;
    static core::SharedStates states_storage;
    static core::EventBus events_storage;
    {
        core::SharedStates earlier;
        open_database(std::nullopt, earlier, nullptr);  // the file is at version 99: reopening is quick
    }
    // The database is published within the limit; the recovery-file refresh
    // that follows publication outlasts it.
    hooks().write_recovery_blob = [](const std::filesystem::path&, const SecretBytes&, const SecretBytes&, bool) {};
    hooks().held_owner_recovery_key = []() -> std::optional<SecretBytes> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::nullopt;
    };
    startup_database_task(states_storage, events_storage, std::chrono::milliseconds(500));
    hooks().held_owner_recovery_key = nullptr;
    hooks().write_recovery_blob = nullptr;
    // The error state and the published database agree: it opened.
    EXPECT_FALSE(states_storage.try_get<StartupErrorState>()->get());
    ASSERT_TRUE(current_pool(states_storage));
    EXPECT_EQ(current_pool(states_storage)->query_int("PRAGMA user_version"), 99);
    ASSERT_TRUE(current_database(states_storage));
    EXPECT_EQ(current_database(states_storage)->path, platform::app_data_dir() / "personal.db");
    (void)home_storage;
}
