// Categories and services: each write reads, merges, writes and records its
// rows inside one write scope, so a concurrent writer can neither be
// overwritten between the read and the write nor see half of a rename.
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"
#include "db/natural_key.hpp"
#include "db/write_path.hpp"
#include "inventory/scope.hpp"
#include "services/store.hpp"

namespace talvenora::services {

using core::CommandError;
using core::Json;

namespace {

// Built from the shared column list because read_category reads by position; a query with its own
// column order would fill the wrong fields.
const std::string kSelectCategories = std::string("SELECT ") + kCategoryColumns + " FROM service_categories ";
const std::string kSelectServices = std::string("SELECT ") + kServiceColumns + " FROM services ";
// A null flag counts as live, so rows that never had the flag set are still found.
constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// Resolves a three-state change: an absent patch keeps the stored value, a patch holding no value
// clears it, and a patch holding a value replaces it.
template <class T>
std::optional<T> merged(const Patch<T>& patch, const std::optional<T>& stored) {
    return patch ? *patch : stored;
}

// Runs a query without parameters and collects its rows through the given reader. No match gives
// an empty vector.
template <class Row, class Read>
std::vector<Row> read_all(db::Pool& pool, const std::string& sql, Read read) {
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    std::vector<Row> out;
    while (st.step()) out.push_back(read(st));
    return out;
}

// Every live service carrying `old_name` exactly takes `new_name`, each
// recorded as a change of its own, on the caller's transaction.
void rename_services(db::WriteScope& w, const std::string& old_name, const std::string& new_name,
                     const std::string& now) {
    // The matches are collected first and the select ends with its block, so the updates below do
    // not change the category column while a cursor is still searching on it.
    std::vector<Service> carried;
    {
        auto st = w.conn().prepare(kSelectServices + "WHERE category = ? AND " + kLive);
        st.bind(1, old_name);
        while (st.step()) carried.push_back(read_service(st));
    }
    for (Service& s : carried) {
        w.conn()
            .prepare("UPDATE services SET category = ?, updated_at = ? WHERE id = ?")
            .bind(1, new_name)
            .bind(2, now)
            .bind(3, s.id)
            .run();
        // The copy in memory must follow the row, because the JSON recorded next is built from it
        // and would otherwise carry the old category name.
        s.category = new_name;
        s.updated_at = now;
        w.record_update("services", s.id, to_json(s));
    }
}

}  // namespace

// Fills the struct first, then inserts, records and returns the same values, so the caller gets
// what was stored without a second read. The flag is a literal 1 in the SQL and must agree with
// the one set on the struct.
ServiceCategory create_service_category(db::Pool& pool, const CreateServiceCategoryInput& in) {
    ServiceCategory c;
    c.id = core::new_uuid();
    c.created_at = c.updated_at = core::rfc3339_now();
    c.name = in.name;
    c.description = in.description;
    // Only a missing colour gets this default; an empty string that was passed in is kept.
    c.color = in.color.value_or("#6366f1");
    c.is_active = 1;
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO service_categories (id, name, description, color, is_active, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 1, ?, ?)")
        .bind(1, c.id)
        .bind(2, c.name)
        .bind(3, c.description)
        .bind(4, c.color)
        .bind(5, c.created_at)
        .bind(6, c.updated_at)
        .run();
    // Recorded before the commit, in the same scope as the insert, so the row and the record of
    // its change belong to one transaction.
    w.record_update("service_categories", c.id, to_json(c));
    w.commit();
    return c;
}

// Finds inactive categories as well, unlike get_service_categories, so one that has been switched
// off can still be opened by its id.
std::optional<ServiceCategory> get_service_category(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectCategories + "WHERE id = ? AND " + kLive);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_category(st);
}

std::vector<ServiceCategory> get_service_categories(db::Pool& pool) {
    return read_all<ServiceCategory>(pool, kSelectCategories + "WHERE is_active = 1 AND " + kLive + " ORDER BY name",
                                     read_category);
}

// Merges the input over the stored row and writes all the editable columns back. Services refer to
// a category by its name, not its id, so a changed name has to be carried over to them before the
// commit.
ServiceCategory update_service_category(db::Pool& pool, const std::string& id, const UpdateServiceCategoryInput& in) {
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    std::optional<ServiceCategory> stored;
    {
        auto st = w.conn().prepare(kSelectCategories + "WHERE id = ?");
        st.bind(1, id);
        if (st.step()) stored = read_category(st);
    }
    if (!stored) throw core::refusal("SERVICE_CATEGORY_NOT_FOUND");
    ServiceCategory c = *stored;
    c.id = id;
    // The name is a plain optional, so it can be replaced but not cleared; description and colour
    // go through merged and can be.
    if (in.name) c.name = *in.name;
    c.description = merged(in.description, stored->description);
    c.color = merged(in.color, stored->color);
    if (in.is_active) c.is_active = in.is_active;
    c.updated_at = now;
    w.conn()
        .prepare(
            "UPDATE service_categories SET name = ?, description = ?, color = ?, is_active = ?, updated_at = ? "
            "WHERE id = ?")
        .bind(1, c.name)
        .bind(2, c.description)
        .bind(3, c.color)
        .bind(4, c.is_active)
        .bind(5, now)
        .bind(6, id)
        .run();
    w.record_update("service_categories", id, to_json(c));
    // Compares with the name read in this scope, so sending the unchanged name touches no service.
    // Going from "Skin" to "Skin care" moves the live services whose category is exactly "Skin",
    // all stamped with the category's own update time.
    if (c.name != stored->name) rename_services(w, stored->name, c.name, now);
    w.commit();
    return c;
}

