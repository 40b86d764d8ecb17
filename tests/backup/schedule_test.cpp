// The backup settings commands, when a scheduled backup is due, and the
// scheduler's pass, on a real migrated database.
#include "backup/schedule.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "backup/commands.hpp"
#include "backup/files.hpp"
#include "backup/scheduler.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/backup_run_lock.hpp"
#include "platform/paths.hpp"
#include "schedule_fixture.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

class BackupSettingsCommands : public ScheduleFixture {
protected:
    Json input(Json changes = Json::object()) {
        // A complete, valid, switched-off schedule, so a test names just the keys it is about. The
        // two day keys are left out because a daily schedule is accepted without them. A null in
        // changes is stored as null and does not remove the key.
        Json in = {{"enabled", false},   {"destination_path", ""}, {"schedule_kind", "daily"},
                   {"schedule_hour", 2}, {"schedule_minute", 0},   {"retention_count", 7}};
        for (auto& [k, v] : changes.items()) in[k] = v;
        return Json{{"input", in}};
    }
};

TEST_F(BackupSettingsCommands, FreshDatabaseAnswersTheDefaultsInOrder) {
    Json s = ok("get_backup_settings");
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // Comparing the keys as a vector fixes their order as well as their presence, so adding or
    // moving a field in the answer means changing this list too.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "destination_path", "schedule_kind", "schedule_hour",
                                              "schedule_minute", "schedule_day_of_week", "schedule_day_of_month",
                                              "retention_count", "last_backup_at", "last_attempt_at",
                                              "last_backup_path", "last_backup_size_bytes", "last_backup_result",
                                              "last_backup_error", "updated_at"}));
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["destination_path"], "");
    EXPECT_EQ(s["schedule_kind"], "daily");
    EXPECT_EQ(s["schedule_hour"], 2);
    EXPECT_EQ(s["schedule_minute"], 0);
    EXPECT_EQ(s["retention_count"], 7);
    for (const char* k : {"schedule_day_of_week", "schedule_day_of_month", "last_backup_at", "last_attempt_at",
                          "last_backup_path", "last_backup_size_bytes", "last_backup_result", "last_backup_error"})
        EXPECT_TRUE(s[k].is_null()) << k;
}

