// Booking, reading, editing, cancelling and deleting appointments through the
// real dispatcher on a migrated SQLCipher file.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/refusals.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

// A failure no refusal names is answered as a fault.
constexpr const char* kFault = "Something went wrong; the details are in the application log.";

using core::Json;

// Gives each test one patient to book for. The base SetUp runs first, so the patient is added to a
// fixture that is already set up.
class Appointments : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
    }
};

// Follows one full booking through its answer, its stored row, the audit log and the sync
// changelog, then a second one with the optional parts left out.
TEST_F(Appointments, CreateWritesTheRecordGetReadsItBack) {
    Json a = book({{"staff_id", "staff-1"},
                   {"assigned_by", "user-1"},
                   {"service_fee", 250.5},
                   {"notes", "first visit"},
                   {"reminder_minutes_before", 30},
                   {"recurrence_pattern", "weekly"},
                   {"recurrence_count", 4}});
    // The answer has exactly twenty fields. A new column that reaches it has to be added to the
    // list below as well.
    ASSERT_EQ(a.size(), 20u);
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // Comparing vectors checks the order of the keys along with their names, so moving a field in
    // the answer fails here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "patient_id",
                                              "date",
                                              "start_time",
                                              "end_time",
                                              "status",
                                              "appointment_type",
                                              "service_id",
                                              "service_fee",
                                              "notes",
                                              "cancellation_reason",
                                              "staff_id",
                                              "assignment_status",
                                              "assigned_by",
                                              "assigned_at",
                                              "created_at",
                                              "updated_at",
                                              "recurrence_pattern",
                                              "recurrence_parent_id",
                                              "reminder_minutes_before"}));
    EXPECT_EQ(a["status"], "scheduled");
    EXPECT_EQ(a["appointment_type"], "consultation");
    EXPECT_EQ(a["assignment_status"], "pending");
    // One timestamp serves the whole booking: the assignment, the creation and the first update
    // carry the same value.
    EXPECT_EQ(a["assigned_at"], a["created_at"]);
    EXPECT_EQ(a["created_at"], a["updated_at"]);
    EXPECT_TRUE(a["recurrence_pattern"].is_null());  // a single booking ignores the recurrence fields
    // The read must equal the booking's answer as a whole, field for field, nulls included.
    EXPECT_EQ(ok("get_appointment", Json{{"id", a["id"]}}), a);

    std::string id = a["id"];
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments"), 1);
    // A fresh booking stands at version 2. Later tests count from there: one edit or one delete
    // makes it 3.
    EXPECT_EQ(column(id, "sync_version"), "2");
    EXPECT_EQ(column(id, "recurrence_count"), "<null>");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'mutate' AND entity_type = 'appointment'"), 1);
    // The booking is logged by the write itself, once, at the row's version.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), 1);
    // The changelog records even a new booking as an 'update', and its version must match the
    // row's sync_version of 2.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment' AND entity_id = '" + id +
                      "' AND operation = 'update' AND sync_version = 2"),
              1);

    // Without a staff member there is no assignment, though assigned_by is kept.
    Json b = book({{"assigned_by", "user-1"}, {"appointment_type", ""}});
    EXPECT_TRUE(b["assignment_status"].is_null());
    EXPECT_TRUE(b["assigned_at"].is_null());
    EXPECT_EQ(b["assigned_by"], "user-1");
    // An empty type is a value like any other: it is stored as sent and not replaced by a default.
    EXPECT_EQ(b["appointment_type"], "");
    EXPECT_TRUE(b["service_fee"].is_null());
    EXPECT_EQ(column(b["id"], "service_fee"), "<null>");  // not the column default 0
}

