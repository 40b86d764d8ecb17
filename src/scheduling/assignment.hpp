// Staff assignment of appointments: the rule every edit applies to the four
// assignment columns, and the commands that assign and answer.
#pragma once
#include <string>

#include "db/pool.hpp"
#include "scheduling/appointment.hpp"

namespace talvenora::scheduling {

// The four columns an edit writes together.
struct StaffAssignment {
    OptText staff_id;
    OptText assignment_status;
    OptText assigned_at;
    OptText accepted_by_staff_id;
};

// Pure: the assignment after an edit. The new staff member is the requested
// one when the input names one (an id or null), else the current one.
// Removing the staff member clears all four (a requested status is
// ignored); a new staff member starts a fresh assignment stamped `now`
// ('pending' unless a status is requested); an unchanged one keeps its
// assigned_at. accepted_by_staff_id names the staff member whenever the
// status is present and not 'pending'.
StaffAssignment resolve_staff_assignment(const Change<std::string>& requested_staff, const OptText& requested_status,
                                         const OptText& current_staff, const OptText& current_status,
                                         const OptText& current_assigned_at, const std::string& now);

struct AssignAppointmentInput {
    std::string staff_id;
    std::string assigned_by;  // a users row id
    OptText language;         // "es" selects Spanish notification texts
};
struct RespondAssignmentInput {
    std::string response;  // 'accepted', 'declined' or 'delegated'
    std::string responder_id;
    OptText delegate_to;
    OptText language;
};
AssignAppointmentInput decode_assign_input(const core::Json& value);
RespondAssignmentInput decode_respond_input(const core::Json& value);

// Both judge the appointment as read inside their own write transaction,
// write it through the write path and, after the commit, notify the other
// side (a failed lookup or insert only means no notification). The returned
// record has null recurrence fields. Throw core::CommandError with the
// refusal texts or db::DbError.
Appointment assign_appointment(db::Pool& pool, const std::string& id, const AssignAppointmentInput& input);
Appointment respond_to_assignment(db::Pool& pool, const std::string& id, const RespondAssignmentInput& input);

}  // namespace talvenora::scheduling
