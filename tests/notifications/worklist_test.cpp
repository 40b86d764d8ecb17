// The reminder worklist and the reminder mark through the dispatcher, with a
// pinned clock (2026-03-05 10:00 in America/Chicago).
#include <algorithm>
#include <chrono>
#include <vector>

#include "seed.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

struct WorklistTest : SeedingFixture {
    Json worklist(std::int64_t days) { return ok("get_reminder_worklist", Json{{"windowDays", days}}); }
    // Joins the ids in list order, so a comparison checks the sorting along with the contents.
    std::string ids(const Json& list) {
        std::string out;
        for (const auto& item : list) out += (out.empty() ? "" : ",") + item["id"].get<std::string>();
        return out;
    }
};

TEST_F(WorklistTest, WindowRunsFromTodayForUpToSixtyDays) {
    patient("p1", "Ana", "López", "555");
    // At 18:00 this is still ahead of the pinned 10:00. An earlier start would be left out for its
    // time, whatever the window.
    appointment("a-today", "p1", "2026-03-05", "18:00");
    appointment("a-tomorrow", "p1", "2026-03-06", "08:00");
    // Sixty days from March 5 is May 4: 26 days to the end of March, 30 in April and 4 in May. The
    // next row, one day later, must never appear.
    appointment("a-plus60", "p1", "2026-05-04", "08:00");
    appointment("a-plus61", "p1", "2026-05-05", "08:00");
    appointment("a-yesterday", "p1", "2026-03-04", "08:00");
    // The window is held between 0 and 60 days. Thus -4 acts as 0 and shows today only, while 61
    // and 1000 act as 60.
    struct Case {
        std::int64_t days;
        const char* ids;
    } cases[] = {
        {0, "a-today"},
        {-4, "a-today"},
        {1, "a-today,a-tomorrow"},
        {60, "a-today,a-tomorrow,a-plus60"},
        {61, "a-today,a-tomorrow,a-plus60"},
        {1000, "a-today,a-tomorrow,a-plus60"},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(worklist(c.days)), c.ids) << c.days;
}

TEST_F(WorklistTest, ItemsAndTheirOrder) {
    // The three patients cover the choice of channel. A usable phone gives whatsapp, a blank phone
    // with an email gives email, and blanks or nulls in both give none.
    patient("p1", "Ana", "López", "555-1234", "ana@example.com");
    patient("p2", "", "Ruiz", "   ", "ruiz@example.com");
    patient("p3", "", "", std::nullopt, " ");
    patient("gone", "Gone", "Patient", "1", std::nullopt, 1);
    appointment("appt", "p1", "2026-03-05", "10:30", std::nullopt, "confirmed", "cleaning");
    recall("rc-same", "p2", "hygiene", "2026-03-05T10:30");  // the same text as the appointment: after it
    recall("rc-date", "p3", "exam", "2026-03-05");           // a bare date sorts before its day's times
    recall("rc-future", "p1", "exam", "2026-04-05");         // not due yet, whatever the window
    recall("rc-inactive", "p1", "exam", "2026-03-01", 0);
    recall("rc-gone", "gone", "exam", "2026-03-01");
    // An unknown status is still listed. Appointments are left out by a few named statuses, tried
    // next, and not admitted by a list of accepted ones.
    appointment("appt-later", "p2", "2026-03-06", "08:00", std::nullopt, "whatever");
    for (const char* status : {"cancelled", "no-show", "completed"})
        appointment(std::string("appt-") + status, "p1", "2026-03-05", "18:00", std::nullopt, status);
    // The appointment itself is live and ahead of the clock; the deleted patient alone keeps it
    // out. The next one is the reverse, a deleted appointment of a live patient.
    appointment("appt-gone", "gone", "2026-03-05", "18:00");
    appointment("appt-deleted", "p1", "2026-03-05", "18:00");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'appt-deleted'");
    // A reminder already sent does not remove the item. It stays in the list and carries its
    // stamp.
    sql("UPDATE appointments SET reminded_at = '2026-03-04T12:00:00+00:00' WHERE id = 'appt'");

    Json list = worklist(30);
    // Items of both kinds are sorted together by their datetime text. "2026-03-05" is a prefix of
    // "2026-03-05T10:30" and so comes first, and "2026-03-06T08:00" comes last.
    EXPECT_EQ(ids(list), "rc-date,appt,rc-same,appt-later");
    EXPECT_EQ(list[1].dump(), Json({{"kind", "appointment"},
                                    {"id", "appt"},
                                    {"patient_id", "p1"},
                                    {"patient_name", "Ana López"},
                                    {"patient_phone", "555-1234"},
                                    {"preferred_channel", "whatsapp"},
                                    {"datetime", "2026-03-05T10:30"},
                                    {"detail", "cleaning"},
                                    {"reminded_at", "2026-03-04T12:00:00+00:00"}})
                                  .dump());
    // The blank phone is passed on as stored even though the channel treats it as missing. The
    // empty first name leaves no leading space before "Ruiz".
    EXPECT_EQ(list[2].dump(), Json({{"kind", "recare"},
                                    {"id", "rc-same"},
                                    {"patient_id", "p2"},
                                    {"patient_name", "Ruiz"},
                                    {"patient_phone", "   "},
                                    {"preferred_channel", "email"},
                                    {"datetime", "2026-03-05T10:30"},
                                    {"detail", "hygiene"},
                                    {"reminded_at", nullptr}})
                                  .dump());
    EXPECT_EQ(list[0]["patient_name"], "");
    EXPECT_EQ(list[0]["preferred_channel"], "none");
}