// Sends six bad inputs to both booking commands and checks the exact text of each refusal, then
// that none of the twelve calls left a row behind.
TEST_F(Appointments, RefusedBookingsWriteNothing) {
    // A patient marked as deleted and an id that never existed must be refused with the same text,
    // so both appear among the cases.
    sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p-gone', 'X', 'Y', 1)");
    Json base = {{"patient_id", "p-1"}, {"date", "2025-03-07"}, {"start_time", "09:00"}, {"end_time", "10:00"}};
    // Both helpers work on a copy of base, so a case differs from a valid booking in one field and
    // the refusal can only come from that field.
    auto without = [&](const char* key) {
        Json j = base;
        j.erase(key);
        return j;
    };
    auto with = [&](const char* key, Json value) {
        Json j = base;
        j[key] = std::move(value);
        return j;
    };
    // {} stands for the command's name.
    struct Case {
        // A null date and a missing date are separate cases, since each has a message of its own.
        Json input;
        const char* text;
    } cases[] = {
        {without("date"), "invalid args `input` for command `{}`: missing field `date`"},
        {with("date", nullptr), "invalid args `input` for command `{}`: invalid type: null, expected a string"},
        {with("reminder_minutes_before", 1.5),
         "invalid args `input` for command `{}`: invalid type: floating point `1.5`, expected i64"},
        {with("patient_id", "p-gone"), "This patient was removed. Refresh and try again."},
        {with("patient_id", "no-such"), "This patient was removed. Refresh and try again."},
        // No visit-materials domain yet: no template can be attached.
        {with("treatment_plan_template_id", "tpl-1"),
         "This treatment plan template is no longer available. Refresh and pick another."},
    };
    for (const auto& c : cases) {
        // The single and the recurring command must word their refusals alike, apart from the
        // command's name. The text is a run-time value, hence fmt::runtime.
        for (const char* command : {"create_appointment", "create_recurring_appointments"}) {
            EXPECT_EQ(error(command, Json{{"input", c.input}}), fmt::format(fmt::runtime(c.text), command))
                << command << " " << c.input.dump();
        }
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments"), 0);
    // The audit log is counted as well, so a refused booking must leave no trace there either.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), 0);
}

// Booking calls out through replaceable slots. The test records the calls, then makes first the
// plan slot and then the calendar slot fail, to show which failure undoes the booking and which
// does not.
TEST_F(Appointments, TemplateAndCalendarGoThroughTheirSlots) {
    record_slots();
    calendar_on = true;
    std::string id = book_id({{"treatment_plan_template_id", "tpl-1"}});
    // The order matters: the plan is attached first, and the calendar is told last. The plan slot
    // works on a Connection and can be undone with the booking, while the calendar slot gets the
    // Pool.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"plan:" + id + ":tpl-1", "upsert:" + id}));

    // A template refused by its owner undoes the whole booking.
    scheduling::services().attach_treatment_plan = [](db::Connection&, const std::string&, const std::string&) {
        // The slot throws a code; the caller is answered with the sentence that belongs to it, as
        // checked below.
        throw core::refusal("TREATMENT_PLAN_TEMPLATE_NO_LONGER");
    };
    EXPECT_EQ(error("create_appointment", Json{{"input",
                                                {{"patient_id", "p-1"},
                                                 {"date", "2025-03-08"},
                                                 {"start_time", "09:00"},
                                                 {"end_time", "10:00"},
                                                 {"treatment_plan_template_id", "tpl-old"}}}}),
              "This treatment plan template is no longer available. Refresh and pick another.");
    // Still the one booking from the top of the test: the row for 8 March went away with the
    // refused template.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments"), 1);

    // A calendar queue that fails is logged; the booking stands.
    scheduling::services().enqueue_calendar_upsert = [](db::Pool&, const std::string&) {
        throw std::runtime_error("enqueue calendar upsert: disk full");
    };
    ::testing::internal::CaptureStderr();
    std::string second = book_id();
    // The whole of stderr is compared, so a second line or a changed prefix fails the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[calendar-sync] enqueue failed for appointment: enqueue calendar upsert: disk full\n");
    EXPECT_EQ(column(second, "status"), "scheduled");

    // Sync switched off: nothing is queued.
    calendar_on = false;
    log.calls.clear();
    book_id();
    EXPECT_TRUE(log.calls.empty());
}

// The recurrence fields depend on which columns a query selects. The same rows are read through
// several commands to pin down which of them fill the fields and which answer null.
TEST_F(Appointments, RowsDecodeByColumnName) {
    // Two weekly bookings from 7 March fall on 7 and 14 March. The first is the root of the
    // series.
    Json series = ok("create_recurring_appointments", Json{{"input",
                                                            {{"patient_id", "p-1"},
                                                             {"date", "2025-03-07"},
                                                             {"start_time", "09:00"},
                                                             {"end_time", "10:00"},
                                                             {"recurrence_pattern", "weekly"},
                                                             {"recurrence_count", 2}}}});
    std::string root = series["parent_id"], second = series["appointments"][1]["id"];
    // By-id reads select no recurrence columns: both fields are null.
    for (const std::string& id : {root, second}) {
        Json a = ok("get_appointment", Json{{"id", id}});
        EXPECT_TRUE(a["recurrence_pattern"].is_null()) << id;
        EXPECT_TRUE(a["recurrence_parent_id"].is_null()) << id;
    }
    // The day list selects them.
    Json day = ok("get_appointments_by_date", Json{{"date", "2025-03-14"}});
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0]["recurrence_parent_id"], root);
    // The calendar lists the latest date first: index 0 is 14 March and index 1 is the root on 7
    // March, which carries the pattern.
    EXPECT_EQ(ok("get_appointments")[1]["recurrence_pattern"], "weekly");
    // The patient's list answers null where the full calendar answers "weekly".
    EXPECT_TRUE(ok("get_appointments_by_patient", Json{{"patientId", "p-1"}})[1]["recurrence_pattern"].is_null());

    // A row the commands never write: an integer fee decodes as a number; a
    // text where a number belongs fails the whole query as a fault (the
    // decode error goes to the log).
    sql("UPDATE appointments SET service_fee = 12 WHERE id = '" + root + "'");
    EXPECT_EQ(ok("get_appointment", Json{{"id", root}})["service_fee"], 12.0);
    sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, appointment_type) VALUES "
        "('broken', 'p-1', '2025-03-14', '11:00', '12:00', 'x')");
    // SQLite keeps a text it cannot convert even in a numeric column, so this row can be stored
    // and fails only when it is read.
    sql("UPDATE appointments SET reminder_minutes_before = 'soon' WHERE id = 'broken'");
    // One bad row costs the whole list: the sound appointment of 14 March is not answered either.
    EXPECT_EQ(error("get_appointments_by_date", Json{{"date", "2025-03-14"}}), core::kFaultText);
    // Deleted rows are hidden; get_appointment answers null.
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'broken'");
    // The deleted row is left out before it is decoded, so its bad reminder no longer fails the
    // day.
    EXPECT_EQ(ok("get_appointments_by_date", Json{{"date", "2025-03-14"}}).size(), 1u);
    EXPECT_TRUE(ok("get_appointment", Json{{"id", "broken"}}).is_null());
    EXPECT_TRUE(ok("get_appointment", Json{{"id", "nothing"}}).is_null());
}

