/*
 * Keeps each item's reserved_quantity, either by a step up or down or by a full recount. Both
 * steps go through move_reservation, which checks the quantity, reads the hold, updates it in SQL
 * and then writes an audit row from the figure it read. The recount ignores the stored figure and
 * derives it from planned and used lines, so it overwrites whatever earlier steps left there. None
 * of the three sends the change to the change log; record_item_change does that on its own and has
 * to run after the row has its final values.
 */
#include "inventory/reservations.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/hooks.hpp"
#include "db/write_path.hpp"
#include "inventory/item.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::inventory {

namespace {

std::string reserved_json(double v) {
    // Always with a fraction part, as the audit trail has always written it.
    std::string text = core::shortest_decimal(v);
    // The 'n' keeps "nan" and "inf" from gaining a fraction: 3 becomes "3.0", while 2.5 and an
    // exponent form stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return "{\"reserved_quantity\":" + text + "}";
}

// The refusals of one way of moving a hold, each worded for that move.
struct MoveRefusals {
    core::RefusalCodeName failed;     // a database failure, its text behind
    core::RefusalCodeName quantity;   // a quantity that is negative or not finite
    core::RefusalCodeName not_found;  // an item that is not there
};

constexpr MoveRefusals kRestoreRefusals{"FAILED_RESTORE_RESERVATION", "RESTORE_RESERVATION_QUANTITY_INVALID",
                                        "RESTORE_RESERVATION_ITEM_NOT_FOUND"};
constexpr MoveRefusals kReleaseRefusals{"FAILED_RELEASE_RESERVATION", "RELEASE_RESERVATION_QUANTITY_INVALID",
                                        "RELEASE_RESERVATION_ITEM_NOT_FOUND"};

// NaN compares false with 0, so the sign test alone would let it through. Zero passes, and still
// touches updated_at and writes an audit row.
void check_quantity(const MoveRefusals& refused, double quantity) {
    if (!std::isfinite(quantity) || quantity < 0) throw core::refusal(refused.quantity, {number_text(quantity)});
}

std::optional<double> reserved_before(db::Connection& conn, const std::string& item_id) {
    auto st = conn.prepare("SELECT COALESCE(reserved_quantity, 0) FROM inventory_items WHERE id = ?");
    st.bind(1, item_id);
    if (!st.step()) return std::nullopt;
    return st.real(0);
}

// Moves the hold with `update_sql` (quantity, now, id) and writes the audit row.
void move_reservation(db::Connection& conn, const std::string& item_id, double quantity, const char* action,
                      const MoveRefusals& refused, const char* update_sql, bool missing_is_error) {
    check_quantity(refused, quantity);
    std::optional<double> before;
    try {
        before = reserved_before(conn, item_id);
    } catch (const db::DbError& e) {
        throw core::refusal(refused.failed, {e.what()});
    }
    // Without this early exit a missing item would get an audit row for an UPDATE that matched
    // nothing.
    if (!before) {
        if (missing_is_error) throw core::refusal(refused.not_found, {item_id});
        return;
    }
    // One timestamp serves both the item row and its audit row, so the two can be matched.
    const std::string now = core::rfc3339_now();
    try {
        conn.prepare(update_sql).bind(1, quantity).bind(2, now).bind(3, item_id).run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(refused.failed, e);
    }
    // Repeats in C++ the arithmetic of update_sql, so the two must change together. With 2 held,
    // releasing 5 gives 0 here and in the SQL. An action other than "reserve_material" is reckoned
    // as a release.
    const double after =
        std::string_view(action) == "reserve_material" ? *before + quantity : std::max(0.0, *before - quantity);
    // Comes after the UPDATE, so a database error here leaves the moved hold in the caller's
    // transaction.
    try {
        conn.prepare(
                "INSERT INTO audit_log (id, action, entity_type, entity_id, old_values, new_values, created_at) "
                "VALUES (?, ?, 'inventory_items', ?, ?, ?, ?)")
            .bind(1, core::new_uuid())
            .bind(2, action)
            .bind(3, item_id)
            .bind(4, reserved_json(*before))
            .bind(5, reserved_json(after))
            .bind(6, now)
            .run();
    } catch (const db::DbError&) {
        // The audit row of a reservation never fails the caller.
    }
}

}  // namespace

