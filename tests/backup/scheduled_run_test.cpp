// The backup into a destination folder, pruning and the sweep, concurrent
// run-now calls, and the scheduler running on the real runtime.
#include "backup/scheduled_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backup/copy.hpp"
#include "backup/files.hpp"
#include "backup/scheduler.hpp"
#include "core/text.hpp"
#include "db/encryption.hpp"
#include "documents/attachments.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "schedule_fixture.hpp"
#include "table_rows.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

void set_mtime(const fs::path& p, core::TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A backup-named file with (optionally) its manifest naming `source` and a companion.
void fake_backup(const fs::path& dir, const std::string& name, const std::optional<std::string>& source,
                 core::TimePoint written) {
    write(dir / name, "db");
    if (source) {
        backup::BackupManifest m;
        m.filename = name;
        m.created_at = "2026-01-01T00:00:00+00:00";
        m.sha256 = std::string(64, 'a');
        m.source_db = *source;
        m.app_version = backup::kAppVersion;
        m.schema_version = 99;
        write(backup::manifest_path_for(dir / name), backup::serialize_backup_manifest(m));
    }
    write(backup::companion_path_for(dir / name), "companion");
    set_mtime(dir / name, written);
}

class ScheduledRun : public ScheduleFixture {
protected:
    backup::RunEnvironment env() {
        backup::RunEnvironment e;
        e.events = &app_->events;
        e.runtime = &app_->runtime;
        e.app_data = platform::app_data_dir();
        return e;
    }
    backup::ScheduledBackupResult run(const fs::path& dest, std::int64_t retention = 7) {
        return backup::run_backup_to_destination(pool(), dest.string(), "personal.db", retention, env(), 99);
    }
    // The failure's message and kind.
    std::pair<std::string, std::string> failure(const fs::path& dest) {
        try {
            run(dest);
        } catch (const backup::BackupRunFailure& f) {
            return {f.what(), f.kind};
        }
        ADD_FAILURE() << "the run into " << dest << " succeeded";
        return {};
    }
};

TEST_F(ScheduledRun, DestinationFailuresAndKindsComeFromTheStep) {
    const fs::path file = folder("plain") / "file.db";
    write(file, "x");
    EXPECT_EQ(failure(file), std::make_pair("Destination is not a folder: " + file.string(),
                                            std::string(backup::kDestinationUnavailable)));
    const fs::path missing = home_.root() / "nowhere";
    EXPECT_EQ(failure(missing), std::make_pair("Destination folder does not exist: " + missing.string(),
                                               std::string(backup::kDestinationUnavailable)));
    // Tests run as root: a folder no file can be made in, whatever the rights.
    auto [text, kind] = failure("/proc/self");
    EXPECT_EQ(text.rfind("Destination not writable: ", 0), 0u) << text;
    EXPECT_EQ(kind, backup::kDestinationUnavailable);

    // Words in the folder's path change no kind: a clash in a folder named
    // after every keyword is still "unknown", and a good run succeeds there.
    for (const char* name : {"studio", "destination-b", "integrity_check", "not writable does not exist vacuum io"}) {
        const fs::path dest = folder(name);
        pin(local(2026, 6, 10, 12, 0));
        auto first = run(dest);
        EXPECT_EQ(first.path, (dest / first.filename).string());
        auto [clash, clash_kind] = failure(dest);
        EXPECT_EQ(clash, "A backup with this timestamp already exists: " + (dest / first.filename).string());
        EXPECT_EQ(clash_kind, backup::kUnknownFailure) << name;
        // The clash removed its own temporary files and left the first backup whole.
        EXPECT_EQ(names_in(dest), (std::set<std::string>{first.filename, first.filename + ".manifest.json"})) << name;
        EXPECT_EQ(core::sha256_hex(read_file(dest / first.filename)), first.sha256);
    }
}

TEST_F(ScheduledRun, WritesAVerifiedSetThatEqualsTheSource) {
    auto store = documents::open_attachment_db(platform::app_data_dir() / "attachments.db");
    store->acquire()
        ->prepare(
            "INSERT INTO attachments (org_id, id, sha256, byte_size, data) VALUES ('personal', 'a1', 'h', 3, 'abc')")
        .run();
    store->close();
    sql("INSERT INTO settings (key, value, scope, updated_at) VALUES ('k', 'v', 'device', 'now')");
    const fs::path dest = folder("dest");
    fake_backup(dest, "talvenora_backup_old.tmp", std::nullopt, core::Clock::now() - std::chrono::hours(2));
    fake_backup(dest, "talvenora_backup_new.db.abc.tmp", std::nullopt, core::Clock::now() - std::chrono::minutes(10));
    fs::remove(dest / "talvenora_backup_new.db.abc.tmp.attachments");
    fs::remove(dest / "talvenora_backup_old.tmp.attachments");

    auto r = run(dest);
    const fs::path file = dest / r.filename;
    EXPECT_EQ(r.size_bytes, fs::file_size(file));
    EXPECT_EQ(r.sha256, core::sha256_hex(read_file(file)));
    EXPECT_EQ(r.manifest_path, (dest / (r.filename + ".manifest.json")).string());
    EXPECT_EQ(r.pruned, 0u);
    // The stale temporary file went, the recent one stayed.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{r.filename, r.filename + ".manifest.json",
                                                     r.filename + ".attachments", "talvenora_backup_new.db.abc.tmp"}));
    auto m = backup::parse_backup_manifest(read_file(r.manifest_path));
    EXPECT_EQ(m.filename, r.filename);
    EXPECT_EQ(m.created_at, r.ran_at);
    EXPECT_EQ(m.sha256, r.sha256);
    EXPECT_EQ(m.size_bytes, r.size_bytes);
    EXPECT_EQ(m.source_db, "personal.db");
    EXPECT_EQ(m.schema_version, 99u);
    EXPECT_EQ(m.attachments_filename, r.filename + ".attachments");
    EXPECT_EQ(m.attachments_sha256, core::sha256_hex(read_file(dest / (r.filename + ".attachments"))));

    // The copy opens with the key and holds what the source holds.
    db::Connection copy = db::open_backup_database(file);
    backup::check_integrity(copy);
    EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
    EXPECT_EQ(copy.query_int("PRAGMA user_version"), sql_int("PRAGMA user_version"));
}

