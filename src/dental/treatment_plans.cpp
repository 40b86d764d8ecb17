/*
 * Creates, updates, retires, counts and reads treatment plan templates, and holds the rounding
 * rule for capacities. Writes run in a db::WriteScope that is committed last, and creating or
 * updating returns the bare template row. The reads for one template or for the list go further:
 * they take the row first, then detail adds milestones, materials and capacity over the same
 * connection. Decoding only shapes the input; defaults and lower limits are applied by the write
 * functions.
 */
#include "dental/treatment_plans.hpp"

#include <cmath>
#include <limits>

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

constexpr const char* kTemplateColumns =
    "SELECT id, name, description, diagnosis, expected_sessions, estimated_duration_days, color, is_active, notes, "
    "created_by, created_at, updated_at FROM treatment_plan_templates ";

// Gives JSON null for an empty optional, so a cleared field shows up in a change record as null
// instead of being left out.
template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Needs a statement standing on a row. A NULL expected_sessions reads as 1 and a NULL is_active as
// 0, which agrees with the `is_active = 1` filters, since NULL fails those too.
Json read_template(const db::Statement& st) {
    access::RowReader r(st);
    Json j = Json::object();
    j["id"] = r.text("id");
    j["name"] = r.text("name");
    j["description"] = opt_json(r.optional_text("description"));
    j["diagnosis"] = opt_json(r.optional_text("diagnosis"));
    j["expected_sessions"] = r.optional_int32("expected_sessions").value_or(1);
    j["estimated_duration_days"] = opt(r.optional_int32("estimated_duration_days"));
    j["color"] = opt_json(r.optional_text("color"));
    j["is_active"] = r.optional_int32("is_active").value_or(0);
    j["notes"] = opt_json(r.optional_text("notes"));
    j["created_by"] = opt_json(r.optional_text("created_by"));
    j["created_at"] = r.text("created_at");
    j["updated_at"] = r.text("updated_at");
    return j;
}

// Tests the id alone, so unlike get_treatment_plan_template it does not pass over a template
// marked as deleted.
Json read_back(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string(kTemplateColumns) + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read_template(st);
}

// Works on the caller's connection, so any earlier statement on it should be finished first. It
// runs once per template, so a long list repeats these three lookups for each entry.
Json detail(db::Connection& conn, Json t) {
    const std::string id = t["id"];
    t["milestones"] = template_milestones(conn, id);
    t["materials"] = template_materials(conn, id);
    t["capacity_applications"] = treatment_template_capacity(conn, id);
    return t;
}

}  // namespace

CreateTreatmentPlanTemplateInput decode_create_tpt_input(const Json& v) {
    core::Fields f(v);
    CreateTreatmentPlanTemplateInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.diagnosis = f.optional<std::string>("diagnosis");
    in.expected_sessions = f.optional<int>("expected_sessions");
    in.estimated_duration_days = f.optional<int>("estimated_duration_days");
    in.color = f.optional<std::string>("color");
    in.notes = f.optional<std::string>("notes");
    in.created_by = f.optional<std::string>("created_by");
    return in;
}

// Fields read with tri can be cleared: {"color": null} arrives as present without a value, and {}
// as not present. name, expected_sessions and is_active are plain optionals, with no way to ask
// for null.
UpdateTreatmentPlanTemplateInput decode_update_tpt_input(const Json& v) {
    core::Fields f(v);
    UpdateTreatmentPlanTemplateInput in;
    in.name = f.optional<std::string>("name");
    in.description = tri<std::string>(f, "description");
    in.diagnosis = tri<std::string>(f, "diagnosis");
    in.expected_sessions = f.optional<int>("expected_sessions");
    in.estimated_duration_days = tri<int>(f, "estimated_duration_days");
    in.color = tri<std::string>(f, "color");
    in.is_active = f.optional<int>("is_active");
    in.notes = tri<std::string>(f, "notes");
    return in;
}

