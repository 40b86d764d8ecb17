// Recurring series: the day generator, creating a series, and editing one.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "scheduling/fixture.hpp"
#include "scheduling/recurrence.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using scheduling::Day;

// Covers recurring appointments from the generated days through to creating and editing a stored
// series. days_of wraps the generator so a case reads as text in and text out, with a null end
// meaning no end date. The Series tests create through one command and edit through another, then
// compare the answer, the stored columns and the recorded calls. A series is a root row that
// carries the pattern plus occurrences that point to it, and an edit may name either.
std::vector<std::string> days_of(const char* first, const char* pattern, int count, const char* end = nullptr) {
    std::optional<Day> last;
    if (end) last = scheduling::parse_day(end);
    std::vector<std::string> out;
    for (const Day& d : scheduling::recurrence_days(scheduling::parse_day(first), pattern, count, last))
        out.push_back(scheduling::format_day(d));
    return out;
}

TEST(Recurrence, DaysFollowThePattern) {
    using V = std::vector<std::string>;
    EXPECT_EQ(days_of("2025-03-03", "none", 10), V{"2025-03-03"});
    EXPECT_EQ(days_of("2025-03-03", "weekly", 10).size(), 10u);
    // The first day counts as one of the ten, so the last lies nine weeks, or 63 days, after 3
    // March.
    EXPECT_EQ(days_of("2025-03-03", "weekly", 10).back(), "2025-05-05");
    // The end date is included and wins over the count: four weeks would have reached 24 March.
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(days_of("2025-03-03", "weekly", 4, "2025-03-17"), (V{"2025-03-03", "2025-03-10", "2025-03-17"}));
    EXPECT_EQ(days_of("2025-03-03", "weekly", 4, "2025-02-01"), V{"2025-03-03"});  // first day always kept
    // A count of zero or less still yields the first day, so the result is never empty in these
    // cases.
    EXPECT_EQ(days_of("2025-03-03", "daily", 0), V{"2025-03-03"});
    EXPECT_EQ(days_of("2025-03-03", "daily", -3), V{"2025-03-03"});
    // However many are asked for, a series stops at 104 days.
    EXPECT_EQ(days_of("2025-03-03", "daily", 500).size(), 104u);
    EXPECT_EQ(days_of("2025-03-03", "daily", 5, "2025-03-05"), (V{"2025-03-03", "2025-03-04", "2025-03-05"}));
    // Each month is worked out from the first day's number and shortened only where the month is
    // too short. Stepping from the previous date instead would turn 28 February into 28 March and
    // lose the 31st for good.
    EXPECT_EQ(days_of("2025-01-31", "monthly", 4), (V{"2025-01-31", "2025-02-28", "2025-03-31", "2025-04-30"}));
    EXPECT_EQ(days_of("2024-01-31", "monthly", 2), (V{"2024-01-31", "2024-02-29"}));
    EXPECT_EQ(days_of("2025-11-15", "monthly", 3), (V{"2025-11-15", "2025-12-15", "2026-01-15"}));
    EXPECT_EQ(days_of("2025-03-03", "biweekly", 3), (V{"2025-03-03", "2025-03-17", "2025-03-31"}));
    EXPECT_EQ(days_of("2025-12-30", "daily", 3), (V{"2025-12-30", "2025-12-31", "2026-01-01"}));
    // Patterns are case-sensitive, and an unknown one is not an error: it gives the first day
    // alone, the same as none.
    EXPECT_EQ(days_of("2025-03-03", "Weekly", 5), V{"2025-03-03"});
    EXPECT_EQ(days_of("2025-03-03", "yearly", 5), V{"2025-03-03"});
    // Only a full, zero-padded year-month-day that exists in the calendar is accepted; trailing
    // text such as a time is refused too.
    for (const char* bad : {"31/01/2025", "2025-1-31", "2025-02-30", "2025-13-01", "2025-01-31T00:00", ""}) {
        EXPECT_THROW(scheduling::parse_day(bad), std::invalid_argument) << bad;
    }
}

class Series : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
    }
    // Fills in the patient and the times, overwriting any the caller passed, and sets a date only
    // if there is none. It goes through ok(), so refused input has to be sent with error()
    // instead.
    Json create_series(Json input) {
        input["patient_id"] = "p-1";
        if (!input.contains("date")) input["date"] = "2025-03-03";
        input["start_time"] = "09:00";
        input["end_time"] = "10:00";
        return ok("create_recurring_appointments", Json{{"input", input}});
    }
    Json edit(const std::string& id, const Json& input) {
        return ok("update_appointment_series", Json{{"id", id}, {"input", input}});
    }
};

