/*
 * Maintains the medication lines of prescription templates and reads them together with current
 * stock. Adding and updating validate their input before a transaction opens, then write the line,
 * record the change and commit as one unit; removal first checks that no live attachment uses the
 * template. A line may name an inventory item or stand on its own text, and stock figures are
 * worked out from the joined inventory row at each read, not stored in the line. The two read
 * routines, for lines and for capacity, run on the caller's connection so that a caller can
 * combine them within one snapshot.
 */
#include <algorithm>

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "dental/prescriptions.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// The LEFT JOIN keeps lines without an inventory item, whose name, unit and stock then come back
// NULL. Available stock is what is on hand less what is reserved: 50 in stock with 12 reserved
// gives 38, and a NULL reservation counts as 0. Nothing clamps the difference, so 5 in stock with
// 8 reserved shows as -3. Callers append their own WHERE.
constexpr const char* kItemColumns =
    "SELECT pti.id, pti.template_id, pti.inventory_item_id, ii.name AS item_name, ii.unit AS item_unit, CASE WHEN "
    "pti.inventory_item_id IS NULL THEN NULL ELSE (ii.quantity_in_stock - COALESCE(ii.reserved_quantity, 0)) END AS "
    "available_stock, pti.medication_name, pti.dosage, pti.frequency, pti.duration, pti.quantity_per_dispense, "
    "pti.instructions, pti.refills_allowed, pti.order_index, pti.created_at FROM prescription_template_items pti "
    "LEFT JOIN inventory_items ii ON ii.id = pti.inventory_item_id ";

// Expects a row of kItemColumns and finds its columns by name. NULL refills and order index are
// reported as 0, while a missing stock figure or quantity stays distinct from 0.
Json read_item(const db::Statement& st) {
    access::RowReader r(st);
    return Json{{"id", r.text("id")},
                {"template_id", r.text("template_id")},
                {"inventory_item_id", opt_json(r.optional_text("inventory_item_id"))},
                {"item_name", opt_json(r.optional_text("item_name"))},
                {"item_unit", opt_json(r.optional_text("item_unit"))},
                {"available_stock", real_json(r.optional_real("available_stock"))},
                {"medication_name", r.text("medication_name")},
                {"dosage", r.text("dosage")},
                {"frequency", r.text("frequency")},
                {"duration", opt_json(r.optional_text("duration"))},
                {"quantity_per_dispense", real_json(r.optional_real("quantity_per_dispense"))},
                {"instructions", opt_json(r.optional_text("instructions"))},
                {"refills_allowed", r.optional_int32("refills_allowed").value_or(0)},
                {"order_index", r.optional_int32("order_index").value_or(0)},
                {"created_at", r.text("created_at")}};
}

// The quantity first, then the texts in field order; NaN is not above 0.
void validate(const std::optional<double>& quantity, const std::optional<std::string>& medication_name,
              const std::optional<std::string>& dosage, const std::optional<std::string>& frequency) {
    // Written as a negated test on purpose: NaN <= 0 is false as well, so the plainer form would
    // let NaN through.
    if (quantity && !(*quantity > 0)) throw core::refusal("QUANTITY_PER_DISPENSE_MUST_GREATER");
    // Holds pointers so the texts are not copied. When the caller passes plain strings, the
    // temporary optionals live until validate returns, which is long enough.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"medication_name", &medication_name}, {"dosage", &dosage}, {"frequency", &frequency}};
    for (const auto& [name, value] : texts) {
        // A text that was not given is skipped, which lets an update send only some fields.
        // Trimming serves the test alone: " 5 mg " passes and is stored with its spaces.
        if (*value && platform::trim_unicode_space(**value).empty()) {
            throw core::refusal("PRESCRIPTION_TEXT_EMPTY", {name});
        }
    }
}

}  // namespace

