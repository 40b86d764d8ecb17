// Follow-ups and periodic recall through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Checks the follow-up and recall commands through the dispatcher: how due times are stored, which
// entries the lists choose and in what order, and what a failed or repeated write leaves behind.
// Two scope guards set the time zone and the clock, on which the results depend, and undo this
// when the scope ends, even if an assertion leaves it early. Each of the two fixtures creates a
// patient and fills in default fields for the command under test. Both guards change state shared
// by the whole process, so they belong around single-threaded steps.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // after the setenv that follows.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
    }
    ~ScopedTz() {
        // A TZ that is unset is not the same as an empty one, so each case has its own way back.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    std::optional<std::string> saved_;
};

// Pins the clock for one scope.
class PinnedClock {
public:
    explicit PinnedClock(const std::string& rfc3339) {
        core::TimePoint t;
        EXPECT_TRUE(core::parse_time(rfc3339, t));
        // The source holds its own copy of the instant, so it outlives this constructor, and time
        // stands still until the guard ends.
        core::Clock::set_source([t] { return t; });
    }
    // The source that was set before is not kept, so guards must not be nested: the end of an
    // inner one would unpin the outer one too.
    ~PinnedClock() { core::Clock::set_source(nullptr); }
};

class FollowupCommands : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        // The patient has a phone but no email, which the contact snapshots below rely on.
        patient_ = ok("create_patient",
                      Json{{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"phone", "555"}}}})["id"]
                       .get<std::string>();
    }
    // The input is taken by value, so the fields added here do not reach the caller's object. The
    // fixture's patient always replaces a patient_id in it, while a given reason is kept.
    Json create(Json input) {
        input["patient_id"] = patient_;
        if (!input.contains("reason")) input["reason"] = "check";
        return ok("create_patient_followup", Json{{"input", input}});
    }
    // Keeps the list's order, so comparing the result checks the sorting as well as the contents.
    std::vector<std::string> reasons(const Json& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f["reason"].get<std::string>());
        return out;
    }
    std::string patient_;
};

TEST_F(FollowupCommands, CreateNormalisesTheDueTimeAndSnapshotsTheContact) {
    ScopedTz tz("America/Mexico_City");
    // Mexico City is six hours behind UTC on this date, so 09:30 without an offset is stored as
    // 15:30 UTC. The zone must be set before this call.
    Json f = create(Json{{"due_at", "2025-03-01T09:30"}, {"notes", nullptr}});
    ASSERT_EQ(f.size(), 19u);
    EXPECT_EQ(f["due_at"], "2025-03-01T15:30:00+00:00");
    EXPECT_EQ(f["channel"], "phone");
    EXPECT_EQ(f["patient_name"], "Ana Ruiz");
    EXPECT_EQ(f["patient_phone"], "555");
    EXPECT_TRUE(f["patient_email"].is_null());
    EXPECT_EQ(f["contact_snapshot"], R"({"email":null,"phone":"555"})");
    EXPECT_TRUE(f["completed_at"].is_null());
    EXPECT_EQ(create(Json{{"due_at", "2025-03-01T09:30:00-06:00"}})["due_at"], "2025-03-01T15:30:00+00:00");
    // A bare date is kept as it is, without a time or an offset.
    EXPECT_EQ(create(Json{{"due_at", "2025-03-01"}})["due_at"], "2025-03-01");

    // The row and its sync record commit together.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patient_followups WHERE sync_version >= 1 AND last_modified_device IS NOT "
                      "NULL"),
              3);
    EXPECT_GE(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'patient_followup'"), 3);

    // The patient's current contact shows; the snapshot keeps the old one.
    ok("update_patient", Json{{"id", patient_}, {"input", {{"phone", "777"}}}});
    Json listed = ok("list_patient_followups", Json{{"patientId", patient_}});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["patient_phone"], "777");
    EXPECT_EQ(listed[0]["contact_snapshot"], R"({"email":null,"phone":"555"})");
}