// Ranges are half-open: two conflict when each starts before the other ends. Against 09:00 to
// 10:00, a range from 09:30 to 10:30 conflicts, and one from 10:00 to 11:00 does not, since 10:00
// is not before 10:00.
TEST_F(Appointments, ConflictBounds) {
    std::string existing = book_id({{"staff_id", "s-1"}, {"start_time", "09:00"}, {"end_time", "10:00"}});
    std::string done = book_id({{"staff_id", "s-1"}, {"start_time", "13:00"}, {"end_time", "14:00"}});
    set_status(done, "completed");
    // The cancelled and the no-show booking share 15:00 to 16:00 with the same staff member, so
    // the wide range in the last case covers both and must still report neither.
    std::string gone = book_id({{"staff_id", "s-1"}, {"start_time", "15:00"}, {"end_time", "16:00"}});
    set_status(gone, "cancelled");
    std::string noshow = book_id({{"staff_id", "s-1"}, {"start_time", "15:00"}, {"end_time", "16:00"}});
    set_status(noshow, "no-show");

    // A null staff or exclude means that the argument is left out of the call; an empty string is
    // sent as it is. The two are separate cases.
    struct Case {
        Json staff;
        const char* start;
        const char* end;
        // The appointment being moved. Without it, an edit that keeps its own slot would conflict
        // with itself. An id given here removes that one appointment from the result and no other.
        Json exclude;
        std::vector<std::string> found;
    } cases[] = {
        {"s-1", "10:00", "11:00", nullptr, {}},          // starts at its end
        {"s-1", "08:00", "09:00", nullptr, {}},          // ends at its start
        {"s-1", "09:30", "10:30", nullptr, {existing}},  // overlaps
        {"s-1", "08:00", "12:00", nullptr, {existing}},  // contains it
        {"s-1", "09:30", "09:30", nullptr, {}},          // empty range
        {"s-1", "10:30", "09:30", nullptr, {}},          // inverted range
        {"s-1", "", "10:00", nullptr, {}},               // empty start
        {nullptr, "09:30", "10:30", nullptr, {}},        // no staff member
        {"", "09:30", "10:30", nullptr, {}},             // empty staff id
        {"s-2", "09:30", "10:30", nullptr, {}},          // someone else
        {"s-1", "09:00", "10:00", existing, {}},         // moving itself
        {"s-1", "09:00", "10:00", "", {existing}},       // empty exclusion excludes nothing
        {"s-1", "12:00", "17:00", nullptr, {done}},      // completed counts, cancelled/no-show not
    };
    for (const auto& c : cases) {
        Json args = {{"date", "2025-03-07"}, {"startTime", c.start}, {"endTime", c.end}};
        if (!c.staff.is_null()) args["staffId"] = c.staff;
        if (!c.exclude.is_null()) args["excludeId"] = c.exclude;
        std::vector<std::string> found;
        for (const auto& a : ok("check_appointment_conflicts", args)) found.push_back(a["id"]);
        // The vectors must match exactly, so an extra conflict fails as surely as a missing one.
        EXPECT_EQ(found, c.found) << args.dump();
    }
    // The same slot on "2025-03-07" would conflict. A date without its leading zeros is neither
    // normalised nor refused; it just matches nothing.
    EXPECT_TRUE(ok("check_appointment_conflicts",
                   Json{{"staffId", "s-1"}, {"date", "2025-3-7"}, {"startTime", "09:30"}, {"endTime", "10:30"}})
                    .empty());
}

