/*
 * Maintains the catalogue of dental procedures: listing, insert-or-overwrite and soft deletion.
 * JSON input is decoded into a plain struct, written to the dental_procedures table and read back
 * through one shared SELECT and row reader before it is returned. Listing borrows a pooled
 * connection and only reads, while the two writing functions work inside a WriteScope and commit
 * as their last database step.
 */
#include "access/rows.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "dental/treatment.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// Stops before the WHERE clause, trailing space included, so callers append their own filter.
// read_procedure fetches columns by name, so each name it asks for has to stay in this list.
const char* const kProcedureSelect =
    "SELECT id, code, name, category, default_cost, default_duration_min, is_active, sort_order FROM "
    "dental_procedures ";

DentalProcedure read_procedure(const db::Statement& row) {
    access::RowReader r(row);
    DentalProcedure p;
    p.id = r.text("id");
    p.code = r.optional_text("code");
    p.name = r.text("name");
    p.category = r.optional_text("category");
    p.default_cost = r.optional_real("default_cost");
    p.default_duration_min = r.optional_int64("default_duration_min");
    // A NULL flag reads as 0, inactive, although the struct itself starts at 1.
    p.is_active = r.optional_int64("is_active").value_or(0);
    p.sort_order = r.optional_int64("sort_order").value_or(0);
    return p;
}

}  // namespace

Json to_json(const DentalProcedure& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["code"] = opt_json(p.code);
    j["name"] = p.name;
    j["category"] = opt_json(p.category);
    j["default_cost"] = real_json(p.default_cost);
    j["default_duration_min"] = opt_json(p.default_duration_min);
    j["is_active"] = p.is_active;
    j["sort_order"] = p.sort_order;
    return j;
}

UpsertProcedureInput decode_upsert_procedure_input(const Json& v) {
    core::Fields f(v);
    UpsertProcedureInput in;
    in.id = f.optional<std::string>("id");
    in.code = f.optional<std::string>("code");
    in.name = f.required<std::string>("name");
    in.category = f.optional<std::string>("category");
    in.default_cost = f.optional<double>("default_cost");
    in.default_duration_min = f.optional<std::int64_t>("default_duration_min");
    in.is_active = f.optional<bool>("is_active");
    in.sort_order = f.optional<std::int64_t>("sort_order");
    return in;
}

std::vector<DentalProcedure> list_dental_procedures(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kProcedureSelect) + "WHERE is_deleted = 0 ORDER BY sort_order, name");
    std::vector<DentalProcedure> out;
    while (st.step()) out.push_back(read_procedure(st));
    return out;
}

DentalProcedure upsert_dental_procedure(db::Pool& pool, const UpsertProcedureInput& in) {
    const std::string id = in.id ? *in.id : core::new_uuid();
    // Only an explicit false deactivates. A missing flag gives 1 just as true does, so an update
    // that leaves is_active out turns an inactive procedure active again.
    const std::int64_t active = (in.is_active && !*in.is_active) ? 0 : 1;
    db::WriteScope w(pool);
    // The conflict branch leaves is_deleted alone, which is why overwriting a retired procedure
    // does not bring it back.
    w.conn()
        .prepare(
            "INSERT INTO dental_procedures (id, code, name, category, default_cost, default_duration_min, "
            "is_active, sort_order, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET code "
            "= "
            "excluded.code, name = excluded.name, category = excluded.category, default_cost = "
            "excluded.default_cost, default_duration_min = excluded.default_duration_min, is_active = "
            "excluded.is_active, sort_order = excluded.sort_order, updated_at = excluded.updated_at")
        .bind(1, id)
        .bind(2, in.code)
        .bind(3, in.name)
        .bind(4, in.category)
        .bind(5, in.default_cost)
        .bind(6, in.default_duration_min)
        .bind(7, active)
        .bind(8, in.sort_order.value_or(0))
        .bind(9, core::sql_datetime(core::Clock::now()))
        .run();
    // Looks the row up by id alone, without an is_deleted filter, so that overwriting a retired
    // procedure still finds its row here.
    auto st = w.conn().prepare(std::string(kProcedureSelect) + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    DentalProcedure stored = read_procedure(st);
    st.reset();
    // The change record carries the whole row as stored, defaults included, and has to come before
    // the commit to share its transaction.
    w.record_update("dental_procedures", id, to_json(stored));
    w.commit();
    return stored;
}

void delete_dental_procedure(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("dental_procedures", id);
    w.commit();
}

}  // namespace talvenora::dental