TEST_F(FollowupCommands, DaylightSavingGapIsKeptAsTyped) {
    ScopedTz tz("America/New_York");
    // On this night New York's clocks go from 02:00 to 03:00, so 02:30 never occurs and has no UTC
    // instant to convert to.
    EXPECT_EQ(create(Json{{"due_at", "2025-03-09T02:30"}})["due_at"], "2025-03-09T02:30");
    // A day later the zone is four hours behind UTC, so the same local time becomes 06:30.
    EXPECT_EQ(create(Json{{"due_at", "2025-03-10T02:30"}})["due_at"], "2025-03-10T06:30:00+00:00");
}

TEST_F(FollowupCommands, FailuresWriteNothing) {
    EXPECT_EQ(error("create_patient_followup",
                    Json{{"input", {{"patient_id", "nobody"}, {"reason", "r"}, {"due_at", "2025-03-01"}}}}),
              "no rows returned by a query that expected to return at least one row");
    EXPECT_EQ(error("create_patient_followup", Json{{"input", {{"patient_id", patient_}, {"reason", "r"}}}}),
              "invalid args `input` for command `create_patient_followup`: missing field `due_at`");
    // A reference to a missing appointment fails the insert (foreign keys on).
    core::Answer a = call(
        "create_patient_followup",
        Json{{"input", {{"patient_id", patient_}, {"reason", "r"}, {"due_at", "2025-03-01"}, {"appointment_id", ""}}}});
    // An empty appointment id is not read as "none" but as a reference to a row that does not
    // exist. Only the failure is checked, not its text.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patient_followups"), 0);
    EXPECT_EQ(error("update_patient_followup", Json{{"followupId", "nope"}, {"input", Json::object()}}),
              "Follow-up not found");
}