// Three bookings on three dates, one of them cancelled and one with its assignment accepted, show
// what each list keeps and in which direction it sorts.
TEST_F(Appointments, ListsFilterAndOrder) {
    std::string late = book_id({{"date", "2025-03-08"}, {"start_time", "11:00"}, {"staff_id", "s-1"}});
    std::string early = book_id({{"date", "2025-03-07"}, {"start_time", "08:00"}, {"staff_id", "s-1"}});
    std::string answered = book_id({{"date", "2025-03-06"}, {"staff_id", "s-1"}});
    // Moves this booking out of the pending answers; the general lists must still show it.
    sql("UPDATE appointments SET assignment_status = 'accepted' WHERE id = '" + answered + "'");
    set_status(early, "cancelled");
    auto ids = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a["id"]);
        return out;
    };
    // Latest date first: 8, 7 and 6 March. The cancelled booking is not filtered out here or in
    // the staff list.
    EXPECT_EQ(ids(ok("get_appointments")), (std::vector<std::string>{late, early, answered}));
    EXPECT_EQ(ids(ok("get_appointments_by_staff", Json{{"staffId", "s-1"}})),
              (std::vector<std::string>{late, early, answered}));
    // Pending answers oldest first, a cancelled one still among them.
    EXPECT_EQ(ids(ok("get_pending_assignments", Json{{"staffId", "s-1"}})), (std::vector<std::string>{early, late}));
    EXPECT_EQ(ids(ok("get_appointments_by_status", Json{{"status", "cancelled"}})), (std::vector<std::string>{early}));
    // A missing argument of the command names the argument itself, `date`, unlike a field missing
    // inside `input`.
    EXPECT_EQ(error("get_appointments_by_date", Json::object()),
              "invalid args `date` for command `get_appointments_by_date`: command get_appointments_by_date missing "
              "required key date");
}

