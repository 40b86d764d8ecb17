// Inventory items and categories: the records, their row and JSON forms, the
// derived stock status and the inputs of the item and category writes.
//
// Quantities and costs are doubles as stored (REAL) and never rounded here;
// a number that is not finite is written to JSON as null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace talvenora::db {
class Statement;
}

namespace talvenora::inventory {

using OptText = std::optional<std::string>;
// An update field: absent (nullopt), JSON null (holds nullopt) or a value.
template <class T>
using Patch = std::optional<std::optional<T>>;

// Two stock quantities are equal when they differ by at most this.
inline constexpr double kQuantityTolerance = 1e-9;
// A rest left after lots are drawn or restocked counts only above this (2^-52).
inline constexpr double kLotRestEpsilon = 2.220446049250313e-16;

struct InventoryItem {
    std::string id;
    OptText category_id;
    std::string name;
    OptText description;
    OptText sku;
    std::string unit = "unit";
    double quantity_in_stock = 0;
    std::optional<double> reserved_quantity;
    std::optional<double> min_stock_alert;
    double cost_per_unit = 0;
    OptText supplier;
    OptText image_url;
    std::optional<std::int32_t> is_active;
    std::string created_at;
    std::string updated_at;
};

struct InventoryCategory {
    std::string id;
    std::string name;
    OptText description;
    OptText color;
    OptText image_url;
    std::optional<std::int32_t> is_active;
    std::string created_at;
    std::string updated_at;
};

// An item row read without copying its texts, for writing long lists: the
// texts point into the row and are valid until the statement steps again.
struct InventoryItemRow {
    using Text = std::string_view;
    using OptText = std::optional<std::string_view>;
    Text id;
    OptText category_id;
    Text name;
    OptText description;
    OptText sku;
    Text unit;
    double quantity_in_stock = 0;
    std::optional<double> reserved_quantity;
    std::optional<double> min_stock_alert;
    double cost_per_unit = 0;
    OptText supplier;
    OptText image_url;
    std::optional<std::int32_t> is_active;
    Text created_at;
    Text updated_at;
};

// The item's record columns in record order, for SELECT lists.
extern const char* const kItemColumns;
extern const char* const kCategoryColumns;
// Read a row whose first columns are kItemColumns / kCategoryColumns.
InventoryItem read_item(const db::Statement& row);
InventoryCategory read_category(const db::Statement& row);
InventoryItemRow view_item(const db::Statement& row);

core::Json to_json(const InventoryItem& item);
core::Json to_json(const InventoryCategory& category);
// The values handed to the write path for a written item: the fifteen keys of
// the record. The category's change record is its record.
core::Json inventory_item_change_json(const InventoryItem& item);

// "OUT", "CRITICAL", "LOW", "OK" or "GOOD" from available stock
// (in stock - reserved, 0 when negative or not a number) against the
// threshold (min_stock_alert, 10 when unset); boundaries belong to the lower status.
const char* stock_status(const InventoryItem& item);
// The item joined with its category's name and colour and its stock status.
core::Json build_item_with_category(const InventoryItem& item, const InventoryCategory* category);
// The same record, of a row read in place, written as text: byte for byte
// dump_compact of the tree.
void write_item_with_category(core::JsonWriter& w, const InventoryItemRow& item, const InventoryCategory* category);

struct CreateItemInput {
    std::string name;
    OptText description, category_id, sku, unit;
    std::optional<double> quantity_in_stock, min_stock_alert, cost_per_unit;
    OptText supplier, image_url;
};
struct UpdateItemInput {
    OptText name, unit;
    std::optional<double> min_stock_alert, cost_per_unit;
    std::optional<std::int32_t> is_active;
    Patch<std::string> category_id, description, sku, supplier, image_url;
};
struct CreateCategoryInput {
    std::string name;
    OptText description, color, image_url;
};
struct UpdateCategoryInput {
    OptText name;
    Patch<std::string> description, color, image_url;
    std::optional<std::int32_t> is_active;
};
// Strict readers; throw core::DecodeError with the reason.
CreateItemInput decode_create_item(const core::Json& value);
UpdateItemInput decode_update_item(const core::Json& value);
CreateCategoryInput decode_create_category(const core::Json& value);
UpdateCategoryInput decode_update_category(const core::Json& value);

// A number as messages write it: the shortest text that reads back as the same value.
std::string number_text(double value);

}  // namespace talvenora::inventory
