// Staff assignment: the edit rule, assigning, answering and the
// notifications each side receives.
#include "scheduling/assignment.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "notifications/display_date.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using scheduling::Change;
using scheduling::OptText;

// Default construction leaves the flag unset, meaning the request did not mention the field. The
// table depends on this differing from cleared(): with A stored, absent() keeps A, while cleared()
// empties all four outputs.
Change<std::string> absent() {
    return {};
}
// The flag is set but there is no value, as when a request sends an explicit null.
Change<std::string> cleared() {
    return {true, std::nullopt};
}
Change<std::string> set_to(const char* id) {
    return {true, std::string(id)};
}

// Each row feeds one combination of request and stored state to the resolver and compares all four
// outputs. Rows are filled by position, so reordering the members of Case would silently change
// what a row means.
TEST(ResolveStaffAssignment, Table) {
    // A fixed text in place of a clock reading: an output of NOW proves a fresh stamp, and T0
    // proves that the stored time was carried over.
    const std::string now = "NOW";
    const OptText none;
    struct Case {
        Change<std::string> staff;
        // What the edit asks for comes first, then the three values stored on the appointment
        // before it.
        OptText requested_status, current_staff, current_status, current_at;
        // The expected outputs; none means the column ends up null.
        OptText staff_id, status, at, accepted_by;
    } cases[] = {
        // removing the staff member clears all four, a requested status included
        {cleared(), OptText("accepted"), OptText("A"), OptText("accepted"), OptText("T0"), none, none, none, none},
        {cleared(), none, OptText("A"), OptText("pending"), OptText("T0"), none, none, none, none},
        // no staff before or after: the status follows the request, else stays
        {absent(), OptText("pending"), none, none, none, none, OptText("pending"), none, none},
        {cleared(), none, none, OptText("declined"), OptText("T0"), none, OptText("declined"), OptText("T0"), none},
        // a new (or first) staff member: a fresh assignment stamped now
        {set_to("B"), OptText("accepted"), OptText("A"), OptText("pending"), OptText("T0"), OptText("B"),
         OptText("accepted"), OptText("NOW"), OptText("B")},
        {set_to("B"), none, OptText("A"), OptText("accepted"), OptText("T0"), OptText("B"), OptText("pending"),
         OptText("NOW"), none},
        {set_to("B"), none, none, none, none, OptText("B"), OptText("pending"), OptText("NOW"), none},
        // the same staff member: assigned_at stays
        {set_to("A"), OptText("declined"), OptText("A"), OptText("pending"), OptText("T0"), OptText("A"),
         OptText("declined"), OptText("T0"), OptText("A")},
        {set_to("A"), none, OptText("A"), OptText("accepted"), OptText("T0"), OptText("A"), OptText("accepted"),
         OptText("T0"), OptText("A")},
        {absent(), none, OptText("A"), OptText("pending"), OptText("T0"), OptText("A"), OptText("pending"),
         OptText("T0"), none},
        // any text other than 'pending' names the staff member
        {absent(), OptText("maybe"), OptText("A"), OptText("pending"), OptText("T0"), OptText("A"), OptText("maybe"),
         OptText("T0"), OptText("A")},
    };
    // Counts from 0 and appears in each failure message, so "row 4" is the one where B replaces A
    // with a requested status of accepted. The checks don't stop the loop, so one run reports
    // every failing row.
    int row = 0;
    for (const auto& c : cases) {
        auto r = scheduling::resolve_staff_assignment(c.staff, c.requested_status, c.current_staff, c.current_status,
                                                      c.current_at, now);
        EXPECT_EQ(r.staff_id, c.staff_id) << "row " << row;
        EXPECT_EQ(r.assignment_status, c.status) << "row " << row;
        EXPECT_EQ(r.assigned_at, c.at) << "row " << row;
        // Filled only when a staff member remains and the resulting status is not pending.
        // Declined with A kept therefore gives A, while declined with no staff gives none.
        EXPECT_EQ(r.accepted_by_staff_id, c.accepted_by) << "row " << row;
        ++row;
    }
}

// The flag picks the order: true puts the day first, false the month. Text that is not a real
// calendar date comes back unchanged rather than raising an error.
TEST(DisplayDate, DayMonthOrderByLanguage) {
    using notifications::format_display_date;
    // With day 7 and month 3 the two orders give different texts, so a swapped flag cannot pass
    // unnoticed.
    EXPECT_EQ(format_display_date("2025-03-07", true), "07/03/2025");
    EXPECT_EQ(format_display_date("2025-03-07", false), "03/07/2025");
    // A time and offset after the date are dropped, and the day is not shifted.
    EXPECT_EQ(format_display_date("2025-03-07T09:30:00+00:00", false), "03/07/2025");
    // Well formed, but February has no 30th, so the input is returned as it came.
    EXPECT_EQ(format_display_date("2025-02-30", true), "2025-02-30");
    EXPECT_EQ(format_display_date("soon", true), "soon");
    // The eleventh byte continues a character: the text is not cut there.
    EXPECT_EQ(format_display_date("2025-03-0\xC3\xA9x", true), "2025-03-0\xC3\xA9x");
}

