/*
 * Manages the inventory materials planned for a treatment template and works out how many times
 * free stock covers them. Adding and updating check the quantity first, then write the row and its
 * change record in one WriteScope; deleting first counts the open appointments that still use the
 * template. Material rows are read through one shared SELECT that joins the inventory item for its
 * name, unit and free stock. The capacity calculation takes its queries as parameters and reduces
 * the rows to the scarcest material.
 */
#include <algorithm>
#include <limits>

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "dental/treatment_plans.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// Free stock is not clamped: 10 in stock with 12 reserved gives -2, and a NULL reservation counts
// as 0. The inner join hides a material whose inventory row does not exist, but a soft-deleted
// item still shows, since its flag is not tested.
constexpr const char* kMaterialColumns =
    "SELECT tm.id, tm.template_id, tm.inventory_item_id, ii.name AS item_name, ii.unit AS item_unit, "
    "tm.planned_quantity, (ii.quantity_in_stock - COALESCE(ii.reserved_quantity, 0)) AS available_stock, tm.notes, "
    "tm.created_at FROM treatment_template_materials tm JOIN inventory_items ii ON ii.id = tm.inventory_item_id ";

constexpr const char* kPlannedQuantity = "planned_quantity must be greater than 0";

Json read_material(const db::Statement& st) {
    access::RowReader r(st);
    return Json{{"id", r.text("id")},
                {"template_id", r.text("template_id")},
                {"inventory_item_id", r.text("inventory_item_id")},
                {"item_name", r.text("item_name")},
                {"item_unit", opt_json(r.optional_text("item_unit"))},
                {"planned_quantity", real_json(r.optional_real("planned_quantity"))},
                {"available_stock", real_json(r.optional_real("available_stock"))},
                {"notes", opt_json(r.optional_text("notes"))},
                {"created_at", r.text("created_at")}};
}

// NaN is refused too: it is not greater than 0.
void check_quantity(double q) {
    if (!(q > 0)) throw core::refusal("PLANNED_QUANTITY_MUST_GREATER_THAN");
}

}  // namespace

AddTemplateMaterialInput decode_add_material_input(const Json& v) {
    core::Fields f(v);
    AddTemplateMaterialInput in;
    in.template_id = f.required<std::string>("template_id");
    in.inventory_item_id = f.required<std::string>("inventory_item_id");
    in.planned_quantity = f.required<double>("planned_quantity");
    in.notes = f.optional<std::string>("notes");
    return in;
}

UpdateTemplateMaterialInput decode_update_material_input(const Json& v) {
    core::Fields f(v);
    UpdateTemplateMaterialInput in;
    in.planned_quantity = f.optional<double>("planned_quantity");
    // The presence flag separates a patch that leaves notes out, which keeps them, from one that
    // sends null, which clears them.
    in.notes.present = f.has("notes");
    in.notes.value = f.optional<std::string>("notes");
    return in;
}

Json template_materials(db::Connection& conn, const std::string& template_id) {
    auto st = conn.prepare(std::string(kMaterialColumns) +
                           "WHERE tm.template_id = ? AND (tm.is_deleted = 0 OR tm.is_deleted IS NULL) ORDER BY "
                           "tm.created_at ASC");
    st.bind(1, template_id);
    Json out = Json::array();
    while (st.step()) out.push_back(read_material(st));
    return out;
}

// The insert and its change record share one transaction: a material never
// exists without its change-log row.
Json add_template_material(db::Pool& pool, const AddTemplateMaterialInput& in) {
    // Runs before the WriteScope is opened, so a refused quantity never starts a write.
    check_quantity(in.planned_quantity);
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity, notes, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.template_id)
        .bind(3, in.inventory_item_id)
        .bind(4, in.planned_quantity)
        .bind(5, in.notes)
        .bind(6, now)
        .bind(7, now)
        .run();
    w.record_update("treatment_template_materials", id,
                    Json{{"template_id", in.template_id},
                         {"inventory_item_id", in.inventory_item_id},
                         {"planned_quantity", in.planned_quantity},
                         {"notes", in.notes ? Json(*in.notes) : Json(nullptr)}});
    // This SELECT joins inventory_items, so an inventory_item_id without a row there finds
    // nothing. The throw below then comes before the commit and the insert does not stand.
    auto st = w.conn().prepare(std::string(kMaterialColumns) + "WHERE tm.id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    Json stored = read_material(st);
    st.reset();
    w.commit();
    return stored;
}

