// Prescription templates: named, reusable prescriptions with their
// medication lines, and how many times the unreserved stock fills them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "dental/treatment_plans.hpp"

namespace talvenora::dental {

struct CreatePrescriptionTemplateInput {
    std::string name;
    std::optional<std::string> description, diagnosis, notes, created_by;
};
struct UpdatePrescriptionTemplateInput {
    std::optional<std::string> name;
    Tri<std::string> description, diagnosis;
    std::optional<int> is_active;
    Tri<std::string> notes;
};
struct CreatePrescriptionTemplateItemInput {
    std::string template_id;
    std::optional<std::string> inventory_item_id;
    std::string medication_name, dosage, frequency;
    std::optional<std::string> duration;
    std::optional<double> quantity_per_dispense;
    std::optional<std::string> instructions;
    std::optional<int> refills_allowed, order_index;
};
struct UpdatePrescriptionTemplateItemInput {
    Tri<std::string> inventory_item_id;
    std::optional<std::string> medication_name, dosage, frequency;
    Tri<std::string> duration;
    std::optional<double> quantity_per_dispense;
    Tri<std::string> instructions;
    std::optional<int> refills_allowed, order_index;
};

CreatePrescriptionTemplateInput decode_create_pt_input(const core::Json& v);
UpdatePrescriptionTemplateInput decode_update_pt_input(const core::Json& v);
CreatePrescriptionTemplateItemInput decode_create_pti_input(const core::Json& v);
UpdatePrescriptionTemplateItemInput decode_update_pti_input(const core::Json& v);

core::Json create_prescription_template(db::Pool& pool, const CreatePrescriptionTemplateInput& in);
core::Json update_prescription_template(db::Pool& pool, const std::string& id,
                                        const UpdatePrescriptionTemplateInput& in);
// True when live attachments kept the template and it was only deactivated.
bool delete_prescription_template(db::Pool& pool, const std::string& id);
// The live template with its live lines and capacity; null when none.
core::Json get_prescription_template(db::Pool& pool, const std::string& id);
core::Json list_prescription_templates(db::Pool& pool, bool include_inactive);

core::Json add_prescription_template_item(db::Pool& pool, const CreatePrescriptionTemplateItemInput& in);
void update_prescription_template_item(db::Pool& pool, const std::string& id,
                                       const UpdatePrescriptionTemplateItemInput& in);
void delete_prescription_template_item(db::Pool& pool, const std::string& id);

// The template's live lines with their linked item's name, unit and free
// stock (not clamped), by order_index then created_at.
core::Json template_items_with_stock(db::Connection& conn, const std::string& template_id);
// How many times the free stock fills every live line linked to a live item;
// -1 when no live line is linked to stock, 0 when the links all point at
// deleted items.
std::int64_t prescription_capacity(db::Connection& conn, const std::string& template_id);

}  // namespace talvenora::dental
