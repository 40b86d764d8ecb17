/*
 * Stores and reads the milestone rows of treatment templates, and turns request JSON into the
 * input structs for adding and updating them. Adding and updating follow one path inside a
 * db::WriteScope: change the row, record the change, read the row back on the same connection,
 * then commit last, so an exception on the way leaves before the commit. Listing takes an open
 * connection instead of the pool, which lets the template reads in treatment_plans.cpp call it on
 * the connection they already hold.
 */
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

// The trailing space matters: callers append their WHERE clause directly. Every column that
// read_milestone asks for by name must be selected here.
constexpr const char* kMilestoneColumns =
    "SELECT id, template_id, title, description, day_offset, order_index, created_at FROM "
    "treatment_template_milestones ";

// The statement must already stand on a row. A NULL day_offset stays null in the result, distinct
// from day 0, while a NULL order_index reads as 0.
Json read_milestone(const db::Statement& st) {
    access::RowReader r(st);
    auto day = r.optional_int32("day_offset");
    return Json{{"id", r.text("id")},
                {"template_id", r.text("template_id")},
                {"title", r.text("title")},
                {"description", opt_json(r.optional_text("description"))},
                {"day_offset", day ? Json(*day) : Json(nullptr)},
                {"order_index", r.optional_int32("order_index").value_or(0)},
                {"created_at", r.text("created_at")}};
}

// Matches on the id alone, so it also finds a milestone marked as deleted, which
// template_milestones would leave out.
Json milestone_read_back(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string(kMilestoneColumns) + "WHERE id = ?");
    st.bind(1, id);
    // An SQL UPDATE that matches no row is not an error, so for an update this is the step that
    // turns an unknown id into a failure, ahead of the commit.
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read_milestone(st);
}

}  // namespace

CreateTemplateMilestoneInput decode_create_milestone_input(const Json& v) {
    core::Fields f(v);
    CreateTemplateMilestoneInput in;
    in.template_id = f.required<std::string>("template_id");
    in.title = f.required<std::string>("title");
    in.description = f.optional<std::string>("description");
    in.day_offset = f.optional<int>("day_offset");
    in.order_index = f.optional<int>("order_index");
    return in;
}

UpdateTemplateMilestoneInput decode_update_milestone_input(const Json& v) {
    core::Fields f(v);
    UpdateTemplateMilestoneInput in;
    in.title = f.optional<std::string>("title");
    // The flag keeps a null apart from a missing key: {"description": null} sets present with no
    // value and clears the column, while {} leaves the column alone. title and order_index have no
    // flag, so they cannot be cleared this way.
    in.description.present = f.has("description");
    in.description.value = f.optional<std::string>("description");
    in.day_offset.present = f.has("day_offset");
    in.day_offset.value = f.optional<int>("day_offset");
    in.order_index = f.optional<int>("order_index");
    return in;
}

Json template_milestones(db::Connection& conn, const std::string& template_id) {
    // Milestones with equal order_index, such as those added without one and stored as 0, fall
    // back to creation time. A NULL is_deleted counts as live.
    auto st = conn.prepare(std::string(kMilestoneColumns) +
                           "WHERE template_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY order_index "
                           "ASC, created_at ASC");
    st.bind(1, template_id);
    Json out = Json::array();
    while (st.step()) out.push_back(read_milestone(st));
    return out;
}

// The insert and its change record share one transaction: a milestone never
// exists without its change-log row.
Json add_template_milestone(db::Pool& pool, const CreateTemplateMilestoneInput& in) {
    const std::string id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    // Resolved once, so the row and its change record both hold 0 when no order was given.
    const int order = in.order_index.value_or(0);
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO treatment_template_milestones (id, template_id, title, description, day_offset, "
            "order_index, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.template_id)
        .bind(3, in.title)
        .bind(4, in.description)
        .bind(5, in.day_offset)
        .bind(6, order)
        .bind(7, now)
        .bind(8, now)
        .run();
    w.record_update("treatment_template_milestones", id,
                    Json{{"template_id", in.template_id},
                         {"title", in.title},
                         {"description", in.description ? Json(*in.description) : Json(nullptr)},
                         {"day_offset", in.day_offset ? Json(*in.day_offset) : Json(nullptr)},
                         {"order_index", order}});
    Json stored = milestone_read_back(w.conn(), id);
    w.commit();
    return stored;
}

Json update_template_milestone(db::Pool& pool, const std::string& id, const UpdateTemplateMilestoneInput& in) {
    Json values = Json::object();
    db::WriteScope w(pool);
    // Writes one column and notes the same change in `values` for the change record. The column
    // name is joined into the SQL text, so pass only literals; the value itself is bound.
    // `recorded` is separate because an empty optional has to appear there as JSON null.
    auto set = [&](const char* column, auto value, Json recorded) {
        w.conn()
            .prepare(std::string("UPDATE treatment_template_milestones SET ") + column + " = ? WHERE id = ?")
            .bind(1, value)
            .bind(2, id)
            .run();
        values[column] = std::move(recorded);
    };
    if (in.title) set("title", *in.title, Json(*in.title));
    if (in.description.present)
        set("description", in.description.value, in.description.value ? Json(*in.description.value) : Json(nullptr));
    if (in.day_offset.present)
        set("day_offset", in.day_offset.value, in.day_offset.value ? Json(*in.day_offset.value) : Json(nullptr));
    if (in.order_index) set("order_index", *in.order_index, Json(*in.order_index));
    // Runs even when no field was given, so an empty update still moves updated_at; the stamp is
    // not put in `values`.
    w.conn()
        .prepare("UPDATE treatment_template_milestones SET updated_at = ? WHERE id = ?")
        .bind(1, core::rfc3339_now())
        .bind(2, id)
        .run();
    w.record_update("treatment_template_milestones", id, values);
    Json stored = milestone_read_back(w.conn(), id);
    w.commit();
    return stored;
}

void delete_template_milestone(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("treatment_template_milestones", id);
    w.commit();
}

}  // namespace talvenora::dental
