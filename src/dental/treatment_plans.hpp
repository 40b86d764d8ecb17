// Treatment-plan templates: the template rows, their milestones, their
// planned materials and how many times the unreserved stock covers them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

// Reads an optional key in three states: absent, null, or a value.
template <class T>
struct Tri {
    bool present = false;    // key given (null or a value)
    std::optional<T> value;  // the value when given and not null
};
template <class T>
Tri<T> tri(const core::Fields& f, const char* name) {
    Tri<T> t;
    t.present = f.has(name);
    if (t.present) t.value = f.optional<T>(name);
    return t;
}

struct CreateTreatmentPlanTemplateInput {
    std::string name;
    std::optional<std::string> description, diagnosis, color, notes, created_by;
    std::optional<int> expected_sessions, estimated_duration_days;
};
struct UpdateTreatmentPlanTemplateInput {
    std::optional<std::string> name;
    Tri<std::string> description, diagnosis;
    std::optional<int> expected_sessions;
    Tri<int> estimated_duration_days;
    Tri<std::string> color;
    std::optional<int> is_active;
    Tri<std::string> notes;
};
struct CreateTemplateMilestoneInput {
    std::string template_id, title;
    std::optional<std::string> description;
    std::optional<int> day_offset, order_index;
};
struct UpdateTemplateMilestoneInput {
    std::optional<std::string> title;
    Tri<std::string> description;
    Tri<int> day_offset;
    std::optional<int> order_index;
};
struct AddTemplateMaterialInput {
    std::string template_id, inventory_item_id;
    double planned_quantity = 0;
    std::optional<std::string> notes;
};
struct UpdateTemplateMaterialInput {
    std::optional<double> planned_quantity;
    Tri<std::string> notes;
};

CreateTreatmentPlanTemplateInput decode_create_tpt_input(const core::Json& v);
UpdateTreatmentPlanTemplateInput decode_update_tpt_input(const core::Json& v);
CreateTemplateMilestoneInput decode_create_milestone_input(const core::Json& v);
UpdateTemplateMilestoneInput decode_update_milestone_input(const core::Json& v);
AddTemplateMaterialInput decode_add_material_input(const core::Json& v);
UpdateTemplateMaterialInput decode_update_material_input(const core::Json& v);

core::Json create_treatment_plan_template(db::Pool& pool, const CreateTreatmentPlanTemplateInput& in);
core::Json update_treatment_plan_template(db::Pool& pool, const std::string& id,
                                          const UpdateTreatmentPlanTemplateInput& in);
void delete_treatment_plan_template(db::Pool& pool, const std::string& id);
std::int64_t get_active_treatment_plan_templates_count(db::Pool& pool);
// The template with its live milestones, materials and capacity; null when
// the id names no live template.
core::Json get_treatment_plan_template(db::Pool& pool, const std::string& id);
core::Json list_treatment_plan_templates(db::Pool& pool, bool include_inactive);

core::Json add_template_milestone(db::Pool& pool, const CreateTemplateMilestoneInput& in);
core::Json update_template_milestone(db::Pool& pool, const std::string& id, const UpdateTemplateMilestoneInput& in);
void delete_template_milestone(db::Pool& pool, const std::string& id);
core::Json template_milestones(db::Connection& conn, const std::string& template_id);

core::Json add_template_material(db::Pool& pool, const AddTemplateMaterialInput& in);
void update_template_material(db::Pool& pool, const std::string& id, const UpdateTemplateMaterialInput& in);
void delete_template_material(db::Pool& pool, const std::string& id);
core::Json template_materials(db::Connection& conn, const std::string& template_id);
// How many times the free (unreserved) stock covers every live material
// whose item is live; -1 when the template plans no material at all.
std::int64_t treatment_template_capacity(db::Connection& conn, const std::string& template_id);

// floor(free / per_use) for capacities, with free below 0 taken as 0: a
// quotient within a relative 1e-9 of the next whole number counts as that
// number (0.3 / 0.1 gives 3), NaN gives 0 and large values saturate.
std::int64_t capacity_floor(double free_stock, double per_use);
// The capacity rule shared by both kinds of template. `rows_sql` selects
// (quantity per use, stock, reserved) of the live lines linked to live items;
// with no such row, `linked_count_sql` counts the live linked lines: none
// gives -1, some (all on deleted items) give 0. Lines of 0 or less per use
// set no limit. Both take the template id as their one parameter.
std::int64_t stock_capacity(db::Connection& conn, const char* rows_sql, const char* linked_count_sql,
                            const std::string& template_id);

}  // namespace talvenora::dental