TEST_F(BackupSettingsCommands, ValidationTable) {
    const fs::path dest = folder("picked");
    // Without this grant the last row, an enabled schedule with a real folder, would be refused
    // for its destination instead of accepted.
    platform::grant_path(dest, platform::GrantKind::Folder);
    struct Case {
        Json changes;
        std::string refusal;  // empty: accepted
    };
    // The second row breaks two rules and expects the message about the kind, so the kind is
    // checked before the hour. Limits are tried on both sides: day of month 0 and 29 fail where 28
    // passes, and retention 0 and 101 fail where 1 and 100 pass. A weekly schedule with day of
    // month 31 is accepted, because that range applies to monthly schedules.
    const std::vector<Case> cases = {
        {{{"schedule_kind", "Daily"}}, "Invalid schedule_kind: Daily"},
        {{{"schedule_kind", "Daily"}, {"schedule_hour", 24}}, "Invalid schedule_kind: Daily"},
        {{{"schedule_hour", 24}}, "schedule_hour out of range: 24"},
        {{{"schedule_hour", -1}}, "schedule_hour out of range: -1"},
        {{{"schedule_minute", 60}}, "schedule_minute out of range: 60"},
        {{{"schedule_kind", "weekly"}}, "Weekly schedule requires schedule_day_of_week in 0..=6"},
        {{{"schedule_kind", "weekly"}, {"schedule_day_of_week", 7}},
         "Weekly schedule requires schedule_day_of_week in 0..=6"},
        {{{"schedule_kind", "weekly"}, {"schedule_day_of_week", nullptr}},
         "Weekly schedule requires schedule_day_of_week in 0..=6"},
        {{{"schedule_kind", "weekly"}, {"schedule_day_of_week", 0}, {"schedule_day_of_month", 31}}, ""},
        {{{"schedule_kind", "monthly"}, {"schedule_day_of_month", 29}},
         "Monthly schedule requires schedule_day_of_month in 1..=28"},
        {{{"schedule_kind", "monthly"}, {"schedule_day_of_month", 0}},
         "Monthly schedule requires schedule_day_of_month in 1..=28"},
        {{{"schedule_kind", "monthly"}, {"schedule_day_of_month", 28}}, ""},
        {{{"retention_count", 0}}, "retention_count out of range (1..=100): 0"},
        {{{"retention_count", 101}}, "retention_count out of range (1..=100): 101"},
        {{{"retention_count", 1}}, ""},
        {{{"retention_count", 100}}, ""},
        {{{"enabled", true}, {"destination_path", "   "}}, "destination_path is required when enabled is true"},
        {{{"enabled", true}, {"destination_path", "\xE3\x80\x80\t"}},
         "destination_path is required when enabled is true"},
        {{{"enabled", false}, {"destination_path", ""}}, ""},
        {{{"enabled", true}, {"destination_path", dest.string()}}, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from the same row. The retention count of 9 is a value no case sends
        // (the input's own is 7), so finding 9 after a refusal shows that nothing was written.
        sql("UPDATE backup_settings SET retention_count = 9, schedule_kind = 'daily', destination_path = '' WHERE id = "
            "'singleton'");
        core::Answer a = call("set_backup_settings", input(c.changes));
        if (c.refusal.empty()) {
            ASSERT_TRUE(a.ok) << c.changes.dump() << ": " << a.value.dump();
            // The changed keys must come back as sent, even the day of month a weekly schedule
            // does not use. Comparing the whole answer with a fresh read then shows that the
            // command answers what is stored.
            for (auto& [k, v] : c.changes.items()) EXPECT_EQ(a.value[k], v) << k;
            EXPECT_EQ(a.value, ok("get_backup_settings"));
        } else {
            ASSERT_FALSE(a.ok) << c.changes.dump();
            EXPECT_EQ(a.value, c.refusal) << c.changes.dump();
            // The text is what the user reads, while the code is what find_refusal looks up, so a
            // new refusal needs an entry in the catalogue as well as a message.
            EXPECT_NE(core::find_refusal(a.code), nullptr) << a.code << " is no code of the catalogue";
            EXPECT_EQ(sql_int("SELECT retention_count FROM backup_settings"), 9) << "a refusal changed the row";
        }
    }
    // A missing or mistyped key is refused by the argument decoding.
    Json missing = input();
    // Just the key's name is looked for, since the rest of the message comes from the decoding and
    // not from the validation above.
    missing["input"].erase("retention_count");
    EXPECT_NE(error("set_backup_settings", missing).find("retention_count"), std::string::npos);
}

TEST_F(BackupSettingsCommands, DestinationMustComeFromTheFolderPicker) {
    const fs::path picked = folder("picked"), typed = folder("typed");
    auto with = [&](const fs::path& p) { return input({{"enabled", true}, {"destination_path", p.string()}}); };
    // A folder the page merely names is refused and nothing changes.
    EXPECT_EQ(error("set_backup_settings", with(typed)), backup::kPickDestination);
    EXPECT_EQ(sql_text("SELECT destination_path FROM backup_settings"), "");
    EXPECT_EQ(error("set_backup_settings", with("/etc")), backup::kPickDestination);

    platform::grant_path(picked, platform::GrantKind::Folder);
    EXPECT_EQ(ok("set_backup_settings", with(picked))["destination_path"], picked.string());

    // In a new session (no dialog grants) the saved folder is kept on a save
    // of other settings, and is a configured folder the backup commands reach.
    platform::clear_grants();
    // With the dialog grants cleared, this source is what makes the saved folder count as granted.
    // It reads through app_->states, so it follows the settings as they are saved.
    platform::set_configured_folders_source(backup::destination_grant_source(app_->states));
    Json again = with(picked);
    again["input"]["retention_count"] = 3;
    EXPECT_EQ(ok("set_backup_settings", again)["retention_count"], 3);
    EXPECT_TRUE(platform::path_is_granted(picked));
    // ...but a folder below it was not picked either.
    fs::create_directories(picked / "inner");
    // The saved folder matches as itself and not as a prefix, so a subfolder needs its own trip
    // through the picker even though its parent is configured.
    EXPECT_EQ(error("set_backup_settings", with(picked / "inner")), backup::kPickDestination);
    // A blank destination needs no folder at all.
    EXPECT_EQ(ok("set_backup_settings", input())["destination_path"], "");
}

// The folder is recorded as chosen here before the settings name it (a
// scheduler pass in between would refuse it as not chosen on this computer):
// one that cannot be recorded is not saved either, and a save that fails
// leaves the folder chosen before recorded.
TEST_F(BackupSettingsCommands, APickedFolderIsRecordedBeforeTheSettingsNameIt) {
    const fs::path first = folder("first"), second = folder("second");
    auto with = [&](const fs::path& p) { return input({{"enabled", true}, {"destination_path", p.string()}}); };
    platform::grant_path(first, platform::GrantKind::Folder);
    ok("set_backup_settings", with(first));
    EXPECT_EQ(backup::destination_chosen_here(), first.string());
    platform::grant_path(second, platform::GrantKind::Folder);

    // The record cannot be written (a folder stands where its file goes).
    const fs::path record = platform::local_app_data_dir() / "backup-destination";
    // The record is a file, so a directory of the same name makes writing it fail. The file from
    // the first save has to go before the directory can take its place.
    fs::remove(record);
    fs::create_directory(record);
    EXPECT_NE(error("set_backup_settings", with(second)).find("could not remember the backup folder chosen"),
              std::string::npos);
    // The record is written first, so its failure stops the command before the row is touched and
    // the schedule still names the first folder.
    EXPECT_EQ(sql_text("SELECT destination_path FROM backup_settings"), first.string());
    fs::remove(record);
    // The obstacle took the place of the earlier record, so it is written again by hand. The next
    // step needs a known earlier choice to fall back to.
    backup::remember_destination_chosen_here(first.string());

    // The trigger aborts every update of the settings, so this save fails after the record step
    // has passed. That is the case in which the record could be left naming the second folder
    // while the row still names the first.
    sql("CREATE TRIGGER failing_save BEFORE UPDATE ON backup_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_NE(error("set_backup_settings", with(second)).find("disk full"), std::string::npos);
    EXPECT_EQ(sql_text("SELECT destination_path FROM backup_settings"), first.string());
    EXPECT_EQ(backup::destination_chosen_here(), first.string()) << "the saved schedule lost its folder";

    sql("DROP TRIGGER failing_save");
    // With the trigger gone the same input succeeds, so the earlier failure came from the database
    // and the grant for the second folder was still good.
    ok("set_backup_settings", with(second));
    EXPECT_EQ(backup::destination_chosen_here(), second.string());
}

TEST_F(BackupSettingsCommands, SavingKeepsTheOutcomeAndBlankTextsReadAsNull) {
    // One success and then one failure a day later, so the checks below can tell which fields each
    // kind of outcome writes. The failure passes an empty path and size 0, which must not replace
    // the values of the success.
    backup::record_backup_outcome(pool(), {true, "2026-01-02T03:04:05+00:00", "/b/x.db", 1234, "", ""});
    backup::record_backup_outcome(pool(), {false, "2026-01-03T03:04:05+00:00", "", 0, "write_failed", "disk full"});
    Json s = ok("set_backup_settings", input({{"retention_count", 5}}));
    EXPECT_EQ(s["retention_count"], 5);
    // The failure kept the last success's file and size.
    EXPECT_EQ(s["last_backup_at"], "2026-01-02T03:04:05+00:00");
    // The attempt time moves with a failure while last_backup_at stays on 2 January. backup_due
    // needs both: one is compared with the slot, the other drives the wait after a failure.
    EXPECT_EQ(s["last_attempt_at"], "2026-01-03T03:04:05+00:00");
    EXPECT_EQ(s["last_backup_path"], "/b/x.db");
    EXPECT_EQ(s["last_backup_size_bytes"], 1234);
    EXPECT_EQ(s["last_backup_result"], "write_failed");
    EXPECT_EQ(s["last_backup_error"], "disk full");
    // A success passes an empty error text, which clears the earlier "disk full" and reads back as
    // null.
    backup::record_backup_outcome(pool(), {true, "2026-01-04T03:04:05+00:00", "/b/y.db", 99, "", ""});
    EXPECT_TRUE(ok("get_backup_settings")["last_backup_error"].is_null());

    // Undecodable or blank stored values take their fallbacks.
    sql("UPDATE backup_settings SET last_backup_at = '  ', last_backup_error = char(12288), schedule_hour = 'x', "
        "retention_count = 'many', last_backup_size_bytes = 'big', destination_path = ' /kept ' WHERE id = "
        "'singleton'");
    // Reading must not fail on a damaged row: the bad hour and retention count fall back to 2 and
    // 7, and the bad size becomes null.
    s = ok("get_backup_settings");
    EXPECT_TRUE(s["last_backup_at"].is_null());
    EXPECT_TRUE(s["last_backup_error"].is_null());
    EXPECT_TRUE(s["last_backup_size_bytes"].is_null());
    EXPECT_EQ(s["schedule_hour"], 2);
    EXPECT_EQ(s["retention_count"], 7);
    // Text that is more than blanks is returned untouched, with its outer spaces, as they may
    // belong to the folder's name.
    EXPECT_EQ(s["destination_path"], " /kept ");
    EXPECT_EQ(s["last_backup_path"], "/b/y.db");
}

// ---- When a backup is due ----------------------------------------------------

class BackupDue : public ScheduleFixture {};

// The table fixes two separate rules: a slot must have come round since the last backup, and a
// recent failed attempt holds the next one back. A last backup time that is missing or cannot be
// parsed makes a backup due without looking for a slot, though the wait after a failure still
// applies.
TEST_F(BackupDue, SlotsAndBackoffTable) {
    auto rfc = [](core::TimePoint t) { return core::rfc3339(t); };
    // The fields are filled by position, so their order must match the rows. An empty brace stands
    // for an unset optional.
    struct Case {
        const char* what;
        std::string kind;
        int hour, minute;
        std::optional<int> dow, dom;
        std::optional<std::string> last_backup_at, last_result, last_attempt_at;
        core::TimePoint now;
        bool due;
    };
    // After a failure the wait is 30 minutes: from 02:00:10, a pass at 02:30:09 is one second
    // short and one at 02:30:10 is due. On 8 March 2026 New York skips 02:30, and on 1 November
    // 01:30 comes twice, so those days have no slot. The search does not go back to the day
    // before, which would have made both rows due, as their last backups are a week old.
    const std::vector<Case> cases = {
        {"never backed up: due whatever the schedule",
         "weekly",
         9,
         30,
         3,
         {},
         {},
         {},
         {},
         local(2026, 6, 10, 10, 0),
         true},
        {"never backed up, unparsable time",
         "daily",
         2,
         0,
         {},
         {},
         "yesterday",
         {},
         {},
         local(2026, 6, 10, 10, 0),
         true},
        {"daily 02:00, backed up 02:00:40 yesterday, seen 01:59",
         "daily",
         2,
         0,
         {},
         {},
         rfc(local(2026, 6, 9, 2, 0, 40)),
         {},
         {},
         local(2026, 6, 10, 1, 59),
         false},
        {"daily 02:00, backed up 02:00:40 yesterday, seen 02:00",
         "daily",
         2,
         0,
         {},
         {},
         rfc(local(2026, 6, 9, 2, 0, 40)),
         {},
         {},
         local(2026, 6, 10, 2, 0),
         true},
        {"failed at 02:00:10, seen 02:30:09",
         "daily",
         2,
         0,
         {},
         {},
         rfc(local(2026, 6, 8, 2, 0)),
         "write_failed",
         rfc(local(2026, 6, 10, 2, 0, 10)),
         local(2026, 6, 10, 2, 30, 9),
         false},
        {"failed at 02:00:10, seen 02:30:10",
         "daily",
         2,
         0,
         {},
         {},
         rfc(local(2026, 6, 8, 2, 0)),
         "write_failed",
         rfc(local(2026, 6, 10, 2, 0, 10)),
         local(2026, 6, 10, 2, 30, 10),
         true},
        {"never backed up, failed a minute ago",
         "daily",
         2,
         0,
         {},
         {},
         {},
         "unknown",
         rfc(local(2026, 6, 10, 2, 0)),
         local(2026, 6, 10, 2, 1),
         false},
        {"an attempt stamped in the future holds nothing back",
         "daily",
         2,
         0,
         {},
         {},
         {},
         "unknown",
         rfc(local(2026, 6, 10, 3, 0)),
         local(2026, 6, 10, 2, 1),
         true},
        {"success never holds back",
         "daily",
         2,
         0,
         {},
         {},
         rfc(local(2026, 6, 9, 2, 0)),
         "success",
         rfc(local(2026, 6, 10, 2, 0)),
         local(2026, 6, 10, 2, 1),
         true},
        {"daily 02:30 on the spring-forward day: no slot",
         "daily",
         2,
         30,
         {},
         {},
         rfc(local(2026, 3, 1, 2, 30)),
         {},
         {},
         local(2026, 3, 8, 12, 0),
         false},
        {"daily 01:30 on the fall-back day: no slot",
         "daily",
         1,
         30,
         {},
         {},
         rfc(local(2026, 10, 25, 1, 30)),
         {},
         {},
         local(2026, 11, 1, 12, 0),
         false},
        {"daily 01:30 the day after fall-back",
         "daily",
         1,
         30,
         {},
         {},
         rfc(local(2026, 10, 25, 1, 30)),
         {},
         {},
         local(2026, 11, 2, 12, 0),
         true},
        {"weekly without a day",
         "weekly",
         9,
         30,
         {},
         {},
         rfc(local(2026, 1, 1, 0, 0)),
         {},
         {},
         local(2026, 6, 10, 10, 0),
         false},
        {"unknown kind",
         "hourly",
         9,
         30,
         {},
         {},
         rfc(local(2026, 1, 1, 0, 0)),
         {},
         {},
         local(2026, 6, 10, 10, 0),
         false},
        {"monthly on 28 at 23:00 seen 5 March, backed up 28 Feb 22:00",
         "monthly",
         23,
         0,
         {},
         28,
         rfc(local(2026, 2, 28, 22, 0)),
         {},
         {},
         local(2026, 3, 5, 12, 0),
         true},
        {"monthly on 28 at 23:00 seen 5 March, backed up 28 Feb 23:05",
         "monthly",
         23,
         0,
         {},
         28,
         rfc(local(2026, 2, 28, 23, 5)),
         {},
         {},
         local(2026, 3, 5, 12, 0),
         false},
    };
    // Each row is checked three times: as given, switched off, and with a blank destination. The
    // last two must be false even for rows that are otherwise due.
    for (const auto& c : cases) {
        backup::BackupSettings s;
        s.enabled = true;
        s.destination_path = "/somewhere";
        s.schedule_kind = c.kind;
        s.schedule_hour = c.hour;
        s.schedule_minute = c.minute;
        s.schedule_day_of_week = c.dow;
        s.schedule_day_of_month = c.dom;
        s.last_backup_at = c.last_backup_at;
        s.last_backup_result = c.last_result;
        s.last_attempt_at = c.last_attempt_at;
        EXPECT_EQ(backup::backup_due(s, c.now, zone()), c.due) << c.what;
        s.enabled = false;
        EXPECT_FALSE(backup::backup_due(s, c.now, zone())) << c.what << " (disabled)";
        // Switched on again so that the blank destination is the one thing left that can hold the
        // backup back.
        s.enabled = true;
        s.destination_path = " \t";
        EXPECT_FALSE(backup::backup_due(s, c.now, zone())) << c.what << " (blank destination)";
    }
}

// latest_slot gives the last scheduled time at or before now. Neither enabled nor the destination
// is set here, since those are checked by backup_due.
TEST_F(BackupDue, LatestSlotTable) {
    backup::BackupSettings s;
    s.schedule_kind = "weekly";
    s.schedule_hour = 9;
    s.schedule_minute = 30;
    // Day 0 is Sunday, as the expected 7 and 14 June 2026 show.
    s.schedule_day_of_week = 0;
    // Wednesday 10 June 2026: the past Sunday; Sunday 14 June at 09:00: the Sunday before.
    EXPECT_EQ(backup::latest_slot(s, local(2026, 6, 10, 10, 0), zone()), local(2026, 6, 7, 9, 30));
    EXPECT_EQ(backup::latest_slot(s, local(2026, 6, 14, 9, 0), zone()), local(2026, 6, 7, 9, 30));
    // At exactly 09:30 the slot counts as reached; half an hour earlier, the answer was still a
    // week back.
    EXPECT_EQ(backup::latest_slot(s, local(2026, 6, 14, 9, 30), zone()), local(2026, 6, 14, 9, 30));

    s.schedule_kind = "monthly";
    s.schedule_hour = 23;
    s.schedule_minute = 0;
    s.schedule_day_of_month = 28;
    // The 28th of March is still ahead on 5 March, so the slot is taken from the month before. The
    // weekday left over from the weekly part has no effect on a monthly schedule.
    EXPECT_EQ(backup::latest_slot(s, local(2026, 3, 5, 12, 0), zone()), local(2026, 2, 28, 23, 0));
    // January looks back to December of the year before.
    EXPECT_EQ(backup::latest_slot(s, local(2027, 1, 3, 12, 0), zone()), local(2026, 12, 28, 23, 0));

    s.schedule_kind = "daily";
    s.schedule_hour = 2;
    s.schedule_minute = 0;
    EXPECT_EQ(backup::latest_slot(s, local(2026, 6, 10, 1, 59), zone()), local(2026, 6, 9, 2, 0));
    EXPECT_EQ(backup::latest_slot(s, local(2026, 6, 10, 2, 0), zone()), local(2026, 6, 10, 2, 0));
    // Validation refuses hour 24 on a save, but a stored row can hold it. The answer is then no
    // slot rather than a time rolled over to the next day.
    s.schedule_hour = 24;
    EXPECT_FALSE(backup::latest_slot(s, local(2026, 6, 10, 2, 0), zone()));
}

// ---- The scheduler's pass ----------------------------------------------------

class SchedulerPass : public ScheduleFixture {
protected:
    // The pass answers nullopt when it backed up, had nothing to do or failed to back up. Text
    // comes back when the settings themselves cannot be read, so a failed backup has to be looked
    // for in the settings and the events.
    std::optional<std::string> tick() { return backup::backup_scheduler_tick(app_->states, app_->events, zone()); }
};

TEST_F(SchedulerPass, RunsWhenDueRecordsAndAnnounces) {
    const fs::path dest = folder("dest");
    schedule(dest.string());
    const core::TimePoint now = local(2026, 6, 10, 2, 0, 5);
    pin(now);
    EXPECT_EQ(tick(), std::nullopt);  // never backed up: due at once

    // The file name carries the UTC time: 02:00:05 in New York in June is four hours behind, hence
    // 060005.
    const std::string name = "talvenora_backup_20260610_060005.db";
    EXPECT_TRUE(names_in(dest).count(name));
    EXPECT_TRUE(names_in(dest).count(name + ".manifest.json"));
    auto s = settings();
    EXPECT_EQ(s.last_backup_result, "success");
    EXPECT_EQ(s.last_backup_at, core::rfc3339(now));
    // The clock is pinned, so the start and end of the run share one time. A success writes the
    // same stamp to both fields.
    EXPECT_EQ(s.last_attempt_at, s.last_backup_at);
    EXPECT_EQ(s.last_backup_path, (dest / name).string());
    EXPECT_EQ(s.last_backup_size_bytes, static_cast<std::int64_t>(fs::file_size(dest / name)));

    auto events = backup_events();
    ASSERT_EQ(events.size(), 2u);
    // Comparing the dumped text fixes the key order too, and shows that a started event carries
    // the unused fields as null instead of leaving them out.
    EXPECT_EQ(events[0].dump(), Json({{"kind", "started"},
                                      {"message", "Backing up to " + dest.string()},
                                      {"timestamp", core::rfc3339(now)},
                                      {"filename", nullptr},
                                      {"size_bytes", nullptr},
                                      {"error", nullptr}})
                                    .dump());
    const auto size = fs::file_size(dest / name);
    EXPECT_EQ(events[1]["kind"], "success");
    EXPECT_EQ(events[1]["message"], "Backup complete: " + name + " (" + backup::format_size(size) + ")");
    EXPECT_EQ(events[1]["filename"], name);
    EXPECT_EQ(events[1]["size_bytes"], size);
    EXPECT_TRUE(events[1]["error"].is_null());

    // Progress went out under op "backup" with the run's phases in order.
    std::vector<std::string> phases;
    for (const auto& p : progress()) {
        EXPECT_EQ(p["op"], "backup");
        // A phase may report several times, so repeats in a row count once, and payloads with a
        // message are left out. A phase that came back later would be listed again and fail the
        // comparison.
        if (!p.contains("message") && (phases.empty() || phases.back() != p["phase"])) phases.push_back(p["phase"]);
    }
    // Pruning comes last, so old backups are removed once the new one is finished and a run that
    // fails earlier has not cost any of them.
    EXPECT_EQ(phases, (std::vector<std::string>{"Validating destination", "Verifying source integrity",
                                                "Vacuuming to destination", "Computing checksum", "Backing up imaging",
                                                "Writing manifest", "Finalizing backup", "Pruning old backups"}));

    // Backed up: the next passes of the day do nothing.
    pin(local(2026, 6, 10, 23, 0));
    // At 23:00 the latest slot is still 02:00:00, and the backup stamped 02:00:05 is later than
    // that, so nothing is due until the next day.
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_EQ(backup_events().size(), 2u);
}

TEST_F(SchedulerPass, FailureIsRecordedAnnouncedAndBacksOff) {
    // A plain file stands where the folder should be, which makes the run fail at the destination
    // check without relying on file permissions.
    const fs::path file = folder("x") / "a-file";
    { std::ofstream(file) << "x"; }
    schedule(file.string());
    const core::TimePoint failed_at = local(2026, 6, 10, 2, 0, 10);
    pin(failed_at);
    // The failed backup does not make the pass itself fail, so the answer is still nullopt.
    EXPECT_EQ(tick(), std::nullopt);
    auto s = settings();
    EXPECT_EQ(s.last_backup_result, "destination_unavailable");
    EXPECT_EQ(s.last_backup_error, "Destination is not a folder: " + file.string());
    EXPECT_EQ(s.last_attempt_at, core::rfc3339(failed_at));
    // There has been no success yet, so this stays unset. Just the wait after the failure then
    // keeps the next pass quiet, whatever the schedule says.
    EXPECT_FALSE(s.last_backup_at);
    auto events = backup_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["kind"], "failure");
    EXPECT_EQ(events[1]["message"], "Backup failed: Destination is not a folder: " + file.string());
    EXPECT_EQ(events[1]["error"], "Destination is not a folder: " + file.string());
    EXPECT_TRUE(events[1]["filename"].is_null());

    // 29 minutes 59 seconds after the failure the pass sends nothing. One second later it tries
    // again, and the second failure adds its own started and failure events, making four.
    pin(local(2026, 6, 10, 2, 30, 9));
    tick();
    EXPECT_EQ(backup_events().size(), 2u);
    pin(local(2026, 6, 10, 2, 30, 10));
    tick();
    EXPECT_EQ(backup_events().size(), 4u);
}

TEST_F(SchedulerPass, SilentWhileTheLockIsHeldOrNothingIsDue) {
    const fs::path dest = folder("dest");
    pin(local(2026, 6, 10, 2, 0));
    // Disabled: nothing.
    EXPECT_EQ(tick(), std::nullopt);
    schedule(dest.string());
    {
        // Holding the lock stands in for a backup already under way. The scope matters, as the
        // lock has to be free again before the rest of the test.
        auto held = app_->states.try_get<db::BackupRunLock>()->try_lock();
        ASSERT_TRUE(held);
        // A backup is due here, so the lock alone stops the pass. It gives up quietly instead of
        // waiting, while run_backup_now answers the same situation with an error.
        EXPECT_EQ(tick(), std::nullopt);
        EXPECT_TRUE(backup_events().empty());
        EXPECT_TRUE(names_in(dest).empty());
        EXPECT_EQ(error("run_backup_now"), backup::kBackupRunning);
    }
    // Being turned away by the lock is not an attempt. Had it been stamped as a failure, the next
    // pass would have been held back for 30 minutes.
    EXPECT_FALSE(settings().last_attempt_at);
    // Unreadable settings end the pass with their error.
    sql("ALTER TABLE backup_settings RENAME TO backup_settings_gone");
    auto e = tick();
    ASSERT_TRUE(e);
    // rfind with position 0 tests for a prefix, as the rest of the message is the database's own
    // wording.
    EXPECT_EQ(e->rfind("Failed to read backup_settings: ", 0), 0u) << *e;
}

TEST_F(SchedulerPass, RunNowNeedsADestinationOnly) {
    pin(local(2026, 6, 10, 12, 0));
    EXPECT_EQ(error("run_backup_now"), backup::kNoDestination);
    sql("UPDATE backup_settings SET destination_path = '  ' WHERE id = 'singleton'");
    EXPECT_EQ(error("run_backup_now"), backup::kNoDestination);
    // With no destination the command stops before a run begins, so no attempt or result is
    // stored. The folder not chosen here, below, is different: that refusal is recorded.
    EXPECT_FALSE(settings().last_attempt_at);
    EXPECT_FALSE(settings().last_backup_result);

    // Scheduling off: run-now still backs up, answers the result, sends no event.
    const fs::path dest = folder("dest");
    // Written straight into the row, without remember_destination_chosen_here, so the settings
    // name a folder this computer has no record of.
    sql("UPDATE backup_settings SET enabled = 0, destination_path = '" + dest.string() + "' WHERE id = 'singleton'");
    // A saved folder nobody picked on this computer (one a restore brought
    // back) takes no backup; the failure is recorded.
    EXPECT_EQ(error("run_backup_now"), backup::kDestinationNotChosenHere);
    EXPECT_EQ(settings().last_backup_result, "destination_unavailable");
    EXPECT_TRUE(names_in(dest).empty());
    // With the record in place the same command on the same row succeeds, although scheduling is
    // still off.
    backup::remember_destination_chosen_here(dest.string());
    Json r = ok("run_backup_now");
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "filename", "path", "size_bytes", "sha256", "manifest_path",
                                              "pruned", "ran_at"}));
    EXPECT_EQ(r["filename"], "talvenora_backup_20260610_160000.db");
    EXPECT_EQ(r["path"], (dest / "talvenora_backup_20260610_160000.db").string());
    EXPECT_EQ(r["ran_at"], core::rfc3339(local(2026, 6, 10, 12, 0)));
    // The hash is worked out from the finished file on disk, so the answer must describe what was
    // really left in the folder.
    EXPECT_EQ(r["sha256"], core::sha256_hex(read_file(dest / "talvenora_backup_20260610_160000.db")));
    EXPECT_EQ(settings().last_backup_result, "success");
    // This covers the failed run as well as the successful one: backup-event belongs to the
    // scheduler, and run_backup_now reports through its answer.
    EXPECT_TRUE(backup_events().empty());

    // A second run in the same second fails, is recorded, and leaves no temporary file.
    std::string e = error("run_backup_now");
    // The clock has not moved, so the second run arrives at the same file name. It is refused
    // rather than allowed to replace the first backup.
    EXPECT_EQ(
        e, "A backup with this timestamp already exists: " + (dest / "talvenora_backup_20260610_160000.db").string());
    EXPECT_EQ(settings().last_backup_result, "unknown");
    EXPECT_EQ(settings().last_backup_error, e);
    // The failure keeps pointing at the first run's file, which is still the last good backup.
    EXPECT_EQ(settings().last_backup_path, (dest / "talvenora_backup_20260610_160000.db").string());
    for (const auto& n : names_in(dest)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

}  // namespace
}  // namespace talvenora::testing
