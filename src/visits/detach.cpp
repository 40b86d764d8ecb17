/*
 * Removes a treatment plan or prescription from an appointment and gives back the planned material
 * it brought in. Both public functions run the same steps with a LinkKind that supplies the table
 * and the item query. Within one write scope the link is read, the template's share of each
 * planned row is released together with its reserved stock, and the link is soft-deleted and
 * logged. The audit row follows after the commit, on a connection acquired for it.
 */
#include "visits/detach.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "visits/ledger.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

namespace {

// Holds all that differs between the two links. The table name is joined into the SQL text, not
// bound, so it must be a fixed literal.
struct LinkKind {
    const char* table;
    const char* items_sql;  // the template's item ids (one column), bound with the template id
    const char* source_kind;
};

const LinkKind kTreatmentPlan{
    "appointment_treatment_plans",
    "SELECT inventory_item_id FROM treatment_template_materials WHERE template_id = ? AND (is_deleted = 0 OR "
    "is_deleted IS NULL)",
    "treatment_template"};

const LinkKind kPrescription{
    "appointment_prescriptions",
    "SELECT inventory_item_id FROM prescription_template_items WHERE template_id = ? AND (is_deleted = 0 OR "
    "is_deleted IS NULL) AND inventory_item_id IS NOT NULL AND quantity_per_dispense > 0",
    "prescription_template"};

void detach(db::Pool& pool, const LinkKind& kind, const std::string& link_id) {
    const std::string now = core::rfc3339_now();
    {
        std::optional<db::WriteScope> w;
        open_write(w, pool, "FAILED_BEGIN_TRANSACTION");
        db::Connection& conn = w->conn();
        // The link as it stands inside this transaction. Detaching is
        // idempotent: a link already detached (by an earlier call, or one
        // racing this) or an id that names none is already where the caller
        // wants it, so the call succeeds, releases nothing and writes nothing.
        std::string appointment_id, template_id;
        {
            auto st = conn.prepare(std::string("SELECT appointment_id, template_id FROM ") + kind.table +
                                   " WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
            st.bind(1, link_id);
            if (!st.step()) return;  // the scope rolls back its empty transaction
            appointment_id = st.text(0);
            template_id = st.text(1);
        }
        std::vector<std::pair<std::string, std::string>> touched;
        std::vector<std::string> sources;
        // On a closed appointment the planned rows and reservations stay as they are, but the link
        // itself is still removed.
        if (!appointment_closed(conn, appointment_id)) {
            std::vector<std::string> items;
            {
                auto st = conn.prepare(kind.items_sql);
                st.bind(1, template_id);
                while (st.step()) items.push_back(st.text(0));
            }
            const std::vector<Cause> cause{{kind.source_kind, template_id}};
            for (const auto& item : items) {
                // Collected in full before the loop below updates the same table, so no open read
                // runs over rows that are being changed.
                std::vector<std::pair<std::string, double>> rows;
                {
                    auto st = conn.prepare(
                        "SELECT id, quantity_planned FROM appointment_materials_planned WHERE appointment_id = ? AND "
                        "item_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY id");
                    st.bind(1, appointment_id).bind(2, item);
                    while (st.step()) rows.emplace_back(st.text(0), st.real(1));
                }
                for (const auto& [planned_id, q] : rows) {
                    const double held = source_held_quantity(conn, planned_id, kind.source_kind, template_id);
                    // Releases no more than the row still plans and no more than this template
                    // contributed. With 5 planned and 3 held, 3 is released and 2 stays; with 2
                    // planned and 3 held, 2 is released and 0 stays.
                    const double r = std::isnan(q) ? held : std::min(q, held);
                    // Written as a negated test so that a NaN is skipped too, which r <= 0 would
                    // let through.
                    if (!(r > 0)) continue;
                    // Worked out while the sources and the planned row still have their old
                    // values; after the update it could see the reduced plan.
                    const double x = reservation_release_amount(conn, appointment_id, item, r);
                    for (auto& id : release_planned_sources(conn, planned_id, cause, r, w->device_id(), true).ids) {
                        sources.push_back(std::move(id));
                    }
                    auto st = conn.prepare(
                        "UPDATE appointment_materials_planned SET quantity_planned = ?, updated_at = ? WHERE id = ? "
                        "AND (is_deleted = 0 OR is_deleted IS NULL)");
                    st.bind(1, std::max(q - r, 0.0)).bind(2, now).bind(3, planned_id);
                    st.run();
                    if (x > 0) inventory::release_reservation(conn, item, x);
                    touched.emplace_back(planned_id, item);
                }
            }
        }
        // A NULL version counts as 0, so the delete gives such a link version 1 and turns a 4 into
        // 5.
        auto del = conn.prepare(std::string("UPDATE ") + kind.table +
                                " SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                                "last_modified_device = ?, updated_at = ? WHERE id = ?");
        del.bind(1, w->device_id()).bind(2, now).bind(3, link_id);
        del.run();
        db::log_child_row_delete(conn, kind.table, link_id, w->device_id());
        record_planned_material_change(conn, touched, sources, w->device_id());
        commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    }
    // The inner block has ended, so the write scope is gone before another connection is taken. An
    // exception or the early return above never gets here, so only a committed detach is audited.
    auto conn = pool.acquire();
    db::audit_row_delete(*conn, kind.table, link_id);
}

}  // namespace

void detach_treatment_plan_from_appointment(db::Pool& pool, const std::string& link_id) {
    detach(pool, kTreatmentPlan, link_id);
}

void detach_prescription_from_appointment(db::Pool& pool, const std::string& link_id) {
    detach(pool, kPrescription, link_id);
}

}  // namespace talvenora::visits