// Every pair of the five statuses: stored (rows) to requested (columns).
TEST_F(Appointments, StatusChangesFollowTheFiveRules) {
    // The recording slots let the loop count releases, which only a change into no-show may cause.
    record_slots();
    const char* statuses[] = {"scheduled", "confirmed", "completed", "cancelled", "no-show"};
    // Numbered in the order in which they apply, the first match winning. Completed to cancelled
    // gives rule 1 and not 4, cancelled to completed gives 2 and not 3, and no-show to completed
    // gives 3 and not 5. Entry 0 stands for a change that passes.
    const std::string rule[] = {
        "",
        "Use cancel_appointment to cancel: it releases material reservations.",
        "A cancelled appointment cannot be reopened by editing status. Create a new appointment instead so "
        "reservations are placed cleanly.",
        "Use complete_appointment to mark complete: it consumes the planned materials and decrements stock.",
        "A completed appointment cannot be un-completed by editing status (its materials have been consumed and stock "
        "decremented).",
        "A no-show appointment cannot be reopened by editing status (its material reservations were released). Create "
        "a new appointment instead so reservations are placed cleanly."};
    // 0 passes; otherwise the number of the refusing rule.
    const int expected[5][5] = {
        {0, 0, 3, 1, 0},  // scheduled
        {0, 0, 3, 1, 0},  // confirmed
        {4, 4, 0, 1, 4},  // completed
        {2, 2, 2, 0, 2},  // cancelled
        {5, 5, 3, 1, 0},  // no-show
    };
    for (int from = 0; from < 5; ++from) {
        for (int to = 0; to < 5; ++to) {
            // Each of the 25 pairs gets a booking of its own, so a change that passed cannot
            // become the starting state of the next pair.
            std::string id = book_id();
            set_status(id, statuses[from]);
            // Drops what the setup may have recorded, so the log holds the calls of the update
            // alone.
            log.calls.clear();
            // The edit carries a note next to the status. If the status is refused, the note must
            // not be saved either, which shows that the edit is taken whole or not at all.
            core::Answer a = call("update_appointment",
                                  Json{{"id", id}, {"input", {{"status", statuses[to]}, {"notes", "edited"}}}});
            std::string label = std::string(statuses[from]) + " -> " + statuses[to];
            if (expected[from][to] == 0) {
                ASSERT_TRUE(a.ok) << label << ": " << a.value.dump();
                EXPECT_EQ(a.value["status"], statuses[to]) << label;
                EXPECT_EQ(column(id, "notes"), "edited") << label;
                // Index 4 is no-show. Scheduled and confirmed enter it and release once; no-show
                // to no-show passes and must release nothing.
                bool enters_no_show = std::string(statuses[to]) == "no-show" && from != 4;
                EXPECT_EQ(log.with_prefix("release:").size(), enters_no_show ? 1u : 0u) << label;
            } else {
                ASSERT_FALSE(a.ok) << label;
                EXPECT_EQ(a.value, rule[expected[from][to]]) << label;
                EXPECT_EQ(column(id, "notes"), "<null>") << label;
                // A refusal leaves the stored status as it was, not merely the answer.
                EXPECT_EQ(column(id, "status"), statuses[from]) << label;
            }
        }
    }
}