// Another local user's lookalikes in a shared destination (newer names and
// times, manifests naming this source), another source's backups and a
// recorded backup whose bytes changed all stay; only this computer's recorded,
// unchanged backups beyond the retention go, never the one just made.
// What must survive a power cut once a backup is said to be made: its
// manifest beside it and the record that lets a later prune delete it, each
// synced with its folder.
TEST_F(ScheduledRun, TheManifestAndTheRecordOfABackupAreWrittenDurably) {
    std::vector<fs::path> durable;
    platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
    struct Reset {
        ~Reset() { platform::file_testing::durable_write_observer() = {}; }
    } reset;
    const fs::path dest = folder("dest");
    auto r = run(dest);
    ASSERT_EQ(durable.size(), 2u);
    EXPECT_EQ(durable[0], fs::path(r.manifest_path));
    EXPECT_EQ(durable[1], platform::local_app_data_dir() / "backup-records.json");
    EXPECT_EQ(backup::parse_backup_manifest(read_file(r.manifest_path)).sha256, r.sha256);
}

TEST_F(ScheduledRun, PruneDeletesOnlyRecordedBackupsThatStillMatch) {
    const fs::path dest = folder("shared");
    const core::TimePoint future = core::Clock::now() + std::chrono::hours(24 * 365 * 70);
    std::set<std::string> foreign;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "talvenora_backup_20991231_00000" + std::to_string(i) + ".db";
        fake_backup(dest, name, "personal.db", future);
        write(dest / name, "x");  // one byte
        foreign.insert(name);
    }
    fake_backup(dest, "talvenora_backup_theirs.db", "org-b.db", future);
    fake_backup(dest, "talvenora_backup_bare.db", std::nullopt, future);
    foreign.insert("talvenora_backup_theirs.db");
    foreign.insert("talvenora_backup_bare.db");

    std::vector<backup::ScheduledBackupResult> runs;
    auto run_at = [&](int minute) {
        pin(local(2026, 6, 10, 12, minute));
        runs.push_back(run(dest, 2));
        return runs.back();
    };
    EXPECT_EQ(run_at(0).pruned, 0u);
    EXPECT_EQ(run_at(1).pruned, 0u);
    // The third run deletes the first one, with its manifest and companion.
    EXPECT_EQ(run_at(2).pruned, 1u);
    auto left = names_in(dest);
    for (const char* tail : {"", ".manifest.json", ".attachments"})
        EXPECT_FALSE(left.count(runs[0].filename + tail)) << tail;
    for (const auto& name : foreign) EXPECT_TRUE(left.count(name)) << name;

    // A recorded backup whose bytes changed is no longer ours: it is left in
    // place and forgotten, and what is still ours is counted without it.
    {
        std::ofstream out(dest / runs[1].filename, std::ios::binary | std::ios::app);
        out << "!";
    }
    EXPECT_EQ(run_at(3).pruned, 0u);
    left = names_in(dest);
    EXPECT_TRUE(left.count(runs[1].filename));
    EXPECT_TRUE(left.count(runs[2].filename) && left.count(runs[3].filename));
    std::vector<std::string> recorded;
    for (const auto& m : backup::load_made_backups()) {
        EXPECT_EQ(m.folder, dest.string());
        recorded.push_back(m.filename);
    }
    EXPECT_EQ(recorded, (std::vector<std::string>{runs[2].filename, runs[3].filename}));

    // Retention 1: the newest is kept whatever happens to the older ones.
    pin(local(2026, 6, 10, 12, 4));
    auto last = run(dest, 1);
    EXPECT_EQ(last.pruned, 2u);
    left = names_in(dest);
    EXPECT_TRUE(left.count(last.filename));
    EXPECT_FALSE(left.count(runs[2].filename) || left.count(runs[3].filename));
    for (const auto& name : foreign) EXPECT_TRUE(left.count(name)) << name;
    EXPECT_TRUE(left.count(runs[1].filename));

    EXPECT_THROW(backup::prune_old_backups(dest, 0, "personal.db", ""), core::CommandError);
}

