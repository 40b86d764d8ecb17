// The service catalogue's records: categories, services and their material
// lines, with their row and JSON forms and the inputs of the writes.
//
// Prices, quantities and costs are doubles as stored (REAL) and never rounded
// here; a number that is not finite is written to JSON as null.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "inventory/item.hpp"

namespace talvenora::db {
class Statement;
}

namespace talvenora::services {

using inventory::OptText;
using inventory::Patch;

struct ServiceCategory {
    std::string id;
    std::string name;
    OptText description;
    OptText color;
    std::optional<std::int64_t> is_active;
    std::string created_at;
    std::string updated_at;
};

struct Service {
    std::string id;
    std::string name;
    OptText description;
    OptText category;
    std::optional<std::int64_t> default_duration;
    double base_price = 0;
    std::optional<std::int64_t> is_active;
    std::string created_at;
    std::string updated_at;
};

struct ServiceMaterial {
    std::string id;
    std::string service_id;
    std::string item_id;
    double quantity_needed = 1;
    OptText notes;
    std::string created_at;
};

// One shown line with the figures of its live item.
struct ServiceMaterialWithItem {
    std::string id;
    std::string service_id;
    std::string item_id;
    std::string item_name;
    std::string item_unit;
    double item_cost_per_unit = 0;
    double item_quantity_in_stock = 0;
    double item_reserved_quantity = 0;  // 0 when the item's is NULL
    double quantity_needed = 0;
    double line_cost = 0;  // item_cost_per_unit * quantity_needed
    OptText notes;
};

// Record columns in record order, for SELECT lists.
extern const char* const kCategoryColumns;
extern const char* const kServiceColumns;
extern const char* const kMaterialColumns;
ServiceCategory read_category(const db::Statement& row);
Service read_service(const db::Statement& row);
ServiceMaterial read_material(const db::Statement& row);

// Each record's JSON is also the change record its writes hand to the write path.
core::Json to_json(const ServiceCategory& category);
core::Json to_json(const Service& service);
core::Json to_json(const ServiceMaterial& material);
core::Json to_json(const ServiceMaterialWithItem& line);

struct CreateServiceCategoryInput {
    std::string name;
    OptText description, color;
};
struct UpdateServiceCategoryInput {
    OptText name;
    Patch<std::string> description, color;
    std::optional<std::int64_t> is_active;
};
struct CreateServiceInput {
    std::string name;
    OptText description, category;
    std::optional<std::int64_t> default_duration;
    std::optional<double> base_price;
};
struct UpdateServiceInput {
    OptText name;
    Patch<std::string> description, category;
    Patch<std::int64_t> default_duration;
    std::optional<double> base_price;
    std::optional<std::int64_t> is_active;
};
struct AddServiceMaterialInput {
    std::string service_id, item_id;
    double quantity_needed = 0;
    OptText notes;
};
struct UpdateServiceMaterialInput {
    std::optional<double> quantity_needed;
    OptText notes;
};
// Strict readers; throw core::DecodeError with the reason.
CreateServiceCategoryInput decode_create_category(const core::Json& value);
UpdateServiceCategoryInput decode_update_category(const core::Json& value);
CreateServiceInput decode_create_service(const core::Json& value);
UpdateServiceInput decode_update_service(const core::Json& value);
AddServiceMaterialInput decode_add_material(const core::Json& value);
UpdateServiceMaterialInput decode_update_material(const core::Json& value);

// Throws core::CommandError when the price is negative or not finite
// (negative zero counts as zero), or a present duration is not above 0; the
// price is checked first.
void validate_service_amounts(double base_price, std::optional<std::int64_t> default_duration);
// Throws core::CommandError unless the quantity is finite and above 0.
void validate_quantity_needed(double quantity);

}  // namespace talvenora::services