// Only the presence of the required fields is settled here. Blank texts and quantities that are
// not positive are refused later, by validate.
CreatePrescriptionTemplateItemInput decode_create_pti_input(const Json& v) {
    core::Fields f(v);
    CreatePrescriptionTemplateItemInput in;
    in.template_id = f.required<std::string>("template_id");
    in.inventory_item_id = f.optional<std::string>("inventory_item_id");
    in.medication_name = f.required<std::string>("medication_name");
    in.dosage = f.required<std::string>("dosage");
    in.frequency = f.required<std::string>("frequency");
    in.duration = f.optional<std::string>("duration");
    in.quantity_per_dispense = f.optional<double>("quantity_per_dispense");
    in.instructions = f.optional<std::string>("instructions");
    in.refills_allowed = f.optional<int>("refills_allowed");
    in.order_index = f.optional<int>("order_index");
    return in;
}

// The tri fields keep "was it sent" apart from the value, so the inventory item, duration and
// instructions can be cleared as well as changed. For the other fields none simply means
// unchanged, and they cannot be cleared.
UpdatePrescriptionTemplateItemInput decode_update_pti_input(const Json& v) {
    core::Fields f(v);
    UpdatePrescriptionTemplateItemInput in;
    in.inventory_item_id = tri<std::string>(f, "inventory_item_id");
    in.medication_name = f.optional<std::string>("medication_name");
    in.dosage = f.optional<std::string>("dosage");
    in.frequency = f.optional<std::string>("frequency");
    in.duration = tri<std::string>(f, "duration");
    in.quantity_per_dispense = f.optional<double>("quantity_per_dispense");
    in.instructions = tri<std::string>(f, "instructions");
    in.refills_allowed = f.optional<int>("refills_allowed");
    in.order_index = f.optional<int>("order_index");
    return in;
}

// A NULL is_deleted counts as live, as in the other queries here. Lines added without an order
// index all have 0, so creation time decides their order. A template without lines gives an empty
// array.
Json template_items_with_stock(db::Connection& conn, const std::string& template_id) {
    auto st = conn.prepare(std::string(kItemColumns) +
                           "WHERE pti.template_id = ? AND (pti.is_deleted = 0 OR pti.is_deleted IS NULL) ORDER BY "
                           "pti.order_index ASC, pti.created_at ASC");
    st.bind(1, template_id);
    Json out = Json::array();
    while (st.step()) out.push_back(read_item(st));
    return out;
}

// The first query yields the quantity per dispense and the stock of each live line whose inventory
// item is live too. The second counts the live lines that name an item, whatever the state of that
// item, so its count exceeds the rows of the first when an item has been deleted.
std::int64_t prescription_capacity(db::Connection& conn, const std::string& template_id) {
    return stock_capacity(
        conn,
        "SELECT pti.quantity_per_dispense, ii.quantity_in_stock, COALESCE(ii.reserved_quantity, 0) AS reserved FROM "
        "prescription_template_items pti JOIN inventory_items ii ON ii.id = pti.inventory_item_id WHERE "
        "pti.template_id = ? AND (pti.is_deleted = 0 OR pti.is_deleted IS NULL) AND (ii.is_deleted = 0 OR "
        "ii.is_deleted IS NULL)",
        "SELECT COUNT(*) FROM prescription_template_items WHERE template_id = ? AND inventory_item_id IS NOT NULL "
        "AND (is_deleted = 0 OR is_deleted IS NULL)",
        template_id);
}

