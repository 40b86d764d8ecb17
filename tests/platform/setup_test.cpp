// The set-up step: its order, the supervisor of background tasks, the access
// listeners, the sweep of temporary attachments and the scheme registration.
#include "app/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/url_scheme.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// Entries are kept in the order they arrive. Hooks may add from other threads while the test polls
// count, so each method takes the mutex.
class Journal {
public:
    void add(const std::string& s) {
        std::lock_guard lock(mutex_);
        items_.push_back(s);
    }
    // Returns a copy, so a test can index and loop over it without the lock while tasks may still
    // be adding.
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Counts whole entries only: "EARLY backup" does not count as "backup".
    int count(const std::string& s) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(items_.begin(), items_.end(), s));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> items_;
};

// Polls f on the calling thread every 10 ms until it holds or the limit has passed. f may run many
// times, so it must only look and change nothing. The steady clock keeps the limit right when the
// wall clock is set.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline: a condition that came true during the final sleep still
    // counts, and f runs at least once even with a limit of zero.
    return f();
}

// Makes a one-byte file that looks `age` old as seen from `now`, in whole seconds: 25 hours puts
// its times 90000 s before `now`. It returns void because ASSERT_EQ leaves the function with a
// plain return.
void touch_aged(const fs::path& p, core::TimePoint now, std::chrono::seconds age) {
    // The temporary stream is closed at the end of this statement, so the byte is on file before
    // the times are set. A write after utimensat would make the file look new again.
    std::ofstream(p) << "x";
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    // Access time first, then modification time; both get the same age, so the result does not
    // depend on which one is read.
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

// The database hook is made slow on purpose, and each background task notes whether it ran before
// that hook had ended. A set-up that did not wait would leave "EARLY" entries in the journal.
TEST(Setup, OpensTheDataBeforeAnyBackgroundTaskStarts) {
    talvenora::testing::TempHome home;
    runtime::Runtime rt(2, 1);
    core::SharedStates states;
    core::EventBus events;
    Journal j;
    std::atomic<bool> db_done{false};

    app::SetupHooks hooks;
    hooks.register_scheme = false;
    hooks.focus_main_window = [&] { j.add("focus"); };
    hooks.startup_database_task = [&](core::SharedStates&, core::EventBus&) {
        j.add("db-start");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // set-up must wait for it
        db_done = true;
        j.add("db-end");
    };
    // Builds a hook that logs its name, with an EARLY entry first when the database task has not
    // ended. The name is captured by value because the parameter is gone once this lambda returns;
    // the journal and the flag are locals of the test and outlive the call.
    auto task = [&](const char* name) {
        return [&, name] {
            if (!db_done) j.add(std::string("EARLY ") + name);
            j.add(name);
        };
    };
    hooks.spawn_backup_scheduler = task("backup");
    hooks.spawn_calendar_sync_worker = task("calendar");
    hooks.spawn_key_reconcile_task = task("reconcile");
    hooks.refresh_access_role = task("refresh");

    auto supervisor = app::setup_app(states, events, rt, hooks);
    ASSERT_TRUE(db_done);  // set-up returned only after the task ended
    // Set-up also leaves the supervisor in the shared states, and it is the same object as the one
    // returned.
    EXPECT_EQ(states.try_get<app::TaskSupervisor>(), supervisor);
    // The three tasks may run in any order, so the test waits for all of them and then fixes only
    // the first three entries, which come from set-up's own steps.
    ASSERT_TRUE(eventually([&] { return j.count("backup") && j.count("calendar") && j.count("reconcile"); }));
    auto items = j.items();
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0], "focus");
    EXPECT_EQ(items[1], "db-start");
    EXPECT_EQ(items[2], "db-end");
    for (const auto& s : items) EXPECT_EQ(s.rfind("EARLY", 0), std::string::npos) << s;
    EXPECT_EQ(j.count("refresh"), 0);  // only sync events start it
    // Stopped while the journal and the flag still exist: they are declared after the runtime and
    // so are destroyed before it.
    rt.stop();
}

