// Prescriptions issued during a visit: a prescription template attached to
// the appointment, with this patient's overrides, the clinician's notes and
// the quantity dispensed. While the visit is open the template's stock lines
// are planned and reserved, and a later change of the dispensed quantity of a
// single-item template moves the plan by the difference.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::visits {

struct AttachPrescriptionInput {
    std::string appointment_id;
    std::string template_id;
    std::optional<std::string> dosage_override;
    std::optional<std::string> frequency_override;
    std::optional<std::string> duration_override;
    std::optional<double> dispensed_quantity;
    std::optional<std::string> clinician_notes;
};
AttachPrescriptionInput decode_attach_prescription_input(const core::Json& value);

// Each field: absent (leave the column), present with null (clear it), or a
// value (set it).
template <class T>
using FieldChange = std::optional<std::optional<T>>;
struct UpdateAppointmentPrescriptionInput {
    FieldChange<std::string> dosage_override;
    FieldChange<std::string> frequency_override;
    FieldChange<std::string> duration_override;
    FieldChange<double> dispensed_quantity;
    FieldChange<std::string> clinician_notes;
};
UpdateAppointmentPrescriptionInput decode_update_prescription_input(const core::Json& value);

// The new link as the list shows it. Refuses a negative dispensed quantity, a
// removed appointment, an unavailable template and a template already
// attached, writing nothing.
core::Json attach_prescription_to_appointment(db::Pool& pool, const AttachPrescriptionInput& input);
// Refuses a negative dispensed quantity and a link that is not live
// ("prescription not found"), writing nothing.
void update_appointment_prescription(db::Pool& pool, const std::string& link_id,
                                     const UpdateAppointmentPrescriptionInput& input);
// The appointment's live links, oldest first.
core::Json list_appointment_prescriptions(db::Pool& pool, const std::string& appointment_id);

}  // namespace talvenora::visits
