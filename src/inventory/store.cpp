/*
 * Reads and writes the inventory catalogue in SQL: item lists written as JSON text, single items
 * and categories, and the transactions that create, change and soft-delete them. Reads take a
 * pooled connection, extend a shared SELECT with their own condition and hand the open statement
 * to a helper that pairs items with categories. An update or deletion opens its write scope before
 * it looks at the row, so the check and the change belong to one transaction, and a refusal thrown
 * on the way leaves before the commit. Stock is set once, at creation, together with its opening
 * movement.
 */
#include "inventory/store.hpp"

#include <unordered_map>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/case_fold.hpp"
#include "db/hlc.hpp"
#include "db/ids.hpp"
#include "db/natural_key.hpp"
#include "inventory/scope.hpp"

namespace talvenora::inventory {

using core::CommandError;
using core::Json;

namespace {

// Ends with a space, so a condition can be appended directly.
const std::string kSelectItems = std::string("SELECT ") + kItemColumns + " FROM inventory_items ";
const std::string kSelectCategories = std::string("SELECT ") + kCategoryColumns + " FROM inventory_categories ";
// A NULL is_deleted counts as live; testing for 0 alone would drop such rows, since NULL = 0 is
// not true in SQL. The text ends without a space, so whatever follows must begin with one.
constexpr const char* kLiveActive = "WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL)";

// Tests neither is_deleted nor is_active. update_inventory_category can therefore edit a
// soft-deleted category, and get_inventory_by_category can still attach one to its items.
std::optional<InventoryCategory> category_by_id(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(kSelectCategories + "WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_category(st);
}

// The items of a query, each with the first live category of its id, written
// as the list's text.
core::JsonText items_with_live_categories(db::Connection& conn, db::Statement& items) {
    // Looked up by the row's own text of the id, without a copy.
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    // Lookup by a view needs both the transparent hash and std::equal_to<>; dropping either leaves
    // find() with std::string keys alone.
    std::unordered_map<std::string, InventoryCategory, Hash, std::equal_to<>> categories;
    {
        // The categories are loaded in one query ahead of the items, in place of one query per
        // item. Inactive ones are kept, so an item still shows a category that
        // get_inventory_categories leaves out.
        auto st = conn.prepare(kSelectCategories + "WHERE (is_deleted = 0 OR is_deleted IS NULL)");
        while (st.step()) {
            InventoryCategory c = read_category(st);
            // The pair builds its key before its value, so the id is copied before c is moved
            // from. On a duplicate id the first entry stays.
            categories.emplace(c.id, std::move(c));
        }
    }
    core::JsonWriter w;
    w.begin_array();
    while (items.step()) {
        // Written out before the next step(), which would invalidate text that SQLite lends for
        // the current row.
        const InventoryItemRow item = view_item(items);
        // Stays null for an item without a category and for one whose category is deleted or
        // absent; the item is written in both cases.
        const InventoryCategory* cat = nullptr;
        if (item.category_id) {
            auto it = categories.find(*item.category_id);
            if (it != categories.end()) cat = &it->second;
        }
        write_item_with_category(w, item, cat);
    }
    w.end_array();
    return w.take();
}

// One item (or null) with its category read by id, deleted or not.
Json single_item(db::Connection& conn, db::Statement& st) {
    if (!st.step()) return nullptr;
    const InventoryItem item = read_item(st);
    std::optional<InventoryCategory> cat;
    // A category_id that matches no row leaves cat empty, and the item is built with a null
    // category.
    if (item.category_id) cat = category_by_id(conn, *item.category_id);
    return build_item_with_category(item, cat ? &*cat : nullptr);
}

// A low-stock threshold, when given, is zero or more and a quantity within bounds.
void check_low_stock_threshold(const std::optional<double>& v) {
    // The sign comes first so that a negative threshold gets its own message: -1 stops here, while
    // 5 goes on to the bounds check. An absent threshold passes both tests.
    if (v && *v < 0) throw core::refusal("LOW_STOCK_THRESHOLD_MUST_ZERO", {number_text(*v)});
    if (v) core::check_quantity("Low-stock threshold", *v);
}

// An empty patch keeps the stored value and a present one replaces it, so a field the caller left
// out is not cleared.
template <class T>
std::optional<T> merged(const Patch<T>& patch, const std::optional<T>& stored) {
    return patch ? *patch : stored;
}

}  // namespace

// One connection serves the item statement and the category query in the helper. The statement is
// declared after the connection and is therefore destroyed before it goes back.
core::JsonText get_inventory_items(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectItems + kLiveActive + " ORDER BY name");
    return items_with_live_categories(*conn, st);
}

// The category comes by id whether deleted or not, so an item can show a category here and none in
// a list.
Json get_inventory_item(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectItems + "WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    return single_item(*conn, st);
}

// The category is read once and shared by the rows, even when it is soft-deleted. An id that
// matches nothing gives an empty array unless items still carry it.
core::JsonText get_inventory_by_category(db::Pool& pool, const std::string& category_id) {
    auto conn = pool.acquire();
    const std::optional<InventoryCategory> cat = category_by_id(*conn, category_id);
    auto st = conn->prepare(kSelectItems +
                            "WHERE is_active = 1 AND category_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) "
                            "ORDER BY name");
    st.bind(1, category_id);
    core::JsonWriter w;
    w.begin_array();
    while (st.step()) write_item_with_category(w, view_item(st), cat ? &*cat : nullptr);
    w.end_array();
    return w.take();
}

// Unlike get_inventory_item, this does not find an inactive item.
Json get_inventory_item_by_sku(db::Pool& pool, const std::string& sku) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectItems +
                            "WHERE sku = ? AND is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) LIMIT 1");
    st.bind(1, sku);
    return single_item(*conn, st);
}

