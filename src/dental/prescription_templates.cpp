/*
 * Creates, changes, retires and reads prescription templates. Create and update write the row,
 * record the change and return the row read back inside the same transaction. The two read
 * routines hold a snapshot on one connection and extend each template with its medication lines
 * and the number of fills the stock allows, both computed by the item routines. Removal has two
 * outcomes, a soft delete or, for a template still attached somewhere, mere deactivation, which is
 * why reads treat is_deleted and is_active separately.
 */
#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "dental/prescriptions.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

constexpr const char* kPrescriptionTemplateColumns =
    "SELECT id, name, description, diagnosis, is_active, notes, created_by, created_at, updated_at FROM "
    "prescription_templates ";

// A NULL is_active is reported as 0, in line with the default listing, whose is_active = 1 test
// also leaves such a row out.
Json prescription_read_template(const db::Statement& st) {
    access::RowReader r(st);
    return Json{{"id", r.text("id")},
                {"name", r.text("name")},
                {"description", opt_json(r.optional_text("description"))},
                {"diagnosis", opt_json(r.optional_text("diagnosis"))},
                {"is_active", r.optional_int32("is_active").value_or(0)},
                {"notes", opt_json(r.optional_text("notes"))},
                {"created_by", opt_json(r.optional_text("created_by"))},
                {"created_at", r.text("created_at")},
                {"updated_at", r.text("updated_at")}};
}

// The throw matters to the update: it is what stops a change to an unknown id before the commit.
Json template_read_back(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string(kPrescriptionTemplateColumns) + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return prescription_read_template(st);
}

// Needs the template's id in `t` and runs further queries on the same connection. Callers hold a
// snapshot around it, otherwise the lines and the capacity could reflect different moments.
Json template_detail(db::Connection& conn, Json t) {
    const std::string id = t["id"];
    t["items"] = template_items_with_stock(conn, id);
    t["capacity_fills"] = prescription_capacity(conn, id);
    return t;
}

}  // namespace

// There is no is_active field to send: a new template starts active because the insert writes 1.
CreatePrescriptionTemplateInput decode_create_pt_input(const Json& v) {
    core::Fields f(v);
    CreatePrescriptionTemplateInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.diagnosis = f.optional<std::string>("diagnosis");
    in.notes = f.optional<std::string>("notes");
    in.created_by = f.optional<std::string>("created_by");
    return in;
}

// Description, diagnosis and notes can be cleared, as tri tells a field sent without a value from
// one not sent. Name and is_active can only be replaced.
UpdatePrescriptionTemplateInput decode_update_pt_input(const Json& v) {
    core::Fields f(v);
    UpdatePrescriptionTemplateInput in;
    in.name = f.optional<std::string>("name");
    in.description = tri<std::string>(f, "description");
    in.diagnosis = tri<std::string>(f, "diagnosis");
    in.is_active = f.optional<int>("is_active");
    in.notes = tri<std::string>(f, "notes");
    return in;
}

// The insert, its stamps and the read-back form one transaction, so a
// template never stands without its stamps.
Json create_prescription_template(db::Pool& pool, const CreatePrescriptionTemplateInput& in) {
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO prescription_templates (id, name, description, diagnosis, is_active, notes, created_by, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.name)
        .bind(3, in.description)
        .bind(4, in.diagnosis)
        .bind(5, in.notes)
        .bind(6, in.created_by)
        .bind(7, now)
        .bind(8, now)
        .run();
    w.record_update("prescription_templates", id,
                    Json{{"name", in.name},
                         {"description", opt_json(in.description)},
                         {"diagnosis", opt_json(in.diagnosis)},
                         {"notes", opt_json(in.notes)},
                         {"created_by", opt_json(in.created_by)}});
    // Returns the bare row, without the items and capacity_fills keys that template_detail adds
    // for the read routines.
    Json stored = template_read_back(w.conn(), id);
    w.commit();
    return stored;
}