// The insert and its change record share one transaction: a line never
// exists without its change-log row.
Json add_prescription_template_item(db::Pool& pool, const CreatePrescriptionTemplateItemInput& in) {
    // A quantity left out means 1. The default is applied before validation, and an explicit 0 is
    // still refused.
    const double quantity = in.quantity_per_dispense.value_or(1.0);
    validate(quantity, in.medication_name, in.dosage, in.frequency);
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    // Negative refills are raised to 0, so -2 is stored as 0. The order index is taken as given,
    // negative values included.
    const int refills = std::max(in.refills_allowed.value_or(0), 0);
    const int order = in.order_index.value_or(0);
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
            "frequency, duration, quantity_per_dispense, instructions, refills_allowed, order_index, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.template_id)
        .bind(3, in.inventory_item_id)
        .bind(4, in.medication_name)
        .bind(5, in.dosage)
        .bind(6, in.frequency)
        .bind(7, in.duration)
        .bind(8, quantity)
        .bind(9, in.instructions)
        .bind(10, refills)
        .bind(11, order)
        .bind(12, now)
        .bind(13, now)
        .run();
    // Built from the same locals that were bound above, so the record shows the default quantity
    // and the raised refill count exactly as the row holds them.
    w.record_update("prescription_template_items", id,
                    Json{{"id", id},
                         {"template_id", in.template_id},
                         {"inventory_item_id", opt_json(in.inventory_item_id)},
                         {"medication_name", in.medication_name},
                         {"dosage", in.dosage},
                         {"frequency", in.frequency},
                         {"duration", opt_json(in.duration)},
                         {"quantity_per_dispense", quantity},
                         {"instructions", opt_json(in.instructions)},
                         {"refills_allowed", refills},
                         {"order_index", order},
                         {"created_at", now},
                         {"updated_at", now}});
    // Reading back through the join adds the item's name, unit and available stock, which the
    // input does not carry.
    auto st = w.conn().prepare(std::string(kItemColumns) + "WHERE pti.id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    Json stored = read_item(st);
    // The statement lives until the function returns, so it is reset by hand to end the read
    // before the commit.
    st.reset();
    w.commit();
    return stored;
}

// Each field given is written by its own statement, in declaration order,
// and recorded with the value written, all in one transaction.
void update_prescription_template_item(db::Pool& pool, const std::string& id,
                                       const UpdatePrescriptionTemplateItemInput& in) {
    // Fields that were not sent are none and pass, so only new values are checked.
    validate(in.quantity_per_dispense, in.medication_name, in.dosage, in.frequency);
    // One object decides which columns change, supplies their values and becomes the change
    // record, so the three cannot drift apart.
    Json values = Json::object();
    // Present without a value unlinks the line from its inventory item; not present leaves the
    // link alone.
    if (in.inventory_item_id.present) values["inventory_item_id"] = opt_json(in.inventory_item_id.value);
    if (in.medication_name) values["medication_name"] = *in.medication_name;
    if (in.dosage) values["dosage"] = *in.dosage;
    if (in.frequency) values["frequency"] = *in.frequency;
    if (in.duration.present) values["duration"] = opt_json(in.duration.value);
    if (in.quantity_per_dispense) values["quantity_per_dispense"] = *in.quantity_per_dispense;
    if (in.instructions.present) values["instructions"] = opt_json(in.instructions.value);
    // The same floor of 0 as when a line is added, applied before the value is written and
    // recorded.
    if (in.refills_allowed) values["refills_allowed"] = std::max(*in.refills_allowed, 0);
    if (in.order_index) values["order_index"] = *in.order_index;
    db::WriteScope w(pool);
    // The list sets the order of the writes. A new updatable field has to be added both here and
    // to the values above.
    write_fields(w.conn(), "prescription_template_items", id, values,
                 {"inventory_item_id", "medication_name", "dosage", "frequency", "duration", "quantity_per_dispense",
                  "instructions", "refills_allowed", "order_index"});
    w.record_update("prescription_template_items", id, values);
    w.commit();
}

// Refused while any live attachment holds the template: dispensing and
// releasing go through the template's live lines. The count and the delete
// share one transaction, so an attachment cannot slip in between.
void delete_prescription_template_item(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    // Goes from the line to its template and counts that template's live attachments, since an
    // attachment refers to the template and not to single lines. With three live attachments the
    // removal is refused and the message receives "3". A line already deleted counts none.
    auto count = w.conn().prepare(
        "SELECT COUNT(*) FROM appointment_prescriptions ap JOIN prescription_template_items pti ON pti.template_id = "
        "ap.template_id WHERE pti.id = ? AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) AND (pti.is_deleted = 0 OR "
        "pti.is_deleted IS NULL)");
    count.bind(1, id);
    // COUNT without grouping yields one row even when nothing matches, so there is no empty case
    // to handle.
    count.step();
    const std::int64_t links = count.int64(0);
    // Ends the read before the soft delete, because the statement itself stays in scope to the end
    // of the function.
    count.reset();
    if (links > 0) {
        throw core::refusal("CANNOT_REMOVE_MEDICATION_TEMPLATE_ATTACHED", {std::to_string(links)});
    }
    w.soft_delete("prescription_template_items", id);
    w.commit();
}

}  // namespace talvenora::dental
