/*
 * Keeps lab cases in the `lab_cases` table: JSON input is decoded to a struct, written as one row,
 * read back and returned. Each change runs in a WriteScope that must be committed at its end, and
 * an upsert records the row it read back in that same scope. Listing only borrows a pooled
 * connection and leaves deleted cases out.
 */
#include "dental/lab_cases.hpp"

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// Shared by the read-back and the list, which append their WHERE to the trailing space. It must
// select each column that read_lab_case asks for by name.
const char* const kSelect =
    "SELECT id, patient_id, appointment_id, case_type, lab_vendor, sent_at, due_at, received_at, status, cost, note "
    "FROM lab_cases ";

LabCase read_lab_case(const db::Statement& row) {
    access::RowReader r(row);
    LabCase c;
    c.id = r.text("id");
    c.patient_id = r.text("patient_id");
    c.appointment_id = r.optional_text("appointment_id");
    c.case_type = r.text("case_type");
    c.lab_vendor = r.optional_text("lab_vendor");
    c.sent_at = r.optional_text("sent_at");
    c.due_at = r.optional_text("due_at");
    c.received_at = r.optional_text("received_at");
    c.status = r.text("status");
    c.cost = r.optional_real("cost");
    c.note = r.optional_text("note");
    return c;
}

}  // namespace

// Besides serving callers, this object is what upsert_lab_case records as the row's new values, so
// its keys must stay equal to the column names.
Json to_json(const LabCase& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["patient_id"] = c.patient_id;
    j["appointment_id"] = opt_json(c.appointment_id);
    j["case_type"] = c.case_type;
    j["lab_vendor"] = opt_json(c.lab_vendor);
    j["sent_at"] = opt_json(c.sent_at);
    j["due_at"] = opt_json(c.due_at);
    j["received_at"] = opt_json(c.received_at);
    j["status"] = c.status;
    j["cost"] = real_json(c.cost);
    j["note"] = opt_json(c.note);
    return j;
}

UpsertLabCaseInput decode_upsert_lab_case_input(const Json& v) {
    core::Fields f(v);
    UpsertLabCaseInput in;
    in.id = f.optional<std::string>("id");
    in.patient_id = f.required<std::string>("patient_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.case_type = f.required<std::string>("case_type");
    in.lab_vendor = f.optional<std::string>("lab_vendor");
    in.sent_at = f.optional<std::string>("sent_at");
    in.due_at = f.optional<std::string>("due_at");
    in.received_at = f.optional<std::string>("received_at");
    in.status = f.optional<std::string>("status");
    in.cost = f.optional<double>("cost");
    in.note = f.optional<std::string>("note");
    return in;
}

// The id is settled first, then the stored row is checked, written, read back and recorded, all
// before the one commit. Both refusals are thrown before the INSERT.
LabCase upsert_lab_case(db::Pool& pool, const UpsertLabCaseInput& in) {
    const std::string id = in.id ? *in.id : core::new_uuid();
    db::WriteScope w(pool);
    // A case is reached by its id alone, so the stored row is read first:
    // another patient's case or a deleted one is never overwritten.
    {
        // is_deleted is selected rather than filtered on, so a deleted case is found and refused
        // instead of being updated by the conflict branch below.
        auto st = w.conn().prepare("SELECT patient_id, is_deleted FROM lab_cases WHERE id = ?");
        st.bind(1, id);
        if (st.step()) {
            // The owner is tested first: a deleted case of another patient is refused as another
            // patient's, not as deleted.
            if (st.text(0) != in.patient_id) throw core::refusal("LAB_CASE_OF_ANOTHER_PATIENT", {id});
            if (st.int64(1) != 0) throw core::refusal("LAB_CASE_DELETED", {id});
        }
    }
    // On conflict, patient_id and created_at are left alone, so a case keeps its owner and its
    // place in the list. Parameter 12 is used by that branch only. Status is replaced too:
    // updating a "sent" case without giving a status makes it "draft", not NULL.
    w.conn()
        .prepare(
            "INSERT INTO lab_cases (id, patient_id, appointment_id, case_type, lab_vendor, sent_at, due_at, "
            "received_at, status, cost, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "appointment_id = excluded.appointment_id, case_type = excluded.case_type, lab_vendor = "
            "excluded.lab_vendor, sent_at = excluded.sent_at, due_at = excluded.due_at, received_at = "
            "excluded.received_at, status = excluded.status, cost = excluded.cost, note = excluded.note, updated_at = "
            "?")
        .bind(1, id)
        .bind(2, in.patient_id)
        .bind(3, in.appointment_id)
        .bind(4, in.case_type)
        .bind(5, in.lab_vendor)
        .bind(6, in.sent_at)
        .bind(7, in.due_at)
        .bind(8, in.received_at)
        .bind(9, in.status.value_or("draft"))
        .bind(10, in.cost)
        .bind(11, in.note)
        .bind(12, core::sql_datetime(core::Clock::now()))
        .run();
    // The row is read back through the scope's own connection, so the recorded and returned values
    // are those the table holds.
    auto st = w.conn().prepare(std::string(kSelect) + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    LabCase stored = read_lab_case(st);
    // Ends the read before the scope records the change and commits.
    st.reset();
    w.record_update("lab_cases", id, to_json(stored));
    w.commit();
    return stored;
}

std::vector<LabCase> get_lab_cases(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kSelect) + "WHERE patient_id = ? AND is_deleted = 0 ORDER BY created_at DESC");
    st.bind(1, patient_id);
    std::vector<LabCase> out;
    while (st.step()) out.push_back(read_lab_case(st));
    return out;
}

void delete_lab_case(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("lab_cases", id);
    w.commit();
}

}  // namespace talvenora::dental