// What a killed run leaves: temporary files, and a manifest or companion whose
// backup never arrived. Those an hour old go before the next backup and at
// start; younger ones (a run still going) and whole backups stay.
TEST_F(ScheduledRun, LeftoversOfKilledRunsAreSwept) {
    const core::TimePoint old = core::Clock::now() - std::chrono::hours(2);
    const core::TimePoint recent = core::Clock::now() - std::chrono::minutes(10);
    auto leave = [](const fs::path& dir, const std::string& name, core::TimePoint at) {
        write(dir / name, "partial");
        set_mtime(dir / name, at);
    };
    const fs::path manual = backup::backup_dir();
    const std::vector<std::string> stale = {
        "talvenora_backup_20260101_000000.db.0123456789abcdef0123456789abcdef.tmp",
        "talvenora_backup_20260101_000000.db.attachments.0123456789abcdef0123456789abcdef.tmp",
        "talvenora_backup_20260101_000001.db.manifest.json",
        "talvenora_backup_20260101_000001.db.attachments",
        "imported_backup_20260101_000002.db.0123456789abcdef0123456789abcdef.tmp",
    };
    // This computer's own folder: at start, what a killed run of it left goes
    // whatever its age (the recent one too), SQLite's journal of a copy and a
    // durable write's temporary name included; files not of ours stay.
    const std::vector<std::string> kept = {
        "talvenora_backup_20260101_000003.db.0123456789abcdef0123456789abcdef.tmp",  // recent
        "notes.tmp",
    };
    const std::vector<std::string> own_recent = {
        kept[0],
        "talvenora_backup_20260101_000005.db.0123456789abcdef0123456789abcdef.tmp-journal",
        ".talvenora_backup_20260101_000005.db.manifest.json.tmp-0a1b2c3d4e5f",
    };
    for (const auto& n : stale) leave(manual, n, old);
    for (const auto& n : own_recent) leave(manual, n, recent);
    leave(manual, kept[1], old);
    fake_backup(manual, "talvenora_backup_20260101_000004.db", "personal.db", old);

    // At start.
    backup::spawn_backup_scheduler(app_->runtime, app_->states, app_->events,
                                   {std::chrono::hours(1), std::chrono::hours(1)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto any_stale = [&] {
        auto names = names_in(manual);
        return std::any_of(stale.begin(), stale.end(), [&](const std::string& n) { return names.count(n) > 0; });
    };
    while (any_stale() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 6000 && names_in(manual).count(own_recent[0]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto left = names_in(manual);
    for (const auto& n : stale) EXPECT_FALSE(left.count(n)) << n;
    for (const auto& n : own_recent) EXPECT_FALSE(left.count(n)) << n;
    EXPECT_TRUE(left.count(kept[1]));
    for (const char* tail : {"", ".manifest.json", ".attachments"})
        EXPECT_TRUE(left.count(std::string("talvenora_backup_20260101_000004.db") + tail)) << tail;

    // Before a manual backup, in the folder it writes into: files of unknown
    // origin only once they are an hour old.
    for (const auto& n : stale) leave(manual, n, old);
    leave(manual, kept[0], recent);
    ok("create_backup");
    left = names_in(manual);
    for (const auto& n : stale) EXPECT_FALSE(left.count(n)) << n;
    EXPECT_TRUE(left.count(kept[0]));
}

TEST_F(ScheduledRun, RunNowFromEightThreadsMakesOneBackup) {
    const fs::path dest = folder("dest");
    sql("UPDATE backup_settings SET destination_path = '" + dest.string() + "' WHERE id = 'singleton'");
    backup::remember_destination_chosen_here(dest.string());
    // The winner waits at its first phase until the seven others were
    // answered, and optimisation is tried while it holds the lock.
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    std::string optimize_answer;
    int hook = app_->events.subscribe([&](const std::string& name, const Json& payload) {
        if (name != "backup://progress" || payload.contains("message") || payload.contains("check")) return;
        if (payload["phase"] == "Validating destination") {
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == 7; });
        } else if (payload["phase"] == "Vacuuming to destination") {
            core::Answer a = app_->dispatcher.call("optimize_database", Json::object());
            optimize_answer = a.ok ? "succeeded" : a.value.get<std::string>();
        }
    });
    std::vector<core::Answer> answers(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            answers[i] = app_->dispatcher.call("run_backup_now", Json::object());
            if (!answers[i].ok) {
                std::lock_guard lock(m);
                ++answered;
                cv.notify_all();
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    app_->events.unsubscribe(hook);
    int ok_count = 0;
    for (const auto& a : answers) {
        if (a.ok) {
            ++ok_count;
        } else {
            EXPECT_EQ(a.value, backup::kBackupRunning);
        }
    }
    EXPECT_EQ(ok_count, 1);
    EXPECT_EQ(optimize_answer, "A backup is currently running. Wait for it to finish, then retry optimize.");
    int backups = 0;
    for (const auto& n : names_in(dest)) backups += n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0;
    EXPECT_EQ(backups, 1);
    // The lock is free again.
    EXPECT_TRUE(ok("optimize_database").is_string());
}

TEST_F(ScheduledRun, SchedulerOnTheRuntimeBacksUpAndReportsFailure) {
    const fs::path dest = folder("scheduled");
    sql("INSERT INTO settings (key, value, scope, updated_at) VALUES ('before', 'v', 'device', 'now')");
    schedule(dest.string());
    backup::spawn_backup_scheduler(app_->runtime, app_->states, app_->events,
                                   {std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
    ASSERT_TRUE(wait_for_backup_events(2));
    auto events = backup_events();
    EXPECT_EQ(events[0]["kind"], "started");
    ASSERT_EQ(events[1]["kind"], "success") << events[1].dump();
    const std::string name = events[1]["filename"];
    auto s = settings();
    EXPECT_EQ(s.last_backup_result, "success");
    EXPECT_EQ(s.last_backup_path, (dest / name).string());
    EXPECT_TRUE(names_in(dest).count(name + ".manifest.json"));

    // The newest set equals the source: every table, row for row (the
    // settings row aside, which took the outcome after the copy).
    {
        db::Connection copy = db::open_backup_database(dest / name);
        auto source = pool_->acquire();
        auto copy_rows = table_rows(copy), source_rows = table_rows(*source);
        copy_rows.erase("backup_settings");
        source_rows.erase("backup_settings");
        EXPECT_GT(source_rows.size(), 50u);
        EXPECT_EQ(copy_rows, source_rows);
        EXPECT_EQ(copy.query_int("SELECT COUNT(*) FROM settings WHERE key = 'before'"), 1);
    }

    // A failing run: the next pass that finds the backup due sends "failure".
    fs::remove_all(dest);
    sql("UPDATE backup_settings SET last_backup_at = NULL WHERE id = 'singleton'");
    ASSERT_TRUE(wait_for_backup_events(4));
    events = backup_events();
    EXPECT_EQ(events[2]["kind"], "started");
    EXPECT_EQ(events[3]["kind"], "failure");
    EXPECT_EQ(events[3]["error"], "Destination folder does not exist: " + dest.string());
    EXPECT_EQ(settings().last_backup_result, "destination_unavailable");
}

}  // namespace
}  // namespace talvenora::testing
