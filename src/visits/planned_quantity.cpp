#include "visits/planned_quantity.hpp"

namespace talvenora::visits {

namespace {

// A provenance row under the alias s counts unless it is fed by a service line
// created under a creation key ("sk-") that exists and is not itself shown:
// soft-deleted, or set aside behind a plain twin or an older creation-key
// twin of the same appointment and service.
constexpr const char* kVisibleSourceClause =
    "(NOT (s.source_kind = 'service' AND substr(s.source_id, 1, 3) = 'sk-' AND EXISTS (SELECT 1 FROM "
    "appointment_services nk_j WHERE nk_j.id = s.source_id AND NOT (COALESCE(nk_j.is_deleted, 0) = 0 AND (NOT "
    "substr(nk_j.id, 1, 3) = 'sk-' OR NOT EXISTS (SELECT 1 FROM appointment_services nk_o_nk_j WHERE "
    "nk_o_nk_j.appointment_id = nk_j.appointment_id AND nk_o_nk_j.service_id = nk_j.service_id AND "
    "COALESCE(nk_o_nk_j.is_deleted, 0) = 0 AND (NOT substr(nk_o_nk_j.id, 1, 3) = 'sk-' OR nk_o_nk_j.id < "
    "nk_j.id)))))))";

}  // namespace

std::optional<std::string> rederive_planned_quantity(db::Connection& conn, const std::string& planned_id) {
    const std::string visible_sum =
        std::string("(SELECT COALESCE(SUM(s.quantity), 0.0) FROM appointment_material_sources s WHERE s.planned_id = "
                    "appointment_materials_planned.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL) AND ") +
        kVisibleSourceClause + ")";
    auto st = conn.prepare(
        "UPDATE appointment_materials_planned SET quantity_planned = " + visible_sum +
        " WHERE id = ?1 AND (is_deleted = 0 OR is_deleted IS NULL)"
        " AND EXISTS (SELECT 1 FROM appointment_material_sources s WHERE s.planned_id = "
        "appointment_materials_planned.id AND (s.is_deleted = 0 OR s.is_deleted IS NULL))"
        " AND ABS(quantity_planned - " + visible_sum + ") > ?2 RETURNING item_id");
    st.bind(1, planned_id).bind(2, kQuantityEpsilon);
    std::optional<std::string> item;
    if (st.step()) item = st.text(0);
    while (st.step()) {
    }
    return item;
}

}  // namespace talvenora::visits
