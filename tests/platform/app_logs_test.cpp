// The interface's log store: pruning, the file's form, damaged files, and a
// crash in the middle of a save.
#include "app/app_logs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/command_list.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "platform/file_util.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// 2026-03-10T12:00:00Z
const core::TimePoint kNow = core::TimePoint(std::chrono::seconds(1773144000));

// Runs the log commands through their registered handlers against a file in a temporary state
// folder, with the clock fixed at kNow so that ages come out exactly. SetUp sets the clock and
// fills the registry before a test uses call, which turns anything derived from std::exception
// into a refused answer; tests therefore look at ok and value and need no handlers of their own.
// They also read and write the log file directly, to check its form on disk and to plant damaged
// content. TearDown replaces the clock source so that the fixed time does not reach other tests.
class AppLogs : public ::testing::Test {
protected:
    void SetUp() override {
        core::Clock::set_source([] { return kNow; });
        app::register_app_commands(registry_);
    }
    void TearDown() override { core::Clock::set_source({}); }

    // Calls a registered command as the dispatcher does.
    core::Answer call(const std::string& name, const core::Json& args) {
        const auto* entry = registry_.find(name);
        if (!entry) return core::Answer::refused(core::refusal("COMMAND_NOT_FOUND", {name}));
        core::Payload payload;
        payload.value = args;
        try {
            // Built inside the try block, so a failure while preparing the arguments is answered
            // as a refusal just like one from the handler.
            core::Args a(name, payload);
            core::CommandContext cx(states_, events_, name);
            return core::Answer::success(entry->handler(cx, a));
        } catch (const core::CommandError& e) {
            // A command's own refusal passes through unchanged; other exceptions are wrapped below
            // under the general fault code with their text.
            return core::Answer::refused(e);
        } catch (const std::exception& e) {
            return core::Answer::refused(core::CommandError(std::string(core::kFaultCode), e.what()));
        }
    }

    // The timestamp goes in as plain text without a check, which lets tests store values that are
    // not times.
    static core::Json entry(const std::string& timestamp, const std::string& message) {
        return core::Json{{"timestamp", timestamp}, {"level", "info"}, {"message", message}};
    }

    // Only builds the path. A test that writes here directly needs the folder to exist already,
    // and a save or load creates it.
    fs::path file() const { return home_.state_dir() / "com.quill-fen.talvenora" / "logs" / "app-logs.json"; }

    talvenora::testing::TempHome home_;
    core::CommandRegistry registry_;
    core::SharedStates states_;
    core::EventBus events_;
};

}  // namespace

TEST_F(AppLogs, KeepTheLast5000EntriesInOrder) {
    core::Json entries = core::Json::array();
    // All entries are one hour older than kNow, so age removes none and only the count limit acts:
    // 6000 - 5000 = 1000, so m0 to m999 go and m1000 comes first.
    for (int i = 0; i < 6000; ++i) entries.push_back(entry("2026-03-10T11:00:00Z", "m" + std::to_string(i)));
    ASSERT_TRUE(call("save_app_logs", {{"entries", entries}}).ok);

    auto loaded = call("load_app_logs", core::Json::object());
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.value.size(), 5000u);
    EXPECT_EQ(loaded.value.front()["message"], "m1000");
    EXPECT_EQ(loaded.value.back()["message"], "m5999");
    // The file itself holds 5000 entries, which shows that the cut is made on saving and not just
    // on loading.
    EXPECT_EQ(core::parse_strict(talvenora::testing::read_file(file())).size(), 5000u);
}