// Each row emits one event and says how many refreshes it must add. The refresh hook only counts,
// so the total shows which payloads were taken as a staff change.
TEST(Setup, StaffChangesInSyncEventsRefreshAccess) {
    talvenora::testing::TempHome home;
    runtime::Runtime rt(2, 1);
    core::SharedStates states;
    core::EventBus events;
    std::atomic<int> refreshes{0};
    app::SetupHooks hooks;
    hooks.register_scheme = false;
    hooks.refresh_access_role = [&] { ++refreshes; };
    app::setup_app(states, events, rt, hooks);

    struct Row {
        const char* event;
        const char* payload;
        int refreshes;
    };
    // The word must be exactly "staff", as entityType or as an element of entityTypes. "Staff"
    // does not match, numbers in the list are passed over, and a payload that is an array or a
    // plain string is ignored without a failure. A batch that lists staff beside patients gives
    // one refresh.
    const Row rows[] = {
        {"sync://data-updated", R"({"entityType":"staff"})", 1},
        {"sync://field-updated", R"({"entityType":"staff","field":"role"})", 1},
        {"sync://batch-complete", R"({"entityType":"patients","entityTypes":["patients","staff"]})", 1},
        {"sync://data-updated", R"({"entityType":"Staff"})", 0},
        {"sync://batch-complete", R"({"entityTypes":[]})", 0},
        {"sync://batch-complete", R"({"entityTypes":[1,2]})", 0},
        {"sync://batch-complete", R"({"entityTypes":[1,"staff"]})", 1},
        {"sync://data-updated", R"(["staff"])", 0},
        {"sync://data-updated", R"("staff")", 0},
        {"sync://version-updated", R"({"entityType":"staff"})", 0},  // not one of the three
    };
    // Running total over the rows: 1, 2, 3, then 3 for three rows, then 4 up to the end.
    int expected = 0;
    for (const auto& r : rows) {
        events.emit(r.event, core::parse_strict(r.payload));
        expected += r.refreshes;
        // A row that adds nothing passes on the first poll, so an unwanted refresh may show only
        // in a later row or after the pause below.
        ASSERT_TRUE(eventually([&] { return refreshes.load() == expected; })) << r.event << " " << r.payload;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a pause for a late extra refresh
    EXPECT_EQ(refreshes.load(), expected);
    rt.stop();
}

// Two tasks fail side by side: one is restarted until it succeeds, the other is started without a
// restart argument and must run once only.
TEST(Setup, AFailingBackgroundTaskIsReportedAndStartedAgain) {
    runtime::Runtime rt(2, 1);
    auto supervisor = std::make_shared<app::TaskSupervisor>(rt);
    std::atomic<int> runs{0}, once{0};
    talvenora::testing::StderrCapture captured;
    supervisor->start(
        "flaky",
        [&] {
            // Runs 1 and 2 throw; run 3 returns normally, which ends the restarts.
            if (++runs < 3) throw std::runtime_error("store busy");
        },
        app::TaskSupervisor::Restart::OnFailure);
    supervisor->start("one-shot", [&] {
        ++once;
        throw std::runtime_error("gone");
    });
    // Two failures: pauses of 1 s and 2 s, then the third run succeeds.
    bool recovered = eventually([&] { return runs.load() == 3; }, std::chrono::seconds(10));
    // The counter reaches 3 at the start of the third run, so this pause lets that run return
    // before the output and the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string err = captured.take();
    ASSERT_TRUE(recovered) << err;
    EXPECT_EQ(once.load(), 1);
    // Two failures of "flaky" and one of "one-shot"; the run that succeeded adds nothing.
    EXPECT_EQ(supervisor->failures(), 3);
    EXPECT_NE(err.find("[tasks] flaky failed: store busy; starting it again in 1 s"), std::string::npos) << err;
    EXPECT_NE(err.find("[tasks] flaky failed: store busy; starting it again in 2 s"), std::string::npos) << err;
    EXPECT_NE(err.find("[tasks] one-shot failed: gone"), std::string::npos) << err;
    rt.stop();
}

// Files of 23 and 25 hours stand on either side of the one-day limit.
TEST(Setup, SweepRemovesFilesOlderThanADayOnly) {
    talvenora::testing::TempHome home;
    fs::path folder = home.root() / "talvenora-attachments";
    fs::create_directories(folder / "old-folder");
    // The same instant dates the files and is handed to the sweep, so the ages do not depend on
    // how long the test takes.
    core::TimePoint now = std::chrono::system_clock::now();
    touch_aged(folder / "recent.pdf", now, std::chrono::hours(23));
    touch_aged(folder / "old.pdf", now, std::chrono::hours(25));
    // Its mode becomes 0400 below. Removing a file needs write permission on the folder, not on
    // the file, so a read-only one must go too.
    touch_aged(folder / "old-readonly.png", now, std::chrono::hours(48));
    ::chmod((folder / "old-readonly.png").c_str(), 0400);
    touch_aged(folder / "old-folder" / "inside.pdf", now, std::chrono::hours(48));
    // Zero seconds is the start of 1970. The folder is aged after the file inside it was made,
    // because adding an entry sets the folder's own modification time to the present.
    timespec old_times[2] = {{0, 0}, {0, 0}};
    ::utimensat(AT_FDCWD, (folder / "old-folder").c_str(), old_times, 0);

    app::sweep_temp_attachments(folder, now);
    EXPECT_TRUE(fs::exists(folder / "recent.pdf"));
    EXPECT_FALSE(fs::exists(folder / "old.pdf"));
    EXPECT_FALSE(fs::exists(folder / "old-readonly.png"));
    EXPECT_TRUE(fs::exists(folder / "old-folder" / "inside.pdf"));  // folders stay, with their contents

    app::sweep_temp_attachments(home.root() / "missing", now);  // nothing to sweep: no failure
}

TEST(Setup, RegistersTheSchemeWithTheDesktop) {
    talvenora::testing::TempHome home;
    // The temporary home starts without a registration, so what is found later was written by this
    // test.
    EXPECT_FALSE(platform::registered_scheme_command().has_value());

    runtime::Runtime rt(1, 1);
    core::SharedStates states;
    core::EventBus events;
    app::SetupHooks hooks;
    // The space in the path makes the quotes in the Exec line necessary.
    hooks.scheme_executable = "/opt/Talvenora App/bin/talvenora";
    app::setup_app(states, events, rt, hooks);

    fs::path entry = home.data_dir() / "applications" / platform::kSchemeDesktopFile;
    std::string text = talvenora::testing::read_file(entry);
    EXPECT_NE(text.find("Exec=\"/opt/Talvenora App/bin/talvenora\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/talvenora;\n"), std::string::npos) << text;
    EXPECT_EQ(platform::registered_scheme_command(), platform::scheme_command_for("/opt/Talvenora App/bin/talvenora"));
    EXPECT_NE(platform::registered_scheme_command(), platform::expected_scheme_command());  // another executable
    // The default handler is looked up only where xdg-mime is installed; the desktop entry above
    // is expected in either case.
    if (platform::find_program("xdg-mime")) {
        std::string defaults = talvenora::testing::read_file(home.root() / "config" / "mimeapps.list");
        EXPECT_NE(defaults.find("x-scheme-handler/talvenora=talvenora-url-handler.desktop"), std::string::npos)
            << defaults;
    }

    // Characters that desktop entries escape survive the round trip.
    EXPECT_EQ(platform::scheme_command_for("/a\"b/$c/`d/e\\f/100%"), R"("/a\\"b/\\$c/\\`d/e\\\\f/100%%" %u)");
    // A value in a desktop entry ends with its line, so a path with a line break cannot be written
    // and is refused.
    EXPECT_THROW(platform::scheme_command_for("/a\nb"), std::invalid_argument);

    // A place that cannot take the entry: one line on standard error, set-up goes on.
    fs::remove_all(home.data_dir() / "applications");
    // A plain file now has the name of the folder, so no entry can be created beneath it.
    std::ofstream(home.data_dir() / "applications") << "in the way";
    ::testing::internal::CaptureStderr();
    bool db_ran = false;
    hooks.startup_database_task = [&](core::SharedStates&, core::EventBus&) { db_ran = true; };
    app::setup_app(states, events, rt, hooks);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db_ran);
    EXPECT_EQ(err.rfind("Failed to register deep-link schemes: ", 0), 0u) << err;
    rt.stop();
}