void reserve_material(db::Connection& conn, const std::string& item_id, double quantity) {
    move_reservation(conn, item_id, quantity, "reserve_material", kRestoreRefusals,
                     "UPDATE inventory_items SET reserved_quantity = COALESCE(reserved_quantity, 0) + ?, "
                     "updated_at = ? WHERE id = ?",
                     true);
}

void release_reservation(db::Connection& conn, const std::string& item_id, double quantity) {
    move_reservation(conn, item_id, quantity, "release_reservation", kReleaseRefusals,
                     "UPDATE inventory_items SET reserved_quantity = MAX(0, COALESCE(reserved_quantity, 0) - ?), "
                     "updated_at = ? WHERE id = ?",
                     false);
}

// Planned and used lines are summed per appointment before they are joined; joining raw lines
// would count a planned line once for each used line. Planned 2 + 3 and used 1 + 1 hold 3. The
// inner MAX works per appointment, so one that used 5 of 2 planned holds 0 and does not eat into
// another's hold. With no open appointment the sum is NULL and COALESCE makes it 0.
void recompute_reserved_quantity(db::Connection& conn, const std::string& item_id) {
    conn.prepare(R"(UPDATE inventory_items SET reserved_quantity = (
    SELECT CAST(COALESCE(SUM(held), 0) AS REAL) FROM (
        SELECT MAX(0, p.planned_total - MAX(0, COALESCE(u.used_total, 0))) AS held
        FROM (SELECT appointment_id, SUM(quantity_planned) AS planned_total
              FROM appointment_materials_planned
              WHERE item_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL)
              GROUP BY appointment_id) p
        JOIN appointments a ON a.id = p.appointment_id
             AND a.status NOT IN ('completed', 'cancelled', 'no-show')
             AND (a.is_deleted = 0 OR a.is_deleted IS NULL)
        LEFT JOIN (SELECT appointment_id, SUM(quantity_used) AS used_total
                   FROM appointment_materials_used
                   WHERE item_id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL)
                   GROUP BY appointment_id) u ON u.appointment_id = p.appointment_id
    )
), updated_at = ?2 WHERE id = ?1)")
        .bind(1, item_id)
        .bind(2, core::rfc3339_now())
        .run();
}

// Reads the row afresh on the caller's connection, so the recorded values include changes not yet
// committed. Called before the stock update, it would record the old figures.
void record_item_change(db::Connection& conn, const std::string& item_id) {
    std::optional<InventoryItem> item;
    try {
        auto st = conn.prepare(std::string("SELECT ") + kItemColumns + " FROM inventory_items WHERE id = ?");
        st.bind(1, item_id);
        if (st.step()) item = read_item(st);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_REFETCH_ITEM_FOR_SYNC", e);
    }
    if (!item) return;
    const core::Json values = inventory_item_change_json(*item);
    const std::string device_id = platform::get_device_id();
    // The row's own update is recorded before the change-log entry, both under the same device id.
    // A failure in either is thrown on, so the caller can abandon the stock change along with it.
    try {
        db::record_row_update(conn, "inventory_items", item_id, device_id, values);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_STAMP_ITEM_SYNC", e);
    }
    try {
        db::log_row_change(conn, "inventory_items", item_id, "update", device_id);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_LOG_ITEM_CHANGE", e);
    }
}

void install_database_hooks() {
    // The lambda only forwards and captures nothing, so it stays valid for as long as the hook is
    // kept.
    db::hooks().recompute_reserved_quantity = [](db::Connection& conn, const std::string& item_id) {
        recompute_reserved_quantity(conn, item_id);
    };
}

}  // namespace talvenora::inventory
