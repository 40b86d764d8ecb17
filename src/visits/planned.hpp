// Materials planned for an appointment by hand, their listing with items and
// costs, the appointment's used materials as listed beside them, and the
// release of what a closing appointment's plan still reserves.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "visits/ledger.hpp"

namespace talvenora::visits {

struct AddPlannedMaterialInput {
    std::string appointment_id;
    std::string item_id;
    double quantity_planned = 0;
    std::optional<std::string> notes;
};
// An object, or an array of the four values in this order.
AddPlannedMaterialInput decode_add_planned_input(const core::Json& value);

// Plans the item for the appointment as a new row with a "manual" share and,
// while the appointment is open, reserves its quantity. Refuses a quantity
// that is not finite and positive, a removed appointment, an unknown item
// and more than the item's available stock, writing nothing.
PlannedMaterial add_planned_material(db::Pool& pool, const AddPlannedMaterialInput& input);
// Soft-deletes one live planned row and gives back what it reserved; a row
// that is not live is refused with "Planned material not found" and nothing
// is written.
void remove_planned_material(db::Pool& pool, const std::string& id);
// Removes every live planned row of the appointment, one transaction each;
// rows removed meanwhile by someone else are skipped.
void clear_planned_materials(db::Pool& pool, const std::string& appointment_id);

struct PlannedMaterialWithItem {
    PlannedMaterial row;
    std::string item_name;
    std::string item_unit;
    double item_cost_per_unit = 0;
    double item_quantity_in_stock = 0;
    double line_cost = 0;
};
core::Json to_json(const PlannedMaterialWithItem& p);
// Live rows above epsilon whose item row exists.
std::vector<PlannedMaterialWithItem> planned_materials_with_items(db::Pool& pool, const std::string& appointment_id);

struct UsedMaterialWithItem {
    std::string id;
    std::string appointment_id;
    std::optional<std::string> item_id;
    std::optional<std::string> item_name;
    std::optional<std::string> item_unit;
    double quantity_used = 0;
    double unit_cost = 0;
    double total_cost = 0;
    bool is_other_expense = false;
    std::optional<std::string> other_expense_description;
    std::optional<std::string> notes;
};
core::Json to_json(const UsedMaterialWithItem& u);
// The appointment's live used rows, materials and other expenses alike.
std::vector<UsedMaterialWithItem> list_used_with_items(db::Pool& pool, const std::string& appointment_id);

// Planned against used, with costs and their difference.
core::Json appointment_materials_summary(db::Pool& pool, const std::string& appointment_id);

// For every item with used lines whose used total stays below its planned
// total (0 when not planned): (item, planned total - used total), in order of
// the items' first used line.
std::vector<std::pair<std::string, double>> quantity_shortfalls_by_item(
    const std::vector<std::pair<std::string, double>>& used_lines,
    const std::vector<std::pair<std::string, double>>& planned_totals);

// On the caller's transaction: gives back MAX(0, planned - used) of every item
// planned on the appointment; the items released, each once. The caller calls
// it once, for an open appointment that its own transaction is closing.
std::vector<std::string> release_appointment_reservations(db::Connection& conn, const std::string& appointment_id);

}  // namespace talvenora::visits