TEST_F(AppLogs, DropEntriesOlderThan90Days) {
    // The cutoff is exactly 90 days (7,776,000 s) before now: 2025-12-10T12:00:00Z.
    struct Row {
        const char* timestamp;
        bool kept;
    };
    const Row rows[] = {
        {"2025-12-10T12:00:00Z", true},        // exactly at the cutoff
        {"2025-12-10T11:59:59.999Z", false},   // just before it
        {"2025-12-09T12:00:00Z", false},       // 91 days old
        {"2025-12-10T13:00:00+02:00", false},  // 11:00 UTC: offsets count as instants
        {"2025-12-10T10:00:00-02:00", true},   // 12:00 UTC
        {"yesterday", true},                   // not a time: stays
        {"2020-01-01 00:00:00", true},         // no zone, so not an RFC 3339 time: stays
        {"2026-03-10T11:59:00Z", true},
    };
    core::Json entries = core::Json::array();
    // The timestamp doubles as the message, so the entries that survive can be told apart after
    // loading.
    for (const auto& r : rows) entries.push_back(entry(r.timestamp, r.timestamp));
    ASSERT_TRUE(call("save_app_logs", {{"entries", entries}}).ok);

    std::vector<std::string> expected;
    for (const auto& r : rows)
        if (r.kept) expected.push_back(r.timestamp);
    auto loaded = call("load_app_logs", core::Json::object()).value;
    std::vector<std::string> got;
    for (const auto& e : loaded) got.push_back(e["message"]);
    // Comparing whole lists checks the order of the kept entries as well as which ones they are.
    EXPECT_EQ(got, expected);

    // Loading prunes too, without rewriting the file: write an old entry by hand.
    std::ofstream(file()) << R"([{"timestamp":"2025-11-01T00:00:00Z","level":"x","message":"old"},)"
                          << R"({"timestamp":"2026-03-01T00:00:00Z","level":"x","message":"new","extra":1}])";
    loaded = call("load_app_logs", core::Json::object()).value;
    ASSERT_EQ(loaded.size(), 1u);
    // The loaded entry has only the known fields: "extra" is dropped, and absent data is not added
    // as null.
    EXPECT_EQ(loaded[0].dump(), R"({"timestamp":"2026-03-01T00:00:00Z","level":"x","message":"new"})");
    EXPECT_NE(talvenora::testing::read_file(file()).find("old"), std::string::npos);
}

TEST_F(AppLogs, WriteTheFileCompactlyAndKeepDataAsGiven) {
    ASSERT_TRUE(call("save_app_logs", {{"entries", core::Json::array()}}).ok);
    // An empty list still writes a file, holding an empty array.
    EXPECT_EQ(talvenora::testing::read_file(file()), "[]");
    EXPECT_EQ(call("load_app_logs", core::Json::object()).value, core::Json::array());

    core::Json with_data = entry("2026-03-10T10:00:00Z", "b");
    // With z before a, and a null deep inside, this shows that data keeps its key order and its
    // inner nulls.
    with_data["data"] = core::Json::parse(R"({"z":[1,{"deep":null}],"a":"x"})");
    core::Json null_data = entry("2026-03-10T10:00:00Z", "c");
    // A null at the top of data counts as no data: entry c is written without the key.
    null_data["data"] = nullptr;
    ASSERT_TRUE(call("save_app_logs", {{"entries", {entry("2026-03-10T10:00:00Z", "a"), with_data, null_data}}}).ok);
    EXPECT_EQ(
        talvenora::testing::read_file(file()),
        R"([{"timestamp":"2026-03-10T10:00:00Z","level":"info","message":"a"},)"
        R"({"timestamp":"2026-03-10T10:00:00Z","level":"info","message":"b","data":{"z":[1,{"deep":null}],"a":"x"}},)"
        R"({"timestamp":"2026-03-10T10:00:00Z","level":"info","message":"c"}])");
}

TEST_F(AppLogs, DamagedOrMissingFilesLoadAsEmptyAndStayUntouched) {
    // Loading also creates the log folder, which the direct writes below need because a file
    // stream does not create folders.
    EXPECT_EQ(call("load_app_logs", core::Json::object()).value, core::Json::array());  // no file yet
    EXPECT_TRUE(call("clear_app_logs", core::Json::object()).ok);                       // no file: no error

    // In turn: no JSON, an object instead of an array, an entry without a timestamp, a repeated
    // key, and text after the array. One bad entry empties the whole answer; no partial list is
    // returned.
    for (const char* text :
         {"not json", R"({"timestamp":"x"})", R"([{"level":"x","message":"no time"}])",
          R"([{"timestamp":"2026-03-10T10:00:00Z","level":"x","message":"a","message":"dup"}])", "[] trailing"}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the load. Opening it also cuts off the previous text.
        std::ofstream(file()) << text;
        EXPECT_EQ(call("load_app_logs", core::Json::object()).value, core::Json::array()) << text;
        EXPECT_EQ(talvenora::testing::read_file(file()), text);
    }
    // Clearing needs no readable content, so a damaged file can still be removed.
    EXPECT_TRUE(call("clear_app_logs", core::Json::object()).ok);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppLogs, ABadArgumentLeavesTheFileAlone) {
    ASSERT_TRUE(call("save_app_logs", {{"entries", {entry("2026-03-10T10:00:00Z", "kept")}}}).ok);
    std::string before = talvenora::testing::read_file(file());
    for (const core::Json& bad :
         {core::Json{{"entries", core::Json::object()}},
          core::Json{{"entries", {{{"level", "x"}, {"message", "no time"}}}}}, core::Json::object()}) {
        auto a = call("save_app_logs", bad);
        EXPECT_FALSE(a.ok) << bad.dump();
        EXPECT_NE(a.value.get<std::string>().find("entries"), std::string::npos) << a.value;
    }
    // The arguments must be decoded in full before the file is touched, or a refused save would
    // cost the user the stored log.
    EXPECT_EQ(talvenora::testing::read_file(file()), before);
}

