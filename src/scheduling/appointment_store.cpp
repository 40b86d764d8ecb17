/*
 * Stores appointments in SQLite: creates single and recurring ones, answers list, calendar, count
 * and conflict queries, and edits, cancels and soft-deletes rows. Each write follows one path:
 * open a WriteScope, check the stored row inside it, write the row, hand the change to the write
 * path, run the hooks of other domains on the same connection, then commit. Calendar work is
 * queued after the commit, and its failures are logged, not thrown. Those hooks come from
 * services() and may be unset, which each caller here tests first. The reads filter on the same
 * live-row condition and build their records through AppointmentDecoder.
 */
#include "scheduling/appointment_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"
#include "scheduling/assignment.hpp"
#include "scheduling/recurrence.hpp"
#include "scheduling/slots.hpp"

namespace talvenora::scheduling {

using core::CommandError;
using core::Json;

namespace {

// A NULL flag counts as live, which is_deleted = 0 alone would miss because NULL = 0 is not true
// in SQL. The outer parentheses are needed because this text is joined to other conditions with
// AND, which binds tighter than OR.
constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";
constexpr const char* kTemplateGone = "This treatment plan template is no longer available. Refresh and pick another.";

// ---- transactions ------------------------------------------------------------

void open_write(std::optional<db::WriteScope>& w, db::Pool& pool, core::RefusalCodeName failure_code) {
    // The caller owns the optional, so the scope is built inside this try yet lives on after it.
    // Only a DbError from the opening gets the caller's failure code; errors of later statements
    // pass through unchanged.
    try {
        w.emplace(pool);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(failure_code, e);
    }
}

// Must be the last step on the scope: the row, its recorded change and the hooks' writes share
// this one commit. A DbError becomes a refusal with the code of the operation that failed.
void commit_write(db::WriteScope& w, core::RefusalCodeName failure_code) {
    try {
        w.commit();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(failure_code, e);
    }
}

// Runs inside the write transaction, before the insert, so a patient deleted while the form was
// open is refused rather than given a new appointment. An unknown id and a deleted patient get the
// same refusal.
void require_live_patient(db::Connection& conn, const std::string& patient_id) {
    auto st = conn.prepare(std::string("SELECT 1 FROM patients WHERE id = ? AND ") + kLive);
    st.bind(1, patient_id);
    if (!st.step()) throw core::refusal("PATIENT_REMOVED_REFRESH_TRY_AGAIN");
}

// ---- work of other domains (slots) ---------------------------------------------

std::vector<std::string> release_reservations(db::Connection& tx, const std::string& appointment_id) {
    // Without the hook there is nothing to release, and the empty list makes record_item_changes a
    // no-op. The returned texts are meant for that function, on the same connection and before the
    // commit.
    const auto& release = services().release_appointment_reservations;
    return release ? release(tx, appointment_id) : std::vector<std::string>{};
}

void record_item_changes(db::Connection& tx, const std::vector<std::string>& items) {
    const auto& record = services().record_item_change;
    if (!record) return;
    for (const auto& item : items) record(tx, item);
}

void attach_treatment_plan(db::Connection& tx, const std::string& appointment_id, const std::string& template_id) {
    // The hook runs on the caller's transaction and after the insert, so it can rely on the
    // appointment row being there. A refusal thrown here leaves the caller before its commit.
    const auto& attach = services().attach_treatment_plan;
    // Without the visit-materials domain no template can be attached.
    if (!attach) throw core::refusal("TREATMENT_PLAN_TEMPLATE_NO_LONGER");
    attach(tx, appointment_id, template_id);
}

bool calendar_sync_enabled(db::Pool& pool) {
    const auto& enabled = services().is_calendar_sync_enabled;
    if (!enabled) return false;
    // Called once the appointment is already committed, so a failing settings read must not reach
    // the user as a failed save. It counts as sync switched off.
    try {
        return enabled(pool);
    } catch (const std::exception&) {
        return false;
    }
}

// After the commit, whatever the sync setting: a removed or cancelled
// appointment must leave the connected calendar.
void queue_calendar_delete(db::Pool& pool, const std::string& id) {
    const auto& enqueue = services().enqueue_calendar_delete;
    if (!enqueue) return;
    // The cancel or delete has been committed by now. Throwing here would report a failure for a
    // change that is in force, so the error is only logged.
    try {
        enqueue(pool, id);
    } catch (const std::exception& e) {
        core::log_error("[calendar-sync] delete-enqueue failed for appointment: {}", e.what());
    }
}

// ---- reads ------------------------------------------------------------------

std::vector<Appointment> read_all(db::Connection& conn, const std::string& sql, std::initializer_list<OptText> binds) {
    // Runs on the connection it is given, so it can read inside an open transaction and see that
    // transaction's own writes. The binds go to parameters 1, 2, 3 and so on in list order, which
    // must therefore match the SQL; an absent value is bound as NULL.
    auto st = conn.prepare(sql);
    int i = 1;
    for (const auto& b : binds) st.bind(i++, b);
    AppointmentDecoder decoder(st);
    std::vector<Appointment> out;
    while (st.step()) out.push_back(decoder.decode(st));
    return out;
}

// For reads outside any transaction: it takes its own pooled connection and holds it until the
// last row is decoded. Code that already has a connection calls read_all instead.
std::vector<Appointment> list(db::Pool& pool, const std::string& sql, std::initializer_list<OptText> binds = {}) {
    auto conn = pool.acquire();
    return read_all(*conn, sql, binds);
}

// Joins its arguments into the SQL as plain text. Callers pass only fixed fragments here and bind
// the values they were given through placeholders.
std::string select(const char* columns, const std::string& where_and_order) {
    return std::string("SELECT ") + columns + " FROM appointments WHERE " + where_and_order;
}

// ---- writes -------------------------------------------------------------------

struct SeriesColumns {
    // Columns that belong to the series rather than to one visit. end_date and count have no field
    // in Appointment, so they reach the row only through this struct; a single appointment passes
    // it empty and stores four NULLs.
    OptText pattern, end_date, parent_id;
    std::optional<std::int64_t> count;
};

void insert_appointment(db::Connection& conn, const Appointment& a, const SeriesColumns& series) {
    // The bind numbers follow the column list by position, so a new column needs its name, a
    // question mark and a renumbering of the binds after it. The recurrence values come from the
    // series argument, not from the record's own recurrence fields.
    conn.prepare(
            "INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, "
            "service_id, service_fee, notes, staff_id, assignment_status, assigned_by, assigned_at, "
            "recurrence_pattern, recurrence_end_date, recurrence_parent_id, recurrence_count, created_at, updated_at, "
            "reminder_minutes_before) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, a.id)
        .bind(2, a.patient_id)
        .bind(3, a.date)
        .bind(4, a.start_time)
        .bind(5, a.end_time)
        .bind(6, a.status)
        .bind(7, a.appointment_type)
        .bind(8, a.service_id)
        .bind(9, a.service_fee)
        .bind(10, a.notes)
        .bind(11, a.staff_id)
        .bind(12, a.assignment_status)
        .bind(13, a.assigned_by)
        .bind(14, a.assigned_at)
        .bind(15, series.pattern)
        .bind(16, series.end_date)
        .bind(17, series.parent_id)
        .bind(18, series.count)
        .bind(19, a.created_at)
        .bind(20, a.updated_at)
        .bind(21, a.reminder_minutes_before)
        .run();
}

// The new appointment as the input describes it, 'scheduled', stamped `now`.
Appointment new_appointment(const CreateAppointmentInput& in, const std::string& id, const std::string& now) {
    Appointment a;
    a.id = id;
    a.patient_id = in.patient_id;
    a.date = in.date;
    a.start_time = in.start_time;
    a.end_time = in.end_time;
    a.status = kScheduled;
    // A missing type falls back to this default, while an empty text that was given is kept as it
    // is.
    a.appointment_type = in.appointment_type.value_or("consultation");
    a.service_id = in.service_id;
    a.service_fee = in.service_fee;
    a.notes = in.notes;
    a.staff_id = in.staff_id;
    a.assigned_by = in.assigned_by;
    // An assignment starts as pending and is stamped with the creation time. Without a staff
    // member both fields stay null, though assigned_by is copied either way.
    if (in.staff_id) {
        a.assignment_status = kPending;
        a.assigned_at = now;
    }
    a.reminder_minutes_before = in.reminder_minutes_before;
    a.created_at = now;
    a.updated_at = now;
    return a;
}

// The UPDATE every edit of one appointment's fields ends with. The reminder
// stamps stay only while the slot (date and start) is unchanged.
void write_edited_row(db::Connection& conn, const Appointment& a, const OptText& accepted_by, bool keep_reminder) {
    // Writes the whole set of editable columns, so the record must be the stored row with the edit
    // merged in; a field left blank would be cleared. Recurrence columns and created_at are not in
    // the list and keep their stored values. The keep_reminder flag is bound twice, once for each
    // reminder stamp.
    conn.prepare(
            "UPDATE appointments SET date = ?, start_time = ?, end_time = ?, status = ?, appointment_type = ?, "
            "service_id = ?, service_fee = ?, notes = ?, cancellation_reason = ?, staff_id = ?, assignment_status = "
            "?, assigned_by = ?, assigned_at = ?, accepted_by_staff_id = ?, reminded_at = CASE WHEN ? = 1 THEN "
            "reminded_at ELSE NULL END, reminded_for = CASE WHEN ? = 1 THEN reminded_for ELSE NULL END, updated_at = "
            "?, reminder_minutes_before = ? WHERE id = ?")
        .bind(1, a.date)
        .bind(2, a.start_time)
        .bind(3, a.end_time)
        .bind(4, a.status)
        .bind(5, a.appointment_type)
        .bind(6, a.service_id)
        .bind(7, a.service_fee)
        .bind(8, a.notes)
        .bind(9, a.cancellation_reason)
        .bind(10, a.staff_id)
        .bind(11, a.assignment_status)
        .bind(12, a.assigned_by)
        .bind(13, a.assigned_at)
        .bind(14, accepted_by)
        .bind(15, keep_reminder ? 1 : 0)
        .bind(16, keep_reminder ? 1 : 0)
        .bind(17, a.updated_at)
        .bind(18, a.reminder_minutes_before)
        .bind(19, a.id)
        .run();
}

// The status rules of an edit; the first that matches refuses it.
void check_status_change(const std::string& old_status, const std::string& new_status) {
    // Cancelling has its own operation, which also releases reservations and stores the reason. As
    // this test comes first, completed to cancelled is refused here and not by the completed rule
    // below.
    if (new_status == kCancelled && old_status != kCancelled) {
        throw core::refusal("USE_CANCEL_APPOINTMENT_CANCEL_RELEASES");
    }
    if (old_status == kCancelled && new_status != kCancelled) {
        throw core::refusal("CANCELLED_APPOINTMENT_CANNOT_REOPENED_EDITING");
    }
    if (new_status == kCompleted && old_status != kCompleted) {
        throw core::refusal("USE_COMPLETE_APPOINTMENT_MARK_COMPLETE");
    }
    if (old_status == kCompleted && new_status != kCompleted) {
        throw core::refusal("COMPLETED_APPOINTMENT_CANNOT_UN_COMPLETED");
    }
    // What passes all five tests is an unchanged status, a move between scheduled and confirmed,
    // or a move from either to no-show. An unchanged final status passes too, so the notes of a
    // completed visit can still be edited.
    if (old_status == kNoShow && new_status != kNoShow) {
        throw core::refusal("NO_SHOW_APPOINTMENT_CANNOT_REOPENED");
    }
}

// The fields every edit merges alike (one appointment or each occurrence of
// a series): times, type, service, fee, notes, reminder lead time.
void merge_common(Appointment& a, const UpdateAppointmentInput& in) {
    // Absent and null both keep these three stored values, while the Change fields below can also
    // clear. With notes present as null and start_time absent, the notes are emptied and the start
    // stays. Date, status and staff are left out because the two edit paths treat them
    // differently.
    if (in.start_time) a.start_time = *in.start_time;
    if (in.end_time) a.end_time = *in.end_time;
    if (in.appointment_type) a.appointment_type = *in.appointment_type;
    a.service_id = in.service_id.apply(a.service_id);
    a.service_fee = in.service_fee.apply(a.service_fee);
    a.notes = in.notes.apply(a.notes);
    a.reminder_minutes_before = in.reminder_minutes_before.apply(a.reminder_minutes_before);
}

}  // namespace

// Call only after the commit, since it works through the pool and not through the writing
// connection. The failure line is a runtime format string with {0} for the id and {1} for the
// error text; a line that uses only {1} keeps the id out of the log.
void queue_calendar_upsert(db::Pool& pool, const std::string& id, const char* failure_line) {
    if (!calendar_sync_enabled(pool)) return;
    const auto& enqueue = services().enqueue_calendar_upsert;
    if (!enqueue) return;
    try {
        enqueue(pool, id);
    } catch (const std::exception& e) {
        core::log_error(fmt::runtime(failure_line), id, e.what());
    }
}

Json to_json(const RecurringAppointmentsResult& r) {
    Json j = Json::object();
    j["parent_id"] = r.parent_id;
    // Taken from the list's size, so for a series edit it counts the occurrences that were
    // changed, and finished ones that were skipped are not in it.
    j["created_count"] = static_cast<std::int32_t>(r.appointments.size());
    // serialize_appointments moves the texts out of the list it gets. The result is const here, so
    // a copy is handed over.
    j["appointments"] = serialize_appointments(std::vector<Appointment>(r.appointments));
    return j;
}

// Takes a connection so that edits can read the row inside their own transaction. The 18-column
// list has no recurrence columns, so those two fields are null in the result whatever the row
// holds.
std::optional<Appointment> find_live_appointment(db::Connection& conn, const std::string& id) {
    auto rows = read_all(conn, select(kAppointmentColumns18, std::string("id = ? AND ") + kLive), {id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// ---- creating ------------------------------------------------------------------

Appointment create_appointment(db::Pool& pool, const CreateAppointmentInput& input) {
    // The id and the one timestamp are made before the transaction opens. created_at, updated_at
    // and, with a staff member, assigned_at are therefore the same text.
    Appointment a = new_appointment(input, core::new_uuid(), core::rfc3339_now());
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        require_live_patient(w->conn(), a.patient_id);
        insert_appointment(w->conn(), a, {});
        w->record_update("appointments", a.id, appointment_change_json(a));
        if (input.treatment_plan_template_id) attach_treatment_plan(w->conn(), a.id, *input.treatment_plan_template_id);
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // Placed after the block so that the write scope is gone before the pool is used again. A
    // failure to queue does not undo the appointment or change what is returned.
    queue_calendar_upsert(pool, a.id, "[calendar-sync] enqueue failed for appointment: {1}");
    return a;
}

RecurringAppointmentsResult create_recurring_appointments(db::Pool& pool, const CreateAppointmentInput& input) {
    RecurringAppointmentsResult result;
    result.parent_id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    const std::string pattern = input.recurrence_pattern.value_or("none");
    Day first, end;
    // Both dates are parsed and all occurrence days worked out before the write scope opens, so a
    // malformed date is refused without starting a transaction.
    try {
        first = parse_day(input.date);
    } catch (const std::invalid_argument& e) {
        throw db::refusal_behind_code("INVALID_APPOINTMENT_DATE_FORMAT", e);
    }
    if (input.recurrence_end_date) {
        try {
            end = parse_day(*input.recurrence_end_date);
        } catch (const std::invalid_argument& e) {
            throw db::refusal_behind_code("INVALID_APPOINTMENT_END_DATE_FORMAT", e);
        }
    }
    // The end day is passed on only when the input has an end date; otherwise end is a blank Day
    // that must not be used. Without a count the default one applies.
    std::vector<Day> days = recurrence_days(first, pattern, input.recurrence_count.value_or(kDefaultRecurrenceCount),
                                            input.recurrence_end_date ? std::optional<Day>(end) : std::nullopt);

    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        require_live_patient(conn, input.patient_id);
        for (std::size_t i = 0; i < days.size(); ++i) {
            // The first occurrence takes the id chosen for the series and so becomes the parent
            // row. With three days, row 0 has the parent id as its own id, and rows 1 and 2 have
            // fresh ids and name it in recurrence_parent_id.
            Appointment a = new_appointment(input, i == 0 ? result.parent_id : core::new_uuid(), now);
            a.date = format_day(days[i]);
            SeriesColumns series;
            if (i == 0) {
                a.recurrence_pattern = pattern;
                // Only the parent row stores the pattern, the end date and the count. The count is
                // the number of days worked out, not the one asked for: if 10 were asked for and 4
                // days came back, 4 is stored.
                series = {pattern, input.recurrence_end_date, std::nullopt, static_cast<std::int64_t>(days.size())};
            } else {
                a.recurrence_parent_id = result.parent_id;
                series.parent_id = result.parent_id;
            }
            insert_appointment(conn, a, series);
            result.appointments.push_back(std::move(a));
        }
        // Runs after the insert loop, so every row of the series exists before the first change is
        // recorded and before any treatment plan is attached.
        for (const auto& a : result.appointments) w->record_update("appointments", a.id, appointment_change_json(a));
        if (input.treatment_plan_template_id) {
            for (const auto& a : result.appointments)
                attach_treatment_plan(conn, a.id, *input.treatment_plan_template_id);
        }
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    for (const auto& a : result.appointments) {
        queue_calendar_upsert(pool, a.id, "[recurring] calendar-sync enqueue failed for {0}: {1}");
    }
    return result;
}

// ---- queries --------------------------------------------------------------------

std::optional<Appointment> get_appointment(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    return find_live_appointment(*conn, id);
}

Json get_appointments(db::Pool& pool) {
    auto conn = pool.acquire();
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    // The count only sizes the array in advance to avoid regrowing it. The loop below still reads
    // until the statement ends, so a different number of rows does no harm.
    items.reserve(
        static_cast<std::size_t>(conn->query_int(std::string("SELECT COUNT(*) FROM appointments WHERE ") + kLive)));
    auto st = conn->prepare(select(kAppointmentColumns20, kLive));
    AppointmentDecoder decoder(st);
    while (st.step()) items.push_back(serialize_appointment(decoder.decode(st)));
    // Sorted here rather than by the query: ordering every row in SQL runs
    // the whole table through SQLite's sorter, and sorting the finished
    // values moves 16-byte handles only. date and start_time are members 2
    // and 3 of every record; std::string compares bytes, as SQLite's BINARY
    // collation does.
    std::sort(items.begin(), items.end(), [](const Json& x, const Json& y) {
        const auto& a = x.get_ref<const Json::object_t&>();
        const auto& b = y.get_ref<const Json::object_t&>();
        int by_date = (a.begin() + 2)
                          ->second.get_ref<const std::string&>()
                          .compare((b.begin() + 2)->second.get_ref<const std::string&>());
        // A positive comparison puts the later text first, so the newest day leads, and within a
        // day the latest start.
        if (by_date != 0) return by_date > 0;
        return (a.begin() + 3)
                   ->second.get_ref<const std::string&>()
                   .compare((b.begin() + 3)->second.get_ref<const std::string&>()) > 0;
    });
    return out;
}

core::JsonText get_appointments_json(db::Pool& pool) {
    std::vector<Appointment> rows;
    {
        // The block returns the connection to the pool before the sorting and writing, which need
        // only the decoded rows.
        auto conn = pool.acquire();
        auto st = conn->prepare(select(kAppointmentColumns20, kLive));
        AppointmentDecoder decoder(st);
        while (st.step()) rows.push_back(decoder.decode(st));
    }
    // The tree road's sort, comparison for comparison: std::sort moves
    // elements by the outcomes of the comparisons alone, so sorting positions
    // with the same test gives the same order, appointments that share a
    // date and start time included.
    std::vector<std::uint32_t> order(rows.size());
    // Sorting these four-byte positions leaves the large records where they are; the write loop
    // then visits the rows in sorted order.
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&rows](std::uint32_t x, std::uint32_t y) {
        const Appointment& a = rows[x];
        const Appointment& b = rows[y];
        int by_date = a.date.compare(b.date);
        if (by_date != 0) return by_date > 0;
        return a.start_time.compare(b.start_time) > 0;
    });
    core::JsonWriter w(rows.size() * 560);
    w.begin_array();
    for (std::uint32_t i : order) write_json(w, rows[i]);
    w.end_array();
    return w.take();
}

std::vector<Appointment> get_appointments_between(db::Pool& pool, const std::string& from, const std::string& to) {
    return list(pool,
                select(kAppointmentColumns20,
                       std::string("date >= ? AND date <= ? AND ") + kLive + " ORDER BY date DESC, start_time DESC"),
                {from, to});
}

DayCells get_day_cells(db::Pool& pool, const std::string& from, const std::string& to, std::int64_t per_day,
                       const std::optional<std::string>& staff_id) {
    // ?1 and ?2 the range, ?3 the member or NULL for everyone.
    const std::string scope =
        std::string("date >= ?1 AND date <= ?2 AND ") + kLive + " AND (?3 IS NULL OR staff_id = ?3)";
    DayCells out;
    auto conn = pool.acquire();
    // One snapshot for the rows and the counts, so that they agree; a read
    // takes no turn of the writers.
    conn->execute("BEGIN");
    // Ends the transaction on each way out, a throwing read included. It is declared after conn,
    // so it is destroyed first and the connection goes back to the pool with no transaction open.
    // A destructor must not throw, hence the catch.
    struct End {
        db::Connection& c;
        ~End() {
            try {
                c.execute("COMMIT");
            } catch (const std::exception&) {
                // Only reads ran: a failed end loses nothing.
            }
        }
    } end{*conn};
    // Numbers each day's rows by start time and id and keeps those up to per_day. With per_day 3
    // and 12 visits on one day, the first 3 come back while the count below says 12. The limit is
    // written into the SQL as text, which is possible because it is an integer.
    out.appointments = read_all(
        *conn,
        select(kAppointmentColumns20,
               "id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY date ORDER BY start_time, id) AS n "
               "FROM appointments WHERE " +
                   scope + ") WHERE n <= " + std::to_string(per_day) + ") ORDER BY date, start_time, id"),
        {from, to, staff_id});
    // Uses the same scope as the rows, so the counts cover the same range and member. A day
    // without appointments has no group and is missing from day_counts rather than listed with 0.
    auto st = conn->prepare("SELECT date, COUNT(*) FROM appointments WHERE " + scope + " GROUP BY date ORDER BY date");
    st.bind(1, from).bind(2, to).bind(3, staff_id);
    while (st.step()) out.day_counts.emplace_back(st.text(0), st.int64(1));
    return out;
}

std::int64_t count_appointments(db::Pool& pool, const std::optional<std::string>& from,
                                const std::optional<std::string>& to, std::optional<std::int64_t> at_most) {
    auto conn = pool.acquire();
    // The LIMIT sits in the inner query, so counting stops once enough rows are found: with
    // at_most 100 and 5000 matches the answer is 100. A bound left out is NULL and switches off
    // its own test.
    auto st = conn->prepare(std::string("SELECT COUNT(*) FROM (SELECT 1 FROM appointments WHERE ") + kLive +
                            " AND (?1 IS NULL OR date >= ?1) AND (?2 IS NULL OR date <= ?2) LIMIT ?3)");
    st.bind(1, from);
    st.bind(2, to);
    // SQLite treats a negative LIMIT as no limit, so an absent at_most counts every match.
    st.bind(3, at_most.value_or(-1));
    return st.step() ? st.int64(0) : 0;
}

std::vector<Appointment> get_appointments_by_date(db::Pool& pool, const std::string& date) {
    return list(pool, select(kAppointmentColumns20, std::string("date = ? AND ") + kLive + " ORDER BY start_time ASC"),
                {date});
}

std::vector<Appointment> get_appointments_by_patient(db::Pool& pool, const std::string& patient_id) {
    return list(pool,
                select(kAppointmentColumns18,
                       std::string("patient_id = ? AND ") + kLive + " ORDER BY date DESC, start_time DESC"),
                {patient_id});
}

std::vector<Appointment> get_appointments_by_staff(db::Pool& pool, const std::string& staff_id) {
    return list(pool,
                select(kAppointmentColumns18,
                       std::string("staff_id = ? AND ") + kLive + " ORDER BY date DESC, start_time DESC"),
                {staff_id});
}

std::vector<Appointment> get_appointments_by_status(db::Pool& pool, const std::string& status) {
    return list(
        pool,
        select(kAppointmentColumns18, std::string("status = ? AND ") + kLive + " ORDER BY date DESC, start_time DESC"),
        {status});
}

std::vector<Appointment> get_pending_assignments(db::Pool& pool, const std::string& staff_id) {
    return list(pool,
                select(kAppointmentColumns18, std::string("staff_id = ? AND assignment_status = 'pending' AND ") +
                                                  kLive + " ORDER BY date ASC, start_time ASC"),
                {staff_id});
}

std::vector<Appointment> check_appointment_conflicts(db::Pool& pool, const ConflictQuery& q) {
    // std::string compares byte by byte, a prefix first: the order SQLite
    // uses for these texts.
    if (!q.staff_id || q.staff_id->empty() || q.start_time.empty() || q.end_time.empty() ||
        !(q.start_time < q.end_time)) {
        // Without a staff member, with an empty time, or with a start that is not before the end,
        // there is no slot to compare, so the answer is no conflicts and no query runs.
        return {};
    }
    // Two slots overlap when each starts before the other ends, which is why end_time is bound
    // before start_time. A visit from 09:00 to 10:00 does not clash with one from 10:00 to 11:00,
    // but does with 09:30 to 10:30. exclude_id fills two placeholders and keeps an appointment
    // being edited from clashing with itself.
    return list(pool,
                select(kAppointmentColumns18,
                       "staff_id = ? AND date = ? AND start_time < ? AND end_time > ? AND status NOT IN ('cancelled', "
                       "'no-show') AND (is_deleted = 0 OR is_deleted IS NULL) AND (? IS NULL OR id != ?) ORDER BY "
                       "start_time ASC"),
                {q.staff_id, q.date, q.end_time, q.start_time, q.exclude_id, q.exclude_id});
}

// ---- editing ----------------------------------------------------------------------

Appointment update_appointment(db::Pool& pool, const std::string& id, const UpdateAppointmentInput& input) {
    const std::string now = core::rfc3339_now();
    Appointment a;
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_START_TRANSACTION");
        db::Connection& conn = w->conn();
        // Read inside the transaction, so the merge and the status rules work on the row as it
        // stands now and not on what the caller last saw.
        std::optional<Appointment> stored = find_live_appointment(conn, id);
        if (!stored) throw core::refusal("APPOINTMENT_NOT_FOUND");

        a = *stored;
        if (input.date) a.date = *input.date;
        if (input.status) a.status = *input.status;
        merge_common(a, input);
        a.cancellation_reason = input.cancellation_reason.apply(a.cancellation_reason);
        a.assigned_by = input.assigned_by.apply(a.assigned_by);
        // Compares the stored status with the merged one, so it has to run after the merge and
        // before the first write.
        check_status_change(stored->status, a.status);

        StaffAssignment staff = resolve_staff_assignment(input.staff_id, input.assignment_status, stored->staff_id,
                                                         stored->assignment_status, stored->assigned_at, now);
        a.staff_id = staff.staff_id;
        a.assignment_status = staff.assignment_status;
        a.assigned_at = staff.assigned_at;
        a.updated_at = now;
        // Moving the start from 09:00 to 09:30 or changing the date drops the reminder stamps;
        // changing only the end time keeps them.
        bool keep_reminder = a.date == stored->date && a.start_time == stored->start_time;

        // Only the step into no-show releases reservations; editing an appointment that already
        // has this status skips the block. The status is written before the release hook runs, so
        // the hook finds the row already marked, and the full row write follows.
        if (a.status == kNoShow && stored->status != kNoShow) {
            auto st = conn.prepare(
                "UPDATE appointments SET status = 'no-show', updated_at = ? WHERE id = ? AND status != 'no-show'");
            st.bind(1, now).bind(2, id);
            if (st.run() == 0) throw core::refusal("APPOINTMENT_ALREADY_MARKED_NO_SHOW");
            record_item_changes(conn, release_reservations(conn, id));
        }
        write_edited_row(conn, a, staff.accepted_by_staff_id, keep_reminder);
        w->record_update("appointments", id, appointment_change_json(a));
        commit_write(*w, "FAILED_COMMIT_APPOINTMENT_EDIT");
    }
    queue_calendar_upsert(pool, id, "[calendar-sync] enqueue failed for appointment: {1}");
    return a;
}

RecurringAppointmentsResult update_appointment_series(db::Pool& pool, const std::string& id,
                                                      const UpdateAppointmentInput& input) {
    const std::string now = core::rfc3339_now();
    RecurringAppointmentsResult result;
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        {
            // Accepts the id of any occurrence. A child row yields its parent's id, and the
            // parent, whose own reference is NULL, yields itself.
            auto st = conn.prepare("SELECT COALESCE(recurrence_parent_id, id) FROM appointments WHERE id = ?");
            st.bind(1, id);
            if (!st.step()) throw core::refusal("APPOINTMENT_NOT_FOUND");
            result.parent_id = st.text(0);
        }
        // The occurrences and their statuses as they stand inside this
        // transaction: one cancelled or completed a moment ago is left alone.
        std::vector<Appointment> series =
            read_all(conn,
                     select(kAppointmentColumns20,
                            std::string("(id = ? OR recurrence_parent_id = ?) AND ") + kLive + " ORDER BY date"),
                     {result.parent_id, result.parent_id});
        for (const auto& row : series) {
            // Date and status are compared only with the occurrence the caller named. Sending back
            // its unchanged values passes, and they are not copied to the other occurrences, each
            // of which keeps its own.
            if (row.id != id) continue;
            if (input.date && *input.date != row.date) {
                throw core::refusal("RECURRING_SERIES_KEEPS_SEPARATE_DATE");
            }
            if (input.status && *input.status != row.status) {
                throw core::refusal("RECURRING_SERIES_KEEPS_SEPARATE_STATUS");
            }
        }
        for (const auto& row : series) {
            // Completed, cancelled and no-show occurrences keep their stored values and do not
            // appear in the result.
            if (is_final_status(row.status)) continue;
            Appointment a = row;
            merge_common(a, input);
            StaffAssignment staff = resolve_staff_assignment(input.staff_id, input.assignment_status, row.staff_id,
                                                             row.assignment_status, row.assigned_at, now);
            a.staff_id = staff.staff_id;
            a.assignment_status = staff.assignment_status;
            a.assigned_at = staff.assigned_at;
            // When the edit takes the staff member away, the assigner is cleared as well, even if
            // the input names one. Otherwise the usual keep, clear or set rule applies.
            a.assigned_by = !staff.staff_id && row.staff_id ? std::nullopt : input.assigned_by.apply(row.assigned_by);
            a.updated_at = now;
            // Only the start time is compared because a series edit never changes an occurrence's
            // date.
            write_edited_row(conn, a, staff.accepted_by_staff_id, a.start_time == row.start_time);
            result.appointments.push_back(std::move(a));
        }
        for (const auto& a : result.appointments) w->record_update("appointments", a.id, appointment_change_json(a));
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    for (const auto& a : result.appointments) {
        queue_calendar_upsert(pool, a.id, "[series-edit] calendar-sync enqueue failed for {0}: {1}");
    }
    return result;
}

// ---- cancelling and deleting ------------------------------------------------------

Appointment cancel_appointment(db::Pool& pool, const std::string& id, const OptText& reason) {
    const std::string now = core::rfc3339_now();
    Appointment a;
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_START_TRANSACTION");
        db::Connection& conn = w->conn();
        std::optional<Appointment> stored = find_live_appointment(conn, id);
        if (!stored) throw core::refusal("APPOINTMENT_NOT_FOUND");
        // The status test is part of the UPDATE itself. The row is known to be live at this point,
        // so zero changed rows means its status is neither scheduled nor confirmed, and a second
        // cancel is refused before it can release anything again.
        auto st = conn.prepare(
            "UPDATE appointments SET status = 'cancelled', cancellation_reason = ?, updated_at = ? WHERE id = ? AND "
            "status IN ('scheduled', 'confirmed')");
        st.bind(1, reason).bind(2, now).bind(3, id);
        if (st.run() == 0) {
            throw core::refusal("ONLY_SCHEDULED_CONFIRMED_APPOINTMENTS_CAN");
        }
        std::vector<std::string> items = release_reservations(conn, id);
        // The returned and recorded record is the stored row plus the three columns the UPDATE
        // set, which saves a second read. A null reason replaces an earlier one in both places.
        a = *stored;
        a.status = kCancelled;
        a.cancellation_reason = reason;
        a.updated_at = now;
        w->record_update("appointments", id, appointment_change_json(a));
        record_item_changes(conn, items);
        commit_write(*w, "FAILED_COMMIT_CANCEL_APPOINTMENT");
    }
    queue_calendar_delete(pool, id);
    return a;
}

void delete_appointment(db::Pool& pool, const std::string& id) {
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_START_TRANSACTION");
        db::Connection& conn = w->conn();
        const std::string now = core::rfc3339_now();
        // The status inside the transaction decides the release: an
        // appointment cancelled or completed a moment ago has settled its
        // reservations already and must not give them back twice.
        bool final_status = false;
        {
            auto st = conn.prepare("SELECT status FROM appointments WHERE id = ?");
            st.bind(1, id);
            if (st.step()) final_status = is_final_status(st.text(0));
        }
        // A soft delete: the row stays and is only flagged. The statement sets the device and the
        // sync version itself, a NULL version becoming 1 and a 4 becoming 5. The condition on
        // is_deleted makes a repeated delete change no row, so the version is not raised twice.
        auto del = conn.prepare(
            "UPDATE appointments SET is_deleted = 1, last_modified_device = ?, sync_version = COALESCE(sync_version, "
            "0) + 1, updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        del.bind(1, w->device_id()).bind(2, now).bind(3, id);
        if (del.run() == 0) return;  // unknown or already deleted: nothing to do
        // Uses the status read before the flag was set. Deleting a scheduled visit releases its
        // reservations and records the item changes in this same transaction; a completed one is
        // only flagged.
        if (!final_status) record_item_changes(conn, release_reservations(conn, id));
        commit_write(*w, "FAILED_COMMIT_DELETE_APPOINTMENT");
    }
    // Reached only when this call flagged the row, because the early return above leaves the whole
    // function.
    queue_calendar_delete(pool, id);
}

}  // namespace talvenora::scheduling
