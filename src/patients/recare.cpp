/*
 * Keeps each patient's recurring visit entries in patient_recare and finds those that have come
 * due. A write runs in one transaction: upsert_recare stores the row, reads it back and hands the
 * stored values to record_update before the commit, and delete_recare passes an existing row to
 * soft_delete in the same way. The two list queries share one column list and one row reader, and
 * return rows with is_deleted = 0.
 */
#include "patients/recare.hpp"

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "patients/due_time.hpp"
#include "patients/row_read.hpp"
#include "patients/write_path_use.hpp"

namespace talvenora::patients {

using core::Json;

namespace {

// The order of these columns fixes the indexes 0 to 6 in read_recare, so a column moved or added
// here has to change there too. The trailing space lets callers append their WHERE directly.
const char* const kColumns =
    "SELECT id, patient_id, recare_type, interval_months, last_visit_at, next_due_at, is_active FROM patient_recare ";

Json opt(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Every field is overwritten, so a NULL interval_months or is_active comes out as 0 and not as the
// struct's defaults of 6 and 1.
PatientRecare read_recare(const db::Statement& r) {
    PatientRecare out;
    out.id = row_text(r, 0);
    out.patient_id = row_text(r, 1);
    out.recare_type = row_text(r, 2);
    out.interval_months = row_i64(r, 3);
    out.last_visit_at = row_opt_text(r, 4);
    out.next_due_at = row_opt_text(r, 5);
    out.is_active = row_i64(r, 6);
    return out;
}

// Takes a statement that is bound but not yet stepped, since a row already stepped onto would be
// left out. No rows give an empty vector.
std::vector<PatientRecare> recare_read_all(db::Statement& st) {
    std::vector<PatientRecare> out;
    while (st.step()) out.push_back(read_recare(st));
    return out;
}

}  // namespace

// The keys are the column names because upsert_recare passes this object on to record_update,
// which stamps a field for every key. is_active goes out as the stored integer, while
// decode_upsert_recare reads a bool.
Json to_json(const PatientRecare& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["patient_id"] = r.patient_id;
    j["recare_type"] = r.recare_type;
    j["interval_months"] = r.interval_months;
    j["last_visit_at"] = opt(r.last_visit_at);
    j["next_due_at"] = opt(r.next_due_at);
    j["is_active"] = r.is_active;
    return j;
}

UpsertRecareInput decode_upsert_recare(const Json& v) {
    core::Fields f(v);
    UpsertRecareInput in;
    in.id = f.optional<std::string>("id");
    in.patient_id = f.required<std::string>("patient_id");
    in.recare_type = f.required<std::string>("recare_type");
    in.interval_months = f.optional<std::int64_t>("interval_months");
    in.last_visit_at = f.optional<std::string>("last_visit_at");
    in.next_due_at = f.optional<std::string>("next_due_at");
    in.is_active = f.optional<bool>("is_active");
    return in;
}

PatientRecare upsert_recare(db::Pool& pool, const UpsertRecareInput& in) {
    std::string id = in.id ? *in.id : core::new_uuid();
    // Missing fields are not filled from the stored row: an update without an interval writes 6,
    // and one without dates replaces the stored dates as well.
    std::int64_t interval = in.interval_months.value_or(6);
    // Only an explicit false gives 0; both true and a missing flag give 1.
    std::int64_t active = (in.is_active && !*in.is_active) ? 0 : 1;
    std::string device = current_device_id();
    std::string now = core::sql_datetime(core::Clock::now());

    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // Has to be asked before the upsert, as afterwards the row is there in either case.
    bool existed;
    {
        auto st = conn->prepare("SELECT 1 FROM patient_recare WHERE id = ?");
        st.bind(1, id);
        existed = st.step();
    }
    // The reminder marks name the due value they were made for: they stay
    // while the new due time is the same (the same text, or another text of
    // the same instant, whose form the mark then follows) and go otherwise.
    const std::string same = sql_same_due("patient_recare.next_due_at", "excluded.next_due_at");
    // Inside DO UPDATE, patient_recare.x is still the value before the update and excluded.x the
    // new one, so both CASEs compare old and new due times although next_due_at is set in the same
    // statement. A reminded_for equal to the old due text takes the new text of the same instant;
    // one that names another value is left alone. created_at is not in the SET list and so keeps
    // its first value.
    auto up = conn->prepare(
        "INSERT INTO patient_recare (id, patient_id, recare_type, interval_months, last_visit_at, next_due_at, "
        "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET recare_type = excluded.recare_type, interval_months = excluded.interval_months, "
        "last_visit_at = excluded.last_visit_at, next_due_at = excluded.next_due_at, is_active = excluded.is_active, "
        "updated_at = excluded.updated_at, "
        "reminded_at = CASE WHEN " +
        same +
        " THEN patient_recare.reminded_at ELSE NULL END, "
        "reminded_for = CASE WHEN " +
        same +
        " THEN (CASE WHEN patient_recare.reminded_for = COALESCE(patient_recare.next_due_at, '') "
        "THEN COALESCE(excluded.next_due_at, '') ELSE patient_recare.reminded_for END) ELSE NULL END");
    up.bind(1, id)
        .bind(2, in.patient_id)
        .bind(3, in.recare_type)
        .bind(4, interval)
        .bind(5, in.last_visit_at)
        .bind(6, in.next_due_at)
        .bind(7, active)
        .bind(8, now)
        .bind(9, now);
    up.run();

    PatientRecare stored;
    {
        // Read back rather than built from the input, because on a conflict the row keeps its own
        // patient_id, which may differ from the one passed in.
        auto st = conn->prepare(std::string(kColumns) + "WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        stored = read_recare(st);
    }
    Json values = to_json(stored);
    // An update may have kept, rewritten or cleared the reminder marks, so their present values
    // are recorded along with the rest. A fresh insert sets neither, so there is nothing to add.
    if (existed) {
        auto st = conn->prepare("SELECT reminded_at, reminded_for FROM patient_recare WHERE id = ?");
        st.bind(1, id);
        if (st.step()) {
            values["reminded_at"] = opt(row_opt_text(st, 0));
            values["reminded_for"] = opt(row_opt_text(st, 1));
        }
    }
    record_update(*conn, "patient_recare", id, device, values);
    tx.commit();
    return stored;
}

// Inactive entries are listed too, unlike in get_due_recare.
std::vector<PatientRecare> get_patient_recare(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kColumns) + "WHERE patient_id = ? AND is_deleted = 0 ORDER BY " +
                            sql_due_order("next_due_at"));
    st.bind(1, patient_id);
    return recare_read_all(st);
}

std::vector<PatientRecare> get_due_recare(db::Pool& pool) {
    auto conn = pool.acquire();
    // The placeholder is written ?1 so that the one bind below serves it however often the
    // comparison's SQL repeats it. The entry's own is_deleted must be exactly 0, while a patient
    // whose is_deleted is NULL still counts as present.
    auto st = conn->prepare(std::string(kColumns) +
                            "WHERE is_active = 1 AND is_deleted = 0 AND next_due_at IS NOT NULL AND " +
                            sql_at_or_before("next_due_at", "?1") +
                            " AND EXISTS (SELECT 1 FROM patients p WHERE p.id = patient_recare.patient_id AND "
                            "(p.is_deleted = 0 OR p.is_deleted IS NULL)) ORDER BY " +
                            sql_due_order("next_due_at"));
    st.bind(1, core::sql_datetime(core::Clock::now()));
    return recare_read_all(st);
}

// The existence check does not look at is_deleted, so a row that is already soft-deleted goes
// through soft_delete again.
void delete_recare(db::Pool& pool, const std::string& id) {
    std::string device = current_device_id();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // An id without a row is no error: there is nothing to delete.
    auto st = conn->prepare("SELECT 1 FROM patient_recare WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return;
    soft_delete(*conn, "patient_recare", id, device);
    tx.commit();
}

}  // namespace talvenora::patients
