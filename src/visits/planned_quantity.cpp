/*
 * Brings one planned line's stored quantity back in step with its provenance rows, doing the test,
 * the write and the lookup of the item id in a single UPDATE.
 */
#include "visits/planned_quantity.hpp"

#include "db/natural_key.hpp"

namespace talvenora::visits {

std::optional<std::string> rederive_planned_quantity(db::Connection& conn, const std::string& planned_id) {
    const std::string visible_sum =
        std::string(
            "(SELECT COALESCE(SUM(s.quantity), 0.0) FROM appointment_material_sources s WHERE s.planned_id = "
            "appointment_materials_planned.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL) AND ") +
        db::material_source_visible_clause() + ")";
    // The EXISTS test spares a line without live provenance, which COALESCE would otherwise set to
    // 0; live but invisible rows do give 0.
    auto st = conn.prepare("UPDATE appointment_materials_planned SET quantity_planned = " + visible_sum +
                           " WHERE id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL)"
                           " AND EXISTS (SELECT 1 FROM appointment_material_sources s WHERE s.planned_id = "
                           "appointment_materials_planned.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL))"
                           " AND ABS(quantity_planned - " +
                           visible_sum + ") > ?2 RETURNING item_id");
    st.bind(1, planned_id).bind(2, kQuantityEpsilon);
    std::optional<std::string> item;
    if (st.step()) item = st.text(0);
    // Steps the RETURNING statement to its end instead of leaving it active.
    while (st.step()) {
    }
    return item;
}

}  // namespace talvenora::visits
