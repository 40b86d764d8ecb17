/*
 * Turns inventory rows into records, records into JSON, and JSON input into the structs that
 * create and update calls take. The column lists, the two item readers and the category reader are
 * tied together by position: a query selects one of the lists and the reader picks its values by
 * index. Item output runs through one field list, whether it becomes a JSON tree or is written
 * straight to a JsonWriter, so both forms have the same keys in the same order.
 */
#include "inventory/item.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/json_fields.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"

namespace talvenora::inventory {

using core::Json;

// read_item and view_item read these 15 columns as indexes 0 to 14. A column added in the middle
// shifts all after it, so the list and both readers must change together.
const char* const kItemColumns =
    "id, category_id, name, description, sku, unit, quantity_in_stock, reserved_quantity, min_stock_alert, "
    "cost_per_unit, supplier, image_url, is_active, created_at, updated_at";
// Indexes 0 to 7 in read_category follow this order.
const char* const kCategoryColumns = "id, name, description, color, image_url, is_active, created_at, updated_at";

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
    // An empty value becomes null, so the key stays in the object.
    return v ? Json(*v) : Json(nullptr);
}
// A NULL column stays empty and is not turned into 0.
std::optional<std::int32_t> opt_int32(const db::Statement& row, int i) {
    auto v = row.optional_int64(i);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Gives two layers of optional. A missing key leaves the outer one empty, meaning no change was
// asked for; a present key fills it with whatever was read, which may itself be empty. An update
// can thus tell "leave it" from "clear it".
template <class T>
Patch<T> patch(const core::Fields& f, const std::string& name) {
    if (!f.has(name)) return std::nullopt;
    return std::optional<T>(f.optional<T>(name));
}

}  // namespace

InventoryItem read_item(const db::Statement& r) {
    InventoryItem i;
    i.id = r.text(0);
    i.category_id = r.optional_text(1);
    i.name = r.text(2);
    i.description = r.optional_text(3);
    i.sku = r.optional_text(4);
    i.unit = r.text(5);
    i.quantity_in_stock = r.real(6);
    i.reserved_quantity = r.optional_real(7);
    i.min_stock_alert = r.optional_real(8);
    i.cost_per_unit = r.real(9);
    i.supplier = r.optional_text(10);
    i.image_url = r.optional_text(11);
    i.is_active = opt_int32(r, 12);
    i.created_at = r.text(13);
    i.updated_at = r.text(14);
    return i;
}

// Unlike read_item, this takes text as views into the statement's current row, so the result must
// be used up before the statement steps, resets or goes away.
InventoryItemRow view_item(const db::Statement& r) {
    // NULL is asked for first, so that it stays distinct from an empty text.
    auto opt_view = [&](int i) { return r.is_null(i) ? std::nullopt : InventoryItemRow::OptText(r.text_view(i)); };
    InventoryItemRow i;
    i.id = r.text_view(0);
    i.category_id = opt_view(1);
    i.name = r.text_view(2);
    i.description = opt_view(3);
    i.sku = opt_view(4);
    i.unit = r.text_view(5);
    i.quantity_in_stock = r.real(6);
    i.reserved_quantity = r.optional_real(7);
    i.min_stock_alert = r.optional_real(8);
    i.cost_per_unit = r.real(9);
    i.supplier = opt_view(10);
    i.image_url = opt_view(11);
    i.is_active = opt_int32(r, 12);
    i.created_at = r.text_view(13);
    i.updated_at = r.text_view(14);
    return i;
}

InventoryCategory read_category(const db::Statement& r) {
    InventoryCategory c;
    c.id = r.text(0);
    c.name = r.text(1);
    c.description = r.optional_text(2);
    c.color = r.optional_text(3);
    c.image_url = r.optional_text(4);
    c.is_active = opt_int32(r, 5);
    c.created_at = r.text(6);
    c.updated_at = r.text(7);
    return c;
}

