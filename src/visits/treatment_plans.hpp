// Treatment-plan sessions of an appointment: attaching a template makes the
// appointment one numbered session of the patient's course and, while the
// visit is open, plans and reserves the template's materials.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "visits/ledger.hpp"

namespace talvenora::visits {

struct AttachTreatmentPlanInput {
    std::string appointment_id;
    std::string template_id;
    std::optional<std::int32_t> session_number;
    std::optional<bool> is_final_session;
    std::optional<std::string> clinician_notes;
};
AttachTreatmentPlanInput decode_attach_treatment_plan_input(const core::Json& value);

struct UpdateAppointmentTreatmentPlanInput {
    std::optional<std::int32_t> session_number;
    std::optional<bool> is_final_session;
    std::optional<std::string> clinician_notes;
};
UpdateAppointmentTreatmentPlanInput decode_update_treatment_plan_input(const core::Json& value);

// The new link as the list shows it.
core::Json attach_treatment_plan_to_appointment(db::Pool& pool, const AttachTreatmentPlanInput& input);
void update_appointment_treatment_plan(db::Pool& pool, const std::string& link_id,
                                       const UpdateAppointmentTreatmentPlanInput& input);
core::Json list_appointment_treatment_plans(db::Pool& pool, const std::string& appointment_id);
core::Json get_patient_treatment_progress(db::Pool& pool, const std::string& patient_id);

// For an appointment created with a template, on the creating transaction:
// the link with the patient's next session number, the template's materials
// planned (when the appointment is open) and every change recorded.
void attach_treatment_plan_on_create(db::Connection& conn, const std::string& appointment_id,
                                     const std::string& template_id);

// Plans the template's live materials on the appointment with
// "treatment_template" shares and reserves them: the planned rows and
// provenance ids written.
PlannedChanges plan_treatment_template_materials(db::Connection& conn, const std::string& appointment_id,
                                                 const std::string& template_id, const std::string& device_id);

}  // namespace talvenora::visits
