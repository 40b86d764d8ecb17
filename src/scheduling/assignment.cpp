/*
 * Decides who an appointment is assigned to and where that person's answer stands, then tells the
 * other side. A pure function works out the assignment columns for ordinary edits, while the two
 * commands for assigning and answering set those columns themselves. Each command takes the time,
 * reads the row inside a write scope, refuses a missing or final appointment, updates the row,
 * records the change and commits. The notice is built from the patient and user tables only after
 * that scope has closed, so a refused or failed write is never announced.
 */
#include "scheduling/assignment.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "notifications/display_date.hpp"
#include "notifications/store.hpp"
#include "scheduling/appointment_store.hpp"

namespace talvenora::scheduling {

// Three cases are taken in order: no staff member afterwards, a different one, the same one. With
// S1 'accepted' at present, requesting S2 without a status gives S2, 'pending', assigned_at = now
// and no accepter; requesting S1 again keeps the status and the time.
StaffAssignment resolve_staff_assignment(const Change<std::string>& requested_staff, const OptText& requested_status,
                                         const OptText& current_staff, const OptText& current_status,
                                         const OptText& current_assigned_at, const std::string& now) {
    StaffAssignment out;
    out.staff_id = requested_staff.apply(current_staff);
    if (!out.staff_id) {
        // Nobody was assigned before either, so nothing is being removed and the status and time
        // stay. That keeps the 'declined' status of an appointment whose member turned it down,
        // since such a row has no staff member.
        if (!current_staff) {
            out.assignment_status = requested_status ? requested_status : current_status;
            out.assigned_at = current_assigned_at;
        }
        return out;
    }
    bool changed = !current_staff || *out.staff_id != *current_staff;
    if (changed) {
        out.assignment_status = requested_status ? *requested_status : std::string(kPending);
        out.assigned_at = now;
    } else {
        out.assignment_status = requested_status ? requested_status : current_status;
        out.assigned_at = current_assigned_at;
    }
    // Runs after both branches so that it judges the final status. If S1 stays and the status goes
    // from 'accepted' back to 'pending', the field keeps its initial null and the earlier
    // acceptance is gone.
    if (out.assignment_status && *out.assignment_status != kPending) out.accepted_by_staff_id = out.staff_id;
    return out;
}

AssignAppointmentInput decode_assign_input(const core::Json& value) {
    core::Fields f(value);
    return {f.required<std::string>("staff_id"), f.required<std::string>("assigned_by"),
            f.optional<std::string>("language")};
}

RespondAssignmentInput decode_respond_input(const core::Json& value) {
    core::Fields f(value);
    return {f.required<std::string>("response"), f.required<std::string>("responder_id"),
            f.optional<std::string>("delegate_to"), f.optional<std::string>("language")};
}

namespace {

// The first row's first column of a lookup through the pool; none when there
// is no row, the value is NULL, or the read fails.
OptText lookup(db::Pool& pool, const char* sql, const std::string& key) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        st.bind(1, key);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed read counts as no patient. The callers then drop the notice instead of throwing out of
// a command whose write has already been committed.
OptText patient_name(db::Pool& pool, const std::string& patient_id) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT first_name, last_name FROM patients WHERE id = ?");
        st.bind(1, patient_id);
        if (!st.step()) return std::nullopt;
        return st.text(0) + " " + st.text(1);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Notice {
    const char* type;
    const char* priority;
    std::string title, message;
};

// One notification through the notification store; a failed insert is
// dropped: the appointment is already committed and the notice is only a
// courtesy.
void insert_notification(db::Pool& pool, const std::string& recipient, const Notice& n,
                         const std::string& appointment_id) {
    try {
        notifications::insert_notification(
            pool, {recipient, n.type, n.title, n.message, "appointment", appointment_id, "/appointments", n.priority});
    } catch (const std::exception&) {
        // A courtesy only, as said above: the appointment is committed.
    }
}

// Matches the exact code only: "ES", "es-MX" or no language at all selects the English texts.
bool spanish(const OptText& language) {
    return language && *language == "es";
}

void notify_assignment(db::Pool& pool, const Appointment& a, const AssignAppointmentInput& in) {
    OptText patient = patient_name(pool, a.patient_id);
    if (!patient) return;
    // The assigner is given as a users id but the assignee as a staff id, hence the different key
    // columns of these two lookups. A staff member without a user row has no recipient id, and the
    // notice is dropped.
    OptText user = lookup(pool, "SELECT username FROM users WHERE id = ?", in.assigned_by);
    if (!user) return;
    OptText recipient = lookup(pool, "SELECT id FROM users WHERE staff_id = ?", in.staff_id);
    if (!recipient) return;
    bool es = spanish(in.language);
    std::string day = notifications::format_display_date(a.date, es);
    Notice n{
        "appointment_assignment", "high", es ? "Nueva cita asignada" : "New Appointment Assignment",
        es ? fmt::format("{} le asignó una cita con {} el {} a las {}", *user, *patient, day, a.start_time)
           : fmt::format("{} has assigned you an appointment with {} on {} at {}", *user, *patient, day, a.start_time)};
    insert_notification(pool, *recipient, n, a.id);
}

// Needs the appointment as it was before the answer: declining or delegating replaces staff_id,
// and the message must name the member who answered.
void notify_answer(db::Pool& pool, const Appointment& before, const RespondAssignmentInput& in) {
    // An appointment can have a staff member but no assigner, because the rule for ordinary edits
    // yields no assigned_by. There is then no user to address.
    if (!before.assigned_by || !before.staff_id) return;
    OptText patient = patient_name(pool, before.patient_id);
    if (!patient) return;
    OptText user = lookup(pool, "SELECT username FROM users WHERE staff_id = ?", *before.staff_id);
    if (!user) return;
    bool es = spanish(in.language);
    std::string day = notifications::format_display_date(before.date, es);
    Notice n{"assignment_response", "normal", "", ""};
    if (in.response == "accepted") {
        n.title = es ? "Cita aceptada" : "Appointment Accepted";
        n.message = es ? fmt::format("{} aceptó la cita con {} el {}", *user, *patient, day)
                       : fmt::format("{} has accepted the appointment with {} on {}", *user, *patient, day);
    } else if (in.response == "declined") {
        n.title = es ? "Cita rechazada" : "Appointment Declined";
        n.message = es ? fmt::format("{} rechazó la cita con {} el {}", *user, *patient, day)
                       : fmt::format("{} has declined the appointment with {} on {}", *user, *patient, day);
    } else {
        // Only 'delegated' arrives here, because respond_to_assignment refuses any other word
        // before it commits. The text does not name the new member.
        n.title = es ? "Cita delegada" : "Appointment Delegated";
        n.message =
            es ? fmt::format("{} delegó la cita con {} del {} a otro miembro", *user, *patient, day)
               : fmt::format("{} has delegated the appointment with {} on {} to another member", *user, *patient, day);
    }
    insert_notification(pool, *before.assigned_by, n, before.id);
}

}  // namespace

Appointment assign_appointment(db::Pool& pool, const std::string& id, const AssignAppointmentInput& input) {
    std::string now = core::rfc3339_now();
    Appointment a;
    {
        db::WriteScope w(pool);
        // Judged inside the write transaction: a cancellation or completion
        // committed a moment ago is seen and refused.
        std::optional<Appointment> row = find_live_appointment(w.conn(), id);
        if (!row) throw core::refusal("APPOINTMENT_NOT_FOUND");
        if (is_final_status(row->status)) {
            throw core::refusal("CANNOT_ASSIGN_MEMBERS_APPOINTMENT", {row->status});
        }
        // Unlike an ordinary edit, assigning the same member again starts over: the status returns
        // to 'pending', the time is renewed and the accepter is cleared, so a new answer is
        // needed.
        w.conn()
            .prepare(
                "UPDATE appointments SET staff_id = ?, assignment_status = 'pending', assigned_by = ?, assigned_at = "
                "?, accepted_by_staff_id = NULL, updated_at = ? WHERE id = ?")
            .bind(1, input.staff_id)
            .bind(2, input.assigned_by)
            .bind(3, now)
            .bind(4, now)
            .bind(5, id)
            .run();
        // The result is the row read above with the written values copied in, not a second read. A
        // column added to the UPDATE must be copied here too, or the recorded change and the
        // returned record will differ from the table.
        a = *row;
        a.staff_id = input.staff_id;
        a.assigned_by = input.assigned_by;
        a.assignment_status = kPending;
        a.assigned_at = now;
        a.updated_at = now;
        w.record_update("appointments", id, appointment_change_json(a));
        w.commit();
    }
    notify_assignment(pool, a, input);
    return a;
}

Appointment respond_to_assignment(db::Pool& pool, const std::string& id, const RespondAssignmentInput& input) {
    std::string now = core::rfc3339_now();
    Appointment before, a;
    {
        db::WriteScope w(pool);
        std::optional<Appointment> row = find_live_appointment(w.conn(), id);
        if (!row) throw core::refusal("APPOINTMENT_NOT_FOUND");
        if (is_final_status(row->status)) {
            throw core::refusal("CANNOT_RESPOND_ASSIGNMENT_APPOINTMENT", {row->status});
        }
        // The braces below fill the fields by position: staff member, status, time, accepter. The
        // time is left null in each branch and set once afterwards.
        StaffAssignment next;
        if (input.response == "accepted") {
            next = {input.responder_id, std::string("accepted"), std::nullopt, input.responder_id};
        } else if (input.response == "declined") {
            // Declining empties the staff member but keeps a status, so the refusal stays visible
            // on the row.
            next = {std::nullopt, std::string("declined"), std::nullopt, std::nullopt};
        } else if (input.response == "delegated") {
            if (!input.delegate_to) throw core::refusal("DELEGATE_REQUIRED_DELEGATION");
            next = {input.delegate_to, std::string(kPending), std::nullopt, std::nullopt};
        } else {
            throw core::refusal("INVALID_RESPONSE_MUST_ACCEPTED_DECLINED");
        }
        // The time moves only when the member changes. If S1 accepts, the old assigned_at stays;
        // if S1 declines (null) or delegates to S2, it becomes now.
        next.assigned_at = next.staff_id == row->staff_id ? row->assigned_at : OptText(now);
        // The WHERE clause is the check that the responder is the assigned member and that the
        // answer is still open. A second answer, an answer by someone else or a row without a
        // staff member matches nothing, so run() gives 0 and the command is refused before
        // anything is recorded.
        auto st = w.conn().prepare(
            "UPDATE appointments SET assignment_status = ?, staff_id = ?, assigned_at = ?, accepted_by_staff_id = ?, "
            "updated_at = ? WHERE id = ? AND staff_id = ? AND assignment_status = 'pending'");
        st.bind(1, next.assignment_status)
            .bind(2, next.staff_id)
            .bind(3, next.assigned_at)
            .bind(4, next.accepted_by_staff_id)
            .bind(5, now)
            .bind(6, id)
            .bind(7, input.responder_id);
        if (st.run() == 0) throw core::refusal("ASSIGNMENT_NO_LONGER_NEEDS_ANSWER");
        before = *row;
        a = *row;
        a.staff_id = next.staff_id;
        a.assignment_status = next.assignment_status;
        a.assigned_at = next.assigned_at;
        a.updated_at = now;
        w.record_update("appointments", id, appointment_change_json(a));
        w.commit();
    }
    notify_answer(pool, before, input);
    return a;
}

}  // namespace talvenora::scheduling
