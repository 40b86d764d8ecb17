/*
 * Stores the places where stock is kept and how much of each item is placed at them. Locations are
 * read into a record, changed and written back, and the same JSON form serves as both change
 * record and answer. Placements are rows of inventory_stock, one id per item and location, and
 * count only while both the row and its location are live. set_item_stock_at_location weighs a new
 * placement against the item's total and the sums from placed_sum, commits it, and then answers
 * with load_stock_assignment.
 */
#include "inventory/locations.hpp"

#include <algorithm>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "db/write_path.hpp"
#include "inventory/scope.hpp"

namespace talvenora::inventory {

using core::CommandError;
using core::Json;

namespace {

// The column order is what read_location reads by index, so the two must change together. The
// trailing space lets callers append their own WHERE clause.
constexpr const char* kSelectLocations =
    "SELECT id, name, kind, parent_id, color, image_url, is_active, created_at, updated_at FROM inventory_locations ";
// A location whose placements count.
constexpr const char* kLiveLocation = "COALESCE(l.is_deleted, 0) = 0 AND COALESCE(l.is_active, 1) = 1";

Json location_opt(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Expects a row selected through kSelectLocations. Columns that may be NULL go through the
// optional readers, so that NULL stays distinct from an empty text or 0.
InventoryLocation read_location(const db::Statement& r) {
    InventoryLocation l;
    l.id = r.text(0);
    l.name = r.text(1);
    l.kind = r.text(2);
    l.parent_id = r.optional_text(3);
    l.color = r.optional_text(4);
    l.image_url = r.optional_text(5);
    l.is_active = r.optional_int64(6);
    l.created_at = r.text(7);
    l.updated_at = r.text(8);
    return l;
}

// What is placed of the item at live locations other than (or only at) the
// given one.
double placed_sum(db::Connection& conn, const std::string& item_id, const std::string& location_id, bool here) {
    // Only the comparison operator is spliced into the text; the ids are bound. With 4 placed at
    // one location and 6 at another, asking for the first gives 4 with here set and 6 without.
    // COALESCE turns an empty sum into 0, and a location whose is_active is NULL counts as active.
    auto st = conn.prepare(std::string("SELECT CAST(COALESCE(SUM(s.quantity), 0) AS REAL) FROM inventory_stock s "
                                       "JOIN inventory_locations l ON l.id = s.location_id WHERE s.item_id = ? AND "
                                       "s.location_id ") +
                           (here ? "= ?" : "!= ?") + " AND COALESCE(s.is_deleted, 0) = 0 AND " + kLiveLocation);
    st.bind(1, item_id).bind(2, location_id);
    return st.step() ? st.real(0) : 0.0;
}

}  // namespace

// Unset fields are written as null and not left out, so the object has the same keys for each
// location, both in answers and in change records.
Json to_json(const InventoryLocation& l) {
    Json j = Json::object();
    j["id"] = l.id;
    j["name"] = l.name;
    j["kind"] = l.kind;
    j["parent_id"] = location_opt(l.parent_id);
    j["color"] = location_opt(l.color);
    j["image_url"] = location_opt(l.image_url);
    j["is_active"] = l.is_active ? Json(*l.is_active) : Json(nullptr);
    j["created_at"] = l.created_at;
    j["updated_at"] = l.updated_at;
    return j;
}

// Only the name is required. A missing kind is filled in by create_inventory_location, not here.
CreateLocationInput decode_create_location(const Json& value) {
    core::Fields f(value);
    CreateLocationInput in;
    in.name = f.required<std::string>("name");
    in.kind = f.optional<std::string>("kind");
    in.parent_id = f.optional<std::string>("parent_id");
    in.color = f.optional<std::string>("color");
    in.image_url = f.optional<std::string>("image_url");
    return in;
}

// No field is required, and those without a value leave the stored ones alone in
// update_inventory_location.
UpdateLocationInput decode_update_location(const Json& value) {
    core::Fields f(value);
    UpdateLocationInput in;
    in.name = f.optional<std::string>("name");
    in.kind = f.optional<std::string>("kind");
    in.parent_id = f.optional<std::string>("parent_id");
    in.color = f.optional<std::string>("color");
    in.image_url = f.optional<std::string>("image_url");
    in.is_active = f.optional<std::int64_t>("is_active");
    return in;
}

Json get_inventory_locations(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kSelectLocations) +
                            "WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY name");
    Json out = Json::array();
    while (st.step()) out.push_back(to_json(read_location(st)));
    return out;
}

