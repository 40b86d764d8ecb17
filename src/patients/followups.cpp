/*
 * Turns typed due times into stored ones and carries a follow-up row through its life: create,
 * change, complete, soft-delete and list. Input arrives as JSON through the decode functions, due
 * times pass through normalize_due_at on their way into the row, and rows come back through
 * kSelect and read_followup, whose column orders must agree. A write opens a transaction on one
 * pooled connection, changes the row, reports it through record_update or soft_delete and commits
 * last, so leaving earlier undoes the change. The lists run without a transaction and leave
 * comparing and sorting of mixed time texts to the SQL from due_time.
 */
#include "patients/followups.hpp"

#include <date/date.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "patients/due_time.hpp"
#include "patients/local_time.hpp"
#include "patients/row_read.hpp"
#include "patients/write_path_use.hpp"

namespace talvenora::patients {

using core::Json;

// ---- due time ----------------------------------------------------------

namespace {

// Reads a text from left to right; i is the index of the next unread character and does not pass
// s.size(). The struct only views the text, so the text must outlive it.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i == s.size(); }
    // Moves on only when the character matches, so callers can try alternatives in turn, as in
    // eat('Z') || eat('z'), without losing their place.
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Exactly `min`..`max` decimal digits.
    bool digits(int min, int max, int& out) {
        // Reading stops at max digits even when more follow: with 2, 2 the text "123" gives 12 and
        // leaves "3" for the next expected separator to refuse. With "9:" it reads 9, moves on and
        // returns false. A failed call has therefore moved the cursor and set out, so callers give
        // up the whole parse.
        int n = 0;
        long v = 0;
        while (n < max && i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        out = static_cast<int>(v);
        return n >= min;
    }
};

// A calendar date and clock time with no zone attached; whether it means an offset time or local
// wall-clock time depends on the reader that filled it.
struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::chrono::nanoseconds fraction{0};
};

// The digits reader cannot give a negative number, so the clock needs upper bounds only. ymd.ok()
// checks the day against its month and the leap year: 2024-02-29 passes, 2025-02-29 does not. A
// leap second written as :60 is refused.
bool valid(const Civil& c) {
    date::year_month_day ymd{date::year{c.year}, date::month{static_cast<unsigned>(c.month)},
                             date::day{static_cast<unsigned>(c.day)}};
    return ymd.ok() && c.hour < 24 && c.minute < 60 && c.second < 60;
}

// Checks the shape only and stops right after the day: "2025-13-40" gets through here and is
// refused later by valid.
bool read_date(Cursor& c, Civil& out) {
    return c.digits(4, 4, out.year) && c.eat('-') && c.digits(2, 2, out.month) && c.eat('-') && c.digits(2, 2, out.day);
}

// Counts the fields as if they were UTC. Callers run valid first and then deal with the zone
// themselves: parse_rfc3339 subtracts the offset, while normalize_due_at takes the count as local
// time.
std::chrono::sys_time<std::chrono::nanoseconds> to_sys(const Civil& c) {
    date::sys_days d = date::year{c.year} / c.month / c.day;
    return std::chrono::sys_time<std::chrono::nanoseconds>(d.time_since_epoch()) + std::chrono::hours(c.hour) +
           std::chrono::minutes(c.minute) + std::chrono::seconds(c.second) + c.fraction;
}

// The cast cuts off, rather than rounds, a part finer than core::TimePoint can hold.
core::TimePoint followup_time_point(std::chrono::sys_time<std::chrono::nanoseconds> t) {
    return std::chrono::time_point_cast<core::TimePoint::duration>(t);
}

// RFC 3339: date, "T", "t" or a blank, time with optional fraction, then "Z",
// "z" or an offset "+HH:MM" / "-HH:MM".
std::optional<core::TimePoint> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    Civil v;
    if (!read_date(c, v)) return std::nullopt;
    if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
    if (!(c.digits(2, 2, v.hour) && c.eat(':') && c.digits(2, 2, v.minute) && c.eat(':') && c.digits(2, 2, v.second)))
        return std::nullopt;
    if (c.eat('.')) {
        std::int64_t ns = 0;
        int n = 0;
        while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
            // Digits past the ninth are consumed but not counted, so a longer fraction is cut to
            // nanoseconds instead of refused, and ns stays below one second.
            if (n < 9) {
                ns = ns * 10 + (c.s[c.i] - '0');
                ++n;
            }
            ++c.i;
        }
        // A point with no digit after it is not a fraction, so the text is refused.
        if (n == 0) return std::nullopt;
        // Scales the digits read to nanoseconds: ".25" gives ns = 25 and n = 2, and seven
        // multiplications by 10 make 250,000,000.
        for (int k = n; k < 9; ++k) ns *= 10;
        v.fraction = std::chrono::nanoseconds(ns);
    }
    std::chrono::minutes offset{0};
    if (!(c.eat('Z') || c.eat('z'))) {
        // A sign of 0 means there was neither "Z" nor an offset. Such a text is refused here,
        // which leaves zone-less times to parse_local.
        int sign = c.eat('+') ? 1 : (c.eat('-') ? -1 : 0);
        int oh = 0, om = 0;
        if (sign == 0 || !c.digits(2, 2, oh) || !c.eat(':') || !c.digits(2, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together, so "-05:30" is -330 minutes and not -300 +
        // 30.
        offset = sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
    }
    // Text left over after the zone refuses the whole value, and the range check comes before
    // to_sys so that no instant is computed from an impossible date.
    if (!c.done() || !valid(v)) return std::nullopt;
    // The written clock is UTC plus the offset, so the offset is taken away: 09:30 at +02:00
    // becomes 07:30 UTC, and 00:30 at +02:00 falls on the day before, at 22:30.
    return followup_time_point(to_sys(v) - offset);
}

// "%Y-%m-%dT%H:%M:%S" (with_seconds) or "%Y-%m-%dT%H:%M", the whole text.
std::optional<Civil> parse_local(std::string_view text, bool with_seconds) {
    Cursor c{text};
    Civil v;
    // Only a capital "T" is taken. A time with a blank and no offset, as SQLite writes it, is
    // therefore not read as local time, and normalize_due_at keeps it as typed.
    if (!read_date(c, v) || !c.eat('T')) return std::nullopt;
    if (!(c.digits(2, 2, v.hour) && c.eat(':') && c.digits(2, 2, v.minute))) return std::nullopt;
    if (with_seconds && !(c.eat(':') && c.digits(2, 2, v.second))) return std::nullopt;
    // The test for leftover text keeps the two forms apart: read without seconds,
    // "2025-03-01T09:00:30" still has ":30" unread and is refused.
    if (!c.done() || !valid(v)) return std::nullopt;
    return v;
}

}  // namespace