core::JsonText search_inventory_items(db::Pool& pool, const std::string& query) {
    auto conn = pool.acquire();
    // The query is escaped before the outer percent signs are added; the other order would escape
    // those as well. A query of 5% becomes %5\%% and matches names holding that text. The bound
    // applies to what was typed, without the added backslashes.
    const std::string pattern = "%" + db::escape_like(db::bounded_search_text(query)) + "%";
    auto st = conn->prepare(kSelectItems + kLiveActive +
                            " AND (name LIKE ? ESCAPE '\\' OR sku LIKE ? ESCAPE '\\' OR description LIKE ? ESCAPE "
                            "'\\') ORDER BY name");
    st.bind(1, pattern).bind(2, pattern).bind(3, pattern);
    return items_with_live_categories(*conn, st);
}

core::JsonText search_inventory_names(db::Pool& pool, const std::string& query, std::int64_t limit) {
    // SQLite takes a negative LIMIT as no limit, so -1 would return every match. Zero is accepted
    // and gives an empty array.
    if (limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    auto conn = pool.acquire();
    auto st =
        conn->prepare(kSelectItems + kLiveActive + " AND casefold(name) LIKE ?1 ESCAPE '\\' ORDER BY name LIMIT ?2");
    // Both sides must be folded, the column by casefold() in SQL and the query here, because LIKE
    // on its own ignores case for ASCII letters only.
    st.bind(1, "%" + db::escape_like(db::fold_case(db::bounded_search_text(query))) + "%");
    st.bind(2, limit);
    return items_with_live_categories(*conn, st);
}

// A NULL reservation counts as 0 and a missing threshold as 10. With 12 in stock, 4 reserved and
// no threshold, 8 are available and the item is listed; with nothing reserved, 12 is above 10 and
// it is not.
core::JsonText get_low_stock_items(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st =
        conn->prepare(kSelectItems + kLiveActive +
                      " AND (quantity_in_stock - COALESCE(reserved_quantity, 0)) <= COALESCE(min_stock_alert, 10) "
                      "ORDER BY (quantity_in_stock - COALESCE(reserved_quantity, 0)) ASC");
    return items_with_live_categories(*conn, st);
}

// Builds the item in memory, checks it, then writes the row, its opening movement and their change
// records in one transaction. The checks run before begin_write, so refused input does not open a
// transaction. The caller gets the in-memory item; the row is not read back.
InventoryItem create_inventory_item(db::Pool& pool, const CreateItemInput& in) {
    InventoryItem item;
    item.id = core::new_uuid();
    item.created_at = item.updated_at = core::rfc3339_now();
    item.category_id = in.category_id;
    item.name = in.name;
    item.description = in.description;
    item.sku = in.sku;
    item.unit = in.unit.value_or("unit");
    const double opening = in.quantity_in_stock.value_or(0.0);
    item.cost_per_unit = in.cost_per_unit.value_or(0.0);
    item.min_stock_alert = in.min_stock_alert;
    item.supplier = in.supplier;
    item.image_url = in.image_url;
    item.reserved_quantity = 0.0;
    item.is_active = 1;
    // Written as !(x >= 0) rather than x < 0 so that NaN, for which both comparisons are false, is
    // refused too. The cost test below does the same.
    if (!(opening >= 0)) throw core::refusal("INITIAL_QUANTITY_MUST_ZERO_POSITIVE", {number_text(opening)});
    if (!(item.cost_per_unit >= 0)) throw core::refusal("COST_PER_UNIT_MUST_ZERO", {number_text(item.cost_per_unit)});
    core::check_quantity("Initial quantity", opening);
    core::check_amount("Cost per unit", item.cost_per_unit);
    check_low_stock_threshold(item.min_stock_alert);
    item.quantity_in_stock = opening;

    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    // reserved_quantity and is_deleted are not in the column list, so the row starts with their
    // column defaults; the queries here read a NULL in either as 0.
    w->conn()
        .prepare(
            "INSERT INTO inventory_items (id, category_id, name, description, sku, unit, quantity_in_stock, "
            "min_stock_alert, cost_per_unit, supplier, image_url, is_active, created_at, updated_at) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)")
        .bind(1, item.id)
        .bind(2, item.category_id)
        .bind(3, item.name)
        .bind(4, item.description)
        .bind(5, item.sku)
        .bind(6, item.unit)
        .bind(7, opening)
        .bind(8, item.min_stock_alert)
        .bind(9, item.cost_per_unit)
        .bind(10, item.supplier)
        .bind(11, item.image_url)
        .bind(12, item.created_at)
        .bind(13, item.updated_at)
        .run();
    // Stays empty for an opening of 0. That suppresses the movement and the two log entries
    // further down.
    std::optional<std::string> movement_id;
    if (opening > 0) {
        movement_id = core::new_uuid();
        // created_at comes from db::hlc_now() here, not from the RFC 3339 time the item carries,
        // so the two values cannot be shared.
        w->conn()
            .prepare(
                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at) "
                "VALUES (?, ?, 'initial', ?, 'Initial stock', ?)")
            .bind(1, *movement_id)
            .bind(2, item.id)
            .bind(3, opening)
            .bind(4, db::hlc_now())
            .run();
    }
    // item has to mirror the inserted row, because it is both recorded here and returned. A column
    // added to the INSERT belongs in item as well.
    w->record_update("inventory_items", item.id, inventory_item_change_json(item));
    if (movement_id) {
        w->log_change("inventory_items", item.id, "create");
        w->log_change("inventory_transactions", *movement_id, "create");
    }
    commit_write(*w, "FAILED_COMMIT_CREATE_INVENTORY_ITEM");
    return item;
}