// Marks only the category here. The services naming it are not rewritten by this function and keep
// that text as their category.
void delete_service_category(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("service_categories", id);
    w.commit();
}

// The amounts are checked before the write scope opens, so a refused price or duration never
// starts a write. A missing price is stored as 0, a missing duration as null.
Service create_service(db::Pool& pool, const CreateServiceInput& in) {
    Service s;
    s.base_price = in.base_price.value_or(0.0);
    validate_service_amounts(s.base_price, in.default_duration);
    s.id = core::new_uuid();
    s.created_at = s.updated_at = core::rfc3339_now();
    s.name = in.name;
    s.description = in.description;
    s.category = in.category;
    s.default_duration = in.default_duration;
    s.is_active = 1;
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO services (id, name, description, category, default_duration, base_price, is_active, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)")
        .bind(1, s.id)
        .bind(2, s.name)
        .bind(3, s.description)
        .bind(4, s.category)
        .bind(5, s.default_duration)
        .bind(6, s.base_price)
        .bind(7, s.created_at)
        .bind(8, s.updated_at)
        .run();
    w.record_update("services", s.id, to_json(s));
    w.commit();
    return s;
}

// Reads the stored row inside the write scope, lays the given fields over it and writes the full
// set of editable columns. An unknown id is refused before anything is changed.
Service update_service(db::Pool& pool, const std::string& id, const UpdateServiceInput& in) {
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    std::optional<Service> stored;
    {
        auto st = w.conn().prepare(kSelectServices + "WHERE id = ?");
        st.bind(1, id);
        if (st.step()) stored = read_service(st);
    }
    if (!stored) throw core::refusal("SERVICE_NOT_FOUND");
    Service s = *stored;
    s.id = id;
    if (in.name) s.name = *in.name;
    s.description = merged(in.description, stored->description);
    s.category = merged(in.category, stored->category);
    s.default_duration = merged(in.default_duration, stored->default_duration);
    // Price and active flag have no clearing state: leaving them out keeps what is stored.
    if (in.base_price) s.base_price = *in.base_price;
    if (in.is_active) s.is_active = in.is_active;
    // Checks the merged result, not just the input. A change of name alone is therefore refused as
    // well if the stored price or duration breaks the rules.
    validate_service_amounts(s.base_price, s.default_duration);
    s.updated_at = now;
    w.conn()
        .prepare(
            "UPDATE services SET name = ?, description = ?, category = ?, default_duration = ?, base_price = ?, "
            "is_active = ?, updated_at = ? WHERE id = ?")
        .bind(1, s.name)
        .bind(2, s.description)
        .bind(3, s.category)
        .bind(4, s.default_duration)
        .bind(5, s.base_price)
        .bind(6, s.is_active)
        .bind(7, now)
        .bind(8, id)
        .run();
    w.record_update("services", id, to_json(s));
    w.commit();
    return s;
}

// Retires the service together with its material lines in one transaction, so no live line is left
// pointing at a deleted service. The lines are collected first, then retired, and the service
// follows last.
void delete_service(db::Pool& pool, const std::string& id) {
    auto w = inventory::begin_write(pool, "FAILED_BEGIN_TRANSACTION");
    {
        auto st = w->conn().prepare("SELECT is_deleted FROM services WHERE id = ?");
        st.bind(1, id);
        // An id that matches no row does not return here; it goes on to the steps below.
        if (st.step() && st.optional_int64(0).value_or(0) == 1) return;  // already deleted: nothing is written
    }
    std::vector<std::string> lines;
    {
        auto st = w->conn().prepare(
            "SELECT id FROM service_materials\nWHERE service_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) "
            "/* natural-key: every live row - retiring the service retires every template row, hidden ones "
            "included */");
        st.bind(1, id);
        while (st.step()) lines.push_back(st.text(0));
    }
    const db::NaturalKey* key = db::natural_key_of_table("service_materials");
    db::soft_delete_natural_key_rows(w->conn(), *key, lines, w->device_id(), std::nullopt);
    w->soft_delete("services", id);
    inventory::commit_write(*w, "FAILED_COMMIT_TRANSACTION");
}

// Finds active, live services whose name contains the query, ignoring case. A limit of 0 gives no
// rows; a negative one is refused because SQLite would read it as no limit at all.
std::vector<Service> search_services(db::Pool& pool, const std::string& query, std::int64_t limit) {
    if (limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectServices + "WHERE is_active = 1 AND " + kLive +
                            " AND casefold(name) LIKE ?1 ESCAPE '\\' ORDER BY category, name LIMIT ?2");
    // The text is folded the same way as the name column, then escaped so that % and _ in it match
    // themselves. The outer % signs are added last, since escaping them would turn the search into
    // one for literal percent signs.
    st.bind(1, "%" + db::escape_like(db::fold_case(db::bounded_search_text(query))) + "%");
    st.bind(2, limit);
    std::vector<Service> out;
    while (st.step()) out.push_back(read_service(st));
    return out;
}

// Inactive services are left out. SQLite sorts nulls first, so services without a category lead
// the list.
std::vector<Service> get_services(db::Pool& pool) {
    return read_all<Service>(pool, kSelectServices + "WHERE is_active = 1 AND " + kLive + " ORDER BY category, name",
                             read_service);
}

}  // namespace talvenora::services
