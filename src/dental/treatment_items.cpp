/*
 * Stores and lists the dental treatment items of a patient, changes their status and soft-deletes
 * them. A new item is inserted, recorded and read back in one WriteScope, so the caller gets the
 * row as the database holds it. The listing runs a wider query that joins the procedure catalogue
 * and works out the invoice link afresh. Both kinds of row pass through the same reader, and a
 * flag on the item tells the JSON conversion which kind it has.
 */
#include "access/rows.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "dental/invoice_link.hpp"
#include "dental/treatment.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// The listed argument must match the query behind the row: procedure_name and procedure_retired
// are selected only by get_treatment_items. The flag is kept on the item because to_json uses it
// to decide whether to emit those two keys.
TreatmentItem treatment_read_item(const db::Statement& row, bool listed) {
    access::RowReader r(row);
    TreatmentItem t;
    t.id = r.text("id");
    t.patient_id = r.text("patient_id");
    t.procedure_id = r.optional_text("procedure_id");
    t.tooth_fdi = r.optional_int64("tooth_fdi");
    t.surface = r.optional_text("surface");
    t.status = r.text("status");
    t.sequence = r.optional_int64("sequence");
    t.cost = r.optional_real("cost");
    t.appointment_id = r.optional_text("appointment_id");
    t.invoice_item_id = r.optional_text("invoice_item_id");
    t.note = r.optional_text("note");
    t.listed = listed;
    if (listed) {
        t.procedure_name = r.optional_text("procedure_name");
        t.procedure_retired = r.optional_int64("procedure_retired").value_or(0) != 0;
    }
    return t;
}

}  // namespace

Json to_json(const TreatmentItem& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["patient_id"] = t.patient_id;
    j["procedure_id"] = opt_json(t.procedure_id);
    j["tooth_fdi"] = opt_json(t.tooth_fdi);
    j["surface"] = opt_json(t.surface);
    j["status"] = t.status;
    j["sequence"] = opt_json(t.sequence);
    j["cost"] = real_json(t.cost);
    j["appointment_id"] = opt_json(t.appointment_id);
    j["invoice_item_id"] = opt_json(t.invoice_item_id);
    j["note"] = opt_json(t.note);
    if (t.listed) {
        j["procedure_name"] = opt_json(t.procedure_name);
        j["procedure_retired"] = t.procedure_retired;
    }
    return j;
}

AddTreatmentItemInput decode_add_treatment_item_input(const Json& v) {
    core::Fields f(v);
    AddTreatmentItemInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.procedure_id = f.optional<std::string>("procedure_id");
    in.tooth_fdi = f.optional<std::int64_t>("tooth_fdi");
    in.surface = f.optional<std::string>("surface");
    in.cost = f.optional<double>("cost");
    in.sequence = f.optional<std::int64_t>("sequence");
    in.note = f.optional<std::string>("note");
    return in;
}

TreatmentItem add_treatment_item(db::Pool& pool, const AddTreatmentItemInput& in) {
    const std::string id = core::new_uuid();
    db::WriteScope w(pool);
    // The status column is left out of the insert, so its value comes from the table, and the
    // SELECT further down is what carries it into the returned item.
    w.conn()
        .prepare(
            "INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, surface, cost, "
            "sequence, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.patient_id)
        .bind(3, in.procedure_id)
        .bind(4, in.tooth_fdi)
        .bind(5, in.surface)
        .bind(6, in.cost)
        .bind(7, in.sequence)
        .bind(8, in.note)
        .run();
    w.record_update("dental_treatment_items", id, Json{{"patient_id", in.patient_id}});
    auto st = w.conn().prepare(
        "SELECT id, patient_id, procedure_id, tooth_fdi, surface, status, sequence, cost, appointment_id, "
        "invoice_item_id, note FROM dental_treatment_items WHERE id = ?");
    st.bind(1, id);
    // Throwing here skips the commit, so an item that cannot be read back is not reported as
    // stored.
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    TreatmentItem stored = treatment_read_item(st, false);
    st.reset();
    w.commit();
    return stored;
}

std::vector<TreatmentItem> get_treatment_items(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    // The invoice clause is built for alias i and named invoice_item_id, so the reader finds it
    // under the usual column name. The LEFT JOIN keeps items without a procedure row; for them the
    // name is NULL and procedure_retired is 0, because p.id is NULL. A retired procedure still
    // joins and gives its name with a flag of 1.
    auto st = conn->prepare(
        "SELECT i.id, i.patient_id, i.procedure_id, i.tooth_fdi, i.surface, i.status, i.sequence, i.cost, "
        "i.appointment_id, " +
        invoice_still_counts_clause("i") +
        " AS invoice_item_id, i.note, p.name AS procedure_name, (p.id IS NOT NULL AND COALESCE(p.is_deleted, 0) != "
        "0) AS procedure_retired FROM dental_treatment_items i LEFT JOIN dental_procedures p ON p.id = "
        "i.procedure_id WHERE i.patient_id = ? AND i.is_deleted = 0 ORDER BY i.sequence, i.created_at");
    st.bind(1, patient_id);
    std::vector<TreatmentItem> out;
    while (st.step()) out.push_back(treatment_read_item(st, true));
    return out;
}

void update_treatment_item_status(db::Pool& pool, const std::string& id, const std::string& status) {
    db::WriteScope w(pool);
    // The statement filters on id alone, so it also changes a soft-deleted item. Matching no row
    // is not an error in SQL, so the UPDATE by itself does not reveal an unknown id.
    w.conn()
        .prepare("UPDATE dental_treatment_items SET status = ?, updated_at = ? WHERE id = ?")
        .bind(1, status)
        .bind(2, core::sql_datetime(core::Clock::now()))
        .bind(3, id)
        .run();
    // Only the new status goes into the change values; the updated_at written above is not among
    // them.
    w.record_update("dental_treatment_items", id, Json{{"status", status}});
    w.commit();
}

void delete_treatment_item(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("dental_treatment_items", id);
    w.commit();
}

}  // namespace talvenora::dental