TEST_F(FollowupCommands, WriteAndRecordingCommitTogether) {
    std::string id = create(Json{{"due_at", "2025-03-01"}})["id"];
    // The trigger is created after the first follow-up, so one complete row exists. From here on a
    // write that goes on to update sync_version is aborted.
    sql("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF sync_version ON patient_followups BEGIN "
        "SELECT RAISE(ABORT, 'stamp refused'); END");
    // The abort's own text is kept from the caller here, whereas save_branding passes it on.
    EXPECT_EQ(error("create_patient_followup",
                    Json{{"input", {{"patient_id", patient_}, {"reason", "r"}, {"due_at", "2025-03-02"}}}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(error("update_patient_followup", Json{{"followupId", id}, {"input", {{"reason", "changed"}}}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(error("complete_patient_followup", Json{{"followupId", id}, {"input", {{"outcome", "done"}}}}),
              "Something went wrong; the details are in the application log.");
    // One text shows all three rollbacks: a count of 1 for the refused creation, the old reason
    // for the update and "open" for the completion. SQLite allows plain columns beside COUNT(*),
    // and with a single row they are that row's values.
    EXPECT_EQ(sql_text("SELECT COUNT(*) || '|' || reason || '|' || COALESCE(completed_at, 'open') FROM "
                       "patient_followups"),
              "1|check|open");
}

TEST_F(FollowupCommands, UpdateCompleteAndDelete) {
    std::string id = create(Json{{"due_at", "2025-03-01T10:00:00Z"}, {"assigned_to_staff_id", nullptr}})["id"];
    std::string before = sql_text("SELECT updated_at FROM patient_followups");
    // An empty input is a valid update that leaves the reason and the channel as they were.
    ok("update_patient_followup", Json{{"followupId", id}, {"input", Json::object()}});
    EXPECT_EQ(sql_text("SELECT reason || '|' || channel FROM patient_followups"), "check|phone");

    ok("update_patient_followup",
       Json{{"followupId", id},
            {"input", {{"notes", ""}, {"reason", "call back"}, {"due_at", "2025-04-01T08:00:00+02:00"}}}});
    // The update converts due times as creation does: 08:00 at +02:00 becomes 06:00 UTC. Empty
    // notes are stored as empty text, since a NULL would make the whole joined text NULL.
    EXPECT_EQ(sql_text("SELECT notes || '|' || reason || '|' || due_at FROM patient_followups"),
              "|call back|2025-04-01T06:00:00+00:00");

    EXPECT_EQ(ok("complete_patient_followup",
                 Json{{"followupId", id}, {"input", {{"outcome", "reached"}, {"completed_by_staff_id", nullptr}}}}),
              true);
    // Completing a second time is no error: it answers false and keeps the first outcome.
    EXPECT_EQ(ok("complete_patient_followup", Json{{"followupId", id}, {"input", {{"outcome", "again"}}}}), false);
    EXPECT_EQ(sql_text("SELECT outcome FROM patient_followups"), "reached");
    EXPECT_EQ(ok("list_patient_followups", Json{{"patientId", patient_}}).size(), 0u);
    EXPECT_EQ(ok("list_patient_followups", Json{{"patientId", patient_}, {"includeCompleted", true}}).size(), 1u);

    // Deleting an unknown id answers null, just as deleting an existing one does.
    EXPECT_TRUE(ok("delete_patient_followup", Json{{"followupId", "no-such-row"}}).is_null());
    EXPECT_TRUE(ok("delete_patient_followup", Json{{"followupId", id}}).is_null());
    // The row stays in the table and is only marked; the update that follows treats it as not
    // found.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM patient_followups"), 1);
    EXPECT_EQ(error("update_patient_followup", Json{{"followupId", id}, {"input", {{"notes", "x"}}}}),
              "Follow-up not found");
}

TEST_F(FollowupCommands, AssignmentIsSetAndClearedAndCompletionHappensOnce) {
    // The staff member must exist first, because the assignment is a foreign key.
    sql("INSERT INTO staff (id, first_name, last_name) VALUES ('st-1', 'Eva', 'Mora')");
    std::string id = create(Json{{"due_at", "2025-03-01"}, {"assigned_to_staff_id", "st-1"}})["id"];
    EXPECT_EQ(ok("list_upcoming_followups", Json{{"untilDate", "2025-12-31"}, {"assignedToStaffId", "st-1"}}).size(),
              1u);
    // An empty text clears the assignment; the sync values keep what was sent.
    ok("update_patient_followup", Json{{"followupId", id}, {"input", {{"assigned_to_staff_id", ""}}}});
    // COALESCE tells the two cases apart: a stored NULL reads as "NULL", while a stored empty text
    // would read as empty.
    EXPECT_EQ(sql_text("SELECT COALESCE(assigned_to_staff_id, 'NULL') FROM patient_followups"), "NULL");
    EXPECT_EQ(ok("list_upcoming_followups", Json{{"untilDate", "2025-12-31"}, {"assignedToStaffId", "st-1"}}).size(),
              0u);
    // An unknown staff member is refused by the foreign key and changes nothing.
    EXPECT_FALSE(call("update_patient_followup",
                      Json{{"followupId", id}, {"input", {{"reason", "new"}, {"assigned_to_staff_id", "ghost"}}}})
                     .ok);
    // The reason was sent in the same update as the unknown staff member, so it must not change
    // either.
    EXPECT_EQ(sql_text("SELECT reason FROM patient_followups"), "check");

    // Of concurrent completions exactly one completes the follow-up.
    std::vector<std::thread> threads;
    // One element for each thread, sized beforehand, so the threads can write without a lock.
    std::vector<core::Answer> answers(6);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = call("complete_patient_followup",
                              Json{{"followupId", id}, {"input", {{"outcome", "by " + std::to_string(i)}}}});
        });
    }
    for (auto& t : threads) t.join();
    int completed = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok) << a.value.dump();
        // A true comparison adds 1. The five calls that come too late must succeed with false, not
        // fail.
        completed += a.value == true;
    }
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patient_followups WHERE completed_at IS NOT NULL"), 1);
}

TEST_F(FollowupCommands, UpcomingComparesInstantsAcrossForms) {
    create(Json{{"reason", "early"}, {"due_at", "2025-03-01T15:00:00Z"}});
    create(Json{{"reason", "late"}, {"due_at", "2025-03-01T17:00:00Z"}});
    // Sample data and other computers may store SQLite's form.
    std::string late_sql = create(Json{{"reason", "late-sql-form"}, {"due_at", "2025-03-02"}})["id"];
    // Written by SQL so that the stored text has exactly this form, with a space and no offset,
    // whatever the create command makes of a due time.
    sql("UPDATE patient_followups SET due_at = '2025-03-01 18:00:00' WHERE id = '" + late_sql + "'");
    std::string early_sql = create(Json{{"reason", "early-sql-form"}, {"due_at", "2025-03-02"}})["id"];
    sql("UPDATE patient_followups SET due_at = '2025-03-01 14:00:00' WHERE id = '" + early_sql + "'");
    create(Json{{"reason", "bare-date"}, {"due_at", "2025-03-01"}});

    // 16:00 UTC written with an offset: 18:00 UTC in SQLite's form is later,
    // although its text sorts first.
    EXPECT_EQ(reasons(ok("list_upcoming_followups", Json{{"untilDate", "2025-03-01T10:00:00-06:00"}})),
              (std::vector<std::string>{"bare-date", "early-sql-form", "early"}));
    {
        // Without untilDate the current time is the limit: at 17:30 the entry due at 17:00 is
        // listed and the one due at 18:00 is not.
        PinnedClock clock("2025-03-01T17:30:00Z");
        EXPECT_EQ(reasons(ok("list_upcoming_followups")),
                  (std::vector<std::string>{"bare-date", "early-sql-form", "early", "late"}));
    }
    // An empty staff id is a filter that matches nothing here, not a missing filter: all five
    // follow-ups are due before 23:00 and would otherwise be listed.
    EXPECT_EQ(
        ok("list_upcoming_followups", Json{{"untilDate", "2025-03-01T23:00:00Z"}, {"assignedToStaffId", ""}}).size(),
        0u);

    // A soft-deleted patient's follow-ups leave both lists.
    ok("delete_patient", Json{{"id", patient_}});
    // The limit lies after all five due times, so only the patient's deletion can empty the list.
    EXPECT_EQ(ok("list_upcoming_followups", Json{{"untilDate", "2026-01-01"}}).size(), 0u);
}

// Fixture for recall entries. An upsert without an id inserts an entry, and one with an id
// rewrites that entry; the helpers also write and read its two reminder columns directly in the
// table.
class RecareCommands : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        patient_ = ok("create_patient", Json{{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"];
    }
    Json upsert(Json input) {
        // Unlike create() above, a given patient is kept, so a test can name another one.
        if (!input.contains("patient_id")) input["patient_id"] = patient_;
        if (!input.contains("recare_type")) input["recare_type"] = "hygiene";
        return ok("upsert_recare", Json{{"input", input}});
    }
    void mark(const std::string& id) {
        // Sets the marks as if a reminder had gone out for the present due time. The due text is
        // copied as it stands, and an entry without one gets an empty text.
        sql("UPDATE patient_recare SET reminded_at = '2025-02-20T10:00:00+00:00', reminded_for = "
            "COALESCE(next_due_at, '') WHERE id = '" +
            id + "'");
    }
    std::string marks(const std::string& id) {
        // Joining with a NULL would make the whole text NULL, so each column is replaced first.
        // This also keeps a cleared mark, "NULL", apart from the empty text that mark() writes for
        // an undated entry.
        return sql_text(
            "SELECT COALESCE(reminded_at, 'NULL') || '|' || COALESCE(reminded_for, 'NULL') FROM "
            "patient_recare WHERE id = '" +
            id + "'");
    }
    std::string patient_;
};

TEST_F(RecareCommands, DefaultsAndReplacement) {
    Json r = upsert(Json::object());
    // The id is generated, so it is taken from the answer; everything else is compared as a whole,
    // and an added or missing field fails the test.
    EXPECT_EQ(r, (Json{{"id", r["id"]},
                       {"patient_id", patient_},
                       {"recare_type", "hygiene"},
                       {"interval_months", 6},
                       {"last_visit_at", nullptr},
                       {"next_due_at", nullptr},
                       {"is_active", 1}}));
    // Without an id a second entry is made, even for the same patient and type.
    EXPECT_NE(upsert(Json::object())["id"], r["id"]);

    // This patient really exists, so a foreign key cannot be the reason why the entry keeps its
    // first patient.
    std::string other = ok("create_patient", Json{{"input", {{"first_name", "B"}, {"last_name", "B"}}}})["id"];
    Json replaced = upsert(Json{{"id", r["id"]},
                                {"patient_id", other},
                                {"recare_type", "perio_maintenance"},
                                {"interval_months", 3},
                                {"is_active", false},
                                {"next_due_at", "2025-09-01"}});
    EXPECT_EQ(replaced["patient_id"], patient_);  // the patient never changes
    EXPECT_EQ(replaced["recare_type"], "perio_maintenance");
    EXPECT_EQ(replaced["is_active"], 0);
    // A number with a fraction part is refused even when it is whole, as 6.0 is.
    EXPECT_EQ(
        error("upsert_recare",
              core::parse_strict(R"({"input": {"patient_id": "p", "recare_type": "h", "interval_months": 6.0}})")),
        "invalid args `input` for command `upsert_recare`: invalid type: floating point `6.0`, expected i64");
    EXPECT_FALSE(call("upsert_recare", Json{{"input", {{"patient_id", "nobody"}, {"recare_type", "h"}}}}).ok);
}

TEST_F(RecareCommands, ReminderMarksFollowTheDueTime) {
    std::string id = upsert(Json{{"next_due_at", "2025-03-01"}})["id"];
    mark(id);
    // Another field changes but the due text does not, so both marks stay.
    upsert(Json{{"id", id}, {"next_due_at", "2025-03-01"}, {"last_visit_at", "2024-09-01"}});
    EXPECT_EQ(marks(id), "2025-02-20T10:00:00+00:00|2025-03-01");

    // The same instant in another form keeps the mark, which follows the text.
    upsert(Json{{"id", id}, {"next_due_at", "2025-03-01T00:00:00+00:00"}});
    // A bare date counts as midnight UTC, so the due instant is unchanged: the reminder time stays
    // and only reminded_for takes the new text.
    EXPECT_EQ(marks(id), "2025-02-20T10:00:00+00:00|2025-03-01T00:00:00+00:00");

    upsert(Json{{"id", id}, {"next_due_at", "2025-09-01"}});
    // The due instant has moved from March to September, so the reminder no longer applies and
    // both columns are cleared.
    EXPECT_EQ(marks(id), "NULL|NULL");
    EXPECT_EQ(sql_text("SELECT field_name FROM field_timestamps WHERE entity_type = 'patient_recare' AND field_name = "
                       "'reminded_at'"),
              "reminded_at");  // the cleared mark travels

    // No due time before and after: the mark stays.
    std::string undated = upsert(Json::object())["id"];
    mark(undated);
    upsert(Json{{"id", undated}});
    EXPECT_EQ(marks(undated), "2025-02-20T10:00:00+00:00|");
}

TEST_F(RecareCommands, UpsertOfADeletedEntryLeavesItDeleted) {
    std::string id = upsert(Json{{"next_due_at", "2025-01-01"}})["id"];
    ok("delete_recare", Json{{"id", id}});
    // The upsert rewrites the deleted row and answers its new values, but does not bring it back.
    // A branding save differs here: it clears the deleted mark.
    Json r = upsert(Json{{"id", id}, {"next_due_at", "2025-02-01"}, {"interval_months", 12}});
    EXPECT_EQ(r["next_due_at"], "2025-02-01");
    EXPECT_EQ(r["interval_months"], 12);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM patient_recare"), 1);
    EXPECT_EQ(ok("get_patient_recare", Json{{"patientId", patient_}}).size(), 0u);
    // The due date has long passed, so only the deleted mark keeps the entry off this list.
    EXPECT_EQ(ok("get_due_recare").size(), 0u);
    // A failing write leaves nothing of the upsert behind.
    EXPECT_FALSE(call("upsert_recare", Json{{"input", {{"patient_id", "nobody"}, {"recare_type", "h"}}}}).ok);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patient_recare"), 1);
    // The flag must be sent as a boolean although answers give it as 1 or 0, so an answer cannot
    // be sent back unchanged.
    EXPECT_EQ(
        error("upsert_recare", Json{{"input", {{"patient_id", patient_}, {"recare_type", "h"}, {"is_active", 1}}}}),
        "invalid args `input` for command `upsert_recare`: invalid type: integer `1`, expected a boolean");
}

TEST_F(RecareCommands, DueListComparesInstants) {
    upsert(Json{{"recare_type", "bare"}, {"next_due_at", "2025-03-01"}});
    upsert(Json{{"recare_type", "utc-morning"}, {"next_due_at", "2025-03-01T09:00:00Z"}});
    upsert(Json{{"recare_type", "offset-evening"}, {"next_due_at", "2025-03-01T09:00:00-06:00"}});
    upsert(Json{{"recare_type", "paused"}, {"next_due_at", "2025-01-01"}, {"is_active", false}});
    upsert(Json{{"recare_type", "undated"}});
    std::string gone = ok("create_patient", Json{{"input", {{"first_name", "G"}, {"last_name", "G"}}}})["id"];
    // The entry has to be made while its patient still exists; the patient is deleted afterwards.
    upsert(Json{{"patient_id", gone}, {"recare_type", "deleted-patient"}, {"next_due_at", "2025-01-01"}});
    ok("delete_patient", Json{{"id", gone}});
    std::string removed = upsert(Json{{"recare_type", "removed"}, {"next_due_at", "2025-01-01"}})["id"];
    ok("delete_recare", Json{{"id", removed}});
    EXPECT_TRUE(ok("delete_recare", Json{{"id", "no-such-row"}}).is_null());

    // Asks for the list anew at each call, so every call sees the clock pinned around it.
    auto types = [&] {
        std::vector<std::string> out;
        for (const auto& r : ok("get_due_recare")) out.push_back(r["recare_type"].get<std::string>());
        return out;
    };
    {
        PinnedClock clock("2025-03-01T10:00:00Z");
        // 09:00 UTC written with "T" is due at 10:00 UTC the same day; 15:00
        // UTC (09:00 at -06:00) is not yet.
        EXPECT_EQ(types(), (std::vector<std::string>{"bare", "utc-morning"}));
    }
    {
        PinnedClock clock("2025-02-28T23:59:59Z");
        // One second before 1 March even the bare date is not due. The paused, removed and
        // deleted-patient entries were due in January, so the empty list shows that their state
        // excludes them, not their date.
        EXPECT_EQ(types(), std::vector<std::string>{});
    }

    // The patient's own list: paused entries too, undated first.
    std::vector<std::string> mine;
    for (const auto& r : ok("get_patient_recare", Json{{"patientId", patient_}})) {
        mine.push_back(r["recare_type"].get<std::string>());
    }
    // The dated entries follow by instant: 1 January, then midnight, 09:00 and 15:00 UTC on 1
    // March. The removed entry and the other patient's are absent.
    EXPECT_EQ(mine, (std::vector<std::string>{"undated", "paused", "bare", "utc-morning", "offset-evening"}));
}

}  // namespace
}  // namespace talvenora::testing