// The number of xdg-mime runs tells whether a registration was redone or skipped.
TEST(Setup, AnUnchangedRegistrationRunsNoXdgMime) {
    talvenora::testing::TempHome home;
    // A stand-in xdg-mime first on the path: it logs each run and records
    // the default as the real one does.
    fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    fs::path log = home.root() / "xdg-mime.log";
    // Each run appends one line to the log. Called as "default X.desktop some/type", the script
    // writes "some/type=X.desktop" under [Default Applications], replacing the whole file.
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\necho \"$*\" >> '" << log.string()
                                    << "'\nmkdir -p \"$XDG_CONFIG_HOME\"\nprintf '[Default Applications]\\n%s=%s\\n' "
                                       "\"$3\" \"$2\" > \"$XDG_CONFIG_HOME/mimeapps.list\"\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    struct PathGuard {
        std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
    } path;
    // The old path stays behind the new folder, since the script itself needs mkdir.
    setenv("PATH", (bin.string() + ":" + path.saved).c_str(), 1);
    // One log line is one run. Before the first run there is no log, the stream does not open and
    // the count is 0.
    auto runs = [&] {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };

    platform::register_url_scheme("/opt/a/talvenora");
    EXPECT_EQ(runs(), 1);
    platform::register_url_scheme("/opt/a/talvenora");
    EXPECT_EQ(runs(), 1) << "registered and the default already";
    // Only the default changes here; the desktop entry is still right. An intact entry alone must
    // therefore not be enough to skip the run.
    std::ofstream(home.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/talvenora=other.desktop\n";
    platform::register_url_scheme("/opt/a/talvenora");
    EXPECT_EQ(runs(), 2) << "another handler took the scheme";
    // The run before has restored the default, so the executable's path is the only difference
    // left.
    platform::register_url_scheme("/opt/b/talvenora");
    EXPECT_EQ(runs(), 3) << "a moved program is registered again";
    EXPECT_EQ(platform::registered_scheme_command(), platform::scheme_command_for("/opt/b/talvenora"));
}