// The form with an offset comes first because it names an instant without asking for the local
// zone. No form raises an error: a text that fits none falls through to the last line.
std::string normalize_due_at(const std::string& text) {
    if (auto t = parse_rfc3339(text)) return core::rfc3339(*t);
    for (bool with_seconds : {true, false}) {
        auto civil = parse_local(text, with_seconds);
        if (!civil) continue;
        // to_sys only counts the wall-clock fields here; the time zone enters with unique_instant.
        // When that finds no single instant the loop goes on, but the form without seconds cannot
        // match a text that had them, so the typed text is returned.
        if (auto t = unique_instant(LocalTime{to_sys(*civil).time_since_epoch()}, local_zone()))
            return core::rfc3339(*t);
    }
    return text;
}

// ---- records and inputs ------------------------------------------------

namespace {

// An absent value becomes a JSON null, so its key is still written.
Json followup_opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> opt_field(const core::Fields& f, const char* name) {
    return f.optional<std::string>(name);
}

// The column order is a contract with read_followup, which reads by position. The LEFT JOIN keeps
// follow-ups that have no treatment template. The text ends before any WHERE, so each caller must
// add its own live-row conditions.
const char* const kSelect =
    "SELECT pf.id, pf.patient_id, (p.first_name || ' ' || p.last_name) AS patient_name, p.phone, p.email, "
    "pf.appointment_id, pf.treatment_template_id, tpt.name, pf.reason, pf.notes, pf.channel, pf.contact_snapshot, "
    "pf.due_at, pf.assigned_to_staff_id, pf.completed_at, pf.completed_by_staff_id, pf.outcome, pf.created_at, "
    "pf.updated_at FROM patient_followups pf JOIN patients p ON p.id = pf.patient_id "
    "LEFT JOIN treatment_plan_templates tpt ON tpt.id = pf.treatment_template_id ";

// Positions 0 to 18 follow kSelect; a column added in the middle there shifts every index after it
// here.
PatientFollowup read_followup(const db::Statement& r) {
    PatientFollowup f;
    f.id = row_text(r, 0);
    f.patient_id = row_text(r, 1);
    f.patient_name = row_text(r, 2);
    f.patient_phone = row_opt_text(r, 3);
    f.patient_email = row_opt_text(r, 4);
    f.appointment_id = row_opt_text(r, 5);
    f.treatment_template_id = row_opt_text(r, 6);
    f.treatment_template_name = row_opt_text(r, 7);
    f.reason = row_text(r, 8);
    f.notes = row_opt_text(r, 9);
    f.channel = row_text(r, 10);
    f.contact_snapshot = row_opt_text(r, 11);
    f.due_at = row_text(r, 12);
    f.assigned_to_staff_id = row_opt_text(r, 13);
    f.completed_at = row_opt_text(r, 14);
    f.completed_by_staff_id = row_opt_text(r, 15);
    f.outcome = row_opt_text(r, 16);
    f.created_at = row_text(r, 17);
    f.updated_at = row_text(r, 18);
    return f;
}

// The statement must already have its parameters bound; the rows keep the statement's order.
std::vector<PatientFollowup> read_followups(db::Statement& st) {
    std::vector<PatientFollowup> out;
    while (st.step()) out.push_back(read_followup(st));
    return out;
}

// A NULL is_deleted counts as live. With live_only false, a soft-deleted row is found too.
bool followup_exists(db::Connection& conn, const std::string& id, bool live_only) {
    auto st = conn.prepare(live_only ? "SELECT id FROM patient_followups WHERE id = ? AND (is_deleted = 0 OR "
                                       "is_deleted IS NULL)"
                                     : "SELECT id FROM patient_followups WHERE id = ?");
    st.bind(1, id);
    return st.step();
}

}  // namespace

