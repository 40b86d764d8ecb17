/*
 * Translates the catalogue's rows and inputs between SQL, C++ structs and JSON, and holds the
 * checks on amounts. Rows go from a statement through the read functions into structs, and from
 * there through to_json to the caller or into a change record. Inputs go the other way: the
 * decoders turn JSON into input structs without judging the values, and the write functions call
 * the validators afterwards. The column lists and the read functions form pairs tied by position,
 * so they must change together.
 */
#include "services/service.hpp"

#include <cmath>

#include "core/bounds.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace talvenora::services {

using core::Json;

// The order is a contract with read_category, which reads by index. A new column goes at the end,
// or the indexes after it must move as well.
const char* const kCategoryColumns = "id, name, description, color, is_active, created_at, updated_at";
// Paired with read_service: default_duration is index 4, base_price 5 and is_active 6. Swapping
// two columns of a like type would raise no error and simply mix up the values.
const char* const kServiceColumns =
    "id, name, description, category, default_duration, base_price, is_active, created_at, updated_at";
// Paired with read_material. It has no item columns; load_service_materials selects those through
// its own join.
const char* const kMaterialColumns = "id, service_id, item_id, quantity_needed, notes, created_at";

namespace {

// JSON has no NaN or infinity, so such values are written as null.
Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}
// Keeps the key in the object with a null value, so a reader can rely on the field being there.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
// Keeps "not sent" apart from "sent as null". Without the key the outer optional is empty and the
// stored value stays; with "color": null the outer one is set and the inner one empty, which
// clears the colour. Plain optionals cannot express that difference.
template <class T>
Patch<T> patch(const core::Fields& f, const std::string& name) {
    if (!f.has(name)) return std::nullopt;
    return std::optional<T>(f.optional<T>(name));
}

}  // namespace

// Expects a statement that has just stepped onto a row, selected with kCategoryColumns.
ServiceCategory read_category(const db::Statement& r) {
    ServiceCategory c;
    c.id = r.text(0);
    c.name = r.text(1);
    c.description = r.optional_text(2);
    c.color = r.optional_text(3);
    // The flag stays an optional integer, so a null in the table reaches the JSON as null instead
    // of turning into 0.
    c.is_active = r.optional_int64(4);
    c.created_at = r.text(5);
    c.updated_at = r.text(6);
    return c;
}

// Needs the order of kServiceColumns. Description, category, duration and active flag may be null;
// the price is read as a plain number.
Service read_service(const db::Statement& r) {
    Service s;
    s.id = r.text(0);
    s.name = r.text(1);
    s.description = r.optional_text(2);
    s.category = r.optional_text(3);
    s.default_duration = r.optional_int64(4);
    s.base_price = r.real(5);
    s.is_active = r.optional_int64(6);
    s.created_at = r.text(7);
    s.updated_at = r.text(8);
    return s;
}

// Reads the bare line in the order of kMaterialColumns, as needed for updating and recording it.
ServiceMaterial read_material(const db::Statement& r) {
    ServiceMaterial m;
    m.id = r.text(0);
    m.service_id = r.text(1);
    m.item_id = r.text(2);
    m.quantity_needed = r.real(3);
    m.notes = r.optional_text(4);
    m.created_at = r.text(5);
    return m;
}

