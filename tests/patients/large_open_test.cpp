// Opening a practice never waits on work it can do once it is open: a command
// asked while the open runs is told so in a sentence, and a large practice
// whose search table must be made again opens at once, its search saying it
// is being prepared until the table is filled behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "db/database.hpp"
#include "db/hooks.hpp"
#include "db/startup.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using namespace std::chrono_literals;
using core::Json;

namespace {

// A gate one thread stops at until another opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
    void stop_here() {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool wait_reached() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 120s, [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class LargeOpen : public ::testing::Test {
protected:
    ::talvenora::testing::TempHome home;
    app::Application app;
};

TEST_F(LargeOpen, ACommandAskedWhileThePracticeOpensIsAnsweredWithASentence) {
    // The open stops at its last step before publishing the practice.
    Gate gate;
    auto sweep = db::hooks().sweep_legacy_documents;
    db::hooks().sweep_legacy_documents = [&](const std::filesystem::path& dir, const std::shared_ptr<db::Pool>& pool) {
        gate.stop_here();
        if (sweep) sweep(dir, pool);
    };
    std::thread opener([&] { db::startup_database_task(app.states, app.events); });
    ASSERT_TRUE(gate.wait_reached());
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"get_patients", Json::object()},
             {"search_patients_page", {{"query", "a"}, {"limit", 100}}},
             {"create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}}}}) {
        core::Answer a = app.dispatcher.call(command, args);
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.code, "DATABASE_STILL_OPENING") << command << " " << a.value.dump();
        EXPECT_EQ(a.value, Json("The practice's data is still being opened. Try again in a moment.")) << command;
    }
    gate.release();
    opener.join();
    db::hooks().sweep_legacy_documents = sweep;
    core::Answer after = app.dispatcher.call("get_patients", Json::object());
    EXPECT_TRUE(after.ok) << after.value.dump();
}

TEST_F(LargeOpen, ALargePracticeOpensAtOnceAndItsSearchIsFilledBehindIt) {
    // A practice larger than the open fills at once, whose search objects
    // differ from this program's (a trigger is missing, as after a restore
    // of an older file).
    constexpr int kPatients = 2'500;
    {
        core::SharedStates earlier;
        auto pool = db::open_database(std::nullopt, earlier, nullptr);
        pool->execute(
            "INSERT INTO patients (id, first_name, last_name, phone, created_at, updated_at) WITH RECURSIVE n(i) AS "
            "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kPatients) +
            ") SELECT 'p-' || i, 'Nombre' || i, CASE WHEN i = 2400 THEN 'González' ELSE 'Apellido' || i END, "
            "'55 ' || (1000000 + i), 'now', 'now' FROM n");
        pool->execute("DROP TRIGGER patients_search_au");
        pool->close();
    }

    // The fill announces itself before its first step, and is held there.
    // What the listener touches is shared with it, since the fill may still
    // announce after a failed check has ended the test.
    struct Watch {
        Gate gate;
        std::mutex mutex;
        std::condition_variable ready_cv;
        std::vector<Json> progress;
    };
    auto watch = std::make_shared<Watch>();
    app.events.subscribe([watch](const std::string& name, const Json& payload) {
        if (name != "db://search-index-progress") return;
        bool first = false;
        {
            std::lock_guard lock(watch->mutex);
            first = watch->progress.empty();
            watch->progress.push_back(payload);
            watch->ready_cv.notify_all();
        }
        if (first) watch->gate.stop_here();
    });
    Gate& gate = watch->gate;
    db::startup_database_task(app.states, app.events);
    ASSERT_TRUE(gate.wait_reached());

    // Open, with the table still empty: the search says so, the list answers.
    const char* preparing =
        "The patient search is being prepared and will be ready in a moment. The patient list can be used meanwhile.";
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, Json>>{{"search_patients", {{"query", "gonzalez"}}},
                                                   {"search_patients_count", {{"query", "a"}}},
                                                   {"search_patients_page", {{"query", "55 100"}, {"limit", 100}}}}) {
        core::Answer a = app.dispatcher.call(command, args);
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.code, "PATIENT_SEARCH_BEING_PREPARED") << command << " " << a.value.dump();
        EXPECT_EQ(a.value, Json(preparing)) << command;
    }
    core::Answer page =
        app.dispatcher.call("get_patients_page", Json{{"list", "active"}, {"limit", 2}, {"offset", 0}}).with_value();
    ASSERT_TRUE(page.ok) << page.value.dump();
    EXPECT_EQ(page.value["total"], kPatients);
    EXPECT_EQ(page.value["patients"][0]["last_name"], "Apellido1");

    // Writes made while the table fills are kept by the triggers, and the
    // fill neither repeats nor brings back what they changed.
    core::Answer created =
        app.dispatcher.call("create_patient", Json{{"input", {{"first_name", "Nueva"}, {"last_name", "Durante"}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    ASSERT_TRUE(app.dispatcher.call("delete_patient", Json{{"id", "p-7"}}).ok);
    ASSERT_TRUE(
        app.dispatcher.call("update_patient", Json{{"id", "p-2000"}, {"input", {{"last_name", "Cambiado"}}}}).ok);

    gate.release();
    {
        std::unique_lock lock(watch->mutex);
        const auto& progress = watch->progress;
        ASSERT_TRUE(watch->ready_cv.wait_for(lock, 300s,
                                             [&] { return !progress.empty() && progress.back()["ready"] == true; }));
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1]["done"].get<std::int64_t>(), progress[i]["done"].get<std::int64_t>());
        EXPECT_EQ(progress.back()["done"], progress.back()["total"]);
    }

    auto count = [&](const std::string& query) {
        core::Answer a = app.dispatcher.call("search_patients_count", Json{{"query", query}});
        EXPECT_TRUE(a.ok) << query << " " << a.value.dump();
        return a.value;
    };
    EXPECT_EQ(count(""), kPatients);  // one created, one deleted
    EXPECT_EQ(count("gonzalez"), 1);
    EXPECT_EQ(count("durante"), 1);
    EXPECT_EQ(count("cambiado"), 1);
    EXPECT_EQ(count("apellido2000"), 0);
    EXPECT_EQ(count("apellido7"), 110);  // 7, 70-79 and 700-799, without p-7
}

}  // namespace