void update_template_material(db::Pool& pool, const std::string& id, const UpdateTemplateMaterialInput& in) {
    if (in.planned_quantity) check_quantity(*in.planned_quantity);
    // Collects just the fields the patch touches, for the change record. A patch with quantity 2
    // and no notes key records planned_quantity alone; one with null notes records an explicit
    // null.
    Json values = Json::object();
    db::WriteScope w(pool);
    if (in.planned_quantity) {
        w.conn()
            .prepare("UPDATE treatment_template_materials SET planned_quantity = ? WHERE id = ?")
            .bind(1, *in.planned_quantity)
            .bind(2, id)
            .run();
        values["planned_quantity"] = *in.planned_quantity;
    }
    if (in.notes.present) {
        w.conn()
            .prepare("UPDATE treatment_template_materials SET notes = ? WHERE id = ?")
            .bind(1, in.notes.value)
            .bind(2, id)
            .run();
        values["notes"] = in.notes.value ? Json(*in.notes.value) : Json(nullptr);
    }
    // Runs even when the patch names no field, so such a call still moves updated_at and leaves a
    // change record with no values.
    w.conn()
        .prepare("UPDATE treatment_template_materials SET updated_at = ? WHERE id = ?")
        .bind(1, core::rfc3339_now())
        .bind(2, id)
        .run();
    w.record_update("treatment_template_materials", id, values);
    w.commit();
}

// Refused while an open appointment holds the template: detaching releases
// reservations through the template's live materials. The count and the
// delete share one transaction, so an attachment cannot slip in between.
void delete_template_material(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    // Counts live attachments of the material's template to live appointments that are not
    // completed, cancelled or no-show. A material that is already deleted matches nothing here, so
    // it is not refused.
    auto count = w.conn().prepare(
        "SELECT COUNT(*) FROM appointment_treatment_plans atp JOIN treatment_template_materials tm ON tm.template_id "
        "= atp.template_id JOIN appointments a ON a.id = atp.appointment_id WHERE tm.id = ? AND (atp.is_deleted = 0 "
        "OR atp.is_deleted IS NULL) AND (tm.is_deleted = 0 OR tm.is_deleted IS NULL) AND (a.is_deleted = 0 OR "
        "a.is_deleted IS NULL) AND a.status NOT IN ('completed', 'cancelled', 'no-show')");
    count.bind(1, id);
    // COUNT without GROUP BY yields exactly one row, even for zero matches, so the result of step
    // needs no check.
    count.step();
    const std::int64_t links = count.int64(0);
    count.reset();
    if (links > 0) {
        throw core::refusal("CANNOT_REMOVE_MATERIAL_TEMPLATE_ATTACHED", {std::to_string(links)});
    }
    w.soft_delete("treatment_template_materials", id);
    w.commit();
}

// Expects rows_sql to return the amount per use, the stock and the reserved amount, in that order,
// and linked_count_sql to return a single count; both take the template id as their one parameter.
// The result is the smallest capacity among the rows, so materials that allow 3 and 5 uses give 3.
std::int64_t stock_capacity(db::Connection& conn, const char* rows_sql, const char* linked_count_sql,
                            const std::string& template_id) {
    auto st = conn.prepare(rows_sql);
    st.bind(1, template_id);
    bool any_row = false;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    bool computed = false;
    while (st.step()) {
        any_row = true;
        const double per_use = st.real(0);
        // A row without a positive amount per use, NaN included, sets no limit and would make the
        // division meaningless. It still counts as a row, so if no other row qualifies the result
        // is 0.
        if (!(per_use > 0)) continue;
        // With 10 in stock, 3 reserved and 2 per use, capacity_floor receives 7 and 2.
        smallest = std::min(smallest, capacity_floor(st.real(1) - st.real(2), per_use));
        computed = true;
    }
    st.reset();
    if (any_row) return computed ? smallest : 0;
    // No row came back, which has two causes: nothing is linked, giving -1, or links exist but the
    // first query filtered them all out, giving 0. The second count tells them apart.
    auto count = conn.prepare(linked_count_sql);
    count.bind(1, template_id);
    count.step();
    return count.int64(0) == 0 ? -1 : 0;
}

// The first query keeps only materials whose inventory item is live, while the second counts live
// materials with a link whatever the state of the item. That difference is what lets
// stock_capacity return 0 for links to deleted items and -1 for a template with no materials.
std::int64_t treatment_template_capacity(db::Connection& conn, const std::string& template_id) {
    return stock_capacity(
        conn,
        "SELECT tm.planned_quantity, ii.quantity_in_stock, COALESCE(ii.reserved_quantity, 0) AS reserved FROM "
        "treatment_template_materials tm JOIN inventory_items ii ON ii.id = tm.inventory_item_id WHERE "
        "tm.template_id = ? AND (tm.is_deleted = 0 OR tm.is_deleted IS NULL) AND (ii.is_deleted = 0 OR ii.is_deleted "
        "IS NULL)",
        "SELECT COUNT(*) FROM treatment_template_materials WHERE template_id = ? AND inventory_item_id IS NOT NULL "
        "AND (is_deleted = 0 OR is_deleted IS NULL)",
        template_id);
}

}  // namespace talvenora::dental