TEST_F(Series, CreatingWritesRootAndOccurrencesInOneGo) {
    record_slots();
    calendar_on = true;
    // Asks for 500, but weekly steps from 3 March up to and including the 17th give three, so the
    // end date decides.
    Json r = create_series({{"recurrence_pattern", "weekly"},
                            {"recurrence_count", 500},
                            {"recurrence_end_date", "2025-03-17"},
                            {"staff_id", "s-1"},
                            {"treatment_plan_template_id", ""}});
    ASSERT_EQ(r["created_count"], 3);
    std::string root = r["parent_id"];
    const Json& list = r["appointments"];
    EXPECT_EQ(list[0]["id"], root);
    EXPECT_EQ(list[0]["recurrence_pattern"], "weekly");
    // Root and occurrence mirror each other: the root has a pattern and no parent, an occurrence
    // has a parent and no pattern.
    EXPECT_TRUE(list[0]["recurrence_parent_id"].is_null());
    EXPECT_EQ(list[2]["date"], "2025-03-17");
    EXPECT_EQ(list[2]["recurrence_parent_id"], root);
    EXPECT_TRUE(list[2]["recurrence_pattern"].is_null());
    // Naming a staff member makes every occurrence wait for its own answer, with the assignment
    // stamped at the moment of creation.
    for (const auto& a : list) {
        EXPECT_EQ(a["assignment_status"], "pending");
        EXPECT_EQ(a["assigned_at"], a["created_at"]);
    }
    // The root stores the number actually made, not the 500 requested.
    EXPECT_EQ(column(root, "recurrence_count"), "3");
    EXPECT_EQ(column(root, "recurrence_end_date"), "2025-03-17");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE sync_version = 2"), 3);
    // Each occurrence gets its plan session in date order, then its calendar push.
    std::vector<std::string> expected;
    // All plan calls come before the first calendar push, hence two loops rather than one that
    // alternates.
    for (const auto& a : list) expected.push_back("plan:" + a["id"].get<std::string>() + ":");
    for (const auto& a : list) expected.push_back("upsert:" + a["id"].get<std::string>());
    EXPECT_EQ(log.calls, expected);

    // Without recurrence fields: one appointment described as 'none', count 1.
    Json single = create_series(Json::object());
    EXPECT_EQ(single["created_count"], 1);
    EXPECT_EQ(column(single["parent_id"], "recurrence_pattern"), "none");
    EXPECT_EQ(column(single["parent_id"], "recurrence_count"), "1");

    // rfind with position 0 finds the text only at the start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(
        error("create_recurring_appointments",
              Json{{"input",
                    {{"patient_id", "p-1"}, {"date", "31/01/2025"}, {"start_time", "09:00"}, {"end_time", "10:00"}}}})
            .rfind("Invalid date format: ", 0),
        0u);
    EXPECT_EQ(error("create_recurring_appointments", Json{{"input",
                                                           {{"patient_id", "p-1"},
                                                            {"date", "2025-01-31"},
                                                            {"start_time", "09:00"},
                                                            {"end_time", "10:00"},
                                                            {"recurrence_end_date", "soon"}}}})
                  .rfind("Invalid end date format: ", 0),
              0u);
    // Three from the series and one single: the two refused requests wrote no rows.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments"), 4);
}