// Only appointments still ahead of the pinned 10:00 are anyone to remind;
// later days are listed whatever their time, and recalls keep their own rule.
TEST_F(WorklistTest, ListsOnlyAppointmentsStillAhead) {
    patient("p1", "Ana", "López", "555");
    // The comparison with now is strict and counts seconds: 10:00 is no longer ahead, while
    // 10:00:30 is.
    struct Case {
        const char* id;
        const char* date;
        const char* start;
        bool listed;
    } cases[] = {
        {"early", "2026-03-05", "00:05", false},
        {"just-before", "2026-03-05", "09:59", false},
        {"at-now", "2026-03-05", "10:00", false},
        {"seconds-ahead", "2026-03-05", "10:00:30", true},
        {"later-today", "2026-03-05", "16:30", true},
        {"unread-start", "2026-03-05", "soon", false},  // read as midnight, as the scans read it
        {"unread-date", "2026-03-05x", "08:00", true},  // no start to compare: kept
        {"tomorrow-early", "2026-03-06", "00:05", true},
    };
    for (const auto& c : cases) appointment(c.id, "p1", c.date, c.start);
    recall("rc-overdue", "p1", "exam", "2026-03-01");
    Json list = worklist(1);
    std::vector<std::string> got;
    for (const auto& item : list) got.push_back(item["id"].get<std::string>());
    // Sorting both sides limits this check to which items are listed; their order is checked
    // elsewhere.
    std::sort(got.begin(), got.end());
    // The overdue recall is expected from the outset, because the rule about starts still ahead
    // applies to appointments only.
    std::vector<std::string> want{"rc-overdue"};
    for (const auto& c : cases)
        if (c.listed) want.push_back(c.id);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // The same appointments seen from 23:59 that evening: only tomorrow's.
    set_now(pinned_now() + std::chrono::hours(13) + std::chrono::minutes(59));
    // Even the 16:30 appointment has now passed. As text, "2026-03-05x" lies after "2026-03-05"
    // and before "2026-03-06", which fits its absence here and its return in the one-day window
    // below.
    EXPECT_EQ(ids(worklist(0)), "rc-overdue");
    EXPECT_EQ(ids(worklist(1)), "rc-overdue,unread-date,tomorrow-early");
}