// The record is completed before the insert, so the row, its change record and the returned value
// carry the same id and time. The SQL writes is_active as a literal 1, which has to agree with the
// value set on the record.
InventoryLocation create_inventory_location(db::Pool& pool, const CreateLocationInput& in) {
    InventoryLocation l;
    l.id = core::new_uuid();
    l.created_at = l.updated_at = core::rfc3339_now();
    l.name = in.name;
    l.kind = in.kind.value_or("storage");
    l.parent_id = in.parent_id;
    l.color = in.color;
    l.image_url = in.image_url;
    l.is_active = 1;
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO inventory_locations (id, name, kind, parent_id, color, image_url, is_active, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)")
        .bind(1, l.id)
        .bind(2, l.name)
        .bind(3, l.kind)
        .bind(4, l.parent_id)
        .bind(5, l.color)
        .bind(6, l.image_url)
        .bind(7, l.created_at)
        .bind(8, l.updated_at)
        .run();
    w.record_update("inventory_locations", l.id, to_json(l));
    w.commit();
    return l;
}

// Reads, merges and writes within one write scope, so the fields that were not given are taken
// from the row this same scope updates. The UPDATE writes the full set of editable columns,
// changed or not.
InventoryLocation update_inventory_location(db::Pool& pool, const std::string& id, const UpdateLocationInput& in) {
    db::WriteScope w(pool);
    std::optional<InventoryLocation> stored;
    {
        auto st = w.conn().prepare(std::string(kSelectLocations) + "WHERE id = ?");
        st.bind(1, id);
        if (st.step()) stored = read_location(st);
    }
    if (!stored) throw core::refusal("LOCATION_NOT_FOUND");
    InventoryLocation l = *stored;
    // A field replaces the stored one only if it holds a value. An update can therefore change a
    // parent, colour or image but not set it back to NULL.
    if (in.name) l.name = *in.name;
    if (in.kind) l.kind = *in.kind;
    if (in.parent_id) l.parent_id = in.parent_id;
    if (in.color) l.color = in.color;
    if (in.image_url) l.image_url = in.image_url;
    if (in.is_active) l.is_active = in.is_active;
    l.updated_at = core::rfc3339_now();
    w.conn()
        .prepare(
            "UPDATE inventory_locations SET name = ?, kind = ?, parent_id = ?, color = ?, image_url = ?, "
            "is_active = ?, updated_at = ? WHERE id = ?")
        .bind(1, l.name)
        .bind(2, l.kind)
        .bind(3, l.parent_id)
        .bind(4, l.color)
        .bind(5, l.image_url)
        .bind(6, l.is_active)
        .bind(7, l.updated_at)
        .bind(8, l.id)
        .run();
    w.record_update("inventory_locations", l.id, to_json(l));
    w.commit();
    return l;
}

// Issues no statement of its own for the placements at the location. They drop out of the sums
// because those join the location and require it to be live.
void delete_inventory_location(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("inventory_locations", id);
    w.commit();
}

SetStockInput decode_set_stock(const Json& value) {
    core::Fields f(value);
    SetStockInput in;
    in.item_id = f.required<std::string>("item_id");
    in.location_id = f.required<std::string>("location_id");
    in.quantity = f.required<double>("quantity");
    in.reorder_point = f.optional<double>("reorder_point");
    return in;
}

// An item that is not found is answered with a total of 0 and not refused. Placements at inactive
// or deleted locations are neither listed nor added to assigned.
Json load_stock_assignment(db::Pool& pool, const std::string& item_id) {
    auto conn = pool.acquire();
    double total = 0;
    {
        auto st = conn->prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
        st.bind(1, item_id);
        if (st.step()) total = st.real(0);
    }
    auto st = conn->prepare(std::string("SELECT s.id, s.location_id, l.name, l.color, s.quantity, s.reorder_point "
                                        "FROM inventory_stock s JOIN inventory_locations l ON l.id = s.location_id "
                                        "WHERE s.item_id = ? AND COALESCE(s.is_deleted, 0) = 0 AND ") +
                            kLiveLocation + " ORDER BY l.name");
    st.bind(1, item_id);
    Json by_location = Json::array();
    double assigned = 0;
    while (st.step()) {
        Json row = Json::object();
        row["id"] = st.text(0);
        row["location_id"] = st.text(1);
        row["location_name"] = st.text(2);
        row["location_color"] = st.is_null(3) ? Json(nullptr) : Json(st.text(3));
        row["quantity"] = st.real(4);
        row["reorder_point"] = st.is_null(5) ? Json(nullptr) : Json(st.real(5));
        assigned += st.real(4);
        by_location.push_back(std::move(row));
    }
    Json out = Json::object();
    out["item_id"] = item_id;
    out["total"] = total;
    out["assigned"] = assigned;
    // With a total of 10 and 7 assigned, 3 are unassigned. With 12 assigned the difference is
    // negative, so 0 is reported and over_assigned turns true. The tolerance keeps rounding in the
    // sum from raising that flag.
    out["unassigned"] = total - assigned > 0 ? total - assigned : 0.0;
    out["over_assigned"] = assigned > total + kQuantityTolerance;
    out["by_location"] = std::move(by_location);
    return out;
}