namespace {

// The item's keys; with a category, its name and colour after category_id
// and the stock status before created_at. One list for the tree and the text.
template <class Item>
const char* status_of(const Item& item) {
    // With 12 in stock, 4 reserved and an alert level of 20, 8 are available: more than a quarter
    // (5) but within half (10), so the status is LOW.
    double available = item.quantity_in_stock - item.reserved_quantity.value_or(0.0);
    // Written as a negated test because every comparison with NaN is false; a plain "< 0" would
    // let NaN through.
    if (!(available >= 0)) available = 0;  // negative or not a number
    // Without an alert level, 10 is used: up to 2.5 is CRITICAL, up to 5 LOW, up to 10 OK and
    // above that GOOD. With a level of 0, any positive stock is GOOD.
    const double threshold = item.min_stock_alert.value_or(10.0);
    if (!(available > 0)) return "OUT";
    // The limits are inclusive and must be tested from the lowest up, since a small amount meets
    // the later tests as well.
    if (0.25 * threshold >= available) return "CRITICAL";
    if (0.5 * threshold >= available) return "LOW";
    if (threshold >= available) return "OK";
    return "GOOD";
}

// The order of the calls is the order in which keys are handed to out. As a template it serves
// both the owning item and the row of views.
template <class Out, class Item>
void item_fields(Out& out, const Item& i, bool with_category, const InventoryCategory* category) {
    out("id", i.id)("category_id", i.category_id);
    // The flag and the pointer are separate: with the flag set and no category, both keys are
    // still written, with empty values.
    if (with_category) {
        out("category_name", category ? OptText(category->name) : std::nullopt);
        out("category_color", category ? category->color : std::nullopt);
    }
    out("name", i.name)("description", i.description)("sku", i.sku)("unit", i.unit);
    out("quantity_in_stock", i.quantity_in_stock)("reserved_quantity", i.reserved_quantity);
    out("min_stock_alert", i.min_stock_alert)("cost_per_unit", i.cost_per_unit);
    out("supplier", i.supplier)("image_url", i.image_url)("is_active", i.is_active);
    if (with_category) out("stock_status", status_of(i));
    out("created_at", i.created_at)("updated_at", i.updated_at);
}

Json item_json(const InventoryItem& i, bool with_category, const InventoryCategory* category) {
    // 18 matches the fullest form: the 15 columns plus category_name, category_color and
    // stock_status.
    return core::fields_tree([&](auto& out) { item_fields(out, i, with_category, category); }, 18);
}

}  // namespace

Json to_json(const InventoryItem& i) {
    return item_json(i, false, nullptr);
}

Json to_json(const InventoryCategory& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["description"] = opt(c.description);
    j["color"] = opt(c.color);
    j["image_url"] = opt(c.image_url);
    j["is_active"] = opt(c.is_active);
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

Json inventory_item_change_json(const InventoryItem& item) {
    return to_json(item);
}

const char* stock_status(const InventoryItem& item) {
    return status_of(item);
}

Json build_item_with_category(const InventoryItem& i, const InventoryCategory* category) {
    return item_json(i, true, category);
}

// Writes the fields without building a Json value first, which suits the short-lived views of a
// row.
void write_item_with_category(core::JsonWriter& w, const InventoryItemRow& i, const InventoryCategory* category) {
    core::write_fields(w, [&](auto& out) { item_fields(out, i, true, category); });
}

// Only the name must be there. Absent fields stay empty and get no default here, so the create
// call can still see what was left out.
CreateItemInput decode_create_item(const Json& value) {
    core::Fields f(value);
    CreateItemInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.category_id = f.optional<std::string>("category_id");
    in.sku = f.optional<std::string>("sku");
    in.unit = f.optional<std::string>("unit");
    in.quantity_in_stock = f.optional<double>("quantity_in_stock");
    in.min_stock_alert = f.optional<double>("min_stock_alert");
    in.cost_per_unit = f.optional<double>("cost_per_unit");
    in.supplier = f.optional<std::string>("supplier");
    in.image_url = f.optional<std::string>("image_url");
    return in;
}

// Name, unit, min_stock_alert, cost_per_unit and is_active are plain optionals with a single empty
// state, so they can be set but not marked for clearing; the five patched fields can be either.
UpdateItemInput decode_update_item(const Json& value) {
    core::Fields f(value);
    UpdateItemInput in;
    in.name = f.optional<std::string>("name");
    in.unit = f.optional<std::string>("unit");
    in.min_stock_alert = f.optional<double>("min_stock_alert");
    in.cost_per_unit = f.optional<double>("cost_per_unit");
    in.is_active = f.optional<int>("is_active");
    in.category_id = patch<std::string>(f, "category_id");
    in.description = patch<std::string>(f, "description");
    in.sku = patch<std::string>(f, "sku");
    in.supplier = patch<std::string>(f, "supplier");
    in.image_url = patch<std::string>(f, "image_url");
    // quantity_in_stock is accepted and ignored: stock moves only by movements.
    (void)f.optional<double>("quantity_in_stock");
    return in;
}

CreateCategoryInput decode_create_category(const Json& value) {
    core::Fields f(value);
    CreateCategoryInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.color = f.optional<std::string>("color");
    in.image_url = f.optional<std::string>("image_url");
    return in;
}

// Here too only description, color and image_url can be marked for clearing; name and is_active
// are set or left out.
UpdateCategoryInput decode_update_category(const Json& value) {
    core::Fields f(value);
    UpdateCategoryInput in;
    in.name = f.optional<std::string>("name");
    in.description = patch<std::string>(f, "description");
    in.color = patch<std::string>(f, "color");
    in.image_url = patch<std::string>(f, "image_url");
    in.is_active = f.optional<int>("is_active");
    return in;
}

std::string number_text(double value) {
    return core::shortest_decimal(value);
}

}  // namespace talvenora::inventory