TEST_F(Series, AnEditChangesEveryOpenOccurrenceAndNothingElse) {
    record_slots();
    calendar_on = true;
    Json r = create_series(
        {{"recurrence_pattern", "daily"}, {"recurrence_count", 4}, {"staff_id", "s-1"}, {"assigned_by", "u-1"}});
    std::string root = r["parent_id"];
    std::vector<std::string> ids;
    for (const auto& a : r["appointments"]) ids.push_back(a["id"]);
    // Completed occurrences are closed to series edits, which makes this the row that has to stay
    // as it is.
    set_status(ids[1], "completed");
    sql("UPDATE appointments SET reminded_at = 'x', reminded_for = 'y'");
    // Drops the calls made while creating, so the later comparison sees those of the edit alone.
    log.calls.clear();

    // Called with an occurrence's id, repeating its own date and status.
    Json out = edit(ids[2], {{"date", "2025-03-05"},
                             {"status", "scheduled"},
                             {"start_time", "09:30"},
                             {"notes", "moved"},
                             {"staff_id", nullptr},
                             {"cancellation_reason", "x"}});
    EXPECT_EQ(out["parent_id"], root);
    // For an edit, created_count holds the number of rows changed: four less the completed one.
    EXPECT_EQ(out["created_count"], 3);
    for (const std::string& id : {ids[0], ids[2], ids[3]}) {
        EXPECT_EQ(column(id, "start_time"), "09:30") << id;
        EXPECT_EQ(column(id, "notes"), "moved") << id;
        // An explicit null removes the staff member, and assigned_by is cleared along with it.
        EXPECT_EQ(column(id, "staff_id"), "<null>") << id;
        EXPECT_EQ(column(id, "assigned_by"), "<null>") << id;
        // The stamps do not survive an edit that moves the start from 09:00 to 09:30 and drops the
        // staff member.
        EXPECT_EQ(column(id, "reminded_at"), "<null>") << id;
        // A reason was sent, but the status stays scheduled, so none is stored.
        EXPECT_EQ(column(id, "cancellation_reason"), "<null>") << id;
    }
    EXPECT_EQ(column(ids[1], "start_time"), "09:00");  // completed: untouched
    EXPECT_EQ(column(ids[1], "reminded_at"), "x");
    EXPECT_EQ(column(ids[3], "date"), "2025-03-06");  // dates stay their own
    // One push per changed row in date order, with none for the completed row and no new plan
    // calls.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"upsert:" + ids[0], "upsert:" + ids[2], "upsert:" + ids[3]}));

    // The end time alone keeps the reminder stamps.
    sql("UPDATE appointments SET reminded_at = 'x'");
    edit(root, {{"end_time", "11:00"}});
    EXPECT_EQ(column(ids[3], "reminded_at"), "x");

    // Earlier the same row's own date, 2025-03-05, was accepted as no change; a different date is
    // refused instead of being ignored.
    EXPECT_EQ(error("update_appointment_series", Json{{"id", ids[2]}, {"input", {{"date", "2025-04-01"}}}}),
              "A recurring series keeps a separate date for each occurrence, so the date cannot be changed for the "
              "whole series. Change this occurrence on its own, or delete the series and create it again.");
    // The status is compared with that of the row named in the call. This one is completed, so
    // scheduled counts as a change.
    EXPECT_EQ(error("update_appointment_series", Json{{"id", ids[1]}, {"input", {{"status", "scheduled"}}}}),
              "A recurring series keeps a separate status for each occurrence, so the status cannot be changed for "
              "the whole series. Change this occurrence on its own.");
    EXPECT_EQ(error("update_appointment_series", Json{{"id", "nothing"}, {"input", Json::object()}}),
              "Appointment not found");

    // All ended: nothing written, an empty result.
    for (const auto& id : ids) set_status(id, "cancelled");
    Json none = edit(root, {{"notes", "late"}});
    EXPECT_EQ(none["created_count"], 0);
    EXPECT_TRUE(none["appointments"].empty());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE notes = 'late'"), 0);
}

// Shows that a series edit is one unit: an error on the last row must also undo the rows already
// written.
TEST_F(Series, AFailureInTheMiddleLeavesEveryOccurrenceAsItWas) {
    Json r = create_series({{"recurrence_pattern", "daily"}, {"recurrence_count", 3}});
    std::string third = r["appointments"][2]["id"];
    // Fires only for updates that set notes on the third row, so creating the series is unaffected
    // and the first two rows can be written before the abort.
    sql("CREATE TRIGGER refuse_third BEFORE UPDATE OF notes ON appointments WHEN NEW.id = '" + third +
        "' BEGIN SELECT RAISE(ABORT, 'row locked by a test'); END");
    // The trigger's own text must not reach the caller, who gets a general message.
    EXPECT_EQ(error("update_appointment_series", Json{{"id", third}, {"input", {{"notes", "all or nothing"}}}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE notes IS NOT NULL"), 0);
    // The versions must be back at 2 as well, otherwise rows would look changed although their
    // contents are not.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE sync_version <> 2"), 0);
}

}  // namespace
}  // namespace talvenora::testing