// Gives each test one booked appointment plus people chosen for the notification cases: an
// assigner with an account but no staff record, two staff members with accounts, and one without.
class Assignment : public SchedulingFixture {
protected:
    // The base set-up has to come first, and the patient has to exist before book_id(), which
    // books for p-1 by default.
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient("p-1", "Ana", "Ruiz");
        // No users row refers to s-none, which makes it the staff member whom no notice can reach.
        sql("INSERT INTO staff (id, first_name, last_name) VALUES ('s-a', 'Eva', 'A'), ('s-b', 'Luis', 'B'), "
            "('s-none', 'Sin', 'Cuenta')");
        // The usernames matter: notices call people boss, eva and luis, not by their staff names.
        sql("INSERT INTO users (id, username, password_hash, staff_id) VALUES ('u-boss', 'boss', 'x', NULL), "
            "('u-a', 'eva', 'x', 's-a'), ('u-b', 'luis', 'x', 's-b')");
        // Only the date and start are given; book() adds the end, so the appointment runs from
        // 09:30 to 10:00.
        id = book_id({{"date", "2025-03-07"}, {"start_time", "09:30"}});
    }
    // A null language leaves the key out of the request altogether, so the command's own default
    // is exercised; the tests show it to be English with the month first.
    Json assign(const char* staff, const char* language = nullptr) {
        Json input = {{"staff_id", staff}, {"assigned_by", "u-boss"}};
        if (language) input["language"] = language;
        return ok("assign_appointment", Json{{"id", id}, {"input", input}});
    }
    // Hands back the whole answer instead of insisting on success, so that refusals and accepted
    // answers can both be checked through it.
    core::Answer respond(Json input) { return call("respond_to_assignment", Json{{"id", id}, {"input", input}}); }
    // Flattens each notification into one line, oldest first by rowid, so a single comparison
    // covers recipient, wording, priority, link and order. In SQLite, joining with a NULL gives
    // NULL, so all the selected columns must be filled for a line to be readable.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        auto conn = pool().acquire();
        auto st = conn->prepare(
            "SELECT user_id || '|' || type || '|' || title || '|' || message || '|' || priority || '|' || entity_id "
            "|| '|' || action_url FROM notifications ORDER BY rowid");
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
    std::string id;
};

TEST_F(Assignment, AssigningNotifiesTheStaffMembersAccountInItsLanguage) {
    Json a = assign("s-a", "es");
    EXPECT_EQ(a["staff_id"], "s-a");
    EXPECT_EQ(a["assignment_status"], "pending");
    EXPECT_EQ(a["assigned_by"], "u-boss");
    EXPECT_TRUE(a["recurrence_pattern"].is_null());
    // Booking plus one assignment gives 3; in the races test one recorded answer more gives 4.
    EXPECT_EQ(column(id, "sync_version"), "3");
    // Assigning the same person again is not treated as a no-op: a second notice is expected
    // below, this time in the default language.
    assign("s-a");
    EXPECT_EQ(notices(),
              (std::vector<std::string>{
                  "u-a|appointment_assignment|Nueva cita asignada|boss le asignó una cita con Ana Ruiz el 07/03/2025 "
                  "a las 09:30|high|" +
                      id + "|/appointments",
                  "u-a|appointment_assignment|New Appointment Assignment|boss has assigned you an appointment with Ana "
                  "Ruiz on 03/07/2025 at 09:30|high|" +
                      id + "|/appointments"}));

    // A staff member without an account, or an assigner who is no user: assigned, no notice.
    sql("DELETE FROM notifications");
    EXPECT_EQ(assign("s-none")["staff_id"], "s-none");
    ok("assign_appointment", Json{{"id", id}, {"input", {{"staff_id", "s-a"}, {"assigned_by", "nobody"}}}});
    // Shows that the assignment went through, so the empty notice list below is not merely the
    // result of a refusal.
    EXPECT_EQ(column(id, "staff_id"), "s-a");
    EXPECT_TRUE(notices().empty());

    // Assigning an accepted appointment again starts afresh.
    sql("UPDATE appointments SET assignment_status = 'accepted', accepted_by_staff_id = 's-a', assigned_at = 'T0'");
    // The edit rule keeps assigned_at when the staff member stays the same. This command behaves
    // differently: it stamps the time again, resets the status and forgets who accepted.
    a = assign("s-a");
    EXPECT_EQ(a["assignment_status"], "pending");
    EXPECT_NE(a["assigned_at"], "T0");
    EXPECT_EQ(column(id, "accepted_by_staff_id"), "<null>");

    // Written straight to the row, so the test reaches this status without running the edit
    // command.
    set_status(id, "no-show");
    EXPECT_EQ(
        error("assign_appointment", Json{{"id", id}, {"input", {{"staff_id", "s-b"}, {"assigned_by", "u-boss"}}}}),
        "Cannot assign members to a no-show appointment.");
    // The refused call must leave the earlier assignment to s-a as it was.
    EXPECT_EQ(column(id, "staff_id"), "s-a");
    EXPECT_EQ(
        error("assign_appointment", Json{{"id", "nothing"}, {"input", {{"staff_id", "s-b"}, {"assigned_by", "u"}}}}),
        "Appointment not found");
    // The appointment is still a no-show here, yet the answer is about the missing field: the
    // input is decoded before the appointment's status is judged.
    EXPECT_EQ(error("assign_appointment", Json{{"id", id}, {"input", {{"staff_id", "s-b"}}}}),
              "invalid args `input` for command `assign_appointment`: missing field `assigned_by`");
}

