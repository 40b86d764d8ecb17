// What a visit really used: rows of one inventory item with the quantity and
// the cost of one unit, or other expenses that name no item. Recording a row
// of an item draws its stock at once, removing it gives the stock back
// (visits/used_stock.hpp). A row recorded after the visit was completed
// belongs to that completion and is journalled (visits/completion_records.hpp).
//
// Writes run in one BEGIN IMMEDIATE transaction each and decide everything on
// that transaction's connection; failures throw core::CommandError.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "visits/used_stock.hpp"

namespace talvenora::visits {

struct UsedMaterial {
    std::string id;
    std::string appointment_id;
    OptText item_id;
    double quantity_used = 0;
    double unit_cost = 0;
    std::optional<std::int64_t> is_other_expense;  // 0 or 1 as stored
    OptText other_expense_description;
    OptText notes;
    std::string created_at;
    OptText completion_id;
};
// The ten keys in record order; is_other_expense stays an integer.
core::Json to_json(const UsedMaterial& u);
// The live row by id, or none.
std::optional<UsedMaterial> read_live_used_row(db::Connection& conn, const std::string& id);
// The appointment's live rows in the order the database returns them.
std::vector<UsedMaterial> read_live_used_rows(db::Connection& conn, const std::string& appointment_id);
// INSERT of the ten columns.
void insert_used_material_row(db::Connection& conn, const UsedMaterial& row);

// For a row that belongs to a completion: a journal line of it (removed or
// not), stamped now. Nothing for a row without completion id.
void record_used_completion_line(db::Connection& conn, const std::string& device_id, const UsedMaterial& row,
                                 bool removed);

struct AddUsedMaterialInput {
    std::string appointment_id;
    OptText item_id;
    double quantity_used = 0;
    std::optional<double> unit_cost;
    std::optional<bool> is_other_expense;
    OptText other_expense_description;
    OptText notes;
};
AddUsedMaterialInput decode_add_used_material_input(const core::Json& value);

// Refuses a quantity that is not finite and positive and a unit cost that is
// negative or not finite before anything is read.
void require_unit_cost(double value);

UsedMaterial add_used_material(db::Pool& pool, const AddUsedMaterialInput& input);
// Refuses a row that is not live (or was removed meanwhile) with
// "This material was already removed. Refresh and try again."
void remove_used_material(db::Pool& pool, const std::string& id);

// One line of the whole list the interface sends back; the id is the line's
// stable id, chosen by the interface, so a resent list records nothing twice.
struct ReplaceUsedMaterialLine {
    std::string id;
    OptText item_id;
    double quantity_used = 0;
    std::optional<double> unit_cost;
    std::optional<bool> is_other_expense;
    OptText other_expense_description;
    OptText notes;
};
// An object, or an array of the seven values in this order.
ReplaceUsedMaterialLine decode_replace_line(const core::Json& value);

struct UnattributedMaterial {
    std::string item_id;
    std::string item_name;
    double quantity = 0;
};
core::Json to_json(const UnattributedMaterial& u);

struct ReplaceUsedMaterialsResult {
    std::vector<UsedMaterial> used_materials;
    std::vector<UnattributedMaterial> unattributed;
};
core::Json to_json(const ReplaceUsedMaterialsResult& r);

// Makes the appointment's live used rows equal to the list in one
// transaction: omitted rows removed with their stock returned, unchanged rows
// left alone, changed rows rewritten (old stock returned, new drawn), new ids
// inserted, a removed row of this appointment named again restored.
ReplaceUsedMaterialsResult replace_used_materials(db::Pool& pool, const std::string& appointment_id,
                                                  const std::vector<ReplaceUsedMaterialLine>& lines);

}  // namespace talvenora::visits