// Loads the row inside the write scope, lays the given fields over a copy, checks the result and
// writes it back. Reading before the scope opened would let another writer's edit be overwritten.
InventoryItem update_inventory_item(db::Pool& pool, const std::string& id, const UpdateItemInput& in) {
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    std::optional<InventoryItem> stored;
    {
        auto st = w.conn().prepare(kSelectItems + "WHERE id = ?");
        st.bind(1, id);
        if (st.step()) stored = read_item(st);
    }
    if (!stored) throw core::refusal("ITEM_NOT_FOUND");
    InventoryItem item = *stored;
    if (in.name) item.name = *in.name;
    if (in.unit) item.unit = *in.unit;
    // An empty input keeps the stored threshold, so this call can replace a threshold but not
    // clear it.
    if (in.min_stock_alert) item.min_stock_alert = in.min_stock_alert;
    if (in.cost_per_unit) item.cost_per_unit = *in.cost_per_unit;
    if (in.is_active) item.is_active = in.is_active;
    item.category_id = merged(in.category_id, stored->category_id);
    item.description = merged(in.description, stored->description);
    item.sku = merged(in.sku, stored->sku);
    item.supplier = merged(in.supplier, stored->supplier);
    item.image_url = merged(in.image_url, stored->image_url);
    item.updated_at = now;
    // The checks see the merged item, so a stored cost or threshold out of range refuses an edit
    // that does not touch it.
    if (!(item.cost_per_unit >= 0)) throw core::refusal("COST_PER_UNIT_MUST_ZERO", {number_text(item.cost_per_unit)});
    core::check_amount("Cost per unit", item.cost_per_unit);
    check_low_stock_threshold(item.min_stock_alert);

    // Descriptive columns are written back changed or not. That loses nothing, as item began as a
    // copy of the row read in this transaction.
    w.conn()
        .prepare(
            "UPDATE inventory_items SET category_id = ?, name = ?, description = ?, sku = ?, unit = ?, "
            "min_stock_alert = ?, cost_per_unit = ?, supplier = ?, image_url = ?, is_active = ?, updated_at = ? "
            "WHERE id = ?")
        .bind(1, item.category_id)
        .bind(2, item.name)
        .bind(3, item.description)
        .bind(4, item.sku)
        .bind(5, item.unit)
        .bind(6, item.min_stock_alert)
        .bind(7, item.cost_per_unit)
        .bind(8, item.supplier)
        .bind(9, item.image_url)
        .bind(10, item.is_active ? std::optional<std::int64_t>(*item.is_active) : std::nullopt)
        .bind(11, now)
        .bind(12, id)
        .run();
    w.record_update("inventory_items", id, inventory_item_change_json(item));
    w.commit();
    return item;
}