// Sets the quantity at the location; it does not add to what is there. The sums are taken inside
// the write transaction, so they still hold when the placement is stored.
Json set_item_stock_at_location(db::Pool& pool, const SetStockInput& in) {
    const double q = in.quantity;
    if (q < 0) throw core::refusal("QUANTITY_CANNOT_NEGATIVE");
    core::check_quantity("Quantity", q);
    if (in.reorder_point) core::check_quantity("Reorder point", *in.reorder_point);
    // Built from the two ids, so the same item and location give the same row id each time. The ON
    // CONFLICT(id) clause depends on this to update a placement instead of adding a second one.
    const std::string row_id = "stk-" + in.item_id + "-" + in.location_id;
    const std::string now = core::rfc3339_now();
    {
        // The sums, the decision, the placement and its record in one transaction.
        auto w = begin_write(pool, "FAILED_START_STOCK_PLACEMENT");
        auto& conn = w->conn();
        double total = 0;
        {
            auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
            st.bind(1, in.item_id);
            if (!st.step()) throw core::refusal("ITEM_NOT_FOUND");
            total = st.real(0);
        }
        const double elsewhere = placed_sum(conn, in.item_id, in.location_id, false);
        const double here = placed_sum(conn, in.item_id, in.location_id, true);
        // Refuses only when the placed sum both grows and exceeds the total, so an item that is
        // already over-assigned can still be reduced step by step. With a total of 10, 8 here and
        // 6 elsewhere, setting 7 makes 13, below the present 14, and passes; setting 9 makes 15
        // and is refused, naming 10 - 6 = 4 as what could be placed here.
        if (q + elsewhere > (here + elsewhere) + kQuantityTolerance && q + elsewhere > total + kQuantityTolerance)
            throw core::refusal("CANNOT_PLACE_HERE_ONLY_UNASSIGNED",
                                {number_text(q), number_text(std::max(total - elsewhere, 0.0)), number_text(total),
                                 number_text(elsewhere)});
        // Must be asked before the upsert, which clears is_deleted and with it the only sign that
        // the row had been removed.
        const bool revived = db::is_row_soft_deleted(conn, "inventory_stock", row_id);
        // On a conflict the row keeps its created_at, while the reorder point is overwritten even
        // when none was given, which clears the old one.
        conn.prepare(
                "INSERT INTO inventory_stock (id, item_id, location_id, quantity, reorder_point, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET quantity = "
                "excluded.quantity, reorder_point = excluded.reorder_point, is_deleted = 0, updated_at = "
                "excluded.updated_at")
            .bind(1, row_id)
            .bind(2, in.item_id)
            .bind(3, in.location_id)
            .bind(4, q)
            .bind(5, in.reorder_point)
            .bind(6, now)
            .bind(7, now)
            .run();
        Json values = Json::object();
        values["item_id"] = in.item_id;
        values["location_id"] = in.location_id;
        values["quantity"] = q;
        values["reorder_point"] = in.reorder_point ? Json(*in.reorder_point) : Json(nullptr);
        // A placement that brings back a removed row travels as the restore it is.
        w->record_update("inventory_stock", row_id, values, revived ? "restore" : "update");
        commit_write(*w, "FAILED_COMMIT_STOCK_PLACEMENT");
    }
    // Runs after the block has ended the write scope, as it takes its own connection from the pool
    // and should see the committed placement.
    return load_stock_assignment(pool, in.item_id);
}

}  // namespace talvenora::inventory