// Fields differ in what null means. For some, null is the same as leaving the key out; for others
// it empties the column. The edits below run on one appointment, each building on the state the
// last one left.
TEST_F(Appointments, EditsMergeByFieldKind) {
    std::string id = book_id({{"notes", "keep me"},
                              {"service_id", "svc-1"},
                              {"service_fee", 10.0},
                              {"staff_id", "s-1"},
                              {"assigned_by", "u-1"},
                              {"reminder_minutes_before", 15}});
    // Stamps the reminder as sent for the 09:00 slot, directly in the table. This does not raise
    // sync_version, which is why the first edit below arrives at 3.
    sql("UPDATE appointments SET reminded_at = 'x', reminded_for = '2025-03-07 09:00' WHERE id = '" + id + "'");
    // Remembered to show that edits which keep the staff member do not restamp the assignment.
    std::string assigned_at = column(id, "assigned_at");

    // Absent keys and two-state nulls keep; the end time alone keeps the reminder.
    Json a = ok("update_appointment", Json{{"id", id}, {"input", {{"date", nullptr}, {"end_time", "10:30"}}}});
    EXPECT_EQ(a["notes"], "keep me");
    EXPECT_EQ(a["date"], "2025-03-07");
    EXPECT_EQ(a["assigned_at"], assigned_at);  // same staff member
    EXPECT_EQ(column(id, "reminded_at"), "x");
    // The booking's 2 plus one for this edit.
    EXPECT_EQ(column(id, "sync_version"), "3");

    // Three-state nulls clear; a new slot clears the reminder stamps.
    a = ok("update_appointment", Json{{"id", id},
                                      {"input",
                                       {{"notes", nullptr},
                                        {"service_fee", nullptr},
                                        {"reminder_minutes_before", nullptr},
                                        {"start_time", "09:15"}}}});
    EXPECT_TRUE(a["notes"].is_null());
    EXPECT_TRUE(a["service_fee"].is_null());
    EXPECT_TRUE(a["reminder_minutes_before"].is_null());
    // service_id was not among the keys sent, so it stays while the fields around it are cleared.
    EXPECT_EQ(a["service_id"], "svc-1");
    // The start moved from 09:00 to 09:15, so stamps made for the old slot no longer apply, and
    // both are cleared together.
    EXPECT_EQ(column(id, "reminded_at"), "<null>");
    EXPECT_EQ(column(id, "reminded_for"), "<null>");

    // A new staff member with an explicit answer names that member.
    a = ok("update_appointment", Json{{"id", id}, {"input", {{"staff_id", "s-2"}, {"assignment_status", "accepted"}}}});
    EXPECT_EQ(a["assignment_status"], "accepted");
    // The accepting member is taken from the staff_id of the same edit, s-2, and not from the
    // stored s-1.
    EXPECT_EQ(column(id, "accepted_by_staff_id"), "s-2");
    // Removing the staff member clears the assignment, whatever status is sent; assigned_by stays.
    a = ok("update_appointment",
           Json{{"id", id}, {"input", {{"staff_id", nullptr}, {"assignment_status", "accepted"}}}});
    // With no staff member left there is nobody to have accepted, so the status sent along is
    // ignored rather than stored or refused.
    EXPECT_TRUE(a["staff_id"].is_null());
    EXPECT_TRUE(a["assignment_status"].is_null());
    EXPECT_TRUE(a["assigned_at"].is_null());
    EXPECT_EQ(a["assigned_by"], "u-1");
    EXPECT_EQ(column(id, "accepted_by_staff_id"), "<null>");
    // After all the edits a fresh read must equal the last answer, so the update answers the
    // stored row and not just an echo of its input.
    EXPECT_EQ(ok("get_appointment", Json{{"id", id}}), a);

    EXPECT_EQ(error("update_appointment", Json{{"id", id}, {"input", {{"reminder_minutes_before", 2.5}}}}),
              "invalid args `input` for command `update_appointment`: invalid type: floating point `2.5`, expected "
              "i64");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = '" + id + "'");
    // The empty input changes nothing and is still refused, because the appointment has to exist
    // and not be deleted.
    EXPECT_EQ(error("update_appointment", Json{{"id", id}, {"input", Json::object()}}), "Appointment not found");
}

// Reservations must be released once for each appointment, whichever way it ends: no-show, cancel
// or delete. The log of slot calls shows the order and any repeat.
TEST_F(Appointments, EndingAnAppointmentReleasesOnceAndLeavesTheCalendar) {
    record_slots();
    // Entering no-show releases; editing the no-show again releases nothing.
    std::string noshow = book_id();
    ok("update_appointment", Json{{"id", noshow}, {"input", {{"status", "no-show"}}}});
    ok("update_appointment", Json{{"id", noshow}, {"input", {{"status", "no-show"}, {"notes", "called"}}}});
    // Two edits, one release: the second finds the appointment already a no-show.
    EXPECT_EQ(log.with_prefix("release:"), std::vector<std::string>{"release:" + noshow});
    // The release is followed by one call for each item, item-a and item-b; a second release would
    // have doubled this list.
    EXPECT_EQ(log.with_prefix("item:"), (std::vector<std::string>{"item:item-a", "item:item-b"}));

    // Cancel and delete release and queue the calendar delete with sync off.
    log.calls.clear();
    std::string cancelled = book_id();
    Json c = ok("cancel_appointment", Json{{"id", cancelled}, {"reason", "ill"}});
    EXPECT_EQ(c["status"], "cancelled");
    EXPECT_EQ(c["cancellation_reason"], "ill");
    std::string deleted = book_id();
    EXPECT_TRUE(ok("delete_appointment", Json{{"id", deleted}}).is_null());
    // For each appointment the release comes first, then its items, and the calendar delete last.
    // The bookings themselves add no upsert, since sync is off.
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"release:" + cancelled, "item:item-a", "item:item-b", "delete:" + cancelled,
                                        "release:" + deleted, "item:item-a", "item:item-b", "delete:" + deleted}));
    EXPECT_EQ(column(deleted, "is_deleted"), "1");
    // The booking's 2 plus one: a delete is a versioned change of the row, which itself stays in
    // the table.
    EXPECT_EQ(column(deleted, "sync_version"), "3");

    // Ended appointments: cancelling again is refused, deleting releases nothing.
    log.calls.clear();
    EXPECT_EQ(error("cancel_appointment", Json{{"id", cancelled}}),
              "Only scheduled or confirmed appointments can be cancelled (this one is already completed, cancelled, "
              "or a no-show).");
    // A deleted appointment is treated as absent, so the answer is not the one about its status.
    EXPECT_EQ(error("cancel_appointment", Json{{"id", deleted}}), "Appointment not found");
    ok("delete_appointment", Json{{"id", cancelled}});
    // The calendar delete is queued again although the cancel had already queued one. The
    // reservations went with the cancel and are not released a second time.
    EXPECT_EQ(log.calls, std::vector<std::string>{"delete:" + cancelled});
    // Deleting twice, or an unknown id, does nothing at all.
    log.calls.clear();
    EXPECT_TRUE(ok("delete_appointment", Json{{"id", deleted}}).is_null());
    EXPECT_TRUE(ok("delete_appointment", Json{{"id", "nothing"}}).is_null());
    EXPECT_TRUE(log.calls.empty());
    // Still 3: the repeated delete did not touch the row, so there is no new version to sync.
    EXPECT_EQ(column(deleted, "sync_version"), "3");

    // A cancel without a reason clears an earlier one.
    std::string again = book_id();
    sql("UPDATE appointments SET cancellation_reason = 'old' WHERE id = '" + again + "'");
    EXPECT_TRUE(ok("cancel_appointment", Json{{"id", again}})["cancellation_reason"].is_null());
    EXPECT_EQ(column(again, "cancellation_reason"), "<null>");
}

