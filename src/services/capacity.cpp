// What a service's materials cost and how many times the free stock allows it.
#include <cmath>
#include <limits>

#include "services/store.hpp"

namespace talvenora::services {

using core::Json;

namespace {

// Relative slack, scaled by the count it is compared with: about 3e-9 near three uses and 1e-6
// near a thousand.
constexpr double kCountTolerance = 1e-9;

// Joins a service with its lines, their summed cost and its capacity. An empty list gives a total
// of 0, an empty materials array and null for both capacity and limiting factor.
Json with_materials(const Service& s, const std::vector<ServiceMaterialWithItem>& lines) {
    Json materials = Json::array();
    double total = 0;  // in list order, not rounded
    for (const auto& l : lines) {
        materials.push_back(to_json(l));
        total += l.line_cost;
    }
    const ServiceCapacity cap = compute_service_capacity(lines);
    Json j = Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["description"] = s.description ? Json(*s.description) : Json(nullptr);
    j["category"] = s.category ? Json(*s.category) : Json(nullptr);
    j["default_duration"] = s.default_duration ? Json(*s.default_duration) : Json(nullptr);
    j["base_price"] = std::isfinite(s.base_price) ? Json(s.base_price) : Json(nullptr);
    j["is_active"] = s.is_active ? Json(*s.is_active) : Json(nullptr);
    j["materials"] = std::move(materials);
    // Adding up finite line costs can still overflow, so the sum gets its own check and becomes
    // null on its own.
    j["total_material_cost"] = std::isfinite(total) ? Json(total) : Json(nullptr);
    j["capacity"] = cap.capacity ? Json(*cap.capacity) : Json(nullptr);
    j["limiting_factor"] = cap.limiting_factor ? Json(*cap.limiting_factor) : Json(nullptr);
    j["created_at"] = s.created_at;
    j["updated_at"] = s.updated_at;
    return j;
}

}  // namespace

// Turns free stock and a need into whole uses, from 0 to the int32 maximum. Stock 10 with need 4
// gives 2.5, floored to 2, and the gap of 0.5 is far too wide to round up. 0 / 0 is NaN and counts
// as 0.
std::int32_t capacity_count(double free_stock, double needed) {
    const double quotient = free_stock / needed;
    if (std::isnan(quotient)) return 0;
    double count = std::floor(quotient);
    // A quotient a rounding step below the next whole number is that number:
    // 0.3 / 0.1 is 2.9999999999999996 in doubles, yet three uses are there.
    if (quotient - count > 0 && (count + 1) - quotient <= kCountTolerance * (count + 1)) count += 1;
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    // The clamp must come before the cast, since converting a double outside the int32 range is
    // undefined. An infinite quotient ends here too.
    if (count >= kMax) return std::numeric_limits<std::int32_t>::max();
    if (count <= 0) return 0;
    return static_cast<std::int32_t>(count);
}

// The service can be done as often as its scarcest material allows. Stock 10 with 4 reserved and
// need 2 gives 3; a second line with 5 free and need 2 gives 2, so the result is 2 with that
// second item as limiting factor.
ServiceCapacity compute_service_capacity(const std::vector<ServiceMaterialWithItem>& lines) {
    ServiceCapacity out;
    for (const auto& l : lines) {
        // The negated test also skips NaN. If no line has a positive need, both results stay
        // unset, which means no material limit rather than zero uses.
        if (!(l.quantity_needed > 0)) continue;
        double free_stock = l.item_quantity_in_stock - l.item_reserved_quantity;
        if (!(free_stock >= 0)) free_stock = 0;  // negative or not a number
        const std::int32_t count = capacity_count(free_stock, l.quantity_needed);
        // Strictly less, so on a tie the earlier line stays the limiting factor.
        if (!out.capacity || count < *out.capacity) {
            out.capacity = count;
            out.limiting_factor = l.item_name;
        }
    }
    return out;
}

// The result is a two-element array read by position: capacity, then limiting factor. The service
// row itself is not looked up.
Json calculate_service_capacity(db::Pool& pool, const std::string& service_id) {
    const ServiceCapacity cap = compute_service_capacity(load_service_materials(pool, service_id));
    Json out = Json::array();
    out.push_back(cap.capacity ? Json(*cap.capacity) : Json(nullptr));
    out.push_back(cap.limiting_factor ? Json(*cap.limiting_factor) : Json(nullptr));
    return out;
}

// Runs one query for the services and one more for each service's lines, so the parts are not read
// as a single snapshot.
Json get_services_with_materials(db::Pool& pool) {
    Json out = Json::array();
    for (const Service& s : get_services(pool)) out.push_back(with_materials(s, load_service_materials(pool, s.id)));
    return out;
}

Json get_service(db::Pool& pool, const std::string& id) {
    std::optional<Service> s;
    {
        // The inner block ends this connection's use before load_service_materials acquires its
        // own, so the call does not hold two at once.
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT ") + kServiceColumns +
                                " FROM services WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        if (st.step()) s = read_service(st);
    }
    if (!s) return nullptr;
    return with_materials(*s, load_service_materials(pool, s->id));
}

}  // namespace talvenora::services