// One guarded UPDATE both decides and deletes. If it changes no row, the queries after it look for
// the cause, so that the refusal can name the reservation or the services.
void delete_inventory_item(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    db::Connection& conn = w.conn();
    // The guard needs a live row, a reservation of 0 or NULL, and no live material line of a live
    // service. sync_version rises by one: NULL becomes 1 and 4 becomes 5.
    const std::int64_t changed =
        conn.prepare(
                "UPDATE inventory_items SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                "last_modified_device = ?, updated_at = ? WHERE id = ? AND COALESCE(reserved_quantity, 0) = 0 "
                "AND (is_deleted = 0 OR is_deleted IS NULL) AND NOT EXISTS (SELECT 1 FROM service_materials sm "
                "JOIN services s ON s.id = sm.service_id WHERE sm.item_id = inventory_items.id AND "
                "(sm.is_deleted = 0 OR sm.is_deleted IS NULL) AND (s.is_deleted = 0 OR s.is_deleted IS NULL))")
            .bind(1, w.device_id())
            .bind(2, core::rfc3339_now())
            .bind(3, id)
            .run();
    if (changed > 0) {
        w.audit("delete", "inventory_items", id);
        w.commit();
        return;
    }
    {
        // The cast yields a REAL even when the reservation is stored as an integer.
        auto st = conn.prepare("SELECT CAST(COALESCE(reserved_quantity, 0) AS REAL) FROM inventory_items WHERE id = ?");
        st.bind(1, id);
        if (st.step() && st.real(0) > 0)
            throw core::refusal("CANNOT_DELETE_INVENTORY_ITEM_ACTIVE", {number_text(st.real(0))});
    }
    {
        auto st = conn.prepare("SELECT 1 FROM inventory_items WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        if (!st.step()) return;  // no such item, or already deleted: nothing to do
    }
    // When the table has a natural key, its visible clause selects the material rows; otherwise
    // the plain live test does. The alias sm must match the query below.
    const db::NaturalKey* key = db::natural_key_of_table("service_materials");
    const std::string visible =
        key ? db::natural_key_visible_clause(*key, "sm") : "(sm.is_deleted = 0 OR sm.is_deleted IS NULL)";
    // Services Cut and Brush are reported as "Brush, Cut", in an order that ignores ASCII case.
    std::string names;
    {
        auto st = conn.prepare(
            "SELECT s.name FROM service_materials sm JOIN services s ON s.id = sm.service_id WHERE "
            "sm.item_id = ? AND " +
            visible + " AND (s.is_deleted = 0 OR s.is_deleted IS NULL) ORDER BY s.name COLLATE NOCASE");
        st.bind(1, id);
        while (st.step()) names += (names.empty() ? "" : ", ") + st.text(0);
    }
    if (!names.empty()) throw core::refusal("CANNOT_DELETE_INVENTORY_ITEM_SERVICES", {names});
    // Inside one transaction the guard and the explanation see the same rows,
    // so a live item that was not deleted has a cause this does not know.
    throw core::refusal("INVENTORY_ITEM_COULD_NOT_DELETED", {id});
}

// Inactive categories are left out here but still found by id through get_inventory_category.
Json get_inventory_categories(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectCategories +
                            "WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY name");
    Json out = Json::array();
    while (st.step()) out.push_back(to_json(read_category(st)));
    return out;
}