// The release is part of the change and its failure undoes it. The calendar queue comes after the
// change, and its failure costs only a line in the log.
TEST_F(Appointments, AFailingReleaseUndoesEverythingAFailingQueueOnlyLogs) {
    record_slots();
    std::string id = book_id();
    scheduling::services().release_appointment_reservations = [](db::Connection& tx,
                                                                 const std::string&) -> std::vector<std::string> {
        // Writes through the connection it is given before it throws. If that write were not in
        // the same transaction as the status change, the count checked below would not be 0.
        tx.execute("UPDATE slot_stock SET released = released + 1");
        // A plain runtime_error is not a refusal, so the caller gets the general fault text and
        // not this message.
        throw std::runtime_error("Failed to release reservation: database is locked");
    };
    // One appointment serves all three failing calls, since each must leave it scheduled for the
    // next.
    for (const char* command : {"cancel_appointment", "delete_appointment"}) {
        EXPECT_EQ(error(command, Json{{"id", id}}), kFault);
    }
    EXPECT_EQ(error("update_appointment", Json{{"id", id}, {"input", {{"status", "no-show"}}}}), kFault);
    EXPECT_EQ(column(id, "status"), "scheduled");
    EXPECT_EQ(column(id, "is_deleted"), "0");
    // Three failed attempts and still the booking's own version.
    EXPECT_EQ(column(id, "sync_version"), "2");
    EXPECT_EQ(releases_committed(), 0);
    // Nothing may be queued for a change that was undone, or the calendar would lose an
    // appointment that still stands.
    EXPECT_TRUE(log.with_prefix("delete:").empty());

    // Puts the recording slots back, so the release works again and only the calendar queue fails
    // from here on.
    record_slots();
    scheduling::services().enqueue_calendar_delete = [](db::Pool&, const std::string&) {
        throw std::runtime_error("enqueue calendar delete: disk full");
    };
    ::testing::internal::CaptureStderr();
    // Both calls answer as if the queue had worked. Each tries to queue a calendar delete, hence
    // the two equal lines below.
    EXPECT_EQ(ok("cancel_appointment", Json{{"id", id}})["status"], "cancelled");
    EXPECT_TRUE(ok("delete_appointment", Json{{"id", id}}).is_null());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[calendar-sync] delete-enqueue failed for appointment: enqueue calendar delete: disk full\n"
              "[calendar-sync] delete-enqueue failed for appointment: enqueue calendar delete: disk full\n");
    EXPECT_EQ(releases_committed(), 1);  // the cancel's; the delete of a cancelled one releases nothing
}

}  // namespace
}  // namespace talvenora::testing