TEST_F(WorklistTest, MarkRemindedStampsTheRowThroughTheWritePath) {
    patient("p1", "Ana", "López");
    appointment("appt", "p1", "2026-03-06", "09:30");
    recall("rc", "p1", "exam", "2026-03-01T00:00:00Z");
    recall("rc-undated", "p1", "exam", std::nullopt);
    // Read before the mark, so that the later check can require a step of exactly one, whatever
    // version the insert started with.
    const std::int64_t version = sql_int("SELECT sync_version FROM appointments WHERE id = 'appt'");

    EXPECT_EQ(ok("mark_reminded", Json{{"kind", "appointment"}, {"id", "appt"}}), nullptr);
    // For an appointment, reminded_for is its date and start joined by a space. It records which
    // occurrence the reminder was for, so a later move of the appointment can be told apart.
    EXPECT_EQ(
        sql_text("SELECT reminded_at || '|' || reminded_for || '|' || updated_at FROM appointments WHERE id = 'appt'"),
        "2026-03-05T16:00:00+00:00|2026-03-06 09:30|2026-03-05T16:00:00+00:00");
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointments WHERE id = 'appt'"), version + 1);
    // Only the two reminder fields get a timestamp of their own. The change to updated_at is not
    // recorded as a field.
    EXPECT_EQ(sql_list("SELECT field_name FROM field_timestamps WHERE entity_id = 'appt' ORDER BY field_name"),
              "reminded_at|reminded_for");
    // One mark leaves exactly one changelog entry and one audit entry.
    EXPECT_EQ(sql_list("SELECT operation FROM sync_changelog WHERE entity_id = 'appt'"), "update");
    EXPECT_EQ(sql_list("SELECT action FROM audit_log WHERE entity_id = 'appt'"), "mutate");

    ok("mark_reminded", Json{{"kind", "recare"}, {"id", "rc"}});
    ok("mark_reminded", Json{{"kind", "recare"}, {"id", "rc-undated"}});
    // A recall stores its due text unchanged. In SQL, joining a NULL gives NULL for the whole
    // text, so "rc-undated=" shows that a recall without a date stores an empty string.
    EXPECT_EQ(sql_list("SELECT id || '=' || reminded_for FROM patient_recare ORDER BY id"),
              "rc=2026-03-01T00:00:00Z|rc-undated=");
    // Marking again replaces the mark with the current occurrence.
    sql("UPDATE patient_recare SET next_due_at = '2026-03-02' WHERE id = 'rc'");
    set_now(pinned_now() + std::chrono::hours(1));
    ok("mark_reminded", Json{{"kind", "recare"}, {"id", "rc"}});
    // The clock moved one hour, from 16:00 to 17:00 UTC, and the due date was changed by hand.
    // Both halves of the mark must follow.
    EXPECT_EQ(sql_text("SELECT reminded_at || '|' || reminded_for FROM patient_recare WHERE id = 'rc'"),
              "2026-03-05T17:00:00+00:00|2026-03-02");
    // The appointment is tomorrow and so outside a window of 0, which leaves the recall at the
    // front.
    EXPECT_EQ(worklist(0)[0]["reminded_at"], "2026-03-05T17:00:00+00:00");
}

TEST_F(WorklistTest, MarkRemindedRefusalsWriteNothing) {
    patient("p1", "Ana", "López");
    appointment("appt", "p1", "2026-03-06", "09:30");
    appointment("deleted", "p1", "2026-03-06", "09:30");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'deleted'");
    // Covers the deleted appointment as well, and includes the version so that a write which set
    // no stamp would still show.
    const std::string before =
        sql_list("SELECT id || COALESCE(reminded_at, '-') || sync_version FROM appointments ORDER BY id");
    const std::int64_t logs =
        sql_int("SELECT COUNT(*) FROM sync_changelog") + sql_int("SELECT COUNT(*) FROM audit_log");
    // The kind must match exactly, case included, and the word for recalls is "recare". An id is
    // looked up only in the table of its kind, so an appointment's id under "recare" is not found.
    struct Case {
        const char* kind;
        const char* id;
        const char* error;
    } cases[] = {
        {"Appointment", "appt", "Unknown reminder kind 'Appointment'"},
        {"recall", "appt", "Unknown reminder kind 'recall'"},
        {"appointment", "missing", "Reminder target not found or already deleted."},
        {"appointment", "deleted", "Reminder target not found or already deleted."},
        {"recare", "appt", "Reminder target not found or already deleted."},
    };
    for (const auto& c : cases) EXPECT_EQ(error("mark_reminded", Json{{"kind", c.kind}, {"id", c.id}}), c.error);

    // A failure after the update takes the update back with it.
    sql("CREATE TRIGGER refuse_log BEFORE INSERT ON sync_changelog BEGIN SELECT RAISE(ABORT, 'log refused'); END");
    // The caller gets a general message, and the trigger's own text "log refused" stays out of the
    // reply.
    EXPECT_EQ(error("mark_reminded", Json{{"kind", "appointment"}, {"id", "appt"}}),
              "Something went wrong; the details are in the application log.");
    // One comparison covers the refused calls and the rolled-back one, since the snapshot was
    // taken before them all.
    EXPECT_EQ(sql_list("SELECT id || COALESCE(reminded_at, '-') || sync_version FROM appointments ORDER BY id"),
              before);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog") + sql_int("SELECT COUNT(*) FROM audit_log"), logs);
    // The pattern matches both reminded_at and reminded_for, so the field timestamps must have
    // been undone together with the row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'appt' AND field_name LIKE 'reminded%'"),
              0);
}

}  // namespace