Json get_inventory_category(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(kSelectCategories + "WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, id);
    if (!st.step()) return nullptr;
    return to_json(read_category(st));
}

namespace {

// The caller's SQL must have these seven placeholders in this order, with the id last.
void write_category(db::Connection& conn, const char* sql, const InventoryCategory& c) {
    conn.prepare(sql)
        .bind(1, c.name)
        .bind(2, c.description)
        .bind(3, c.color)
        .bind(4, c.image_url)
        .bind(5, c.is_active ? std::optional<std::int64_t>(*c.is_active) : std::nullopt)
        .bind(6, c.updated_at)
        .bind(7, c.id)
        .run();
}

}  // namespace

InventoryCategory create_inventory_category(db::Pool& pool, const CreateCategoryInput& in) {
    InventoryCategory c;
    c.id = core::new_uuid();
    c.name = in.name;
    c.description = in.description;
    c.color = in.color;
    c.image_url = in.image_url;
    c.is_active = 1;
    c.created_at = c.updated_at = core::rfc3339_now();
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO inventory_categories (id, name, description, color, image_url, is_active, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)")
        .bind(1, c.id)
        .bind(2, c.name)
        .bind(3, c.description)
        .bind(4, c.color)
        .bind(5, c.image_url)
        .bind(6, c.created_at)
        .bind(7, c.updated_at)
        .run();
    w.record_update("inventory_categories", c.id, to_json(c));
    w.commit();
    return c;
}

// Follows update_inventory_item: read in the scope, merge, write. A soft-deleted category can be
// edited and stays deleted, as the statement leaves is_deleted alone.
InventoryCategory update_inventory_category(db::Pool& pool, const std::string& id, const UpdateCategoryInput& in) {
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    std::optional<InventoryCategory> stored = category_by_id(w.conn(), id);
    if (!stored) throw core::refusal("CATEGORY_NOT_FOUND");
    InventoryCategory c = *stored;
    if (in.name) c.name = *in.name;
    c.description = merged(in.description, stored->description);
    c.color = merged(in.color, stored->color);
    c.image_url = merged(in.image_url, stored->image_url);
    if (in.is_active) c.is_active = in.is_active;
    c.updated_at = now;
    write_category(
        w.conn(),
        "UPDATE inventory_categories SET name = ?, description = ?, color = ?, image_url = ?, is_active = ?, "
        "updated_at = ? WHERE id = ?",
        c);
    w.record_update("inventory_categories", id, to_json(c));
    w.commit();
    return c;
}

void delete_inventory_category(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    // Inactive items count as well, since only deletion is tested. Counting inside the write scope
    // keeps an item from joining the category between the count and the deletion.
    auto st =
        w.conn().prepare("SELECT COUNT(*) FROM inventory_items WHERE category_id = ? AND COALESCE(is_deleted, 0) = 0");
    st.bind(1, id);
    const std::int64_t count = st.step() ? st.int64(0) : 0;
    if (count > 0) throw core::refusal("CANNOT_DELETE_CATEGORY_ACTIVE_ITEM", {std::to_string(count)});
    w.soft_delete("inventory_categories", id);
    w.commit();
}

}  // namespace talvenora::inventory