// Takes one appointment through refusals, delegation, acceptance, a new assignment and a decline.
// Each step starts from the state the previous one left, so the order of the blocks matters.
TEST_F(Assignment, AnswersAreRecordedOnceAndReportedToTheAssigner) {
    assign("s-a");
    // Drops the notice sent for the assignment itself, leaving only those about answers for the
    // comparison further down.
    sql("DELETE FROM notifications");

    // Three inputs that must change nothing: a response in the wrong case, a delegation that names
    // nobody, and an answer from someone other than the assigned member.
    struct Refusal {
        Json input;
        const char* text;
    } refusals[] = {
        {{{"response", "ACCEPTED"}, {"responder_id", "s-a"}},
         "Invalid response. Must be 'accepted', 'declined', or 'delegated'"},
        {{{"response", "delegated"}, {"responder_id", "s-a"}}, "delegate_to is required for delegation"},
        {{{"response", "accepted"}, {"responder_id", "s-b"}}, "This assignment no longer needs your answer."},
    };
    for (const auto& r : refusals) {
        core::Answer a = respond(r.input);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, r.text) << r.input.dump();
    }
    // None of the three refusals used up the assignment, so A can still answer it.
    EXPECT_EQ(column(id, "assignment_status"), "pending");

    // Delegation hands it to B as a new pending assignment stamped now.
    Json a = respond({{"response", "delegated"}, {"responder_id", "s-a"}, {"delegate_to", "s-b"}}).value;
    EXPECT_EQ(a["staff_id"], "s-b");
    EXPECT_EQ(a["assignment_status"], "pending");
    // Delegating does not make A the assigner; u-boss stays, and so B's answer is reported to
    // u-boss as well.
    EXPECT_EQ(a["assigned_by"], "u-boss");
    // B accepts: the time of the hand-over stays, B is recorded as the answerer.
    std::string handed_over = column(id, "assigned_at");
    // The language applies to this one answer: its notice is Spanish, while the delegation's
    // notice stays English.
    a = respond({{"response", "accepted"}, {"responder_id", "s-b"}, {"language", "es"}}).value;
    EXPECT_EQ(a["assignment_status"], "accepted");
    EXPECT_EQ(a["assigned_at"], handed_over);
    EXPECT_EQ(column(id, "accepted_by_staff_id"), "s-b");
    // A second answer is refused.
    EXPECT_EQ(respond({{"response", "declined"}, {"responder_id", "s-b"}}).value,
              "This assignment no longer needs your answer.");
    // The comparison is exact, so it also shows that the refused answers sent nothing and that B
    // got no notice of the delegation, despite having an account.
    EXPECT_EQ(notices(), (std::vector<std::string>{
                             "u-boss|assignment_response|Appointment Delegated|eva has delegated the appointment with "
                             "Ana Ruiz on 03/07/2025 to another member|normal|" +
                                 id + "|/appointments",
                             "u-boss|assignment_response|Cita aceptada|luis aceptó la cita con Ana Ruiz el "
                             "07/03/2025|normal|" +
                                 id + "|/appointments"}));

    // Declining clears the staff member and drops the appointment from the pending list.
    assign("s-a");
    // T0 is a marker that no real time stamp equals, so the check after the decline can tell that
    // the time was written anew.
    sql("UPDATE appointments SET assigned_at = 'T0'");
    EXPECT_EQ(ok("get_pending_assignments", Json{{"staffId", "s-a"}}).size(), 1u);
    a = respond({{"response", "declined"}, {"responder_id", "s-a"}}).value;
    // Status and staff part ways here: the member is gone but declined stays on the row. Row 3 of
    // the table above starts from this same state.
    EXPECT_TRUE(a["staff_id"].is_null());
    EXPECT_EQ(a["assignment_status"], "declined");
    EXPECT_NE(a["assigned_at"], "T0");
    EXPECT_TRUE(ok("get_pending_assignments", Json{{"staffId", "s-a"}}).empty());

    set_status(id, "completed");
    // After the decline s-a is no longer assigned, so this answer could be refused on that ground
    // too. The expected text shows that the appointment's status is checked first.
    EXPECT_EQ(respond({{"response", "accepted"}, {"responder_id", "s-a"}}).value,
              "Cannot respond to an assignment on a completed appointment.");
}

}  // namespace
}  // namespace talvenora::testing