// Also used for the change record of a category, so renaming a key here alters what is recorded as
// well as what the command returns.
Json to_json(const ServiceCategory& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["description"] = opt(c.description);
    j["color"] = opt(c.color);
    j["is_active"] = opt(c.is_active);
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

// Serves both the command results and the recorded changes of a service. The object built by
// with_materials repeats these keys, so a new field has to be added in both places.
Json to_json(const Service& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["description"] = opt(s.description);
    j["category"] = opt(s.category);
    j["default_duration"] = opt(s.default_duration);
    j["base_price"] = number(s.base_price);
    j["is_active"] = opt(s.is_active);
    j["created_at"] = s.created_at;
    j["updated_at"] = s.updated_at;
    return j;
}

// Holds the table's own columns only, because this is the form recorded as a change to
// service_materials.
Json to_json(const ServiceMaterial& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["service_id"] = m.service_id;
    j["item_id"] = m.item_id;
    j["quantity_needed"] = number(m.quantity_needed);
    j["notes"] = opt(m.notes);
    j["created_at"] = m.created_at;
    return j;
}

// The display form: the line plus values joined from its item and the computed cost. It is not
// used for change records, since the item's values do not belong to the material row.
Json to_json(const ServiceMaterialWithItem& l) {
    Json j = Json::object();
    j["id"] = l.id;
    j["service_id"] = l.service_id;
    j["item_id"] = l.item_id;
    j["item_name"] = l.item_name;
    j["item_unit"] = l.item_unit;
    j["item_cost_per_unit"] = number(l.item_cost_per_unit);
    j["item_quantity_in_stock"] = number(l.item_quantity_in_stock);
    j["item_reserved_quantity"] = number(l.item_reserved_quantity);
    j["quantity_needed"] = number(l.quantity_needed);
    j["line_cost"] = number(l.line_cost);
    j["notes"] = opt(l.notes);
    return j;
}

// Only the name is required. A missing colour stays empty here and gets its default in
// create_service_category.
CreateServiceCategoryInput decode_create_category(const Json& value) {
    core::Fields f(value);
    CreateServiceCategoryInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.color = f.optional<std::string>("color");
    return in;
}

// Description and colour are patches and can be cleared by sending null; name and is_active are
// plain optionals and can only be replaced.
UpdateServiceCategoryInput decode_update_category(const Json& value) {
    core::Fields f(value);
    UpdateServiceCategoryInput in;
    in.name = f.optional<std::string>("name");
    in.description = patch<std::string>(f, "description");
    in.color = patch<std::string>(f, "color");
    in.is_active = f.optional<std::int64_t>("is_active");
    return in;
}

// Checks presence and type only. The range of price and duration is checked by create_service,
// once the default price is filled in.
CreateServiceInput decode_create_service(const Json& value) {
    core::Fields f(value);
    CreateServiceInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.category = f.optional<std::string>("category");
    in.default_duration = f.optional<std::int64_t>("default_duration");
    in.base_price = f.optional<double>("base_price");
    return in;
}

// Only description, category and default_duration can be cleared with null. A base price left out
// keeps the stored one, so it does not fall back to 0 as it does on creation.
UpdateServiceInput decode_update_service(const Json& value) {
    core::Fields f(value);
    UpdateServiceInput in;
    in.name = f.optional<std::string>("name");
    in.description = patch<std::string>(f, "description");
    in.category = patch<std::string>(f, "category");
    in.default_duration = patch<std::int64_t>(f, "default_duration");
    in.base_price = f.optional<double>("base_price");
    in.is_active = f.optional<std::int64_t>("is_active");
    return in;
}

AddServiceMaterialInput decode_add_material(const Json& value) {
    core::Fields f(value);
    AddServiceMaterialInput in;
    in.service_id = f.required<std::string>("service_id");
    in.item_id = f.required<std::string>("item_id");
    in.quantity_needed = f.required<double>("quantity_needed");
    in.notes = f.optional<std::string>("notes");
    return in;
}

// Service and item are not read at all, so a line cannot be moved to another key through an
// update.
UpdateServiceMaterialInput decode_update_material(const Json& value) {
    core::Fields f(value);
    UpdateServiceMaterialInput in;
    in.quantity_needed = f.optional<double>("quantity_needed");
    in.notes = f.optional<std::string>("notes");
    return in;
}

// Price 0 is allowed, but a duration of 0 is not; a missing duration passes. The finite and sign
// test comes before check_amount, so that call receives only finite values from 0 up.
void validate_service_amounts(double base_price, std::optional<std::int64_t> default_duration) {
    // Written so that NaN fails; -0.0 >= 0 holds.
    if (!(std::isfinite(base_price) && base_price >= 0))
        throw core::refusal("BASE_PRICE_MUST_FINITE_NON", {core::shortest_decimal(base_price)});
    core::check_amount("Base price", base_price);
    if (default_duration && *default_duration <= 0)
        throw core::refusal("DEFAULT_DURATION_MUST_POSITIVE_NUMBER", {std::to_string(*default_duration)});
}

// Stricter than the price: 0 is refused too, since a line that needs nothing would put no limit on
// capacity. The negated form also catches NaN, for which any comparison is false.
void validate_quantity_needed(double quantity) {
    if (!(std::isfinite(quantity) && quantity > 0))
        throw core::refusal("QUANTITY_NEEDED_MUST_FINITE_POSITIVE", {core::shortest_decimal(quantity)});
    core::check_quantity("Quantity needed", quantity);
}

}  // namespace talvenora::services
