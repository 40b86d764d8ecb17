#include "inventory/reservations.hpp"

#include "core/clock.hpp"

namespace talvenora::inventory {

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

}  // namespace talvenora::inventory