// Every field given is written and recorded in one transaction; an id that
// names no row fails with the row-not-found text and writes nothing.
Json update_prescription_template(db::Pool& pool, const std::string& id, const UpdatePrescriptionTemplateInput& in) {
    // Holds just the fields that were sent; the same object drives the column writes and the
    // change record.
    Json values = Json::object();
    if (in.name) values["name"] = *in.name;
    if (in.description.present) values["description"] = opt_json(in.description.value);
    if (in.diagnosis.present) values["diagnosis"] = opt_json(in.diagnosis.value);
    // Stored as given, with no range check. The default listing shows a template only when this is
    // exactly 1.
    if (in.is_active) values["is_active"] = *in.is_active;
    if (in.notes.present) values["notes"] = opt_json(in.notes.value);
    db::WriteScope w(pool);
    write_fields(w.conn(), "prescription_templates", id, values,
                 {"name", "description", "diagnosis", "is_active", "notes"});
    w.record_update("prescription_templates", id, values);
    // For an id without a row this read throws, and the commit below is never reached.
    Json stored = template_read_back(w.conn(), id);
    w.commit();
    return stored;
}

// The attachment count and the write it decides run in one transaction, so
// an attachment made meanwhile is either seen (the template is only
// deactivated) or waits until the delete is done.
bool delete_prescription_template(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    auto count = w.conn().prepare(
        "SELECT COUNT(*) FROM appointment_prescriptions WHERE template_id = ? AND (is_deleted = 0 OR is_deleted IS "
        "NULL)");
    count.bind(1, id);
    count.step();
    const bool attached = count.int64(0) > 0;
    // Ends the count before the write that follows, since the statement stays in scope until the
    // function returns.
    count.reset();
    // An attached template keeps its row, because live attachments still refer to it. It drops out
    // of the default listing, yet get_prescription_template still finds it. The result tells the
    // caller which happened: true for deactivated, false for deleted.
    if (attached) {
        w.conn()
            .prepare("UPDATE prescription_templates SET is_active = 0, updated_at = ? WHERE id = ?")
            .bind(1, core::rfc3339_now())
            .bind(2, id)
            .run();
        w.record_update("prescription_templates", id, Json{{"is_active", 0}});
    } else {
        w.soft_delete("prescription_templates", id);
    }
    w.commit();
    return attached;
}

// An unknown or deleted id gives a JSON null instead of an error. An inactive template is returned
// like an active one.
Json get_prescription_template(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    // Declared after the connection and therefore destroyed before it, so the snapshot ends while
    // the connection is still held.
    ReadSnapshot snapshot(*conn);
    auto st = conn->prepare(std::string(kPrescriptionTemplateColumns) +
                            "WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return Json(nullptr);
    Json t = prescription_read_template(st);
    st.reset();
    return template_detail(*conn, std::move(t));
}

// Each template costs further queries for its lines and capacity, so the work grows with the
// number of templates listed.
Json list_prescription_templates(db::Pool& pool, bool include_inactive) {
    auto conn = pool.acquire();
    ReadSnapshot snapshot(*conn);
    // NOCASE keeps "amoxicillin" ahead of "Zinc"; in plain byte order capitals would come first.
    auto st = conn->prepare(std::string(kPrescriptionTemplateColumns) + "WHERE (is_deleted = 0 OR is_deleted IS NULL)" +
                            (include_inactive ? "" : " AND is_active = 1") + " ORDER BY name COLLATE NOCASE ASC");
    // The rows are collected first so that the outer statement is finished before template_detail
    // starts its own queries on this connection.
    std::vector<Json> rows;
    while (st.step()) rows.push_back(prescription_read_template(st));
    st.reset();
    Json out = Json::array();
    for (auto& t : rows) out.push_back(template_detail(*conn, std::move(t)));
    return out;
}

}  // namespace talvenora::dental
