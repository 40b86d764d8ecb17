/*
 * Reads and writes the single row of practice settings and turns it into JSON for the interface.
 * Reading falls back to the struct's defaults when there is no live row, so a first save may find
 * no row to update; that is why the writers are upserts on a fixed id. Each write runs its
 * statement, records the changed columns and commits, in that order, inside one WriteScope.
 */
#include "branding/practice_profile.hpp"

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/write_path.hpp"

namespace talvenora::branding {

namespace {

constexpr const char* kId = "singleton";

core::Json opt(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// One upsert of a single text column (its name is one of the program's fixed
// column names), recorded in the same transaction.
void save_one(db::Pool& pool, const char* insert_sql, const char* column, const std::string& value) {
    // An exception before commit leaves neither the row nor its record stored. The column name
    // must match the one insert_sql updates, since nothing here ties the two together.
    db::WriteScope w(pool);
    w.conn().prepare(insert_sql).bind(1, kId).bind(2, value).run();
    w.record_update("practice_profile", kId, core::Json{{column, value}});
    w.commit();
}

}  // namespace

core::Json to_json(const PracticeProfile& p) {
    return core::Json{{"id", p.id},
                      {"specialties", opt(p.specialties)},
                      {"tooth_numbering", opt(p.tooth_numbering)},
                      {"dental_image_types", opt(p.dental_image_types)},
                      {"document_categories", opt(p.document_categories)}};
}

PracticeProfile load_practice_profile(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT id, specialties, tooth_numbering, dental_image_types, document_categories FROM practice_profile "
        "WHERE id = ? AND is_deleted = 0");
    st.bind(1, kId);
    PracticeProfile p;
    // The untouched struct is the default profile. A row that exists is copied as it is, so a NULL
    // tooth_numbering there comes out as null, not as "fdi".
    if (!st.step()) return p;
    p.id = st.text(0);
    p.specialties = st.optional_text(1);
    p.tooth_numbering = st.optional_text(2);
    p.dental_image_types = st.optional_text(3);
    p.document_categories = st.optional_text(4);
    return p;
}

void save_practice_profile(db::Pool& pool, const std::optional<std::vector<std::string>>& specialties,
                           const std::optional<std::string>& tooth_numbering) {
    // Nothing given means no transaction, no new updated_at and no row created.
    if (!specialties && !tooth_numbering) return;
    std::string assignments;
    core::Json values = core::Json::object();
    std::optional<std::string> specialties_text;
    if (specialties) {
        specialties_text = core::dump_compact(core::Json(*specialties));
        assignments += "specialties = excluded.specialties, ";
        // The record carries the same text the column gets, such as ["dental"] in one string, not
        // a nested array.
        values["specialties"] = *specialties_text;
    }
    if (tooth_numbering) {
        assignments += "tooth_numbering = excluded.tooth_numbering, ";
        values["tooth_numbering"] = *tooth_numbering;
    }
    // The earlier pieces end in a comma, so this one must come last. With only numbering given,
    // the list is "tooth_numbering = excluded.tooth_numbering, updated_at = datetime('now')" and
    // specialties keeps its stored value.
    assignments += "updated_at = datetime('now')";
    db::WriteScope w(pool);
    // The "fdi" fallback counts only when the row is inserted; on a conflict the column changes
    // only if numbering was given. The joined SQL is fixed text, and the caller's values are
    // bound.
    w.conn()
        .prepare(
            "INSERT INTO practice_profile (id, specialties, tooth_numbering, updated_at) VALUES (?, ?, ?, "
            "datetime('now')) ON CONFLICT(id) DO UPDATE SET " +
            assignments)
        .bind(1, kId)
        .bind(2, specialties_text)
        .bind(3, tooth_numbering.value_or("fdi"))
        .run();
    w.record_update("practice_profile", kId, values);
    w.commit();
}

void save_tooth_numbering(db::Pool& pool, const std::string& numbering) {
    if (numbering != "fdi" && numbering != "universal" && numbering != "palmer")
        throw core::refusal("UNKNOWN_TOOTH_NUMBERING", {numbering});
    save_one(pool,
             "INSERT INTO practice_profile (id, tooth_numbering, updated_at) VALUES (?, ?, datetime('now')) "
             "ON CONFLICT(id) DO UPDATE SET tooth_numbering = excluded.tooth_numbering, updated_at = datetime('now')",
             "tooth_numbering", numbering);
}

void save_dental_image_types(db::Pool& pool, const std::string& types_json) {
    save_one(pool,
             "INSERT INTO practice_profile (id, dental_image_types, updated_at) VALUES (?, ?, datetime('now')) "
             "ON CONFLICT(id) DO UPDATE SET dental_image_types = excluded.dental_image_types, "
             "updated_at = datetime('now')",
             "dental_image_types", types_json);
}

void save_document_categories(db::Pool& pool, const std::string& categories_json) {
    save_one(pool,
             "INSERT INTO practice_profile (id, document_categories, updated_at) VALUES (?, ?, datetime('now')) "
             "ON CONFLICT(id) DO UPDATE SET document_categories = excluded.document_categories, "
             "updated_at = datetime('now')",
             "document_categories", categories_json);
}

}  // namespace talvenora::branding
