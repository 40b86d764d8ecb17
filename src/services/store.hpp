// The service catalogue: categories, services, their material lines and the
// capacity and material cost computed from them.
//
// Every function works on the open database's pool and throws on failure:
// core::CommandError with a text for people, or db::DbError with the database
// layer's text. Each write is one BEGIN IMMEDIATE transaction together with
// its recording through the shared write path: it lands whole or not at all.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "services/service.hpp"

namespace talvenora::services {

// ---- categories ----
ServiceCategory create_service_category(db::Pool& pool, const CreateServiceCategoryInput& input);
// A live category, active or not.
std::optional<ServiceCategory> get_service_category(db::Pool& pool, const std::string& id);
// Live categories whose is_active is 1, by name in byte order.
std::vector<ServiceCategory> get_service_categories(db::Pool& pool);
// Finds the row whatever its is_active or is_deleted. A changed name is
// carried, in the same transaction, by every live service whose category text
// was exactly the old name.
ServiceCategory update_service_category(db::Pool& pool, const std::string& id, const UpdateServiceCategoryInput& input);
// Soft delete; services keep their category text.
void delete_service_category(db::Pool& pool, const std::string& id);

// ---- services ----
Service create_service(db::Pool& pool, const CreateServiceInput& input);
// Read, merge, check and write in one transaction; a soft-deleted service can
// be edited and stays deleted.
Service update_service(db::Pool& pool, const std::string& id, const UpdateServiceInput& input);
// Soft-deletes the service and every live material line of it, shown or set
// aside, in one transaction. An already deleted service is left as it is.
void delete_service(db::Pool& pool, const std::string& id);
// Live services whose is_active is 1, by category (none first), then name.
std::vector<Service> get_services(db::Pool& pool);
// The first `limit` services of get_services' order whose name holds `query`
// (letters without case, the query's own characters literal).
std::vector<Service> search_services(db::Pool& pool, const std::string& query, std::int64_t limit);

// ---- material lines ----
ServiceMaterial add_service_material(db::Pool& pool, const AddServiceMaterialInput& input);
ServiceMaterial update_service_material(db::Pool& pool, const std::string& id, const UpdateServiceMaterialInput& input);
// Removes the line with the rows that would otherwise take its place; an id
// that is not a live line is a success that changes nothing.
void remove_service_material(db::Pool& pool, const std::string& id);
// The service's shown lines whose item is live, by created_at then id.
std::vector<ServiceMaterialWithItem> load_service_materials(db::Pool& pool, const std::string& service_id);
// One entry per set-aside line that says something its shown line does not.
core::Json get_service_material_conflicts(db::Pool& pool, const std::string& service_id);

// ---- capacity and cost ----
struct ServiceCapacity {
    std::optional<std::int32_t> capacity;
    std::optional<std::string> limiting_factor;
};
// How many times the free stock (in stock - reserved, at least 0) allows the
// lines with a quantity above 0; the first line with the smallest count
// names the limit. None when no line counts.
ServiceCapacity compute_service_capacity(const std::vector<ServiceMaterialWithItem>& lines);
// floor(free / needed) saturated to 32 bits; a quotient within a relative 1e-9
// below a whole number counts as that number (0.3 / 0.1 is three uses).
std::int32_t capacity_count(double free_stock, double needed);
core::Json calculate_service_capacity(db::Pool& pool, const std::string& service_id);
// ServiceWithMaterials of every active live service, in get_services order.
core::Json get_services_with_materials(db::Pool& pool);
// ServiceWithMaterials of a live service, active or not; null when none.
core::Json get_service(db::Pool& pool, const std::string& id);

}  // namespace talvenora::services