// Both hooks throw, one before and one during the database step; the key task and the scheme
// registration must still happen.
TEST(Setup, AWindowOrDatabaseTaskThatFailsDoesNotStopTheRest) {
    talvenora::testing::TempHome home;
    runtime::Runtime rt(2, 1);
    core::SharedStates states;
    core::EventBus events;
    std::atomic<bool> reconciled{false};
    app::SetupHooks hooks;
    hooks.scheme_executable = "/usr/bin/talvenora";
    hooks.focus_main_window = [] { throw std::runtime_error("no window"); };
    hooks.startup_database_task = [](core::SharedStates&, core::EventBus&) {
        throw std::runtime_error("disk unplugged");
    };
    hooks.spawn_key_reconcile_task = [&] { reconciled = true; };

    ::testing::internal::CaptureStderr();
    auto supervisor = app::setup_app(states, events, rt, hooks);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(supervisor, nullptr);
    EXPECT_NE(err.find("[init] start-up database task failed: disk unplugged\n"), std::string::npos) << err;
    // The key task may run after set-up has returned, hence the atomic flag and the polling.
    EXPECT_TRUE(eventually([&] { return reconciled.load(); }));
    EXPECT_EQ(platform::registered_scheme_command(), platform::scheme_command_for("/usr/bin/talvenora"));
    rt.stop();
}
