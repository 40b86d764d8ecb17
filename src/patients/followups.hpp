// Patient follow-ups: tasks to contact a patient again by a due time.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::patients {

struct PatientFollowup {
    std::string id;
    std::string patient_id;
    std::string patient_name;
    std::optional<std::string> patient_phone;
    std::optional<std::string> patient_email;
    std::optional<std::string> appointment_id;
    std::optional<std::string> treatment_template_id;
    std::optional<std::string> treatment_template_name;
    std::string reason;
    std::optional<std::string> notes;
    std::string channel;
    std::optional<std::string> contact_snapshot;
    std::string due_at;
    std::optional<std::string> assigned_to_staff_id;
    std::optional<std::string> completed_at;
    std::optional<std::string> completed_by_staff_id;
    std::optional<std::string> outcome;
    std::string created_at;
    std::string updated_at;
};
core::Json to_json(const PatientFollowup& f);

struct CreatePatientFollowupInput {
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::optional<std::string> treatment_template_id;
    std::string reason;
    std::optional<std::string> notes;
    std::optional<std::string> channel;
    std::string due_at;
    std::optional<std::string> assigned_to_staff_id;
};
struct UpdatePatientFollowupInput {
    std::optional<std::string> reason, notes, channel, due_at, assigned_to_staff_id;
};
struct CompletePatientFollowupInput {
    std::optional<std::string> completed_by_staff_id, outcome;
};
// Strict readers; throw core::DecodeError with the reason.
CreatePatientFollowupInput decode_create_followup(const core::Json& v);
UpdatePatientFollowupInput decode_update_followup(const core::Json& v);
CompletePatientFollowupInput decode_complete_followup(const core::Json& v);

// The due time as stored: an RFC 3339 time becomes the same instant in UTC
// ("+00:00", fewest fraction digits); "YYYY-MM-DDTHH:MM:SS" and
// "YYYY-MM-DDTHH:MM" are read as wall-clock time of the local time zone (TZ,
// else the system's) when that maps to exactly one instant (a time in a
// daylight-saving gap or overlap is not taken); anything else is kept as typed.
std::string normalize_due_at(const std::string& text);

PatientFollowup create_patient_followup(db::Pool& pool, const CreatePatientFollowupInput& input);
// Throws CommandError "Follow-up not found" for a missing or deleted follow-up.
void update_patient_followup(db::Pool& pool, const std::string& id, const UpdatePatientFollowupInput& input);
// True when this call completed the follow-up; false when it was already
// completed or does not exist.
bool complete_patient_followup(db::Pool& pool, const std::string& id, const CompletePatientFollowupInput& input);
void delete_patient_followup(db::Pool& pool, const std::string& id);
std::vector<PatientFollowup> list_patient_followups(db::Pool& pool, const std::string& patient_id,
                                                    bool include_completed);
// Open follow-ups of live patients due at or before `until` (now when absent),
// compared as instants where both sides are times.
std::vector<PatientFollowup> list_upcoming_followups(db::Pool& pool, const std::optional<std::string>& until,
                                                     const std::optional<std::string>& assigned_to_staff_id);

}  // namespace talvenora::patients