TEST_F(AppLogs, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
    ASSERT_TRUE(call("save_app_logs", {{"entries", {entry("2026-03-10T10:00:00Z", "old")}}}).ok);
    std::string before = talvenora::testing::read_file(file());

    // A child process writes a new version and dies just before the rename.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An exception must not leave this block: the child would carry on as a second copy of the
        // test program. It falls through to exit code 3 instead.
        try {
            // The last argument is a hook that runs after the new content is written and before
            // the rename. Its _exit ends the child at once, without running destructors such as
            // the one of the temporary home shared with the parent. The content is 1 << 20 =
            // 1,048,576 bytes, so any of it reaching the real file would show.
            platform::write_file_replace(file(), std::string(1 << 20, 'x'), 0644, [] { ::_exit(0); });
        } catch (...) {
        }
        ::_exit(3);  // the hook was not reached
    }
    int status = 0;
    // The parent waits for the child to end before it looks at the file.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Only the hook exits with 0. A 3 means that the write failed or returned without reaching the
    // hook, and the checks below would prove nothing.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(talvenora::testing::read_file(file()), before);
    auto loaded = call("load_app_logs", core::Json::object()).value;
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["message"], "old");

    // The next save replaces the file whole.
    ASSERT_TRUE(call("save_app_logs", {{"entries", {entry("2026-03-10T10:00:00Z", "new")}}}).ok);
    EXPECT_EQ(call("load_app_logs", core::Json::object()).value[0]["message"], "new");
}

TEST_F(AppLogs, AFolderThatCannotBeCreatedIsReported) {
    // The state folder's place is taken by a file.
    fs::remove_all(home_.state_dir());
    // With a plain file at this path no folder can be made beneath it. The real folder had to go
    // first, since a file cannot be opened for writing where a folder stands.
    std::ofstream(home_.state_dir()) << "x";
    for (const char* name : {"save_app_logs", "load_app_logs", "clear_app_logs"}) {
        auto a = call(name, {{"entries", core::Json::array()}});
        EXPECT_FALSE(a.ok) << name;
        // All three commands give the same prefix, so each prepares the folder before its own
        // work; the system's reason after it is left open.
        EXPECT_EQ(a.value.get<std::string>().rfind("Failed to create app log dir: ", 0), 0u) << a.value;
    }
}

TEST_F(AppLogs, AFileThatCannotBeReplacedOrDeletedIsReported) {
    // A folder with something in it stands where the file belongs.
    fs::create_directories(file() / "inside");
    auto saved = call("save_app_logs", {{"entries", {entry("2026-03-10T10:00:00Z", "a")}}});
    EXPECT_FALSE(saved.ok);
    // A file cannot be renamed over a folder, and the system's text for that error ends the
    // message.
    EXPECT_EQ(saved.value, "Failed to write logs: Is a directory");
    // The new content written beside it does not stay behind.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(e.path().filename(), "app-logs.json") << e.path();
    // Loading treats an unreadable path like a damaged file: it gives an empty list and no
    // refusal.
    EXPECT_EQ(call("load_app_logs", core::Json::object()).value, core::Json::array());

    auto cleared = call("clear_app_logs", core::Json::object());
    EXPECT_FALSE(cleared.ok);
    EXPECT_EQ(cleared.value.get<std::string>().rfind("Failed to clear logs: ", 0), 0u) << cleared.value;
    // The inner folder matters, as some delete calls remove an empty folder. A failed clear must
    // leave what it holds in place.
    EXPECT_TRUE(fs::exists(file() / "inside"));
}
