/*
 * Reads and writes record templates as rows of one table. Listing takes a plain pooled connection,
 * while upsert and delete each open a db::WriteScope, test for a live system row on its
 * connection, change the row and commit last. An upsert also reads the stored row back and passes
 * its JSON to the scope before the commit, so what is recorded matches the table and not just the
 * input.
 */
#include "records/templates.hpp"

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"

namespace talvenora::records {

using core::Json;

namespace {

constexpr const char* kTemplateTable = "record_templates";
// The order is a contract with read_template, which reads by position: a column added in the
// middle shifts every index after it.
constexpr const char* kTemplateColumns = "id, specialty, name, description, fields, is_system, is_active, sort_order";

RecordTemplate read_template(const db::Statement& st) {
    RecordTemplate t;
    t.id = st.text(0);
    t.specialty = st.optional_text(1);
    t.name = st.text(2);
    t.description = st.optional_text(3);
    t.fields = st.text(4);
    t.is_system = st.int64(5);
    t.is_active = st.int64(6);
    t.sort_order = st.int64(7);
    return t;
}

// Whether a live row with the id is a system template.
bool is_live_system(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT is_system FROM record_templates WHERE id = ? AND is_deleted = 0");
    st.bind(1, id);
    // A missing or removed id yields no row and a NULL flag counts as not system, so in both cases
    // the answer is false and the caller goes on.
    return st.step() && !st.is_null(0) && st.int64(0) == 1;
}

}  // namespace

Json to_json(const RecordTemplate& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["specialty"] = t.specialty ? Json(*t.specialty) : Json(nullptr);
    j["name"] = t.name;
    j["description"] = t.description ? Json(*t.description) : Json(nullptr);
    j["fields"] = t.fields;
    j["is_system"] = t.is_system;
    j["is_active"] = t.is_active;
    j["sort_order"] = t.sort_order;
    return j;
}

UpsertRecordTemplateInput decode_upsert_template(const Json& v) {
    core::Fields f(v);
    UpsertRecordTemplateInput in;
    in.id = f.optional<std::string>("id");
    in.specialty = f.optional<std::string>("specialty");
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.fields = f.required<std::string>("fields");
    in.is_active = f.optional<bool>("is_active");
    in.sort_order = f.optional<std::int64_t>("sort_order");
    return in;
}

std::vector<RecordTemplate> list_record_templates(db::Pool& pool, const std::string& specialty) {
    auto conn = pool.acquire();
    // With an empty `specialty` the last test matches only what the one before it already admits,
    // leaving the general templates. DESC puts is_system 1 ahead of 0.
    auto st = conn->prepare(std::string("SELECT ") + kTemplateColumns +
                            " FROM record_templates WHERE is_deleted = 0 AND is_active = 1 AND "
                            "(specialty IS NULL OR specialty = '' OR specialty = ?) "
                            "ORDER BY is_system DESC, sort_order, name");
    st.bind(1, specialty);
    std::vector<RecordTemplate> out;
    while (st.step()) out.push_back(read_template(st));
    return out;
}

RecordTemplate upsert_record_template(db::Pool& pool, const UpsertRecordTemplateInput& in) {
    db::WriteScope w(pool);
    if (in.id && is_live_system(w.conn(), *in.id)) throw core::refusal("SYSTEM_TEMPLATES_CANNOT_EDITED_CLONE");
    const std::string id = in.id ? *in.id : core::new_uuid();
    std::optional<std::string> specialty = in.specialty;
    // Empty text is stored as NULL, so both spellings of "every specialty" are written the same
    // way.
    if (specialty && specialty->empty()) specialty.reset();

    // is_system is left out, so the input cannot set it and a conflict keeps the stored flag. The
    // other columns are overwritten: editing a template with sort_order 5 and is_active 0 while
    // omitting both stores 0 and 1.
    w.conn()
        .prepare(
            "INSERT INTO record_templates (id, specialty, name, description, fields, is_active, sort_order) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET specialty = excluded.specialty, "
            "name = excluded.name, description = excluded.description, fields = excluded.fields, "
            "is_active = excluded.is_active, sort_order = excluded.sort_order, updated_at = datetime('now')")
        .bind(1, id)
        .bind(2, specialty)
        .bind(3, in.name)
        .bind(4, in.description)
        .bind(5, in.fields)
        .bind(6, static_cast<std::int64_t>(in.is_active.value_or(true) ? 1 : 0))
        .bind(7, in.sort_order.value_or(0))
        .run();

    // Declared outside the block so that the read statement is destroyed before the row is
    // recorded and committed.
    RecordTemplate t;
    {
        auto st = w.conn().prepare(std::string("SELECT ") + kTemplateColumns + " FROM record_templates WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        t = read_template(st);
    }
    w.record_update(kTemplateTable, id, to_json(t));
    w.commit();
    return t;
}

void delete_record_template(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    if (is_live_system(w.conn(), id)) throw core::refusal("SYSTEM_TEMPLATES_CANNOT_DELETED_CLONE");
    w.soft_delete(kTemplateTable, id);
    w.commit();
}

}  // namespace talvenora::records