Json to_json(const PatientFollowup& f) {
    Json j = Json::object();
    j["id"] = f.id;
    j["patient_id"] = f.patient_id;
    j["patient_name"] = f.patient_name;
    j["patient_phone"] = followup_opt(f.patient_phone);
    j["patient_email"] = followup_opt(f.patient_email);
    j["appointment_id"] = followup_opt(f.appointment_id);
    j["treatment_template_id"] = followup_opt(f.treatment_template_id);
    j["treatment_template_name"] = followup_opt(f.treatment_template_name);
    j["reason"] = f.reason;
    j["notes"] = followup_opt(f.notes);
    j["channel"] = f.channel;
    j["contact_snapshot"] = followup_opt(f.contact_snapshot);
    j["due_at"] = f.due_at;
    j["assigned_to_staff_id"] = followup_opt(f.assigned_to_staff_id);
    j["completed_at"] = followup_opt(f.completed_at);
    j["completed_by_staff_id"] = followup_opt(f.completed_by_staff_id);
    j["outcome"] = followup_opt(f.outcome);
    j["created_at"] = f.created_at;
    j["updated_at"] = f.updated_at;
    return j;
}

// The channel may stay absent and due_at is passed on as typed; create_patient_followup fills in
// the default and normalizes the time.
CreatePatientFollowupInput decode_create_followup(const Json& v) {
    core::Fields f(v);
    CreatePatientFollowupInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.appointment_id = opt_field(f, "appointment_id");
    in.treatment_template_id = opt_field(f, "treatment_template_id");
    in.reason = f.required<std::string>("reason");
    in.notes = opt_field(f, "notes");
    in.channel = opt_field(f, "channel");
    in.due_at = f.required<std::string>("due_at");
    in.assigned_to_staff_id = opt_field(f, "assigned_to_staff_id");
    return in;
}

// No field is required: an absent one leaves its column alone. patient_id is not read, so an
// update cannot move a follow-up to another patient.
UpdatePatientFollowupInput decode_update_followup(const Json& v) {
    core::Fields f(v);
    UpdatePatientFollowupInput in;
    in.reason = opt_field(f, "reason");
    in.notes = opt_field(f, "notes");
    in.channel = opt_field(f, "channel");
    in.due_at = opt_field(f, "due_at");
    in.assigned_to_staff_id = opt_field(f, "assigned_to_staff_id");
    return in;
}

CompletePatientFollowupInput decode_complete_followup(const Json& v) {
    core::Fields f(v);
    CompletePatientFollowupInput in;
    in.completed_by_staff_id = opt_field(f, "completed_by_staff_id");
    in.outcome = opt_field(f, "outcome");
    return in;
}

// ---- commands ----------------------------------------------------------
//
// Each write and its recording through the shared write path commit together
// in one "BEGIN IMMEDIATE" transaction, so a failed recording leaves no
// unrecorded row change behind.

