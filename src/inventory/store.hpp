// Inventory items and categories: the reads, and the writes of the catalogue.
//
// Every function works on the open database's pool and throws on failure:
// core::CommandError with a text for people, or db::DbError with the database
// layer's text. Each write is one BEGIN IMMEDIATE transaction together with
// its recording through the shared write path.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "db/pool.hpp"
#include "inventory/item.hpp"

namespace talvenora::inventory {

// Lists answer InventoryItemWithCategory JSON of live items whose is_active
// is 1, written as text straight from the rows (byte for byte the text of the
// same list of build_item_with_category trees).
core::JsonText get_inventory_items(db::Pool& pool);
// A live item, active or not; null when there is none.
core::Json get_inventory_item(db::Pool& pool, const std::string& id);
core::JsonText get_inventory_by_category(db::Pool& pool, const std::string& category_id);
core::Json get_inventory_item_by_sku(db::Pool& pool, const std::string& sku);
// Name, SKU or description containing the query literally ("%" and "_" included).
core::JsonText search_inventory_items(db::Pool& pool, const std::string& query);
// The first `limit` items of get_inventory_items' order whose name holds
// `query` (letters without case, the query's own characters literal).
core::JsonText search_inventory_names(db::Pool& pool, const std::string& query, std::int64_t limit);
// Available (in stock - reserved) at or below the threshold, lowest first.
core::JsonText get_low_stock_items(db::Pool& pool);

// A new item; an opening stock above 0 is written as one 'initial' movement.
InventoryItem create_inventory_item(db::Pool& pool, const CreateItemInput& input);
// Descriptive fields only; the stock never changes here. A soft-deleted item
// can be edited and stays deleted.
InventoryItem update_inventory_item(db::Pool& pool, const std::string& id, const UpdateItemInput& input);
// Soft-deletes the item unless appointments hold a reservation on it or a live
// service lists it as a material (refused with a message naming them). An
// unknown or already deleted id is a success that changes nothing.
void delete_inventory_item(db::Pool& pool, const std::string& id);

core::Json get_inventory_categories(db::Pool& pool);
core::Json get_inventory_category(db::Pool& pool, const std::string& id);
InventoryCategory create_inventory_category(db::Pool& pool, const CreateCategoryInput& input);
InventoryCategory update_inventory_category(db::Pool& pool, const std::string& id, const UpdateCategoryInput& input);
// Refused while live items use the category.
void delete_inventory_category(db::Pool& pool, const std::string& id);

}  // namespace talvenora::inventory
