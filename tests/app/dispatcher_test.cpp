/*
 * Drives the dispatcher with small commands registered by the tests, then with the application's
 * core commands, and checks the value, code and parameters of each answer. `call` blocks until the
 * answer is there, while `invoke` returns at once and hands the answer to a callback. The
 * scheduling tests hold commands at a gate, count how many have started, and open the gate before
 * collecting the answers, since those would otherwise not come. Each setup builds its registry,
 * states, events and runtime before the dispatcher that is constructed from them.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/command_list.hpp"
#include "core/refusals.hpp"
#include "core/trace.hpp"
#include "db/sqlite.hpp"
#include "gated_command.hpp"
#include "platform/process.hpp"
#include "platform/url_scheme.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;

namespace {

// A registry of small commands that exercise each way of taking arguments.
struct DispatchFixture : ::testing::Test {
    core::CommandRegistry registry;
    core::SharedStates states;
    core::EventBus events;
    runtime::Runtime runtime{2, 2};
    // `SetUp` and some tests add commands after this is built and calls still find them, so the
    // dispatcher works on this very registry and not on a copy. Being declared after the four
    // members it is given, it is destroyed before them.
    app::Dispatcher dispatcher{registry, states, events, runtime};
    // Counts the bodies that got past reading their arguments. Only `get_role`, `two_args` and
    // `with_input` raise it, and it is atomic because calls may run on several threads.
    std::atomic<int> bodies{0};

    void SetUp() override {
        // The count goes up after the argument is read, so a refused argument leaves it unchanged.
        // The other counting commands keep the same order.
        registry.add("get_role", [this](core::CommandContext&, const core::Args& a) {
            auto id = a.required<std::string>("roleId");
            ++bodies;
            return Json("role:" + id);
        });
        registry.add("get_roles", [](core::CommandContext&, const core::Args&) { return Json::array(); });
        registry.add("two_args", [this](core::CommandContext&, const core::Args& a) {
            auto first = a.required<std::int64_t>("firstValue");
            auto second = a.required<std::string>("secondValue");
            ++bodies;
            return Json(std::to_string(first) + second);
        });
        // A missing key and a null both come back as no value, and the command answers null for
        // either.
        registry.add("maybe", [](core::CommandContext&, const core::Args& a) {
            auto v = a.optional<std::int64_t>("limit");
            return v ? Json(*v) : Json(nullptr);
        });
        // The callback reads the nested object. A failure inside it is reported against the outer
        // key, so a missing `first_name` reads as invalid args `input`.
        registry.add("with_input", [this](core::CommandContext&, const core::Args& a) {
            auto name = a.record<std::string>("input", [](const Json& v) {
                core::Fields f(v);
                return f.required<std::string>("first_name") + "/" + f.optional<std::string>("last_name").value_or("");
            });
            ++bodies;
            return Json(name);
        });
        // Nothing in this fixture puts a "pool" into the shared states, so the lookup itself
        // refuses and the `return` is not reached.
        registry.add("needs_state", [](core::CommandContext& cx, const core::Args&) {
            cx.state<std::string>("pool");
            return Json(true);
        });
        registry.add("fails", [](core::CommandContext&, const core::Args&) -> Json {
            throw core::coded_refusal("NOT_ALLOWED", "nothing to do");
        });
        // A standard exception carries no code of ours, so it stands for a fault inside a command
        // rather than a refusal.
        registry.add("throws_other", [](core::CommandContext&, const core::Args&) -> Json {
            throw std::out_of_range("index 4 is past the end");
        });
        // The array keeps a given null visible: it answers [null], which differs from a plain null
        // answer.
        registry.add("any_value", [](core::CommandContext&, const core::Args& a) {
            return Json::array({a.required<Json>("value")});
        });
        registry.add("coded", [](core::CommandContext&, const core::Args&) -> Json {
            throw core::CommandError("SOME_CODE", "Some words for people.", {"a", "b"});
        });
        // The numbers of these three constraint errors are SQLite extended result codes, whose low
        // byte is the primary code. 787 is 3 * 256 + 19, 2067 is 8 * 256 + 19 and 1299 is 5 * 256
        // + 19, so all share the constraint code 19 and differ only in the upper part.
        registry.add("db_foreign_key", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError("FOREIGN KEY constraint failed", 787);
        });
        registry.add("db_unique", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError("UNIQUE constraint failed: users.email", 2067);
        });
        registry.add("db_not_null", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError("NOT NULL constraint failed: users.email", 1299);
        });
        registry.add("db_disk",
                     [](core::CommandContext&, const core::Args&) -> Json { throw db::DbError("disk I/O error", 10); });
        // No result code is given here, unlike in the errors above.
        registry.add("db_own", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError("error occurred while decoding column \"total\": unexpected null");
        });
        registry.add("db_own_coded", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        });
        // Carries both a refusal and a result code. `FailuresCarryTheirCode` expects the refusal
        // to decide the answer, not the 5.
        registry.add("db_busy_coded", [](core::CommandContext&, const core::Args&) -> Json {
            throw db::DbError(core::refusal("DATABASE_FILE_KEPT_WRITING"), 5);
        });
        registry.add_sync("sync_cmd", [](core::CommandContext&, const core::Args&) { return Json("sync"); });
    }

    core::Answer call(const std::string& name, const std::string& body) {
        core::Payload p;
        // The JSON text is parsed here rather than built in C++, so a case can tell 5 from 1.0:
        // the first is refused as an integer, the second as a floating point number.
        p.value = core::parse_strict(body);
        return dispatcher.call(name, std::move(p));
    }
};

}  // namespace

// Names must match exactly, so a capital letter or a trailing space makes a command unknown.
// Arguments are read in the order of the body, which is why `two_args` with an empty object names
// only `firstValue`.
TEST_F(DispatchFixture, RefusalTexts) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;
    } cases[] = {
        {"Get_role", R"({"roleId":"a"})", "Command Get_role not found"},
        {"get_role ", R"({"roleId":"a"})", "Command get_role  not found"},
        {"get_rol", "{}", "Command get_rol not found"},
        {"get_role", "{}",
         "invalid args `roleId` for command `get_role`: command get_role missing required key roleId"},
        {"get_role", R"({"roleId":null})",
         "invalid args `roleId` for command `get_role`: invalid type: null, expected a string"},
        {"any_value", "{}",
         "invalid args `value` for command `any_value`: command any_value missing required key value"},
        {"get_role", R"({"roleId":5})",
         "invalid args `roleId` for command `get_role`: invalid type: integer `5`, expected a string"},
        {"two_args", "{}",
         "invalid args `firstValue` for command `two_args`: command two_args missing required key firstValue"},
        {"two_args", R"({"firstValue":1.0,"secondValue":"x"})",
         "invalid args `firstValue` for command `two_args`: invalid type: floating point `1.0`, expected i64"},
        {"with_input", R"({"input":{"last_name":"x"}})",
         "invalid args `input` for command `with_input`: missing field `first_name`"},
        {"with_input", R"({"input":{"first_name":7}})",
         "invalid args `input` for command `with_input`: invalid type: integer `7`, expected a string"},
        {"needs_state", "{}", "Talvenora is still starting, so this cannot be done yet. Try again in a moment."},
        {"fails", "{}", "NOT_ALLOWED: nothing to do"},
        // A fault's own words stay in the log (see FaultsAreLoggedNotShown).
        {"throws_other", "{}", "Something went wrong; the details are in the application log."},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.body);
        EXPECT_FALSE(a.ok) << c.name << " " << c.body;
        EXPECT_EQ(a.value, Json(c.error)) << c.name << " " << c.body;
    }
    EXPECT_EQ(bodies.load(), 0) << "a refused call must not run its body";
}

// Each command is called with an empty object. The parameters are the variable parts of the
// sentence, kept apart from it: for `get_role` they are the key and the reason, while the fixed
// sentences have none.
TEST_F(DispatchFixture, FailuresCarryTheirCode) {
    struct Case {
        const char* name;
        const char* error;
        const char* code;
        std::vector<std::string> params;
    } cases[] = {
        {"fails", "NOT_ALLOWED: nothing to do", "NOT_ALLOWED", {"nothing to do"}},
        {"coded", "Some words for people.", "SOME_CODE", {"a", "b"}},
        {"needs_state",
         "Talvenora is still starting, so this cannot be done yet. Try again in a moment.",
         "TALVENORA_STILL_STARTING",
         {}},
        {"get_role",
         "invalid args `roleId` for command `get_role`: command get_role missing required key roleId",
         "INVALID_ARGS",
         {"roleId", "command get_role missing required key roleId"}},
        {"throws_other", "Something went wrong; the details are in the application log.", "INTERNAL", {}},
        // The database's own words never reach people: a broken constraint is
        // a refusal in words, any other failure of the database a fault.
        {"db_foreign_key",
         "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload and "
         "try again.",
         "CONSTRAINT_FOREIGN_KEY",
         {}},
        {"db_unique", "This would repeat a record that already exists, so it was not saved.", "CONSTRAINT_UNIQUE", {}},
        {"db_not_null", "A required value is missing or not allowed, so this was not saved.", "CONSTRAINT_VALUE", {}},
        {"db_disk", "Something went wrong; the details are in the application log.", "INTERNAL", {}},
        // A text of our own is our program's fault; a failure a person can act
        // on is raised with its code, whatever the database's result code.
        {"db_own", "Something went wrong; the details are in the application log.", "INTERNAL", {}},
        {"db_own_coded",
         "no rows returned by a query that expected to return at least one row",
         "QUERY_RETURNED_NO_ROWS",
         {}},
        {"db_busy_coded",
         "the database file could not be held still for a copy: other programs keep writing to it",
         "DATABASE_FILE_KEPT_WRITING",
         {}},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, "{}");
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, Json(c.error)) << c.name;
        EXPECT_EQ(a.code, c.code) << c.name;
        EXPECT_EQ(a.params, c.params) << c.name;
    }
}

// Capturing starts before the calls and ends after all three, so one text holds every log line.
// Each fault must show the general sentence to the caller and its own words, with the command's
// name, in the log.
TEST_F(DispatchFixture, FaultsAreLoggedNotShown) {
    ::testing::internal::CaptureStderr();
    auto other = call("throws_other", "{}");
    auto disk = call("db_disk", "{}");
    auto own = call("db_own", "{}");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The body has only the error and its code: an empty parameter list adds no key.
    EXPECT_EQ(core::answer_body(other),
              R"({"error":"Something went wrong; the details are in the application log.","code":"INTERNAL"})");
    EXPECT_EQ(disk.code, "INTERNAL");
    EXPECT_NE(log.find("[command] throws_other failed: index 4 is past the end"), std::string::npos) << log;
    EXPECT_NE(log.find("[command] db_disk failed: disk I/O error"), std::string::npos) << log;
    EXPECT_EQ(own.code, "INTERNAL");
    EXPECT_NE(log.find("[command] db_own failed: error occurred while decoding column \"total\": unexpected null"),
              std::string::npos)
        << log;
}

// The counterpart of `RefusalTexts`: accepted arguments arrive with their types intact, as the
// number 3 and the text x joined into 3x show. A missing `last_name` becomes an empty text, hence
// the answer Ana/.
TEST_F(DispatchFixture, ValuesReachTheBody) {
    EXPECT_EQ(call("get_role", R"({"roleId":"a"})").value, "role:a");
    EXPECT_EQ(call("get_roles", "{}").value, Json::array());
    EXPECT_EQ(call("two_args", R"({"firstValue":3,"secondValue":"x"})").value, "3x");
    EXPECT_EQ(call("maybe", "{}").value, nullptr);
    EXPECT_EQ(call("maybe", R"({"limit":null})").value, nullptr);
    EXPECT_EQ(call("maybe", R"({"limit":4})").value, 4);
    EXPECT_EQ(call("maybe", "[1,2]").value, nullptr) << "a payload that is not an object has no keys";
    EXPECT_EQ(call("with_input", R"({"input":{"first_name":"Ana"}})").value, "Ana/");
    EXPECT_EQ(call("any_value", R"({"value":null})").value, Json::array({nullptr})) << "a present null is a value";
    EXPECT_EQ(call("sync_cmd", "{}").value, "sync");
}

TEST_F(DispatchFixture, BytesPayloadRefusedForKeyedArguments) {
    core::Payload p;
    // A raw payload has no keys to look up. The refusal has to say so instead of calling the key
    // missing, which would mislead a caller who sent bytes.
    p.is_raw = true;
    p.raw = "abc";
    auto a = dispatcher.call("get_role", std::move(p));
    EXPECT_EQ(a.value,
              "invalid args `roleId` for command `get_role`: command get_role expected a value for key roleId "
              "but the IPC call used a bytes payload");
}

TEST_F(DispatchFixture, FilterRefusesRegisteredNamesOnly) {
    // The filter returns an error to refuse a command and nothing to let it through. The arguments
    // of `get_role` below are valid, so its refusal comes from the filter alone, and the count of
    // 0 shows that the body did not run.
    dispatcher.set_permission_filter([](const std::string& name) -> std::optional<core::CommandError> {
        if (name == "get_role") return core::permission_refusal("roles:view");
        return std::nullopt;
    });
    EXPECT_EQ(call("get_role", R"({"roleId":"a"})").value, "PERMISSION_DENIED: roles:view");
    EXPECT_EQ(call("nope", "{}").value, "Command nope not found");
    EXPECT_EQ(call("get_roles", "{}").value, Json::array());
    EXPECT_EQ(bodies.load(), 0);
}

TEST_F(DispatchFixture, ConcurrentCallsAreEachAnswered) {
    std::vector<std::future<core::Answer>> answers;
    // Fifty threads share a runtime built with two workers of each kind, so calls overlap and
    // queue. Each call sends its own number, and comparing answer i with role:i would reveal
    // answers handed to the wrong caller. Without `std::launch::async` a call could be put off
    // until `get()` and the calls would run one after another.
    for (int i = 0; i < 50; ++i) {
        answers.push_back(std::async(
            std::launch::async, [this, i] { return call("get_role", R"({"roleId":")" + std::to_string(i) + "\"}"); }));
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(answers[i].get().value, "role:" + std::to_string(i));
}

TEST_F(DispatchFixture, SynchronousCommandsRunOneAtATime) {
    std::atomic<int> running{0}, most{0};
    registry.add_sync("slow_sync", [&](core::CommandContext&, const core::Args&) {
        int now = ++running;
        // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`,
        // so the loop tries again only while `now` is still larger: with 1 stored and `now` at 2
        // it writes 2, and a thread holding 1 then leaves it alone.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The pause keeps each body running long enough for a second one to overlap it, if the
        // dispatcher let it start.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --running;
        return Json(true);
    });
    std::vector<std::future<core::Answer>> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(std::async(std::launch::async, [this] { return call("slow_sync", "{}"); }));
    // Waiting for all four answers also keeps the counters alive, since the command refers to
    // these local variables.
    for (auto& a : answers) EXPECT_EQ(a.get().value, true);
    EXPECT_EQ(most.load(), 1) << "two synchronous commands ran at once";
}

// A command that touches no database file is answered while database work
// holds every worker it may and more of it waits in the queue.
TEST_F(DispatchFixture, CommandsThatTouchNoDatabaseDoNotWaitBehindOthers) {
    talvenora::testing::GatedCommand slow_db;
    slow_db.add_to(registry, "slow_db");
    registry.add("get_startup_warning", [](core::CommandContext&, const core::Args&) { return Json("none"); });
    // The test depends on this name being exempt from the database limit. As an ordinary command
    // it would queue behind the gated calls and time out below.
    ASSERT_TRUE(app::Dispatcher::touches_no_database("get_startup_warning"));
    std::vector<std::future<core::Answer>> slow;
    for (int i = 0; i < 6; ++i)
        slow.push_back(std::async(std::launch::async, [this] { return call("slow_db", "{}"); }));
    // Waits up to about one second (200 pauses of 5 ms) for both workers to be taken. Of the six
    // calls, four are then still waiting.
    for (int i = 0; i < 200 && slow_db.started.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slow_db.started.load(), 2);  // the fixture's runtime has two workers for such work
    for (int i = 0; i < 3; ++i) {
        auto quick = std::async(std::launch::async, [this] { return call("get_startup_warning", "{}"); });
        ASSERT_EQ(quick.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "call " << i;
        EXPECT_EQ(quick.get().value, "none");
    }
    // The gate must open before the answers are collected, or `get()` would wait for commands that
    // are still held.
    slow_db.open();
    for (auto& a : slow) EXPECT_EQ(a.get().value, true);
}

// Figures counted over many rows take two workers at most: a quick read asked
// while more of them wait runs on a worker left free, and the waiting ones
// are each answered in turn.
TEST(FigureReads, AQuickReadDoesNotWaitBehindFigures) {
    core::CommandRegistry registry;
    core::SharedStates states;
    core::EventBus events;
    // The second number is the count of workers for database commands. With three of them and at
    // most two given to figures, one stays free for the quick read.
    runtime::Runtime runtime{1, 3};
    app::Dispatcher dispatcher{registry, states, events, runtime};
    talvenora::testing::GatedCommand figures;
    figures.add_to(registry, "get_financial_trends");
    registry.add("get_staff_members", [](core::CommandContext&, const core::Args&) { return Json::array(); });
    ASSERT_TRUE(app::Dispatcher::counts_figures("get_financial_trends"));
    ASSERT_FALSE(app::Dispatcher::counts_figures("get_staff_members"));
    // `call` blocks, so each question gets a thread of its own. The name is captured by value
    // because that thread can outlive the parameter.
    auto ask = [&](const std::string& name) {
        return std::async(std::launch::async, [&dispatcher, name] { return dispatcher.call(name, Json::object()); });
    };
    std::vector<std::future<core::Answer>> slow;
    for (int i = 0; i < 6; ++i) slow.push_back(ask("get_financial_trends"));
    for (int i = 0; i < 400 && figures.started.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 3; ++i) {
        auto quick = ask("get_staff_members");
        ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "call " << i;
        EXPECT_EQ(quick.get().value, Json::array());
    }
    // Still two after three quick reads have been answered. A free worker was there all along, so
    // the limit on figures holds the other four back.
    EXPECT_EQ(figures.started.load(), 2);  // the others wait for a turn, not for a worker
    figures.open();
    for (auto& a : slow) EXPECT_EQ(a.get().value, true);
    // All six have run once the gate is open, so the four that waited were not dropped.
    EXPECT_EQ(figures.started.load(), 6);
}

// A dispatcher whose figure commands are asked from the test's thread, so
// that they reach the lane in the order asked; `answers` holds their answers.
struct AskedInOrder {
    core::CommandRegistry registry;
    core::SharedStates states;
    core::EventBus events;
    // Six workers are more than the tests below can occupy: two reports and three trends held
    // together would take five. A figure that does not start is therefore waiting for a turn, not
    // for a worker.
    runtime::Runtime runtime{1, 6};
    app::Dispatcher dispatcher{registry, states, events, runtime};
    std::vector<std::future<core::Answer>> answers;
    void ask(const std::string& name) {
        // The promise is shared because the callback can run after `ask` has returned and must
        // still find it.
        auto done = std::make_shared<std::promise<core::Answer>>();
        answers.push_back(done->get_future());
        core::Payload payload;
        payload.value = Json::object();
        // `invoke` does not wait for the command, so successive calls from one thread enter the
        // lane in exactly that order. Asking from separate threads would leave the order to
        // chance.
        dispatcher.invoke(name, std::move(payload), [done](core::Answer a) { done->set_value(std::move(a)); });
    }
    // Polls for up to about ten seconds (2000 pauses of 5 ms) and then reads the counter once
    // more, so a start during the last pause still counts.
    static bool reached(const std::atomic<int>& started, int n) {
        for (int i = 0; i < 2000 && started.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return started.load() >= n;
    }
};

// The two six-month trends and the six months' materials usage share one
// read of their months: when one takes its turn, the others waiting in line
// start beside it, not after the figure queued between them.
TEST(FigureReads, TheTwoTrendsRunTogether) {
    AskedInOrder lane;
    // Three commands are registered on the `trends` gate, so its counter adds them up: 3 means
    // that each of them is running.
    talvenora::testing::GatedCommand reports, trends, ledger;
    reports.add_to(lane.registry, "get_report_figures");
    trends.add_to(lane.registry, "get_monthly_trends");
    trends.add_to(lane.registry, "get_financial_trends");
    trends.add_to(lane.registry, "get_monthly_material_usage");
    ledger.add_to(lane.registry, "get_invoice_ledger");
    lane.ask("get_report_figures");
    lane.ask("get_report_figures");
    ASSERT_TRUE(AskedInOrder::reached(reports.started, 2));
    // In line, in this order, while both turns are taken.
    lane.ask("get_monthly_trends");
    lane.ask("get_invoice_ledger");
    lane.ask("get_monthly_material_usage");
    lane.ask("get_financial_trends");
    // Both reports are still held here, so a trend that had started would have gone past the limit
    // of two turns.
    EXPECT_EQ(trends.started.load(), 0);
    // Opening the reports frees two turns. The monthly trend takes one and draws in the material
    // usage and the financial trend from behind the ledger, and the ledger takes the other. With
    // `trends` and `ledger` still shut, that makes four commands running on two turns. If each
    // trend needed its own turn, the trend counter would stop at 1.
    reports.open();
    EXPECT_TRUE(AskedInOrder::reached(ledger.started, 1));
    EXPECT_TRUE(AskedInOrder::reached(trends.started, 3)) << "a figure of the same months waited for a turn of its own";
    trends.open();
    ledger.open();
    for (auto& a : lane.answers) EXPECT_EQ(a.get().value, true);
}

// A trend that has ended gives its place back: a trend asked later, while
// both turns are taken by other figures, waits for a turn of its own instead
// of running beside one that is long gone.
TEST(FigureReads, AnEndedTrendLeavesNoPlaceBehind) {
    AskedInOrder lane;
    talvenora::testing::GatedCommand first, reports, later;
    first.add_to(lane.registry, "get_monthly_trends");
    reports.add_to(lane.registry, "get_report_figures");
    later.add_to(lane.registry, "get_financial_trends");
    // The gate opens beforehand because the next line blocks until the trend has ended. Only after
    // that do the reports take both turns.
    first.open();
    EXPECT_EQ(lane.dispatcher.call("get_monthly_trends", Json::object()).value, true);
    lane.ask("get_report_figures");
    lane.ask("get_report_figures");
    ASSERT_TRUE(AskedInOrder::reached(reports.started, 2));
    lane.ask("get_financial_trends");
    // A wait for something that must not happen: the trend stays in line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(later.started.load(), 0) << "the ended trend still counted as running";
    // With the turns free again the same trend starts, which shows that it was waiting in line and
    // had not been lost.
    reports.open();
    EXPECT_TRUE(AskedInOrder::reached(later.started, 1));
    later.open();
    for (auto& a : lane.answers) EXPECT_EQ(a.get().value, true);
}

// The core commands behind the real dispatcher, in a temporary home.
struct CoreCommands {
    // Declared first, so the temporary home exists before any other member is built and outlives
    // them all.
    talvenora::testing::TempHome home;
    core::CommandRegistry registry;
    core::SharedStates states;
    core::EventBus events;
    runtime::Runtime rt{1, 1};
    app::Dispatcher d;
    // Members are built in the order they are declared, so the registry is ready when the
    // initializer fills it, and the dispatcher receives it with the core commands already in
    // place.
    CoreCommands() : d(with_core_commands(registry), states, events, rt) {}
    static core::CommandRegistry& with_core_commands(core::CommandRegistry& r) {
        app::register_core_commands(r);
        return r;
    }
};

TEST(TraceFrontend, WritesItsLineThroughTheRealRegistry) {
    CoreCommands cc;
    auto& home = cc.home;
    core::set_trace_folder(home.tmp_dir());
    auto& d = cc.d;

    EXPECT_EQ(d.call("trace_frontend", Json{{"event", "click"}, {"detail", ""}}).value, nullptr);
    auto missing = d.call("trace_frontend", Json{{"event", "x"}});
    EXPECT_EQ(missing.value,
              "invalid args `detail` for command `trace_frontend`: command trace_frontend missing required key detail");
    auto log = talvenora::testing::read_file(core::trace_log_path());
    // An empty detail is accepted and still leaves its separator, with the space after it, at the
    // end of the line. The call without the key is refused and must leave no trace at all.
    EXPECT_NE(log.find(" fe:click :: \n"), std::string::npos) << log;
    EXPECT_EQ(log.find("fe:x"), std::string::npos) << "a refused call writes nothing";
    core::set_trace_folder({});
}

TEST(LogDir, AnswersTheFolderOrRefusesOneThatIsNotText) {
    CoreCommands cc;
    auto& home = cc.home;
    auto& d = cc.d;

    auto dir = d.call("get_log_dir", Json::object());
    ASSERT_TRUE(dir.ok) << dir.value;
    EXPECT_EQ(dir.value, (home.state_dir() / "com.quill-fen.talvenora" / "logs").string());
    // The answer is more than a path: the folder exists by the time the command returns.
    EXPECT_TRUE(std::filesystem::is_directory(dir.value.get<std::string>()));

    // The byte 0xFF cannot occur in UTF-8, so this path cannot be given as JSON text. The new
    // value takes effect on the next call, so the folder is worked out anew for each question.
    setenv("XDG_STATE_HOME", (home.root() / "st\xff").c_str(), 1);
    auto bad = d.call("get_log_dir", Json::object());
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "Log dir contains invalid UTF-8");
}

TEST(SsoHandoff, AvailableWhenTheSchemeOpensThisVeryExecutable) {
    CoreCommands cc;
    auto& home = cc.home;
    auto& d = cc.d;
    // Asks anew each time, because the answer has to follow the desktop file as the test changes
    // it.
    auto available = [&] { return d.call("sso_handoff_available", Json::object()).value; };
    auto entry = home.data_dir() / "applications" / platform::kSchemeDesktopFile;

    EXPECT_EQ(available(), false) << "no handler registered";
    platform::register_url_scheme(platform::current_executable());
    EXPECT_EQ(available(), true);
    // Registering again replaces the earlier entry: the scheme has a handler, but it no longer
    // leads to the running program.
    platform::register_url_scheme("/opt/elsewhere/talvenora");
    EXPECT_EQ(available(), false) << "the scheme opens another executable";

    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nMimeType=x-scheme-handler/talvenora;\n", true},      // no command to read
        {"[Desktop Entry]\nType=Application\nExec=talvenora %u\nMimeType=text/plain;\n", false},  // not a handler
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the command reads it. Truncating removes what the previous case or registration
        // left.
        std::ofstream(entry, std::ios::trunc) << c.text;
        EXPECT_EQ(available(), c.expected) << c.text;
    }
}

TEST(LogDir, AFolderThatCannotBeCreatedIsStillAnswered) {
    CoreCommands cc;
    auto& home = cc.home;
    auto& d = cc.d;
    // The state folder is a file, so nothing can be made beneath it.
    auto blocked = home.root() / "state-is-a-file";
    std::ofstream(blocked) << "x";
    setenv("XDG_STATE_HOME", blocked.c_str(), 1);

    auto dir = d.call("get_log_dir", Json::object());
    // Failing to create the folder is no refusal: the path is still readable text and can tell the
    // user where the log would be.
    EXPECT_TRUE(dir.ok) << dir.value;
    EXPECT_EQ(dir.value, (blocked / "com.quill-fen.talvenora" / "logs").string());
}

TEST(LogDir, OpenShowsTheFolderOrSaysWhyItCannot) {
    CoreCommands cc;
    auto& home = cc.home;
    auto& d = cc.d;
    // Copied into a string because the pointer from `getenv` may no longer be valid once `setenv`
    // has changed the variable.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto bin = home.root() / "bin";
    std::filesystem::create_directories(bin);

    // No opener installed: the refusal says so.
    setenv("PATH", bin.c_str(), 1);
    auto refused = d.call("open_log_dir", Json::object());
    EXPECT_FALSE(refused.ok);
    // `rfind` from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(refused.value.get<std::string>().rfind("Could not open the log folder: ", 0), 0u) << refused.value;

    // An opener that notes what it was asked to show.
    auto shown = home.root() / "shown.txt";
    {
        // The inner block closes the script before it is run. An unfinished write could leave it
        // incomplete, and Linux refuses to execute a file that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        // The script writes to a .part file and then renames it, so `shown.txt` appears only when
        // it is complete. It names /bin/mv in full because the search path holds nothing but the
        // test's own folder at that point.
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << shown.string() << ".part' && exec /bin/mv '" << shown.string()
               << ".part' '" << shown.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    auto opened = d.call("open_log_dir", Json::object());
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value, nullptr);
    // The command may answer before the opener has finished, so the test waits up to about five
    // seconds for its note.
    for (int i = 0; i < 500 && !std::filesystem::exists(shown); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(talvenora::testing::read_file(shown), (home.state_dir() / "com.quill-fen.talvenora" / "logs").string());
}