PatientFollowup create_patient_followup(db::Pool& pool, const CreatePatientFollowupInput& in) {
    std::string device = current_device_id();
    auto conn = pool.acquire();
    // Opened before the patient is read: the immediate transaction holds off other writers, so the
    // contact details copied below cannot change before the insert.
    db::Transaction tx(*conn);

    std::optional<std::string> phone, email;
    {
        // The inner block ends this statement before the writes begin; phone and email are copied
        // out of it first. An unknown patient id is refused here rather than at the insert.
        auto st = conn->prepare("SELECT phone, email FROM patients WHERE id = ?");
        st.bind(1, in.patient_id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        phone = row_opt_text(st, 0);
        email = row_opt_text(st, 1);
    }
    // Keeps the contact details as they stood at creation. The phone and email that kSelect joins
    // in are the patient's current ones, so the two can differ later.
    Json snapshot = Json::object();
    snapshot["email"] = followup_opt(email);
    snapshot["phone"] = followup_opt(phone);
    std::string snapshot_text = core::dump_compact(snapshot);
    std::string id = core::new_uuid();
    // One reading of the clock serves both created_at and updated_at, so a new row has them equal.
    std::string now = core::rfc3339_now();
    std::string channel = in.channel.value_or("phone");
    std::string due = normalize_due_at(in.due_at);

    auto ins = conn->prepare(
        "INSERT INTO patient_followups (id, patient_id, appointment_id, treatment_template_id, reason, notes, channel, "
        "contact_snapshot, due_at, assigned_to_staff_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, id)
        .bind(2, in.patient_id)
        .bind(3, in.appointment_id)
        .bind(4, in.treatment_template_id)
        .bind(5, in.reason)
        .bind(6, in.notes)
        .bind(7, channel)
        .bind(8, snapshot_text)
        .bind(9, due)
        .bind(10, in.assigned_to_staff_id)
        .bind(11, now)
        .bind(12, now);
    ins.run();

    // Holds the same twelve columns as the insert, with the default channel and the normalized due
    // time instead of the raw input.
    Json values = Json::object();
    values["patient_id"] = in.patient_id;
    values["appointment_id"] = followup_opt(in.appointment_id);
    values["treatment_template_id"] = followup_opt(in.treatment_template_id);
    values["reason"] = in.reason;
    values["notes"] = followup_opt(in.notes);
    values["channel"] = channel;
    values["due_at"] = due;
    values["assigned_to_staff_id"] = followup_opt(in.assigned_to_staff_id);
    values["id"] = id;
    values["contact_snapshot"] = snapshot_text;
    values["created_at"] = now;
    values["updated_at"] = now;
    record_update(*conn, "patient_followups", id, device, values);

    // Reads the row back for the patient and template names, which the input lacks. This happens
    // before the commit, so a failed read also takes back the insert.
    auto st = conn->prepare(std::string(kSelect) + "WHERE pf.id = ? AND (pf.is_deleted = 0 OR pf.is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    PatientFollowup created = read_followup(st);
    tx.commit();
    return created;
}

void update_patient_followup(db::Pool& pool, const std::string& id, const UpdatePatientFollowupInput& in) {
    std::string device = current_device_id();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // Checked inside the transaction, so the row cannot be deleted by another writer between this
    // test and the updates.
    if (!followup_exists(*conn, id, true)) throw core::refusal("FOLLOW_UP_NOT_FOUND");
    std::string now = core::rfc3339_now();

    // Runs one UPDATE for one column: the value is always parameter 1 and the id parameter 2, so
    // each statement passed in must keep that order. An empty optional is how a column is set to
    // NULL.
    auto set = [&](const char* sql, const std::optional<std::string>& value) {
        auto st = conn->prepare(sql);
        st.bind(1, value).bind(2, id);
        st.run();
    };
    // Collects only the fields that were given, so that an untouched column is not reported as
    // changed.
    Json values = Json::object();
    if (in.reason) {
        set("UPDATE patient_followups SET reason = ? WHERE id = ?", in.reason);
        values["reason"] = *in.reason;
    }
    if (in.notes) {
        set("UPDATE patient_followups SET notes = ? WHERE id = ?", in.notes);
        values["notes"] = *in.notes;
    }
    if (in.channel) {
        set("UPDATE patient_followups SET channel = ? WHERE id = ?", in.channel);
        values["channel"] = *in.channel;
    }
    if (in.due_at) {
        set("UPDATE patient_followups SET due_at = ? WHERE id = ?", normalize_due_at(*in.due_at));
        values["due_at"] = *in.due_at;
    }
    // An empty text means "nobody": staff stays without a value and the column becomes NULL. An
    // absent field skips the block and keeps the present assignment.
    if (in.assigned_to_staff_id) {
        std::optional<std::string> staff;
        if (!in.assigned_to_staff_id->empty()) staff = in.assigned_to_staff_id;
        set("UPDATE patient_followups SET assigned_to_staff_id = ? WHERE id = ?", staff);
        values["assigned_to_staff_id"] = *in.assigned_to_staff_id;
    }
    set("UPDATE patient_followups SET updated_at = ? WHERE id = ?", now);
    record_update(*conn, "patient_followups", id, device, values);
    tx.commit();
}

bool complete_patient_followup(db::Pool& pool, const std::string& id, const CompletePatientFollowupInput& in) {
    std::string device = current_device_id();
    std::string now = core::rfc3339_now();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // The test and the change are one statement: "completed_at IS NULL" lets the first call
    // through, and a second call matches no row, so the first completion time and outcome stay.
    auto st = conn->prepare(
        "UPDATE patient_followups SET completed_at = ?, completed_by_staff_id = ?, outcome = ?, updated_at = ? "
        "WHERE id = ? AND completed_at IS NULL");
    st.bind(1, now).bind(2, in.completed_by_staff_id).bind(3, in.outcome).bind(4, now).bind(5, id);
    if (st.run() == 0) return false;  // the transaction rolls back untouched
    Json values = Json::object();
    values["completed_at"] = now;
    values["completed_by_staff_id"] = followup_opt(in.completed_by_staff_id);
    values["outcome"] = followup_opt(in.outcome);
    values["updated_at"] = now;
    record_update(*conn, "patient_followups", id, device, values);
    tx.commit();
    return true;
}

// The lookup takes deleted rows too, so a repeated delete still reaches soft_delete; only an id
// with no row returns early, with nothing written.
void delete_patient_followup(db::Pool& pool, const std::string& id) {
    std::string device = current_device_id();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // An id without a row is no error: there is nothing to delete.
    if (!followup_exists(*conn, id, false)) return;
    soft_delete(*conn, "patient_followups", id, device);
    tx.commit();
}

std::vector<PatientFollowup> list_patient_followups(db::Pool& pool, const std::string& patient_id,
                                                    bool include_completed) {
    auto conn = pool.acquire();
    std::string sql = std::string(kSelect) +
                      "WHERE pf.patient_id = ? AND (pf.is_deleted = 0 OR pf.is_deleted IS NULL) AND "
                      "(p.is_deleted = 0 OR p.is_deleted IS NULL)";
    // Has to be added before the ORDER BY, since it extends the WHERE clause.
    if (!include_completed) sql += " AND pf.completed_at IS NULL";
    sql += " ORDER BY " + sql_due_order("pf.due_at");
    auto st = conn->prepare(sql);
    st.bind(1, patient_id);
    return read_followups(st);
}

std::vector<PatientFollowup> list_upcoming_followups(db::Pool& pool, const std::optional<std::string>& until,
                                                     const std::optional<std::string>& assigned_to_staff_id) {
    // There is no lower bound, so overdue follow-ups are listed as well. The given text is used as
    // typed; the SQL condition compares it as an instant when it reads as one.
    std::string bound = until ? *until : core::rfc3339_now();
    auto conn = pool.acquire();
    // The bound is written as ?1 because sql_at_or_before repeats its argument several times; a
    // plain "?" would become a new parameter at each place. The staff id then takes ?2.
    std::string sql = std::string(kSelect) +
                      "WHERE (pf.is_deleted = 0 OR pf.is_deleted IS NULL) AND (p.is_deleted = 0 OR p.is_deleted IS "
                      "NULL) AND pf.completed_at IS NULL AND " +
                      sql_at_or_before("pf.due_at", "?1");
    if (assigned_to_staff_id) sql += " AND pf.assigned_to_staff_id = ?2";
    sql += " ORDER BY " + sql_due_order("pf.due_at");
    auto st = conn->prepare(sql);
    st.bind(1, bound);
    // Bound under the same test that added ?2, because a statement without that parameter has
    // nothing to bind it to.
    if (assigned_to_staff_id) st.bind(2, *assigned_to_staff_id);
    return read_followups(st);
}

}  // namespace talvenora::patients