// The insert, its stamps and change record and the read-back form one
// transaction, so a template never stands without its stamps.
Json create_treatment_plan_template(db::Pool& pool, const CreateTreatmentPlanTemplateInput& in) {
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    // At least one session is stored: no value, 0 and -3 all become 1, while 4 stays 4.
    const int sessions = std::max(in.expected_sessions.value_or(1), 1);
    db::WriteScope w(pool);
    // is_active is the literal 1 in the SQL and takes no placeholder, so twelve columns need
    // eleven binds and notes, the ninth column, is bind 8.
    w.conn()
        .prepare(
            "INSERT INTO treatment_plan_templates (id, name, description, diagnosis, expected_sessions, "
            "estimated_duration_days, color, is_active, notes, created_by, created_at, updated_at) VALUES (?, ?, ?, "
            "?, ?, ?, ?, 1, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.name)
        .bind(3, in.description)
        .bind(4, in.diagnosis)
        .bind(5, std::int64_t{sessions})
        .bind(6, in.estimated_duration_days ? std::optional<std::int64_t>(*in.estimated_duration_days) : std::nullopt)
        .bind(7, in.color)
        .bind(8, in.notes)
        .bind(9, in.created_by)
        .bind(10, now)
        .bind(11, now)
        .run();
    // Mirrors the INSERT by hand, including its literal is_active, so a column added to one must
    // be added to the other.
    Json values = {{"id", id},
                   {"name", in.name},
                   {"description", opt(in.description)},
                   {"diagnosis", opt(in.diagnosis)},
                   {"expected_sessions", sessions},
                   {"estimated_duration_days", opt(in.estimated_duration_days)},
                   {"color", opt(in.color)},
                   {"is_active", 1},
                   {"notes", opt(in.notes)},
                   {"created_by", opt(in.created_by)}};
    w.record_update("treatment_plan_templates", id, values);
    Json stored = read_back(w.conn(), id);
    w.commit();
    return stored;
}

// Every field given is written and recorded in one transaction; an id that
// names no row fails with the row-not-found text and writes nothing.
Json update_treatment_plan_template(db::Pool& pool, const std::string& id, const UpdateTreatmentPlanTemplateInput& in) {
    // Holds only the fields that were given. The same object feeds both the write and the change
    // record, so the two cannot disagree.
    Json values = Json::object();
    if (in.name) values["name"] = *in.name;
    if (in.description.present) values["description"] = opt(in.description.value);
    if (in.diagnosis.present) values["diagnosis"] = opt(in.diagnosis.value);
    if (in.expected_sessions) values["expected_sessions"] = std::max(*in.expected_sessions, 1);
    if (in.estimated_duration_days.present) values["estimated_duration_days"] = opt(in.estimated_duration_days.value);
    if (in.color.present) values["color"] = opt(in.color.value);
    // Setting 1 brings back a template that delete_treatment_plan_template retired because
    // appointments were linked to it.
    if (in.is_active) values["is_active"] = *in.is_active;
    if (in.notes.present) values["notes"] = opt(in.notes.value);
    db::WriteScope w(pool);
    // Names every key that can be put into `values` above; keep the two in step when a field is
    // added.
    write_fields(w.conn(), "treatment_plan_templates", id, values,
                 {"name", "description", "diagnosis", "expected_sessions", "estimated_duration_days", "color",
                  "is_active", "notes"});
    w.record_update("treatment_plan_templates", id, values);
    Json stored = read_back(w.conn(), id);
    w.commit();
    return stored;
}

// The link count and the write it decides run in one transaction, so a link
// attached meanwhile either is seen (the template is retired) or waits.
void delete_treatment_plan_template(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    auto count = w.conn().prepare(
        "SELECT COUNT(*) FROM appointment_treatment_plans WHERE template_id = ? AND (is_deleted = 0 OR is_deleted IS "
        "NULL)");
    count.bind(1, id);
    // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so there is no
    // empty case to handle.
    count.step();
    const std::int64_t links = count.int64(0);
    // Ends the read before the same connection goes on to write and commit.
    count.reset();
    // With live links the template is only made inactive: it leaves the active list and count, but
    // get_treatment_plan_template still returns it. With none it is soft-deleted. Links that are
    // themselves deleted do not count.
    if (links > 0) {
        w.conn()
            .prepare("UPDATE treatment_plan_templates SET is_active = 0, updated_at = ? WHERE id = ?")
            .bind(1, core::rfc3339_now())
            .bind(2, id)
            .run();
        w.record_update("treatment_plan_templates", id, Json{{"is_active", 0}});
    } else {
        w.soft_delete("treatment_plan_templates", id);
    }
    w.commit();
}

// Uses the same conditions as list_treatment_plan_templates without inactive ones, so the number
// matches the length of that list.
std::int64_t get_active_treatment_plan_templates_count(db::Pool& pool) {
    return pool.query_int(
        "SELECT COUNT(*) FROM treatment_plan_templates WHERE (is_deleted = 0 OR is_deleted IS NULL) AND is_active = 1");
}

Json get_treatment_plan_template(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kTemplateColumns) + "WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return Json(nullptr);
    Json t = read_template(st);
    // The row is already copied into `t`, so the statement can be finished before detail runs its
    // own queries on this connection.
    st.reset();
    return detail(*conn, std::move(t));
}

Json list_treatment_plan_templates(db::Pool& pool, bool include_inactive) {
    auto conn = pool.acquire();
    // Declared before the first query and alive until the return, so it spans the template query
    // and the details of every row.
    ReadSnapshot snapshot(*conn);
    // NOCASE ignores the case of ASCII letters, so "apple" comes before "Banana"; plain byte order
    // would put the capital first.
    auto st = conn->prepare(std::string(kTemplateColumns) + "WHERE (is_deleted = 0 OR is_deleted IS NULL)" +
                            (include_inactive ? "" : " AND is_active = 1") + " ORDER BY name COLLATE NOCASE ASC");
    // All rows are collected and the statement reset before detail starts further queries on the
    // connection.
    std::vector<Json> rows;
    while (st.step()) rows.push_back(read_template(st));
    st.reset();
    Json out = Json::array();
    for (auto& t : rows) out.push_back(detail(*conn, std::move(t)));
    return out;
}

std::int64_t capacity_floor(double free_stock, double per_use) {
    // A per_use of 0 is not special-cased: with no free stock 0/0 is NaN and gives 0, while with
    // stock left the quotient is infinite and ends at the int64 maximum below.
    const double q = std::max(free_stock, 0.0) / per_use;
    if (std::isnan(q)) return 0;
    double whole = std::floor(q);
    const double next = whole + 1;
    // Makes up for division error: 0.7 / 0.1 comes out just under 7, so floor gives 6, but the gap
    // to 7 is far below the tolerance of about 7e-9 and the result is 7. For 2.9 the gap is 0.1
    // and the result stays 2.
    if (next - q <= 1e-9 * std::max(1.0, q)) whole = next;
    // As a double this constant rounds up to 2^63, one more than int64 can hold, so >= catches
    // every value too large for the cast, which would be undefined behaviour.
    if (whole >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(whole);
}

}  // namespace talvenora::dental
