// Inventory locations: the named places where the practice keeps stock, and
// the stock of an item placed at each of them.
//
// Locations may name a parent; the core stores the link and never walks it.
// Placements are an overlay on the item's total: no movement, lot or
// reservation reads or changes them, and placing stock never changes
// quantity_in_stock. Each write is one transaction together with its record
// through the shared write path. Functions throw core::CommandError with a
// text for people, or db::DbError with the database layer's text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "inventory/item.hpp"

namespace talvenora::inventory {

struct InventoryLocation {
    std::string id;
    std::string name;
    std::string kind = "storage";
    OptText parent_id;
    OptText color;
    OptText image_url;
    std::optional<std::int64_t> is_active;
    std::string created_at;
    std::string updated_at;
};
core::Json to_json(const InventoryLocation& location);

// An absent key and a null both leave a field unset.
struct CreateLocationInput {
    std::string name;
    OptText kind, parent_id, color, image_url;
};
struct UpdateLocationInput {
    OptText name, kind, parent_id, color, image_url;
    std::optional<std::int64_t> is_active;
};
CreateLocationInput decode_create_location(const core::Json& value);
UpdateLocationInput decode_update_location(const core::Json& value);

// Live locations whose is_active is 1, by name (bytewise).
core::Json get_inventory_locations(db::Pool& pool);
InventoryLocation create_inventory_location(db::Pool& pool, const CreateLocationInput& input);
// Unset fields keep the stored value; a soft-deleted location can be edited
// and stays deleted.
InventoryLocation update_inventory_location(db::Pool& pool, const std::string& id, const UpdateLocationInput& input);
// Children, placements, lots and movements keep their location_id; placements
// at a deleted or inactive location stop counting.
void delete_inventory_location(db::Pool& pool, const std::string& id);

struct SetStockInput {
    std::string item_id;
    std::string location_id;
    double quantity = 0;
    std::optional<double> reorder_point;
};
SetStockInput decode_set_stock(const core::Json& value);

// StockAssignment JSON: the item's total, what is placed at live, active
// locations (by location name), what is left unplaced and whether more is
// placed than the total holds. An unknown item has total 0 and no placements.
core::Json load_stock_assignment(db::Pool& pool, const std::string& item_id);
// Replaces the amount placed at one location (row "stk-<item>-<location>").
// An increase that would place more than the item holds is refused; lowering
// or keeping an amount is always accepted. Answers the assignment afterwards.
core::Json set_item_stock_at_location(db::Pool& pool, const SetStockInput& input);

}  // namespace talvenora::inventory
