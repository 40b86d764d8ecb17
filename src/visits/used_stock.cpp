/*
 * Moves an item's stock, lots, reservation and movement rows together when a used quantity is
 * recorded or taken back. A draw lowers the stock, consumes lots, releases the planned share of
 * the reservation and writes "use" rows; a return reverses this with "return" rows. Both work out
 * that share from the appointment's live used total, so a draw must come before the used row is
 * inserted and a return while it is still live.
 */
#include "visits/used_stock.hpp"

#include <algorithm>

#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/write_path.hpp"
#include "inventory/lots.hpp"
#include "inventory/reservations.hpp"
#include "visits/ledger.hpp"
#include "visits/write_scope.hpp"

namespace talvenora::visits {

namespace {

constexpr const char* kNoBatch = "No unexpired batch on file for this quantity";

struct Movement {
    OptText lot_id;
    double quantity = 0;
    OptText notes;
};

// A null is_deleted counts as live, and without rows the total is 0. Rows already written in the
// caller's transaction are included, so the moment of the call matters.
double live_used_total(db::Connection& conn, const std::string& appointment_id, const std::string& item_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(SUM(quantity_used), 0.0) FROM appointment_materials_used WHERE appointment_id = ? AND "
        "item_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, appointment_id).bind(2, item_id);
    return st.step() ? st.real(0) : 0.0;
}

// The part of a use of q that falls inside the open appointment's plan, given
// what stays used besides it (u, from the live used total): MIN(P, u + q) -
// MIN(P, u). 0 without a live plan of the item or for a closed appointment.
template <class OtherUsed>
double planned_share(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                     double quantity, OtherUsed&& other_used) {
    auto [has_plan, planned] = planned_quantity_of_item(conn, appointment_id, item_id);
    if (!has_plan || appointment_closed(conn, appointment_id)) return 0;
    const double u = other_used(live_used_total(conn, appointment_id, item_id));
    // With 5 planned, 3 used besides and a quantity of 4 this is min(5, 7) - min(5, 3) = 2; once
    // the plan is used up, further use gives 0.
    return std::min(planned, u + quantity) - std::min(planned, u);
}

// Writes one row per movement and gives the new ids back in the same order. The time is taken
// once, so the rows of one call share their created_at.
std::vector<std::string> insert_movements(db::Connection& conn, const char* type, const std::string& appointment_id,
                                          const std::string& item_id, const std::vector<Movement>& movements,
                                          const OptText& completion_id) {
    const std::string created_at = db::hlc_now();
    auto ins = conn.prepare(
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "notes, created_at, lot_id, completion_id) VALUES (?, ?, ?, ?, 'appointment', ?, ?, ?, ?, ?)");
    std::vector<std::string> ids;
    for (const auto& m : movements) {
        ids.push_back(core::new_uuid());
        ins.reset();
        ins.bind(1, ids.back()).bind(2, item_id).bind(3, type).bind(4, m.quantity).bind(5, appointment_id);
        ins.bind(6, m.notes).bind(7, created_at).bind(8, m.lot_id).bind(9, completion_id);
        ins.run();
    }
    return ids;
}

}  // namespace

std::pair<bool, double> planned_quantity_of_item(db::Connection& conn, const std::string& appointment_id,
                                                 const std::string& item_id) {
    // The count tells a plan whose rows sum to 0 from no plan at all, which the sum alone could
    // not.
    auto st = conn.prepare(
        "SELECT CAST(COALESCE(SUM(quantity_planned), 0) AS REAL), COUNT(*) FROM appointment_materials_planned WHERE "
        "appointment_id = ? AND item_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, appointment_id).bind(2, item_id);
    if (!st.step()) return {false, 0};
    return {st.int64(1) > 0, st.real(0)};
}

StockDraw draw_used_stock(db::Connection& conn, const std::string& appointment_id, const std::string& item_id,
                          double quantity, const OptText& notes, const OptText& completion_id, const std::string& time,
                          const std::string& reference_date) {
    StockDraw out;
    {
        auto st = conn.prepare(
            "SELECT name, unit, quantity_in_stock, COALESCE(reserved_quantity, 0), cost_per_unit FROM "
            "inventory_items WHERE id = ?");
        st.bind(1, item_id);
        if (!st.step()) throw core::refusal("ITEM_NOT_FOUND");
        out.item_name = st.text(0);
        out.unit_cost = st.real(4);
        const double stock = st.real(2);
        const double reserved = st.real(3);
        // Compared with the whole stock, not the unreserved part: with 10 in stock and 8 reserved
        // a use of 9 passes, while 11 is refused and the text names 2 as available.
        if (quantity > stock) {
            throw core::refusal("INSUFFICIENT_STOCK_TOTAL_RESERVED_AVAILABLE",
                                {out.item_name, plain_decimal(stock), st.text(1), plain_decimal(reserved),
                                 plain_decimal(stock - reserved), plain_decimal(quantity)});
        }
    }
    conn.prepare(
            "UPDATE inventory_items SET quantity_in_stock = MAX(0, quantity_in_stock - ?), updated_at = ? WHERE "
            "id = ?")
        .bind(1, quantity)
        .bind(2, time)
        .bind(3, item_id)
        .run();
    const bool keeps_lots = inventory::item_keeps_lots(conn, item_id);
    const auto drawn = inventory::consume_lots_fifo(conn, item_id, reference_date, quantity);
    // The stock has dropped by the full quantity even where lots covered only part of it. The rest
    // is reported only for an item that keeps lots; for others it is no shortage.
    out.uncovered = keeps_lots ? drawn.rest : 0.0;

    // What was used before this draw (its row is not inserted yet).
    const double release = planned_share(conn, appointment_id, item_id, quantity, [](double used) { return used; });
    if (release > 0) inventory::release_reservation(conn, item_id, release);

    std::vector<Movement> movements;
    for (const auto& [lot, taken] : drawn.lots) movements.push_back({lot, taken, notes});
    if (drawn.rest > 0) {
        OptText note = notes;
        if (keeps_lots) {
            // The caller's note stays in front of the batch remark; a missing or blank note is
            // replaced by the remark alone.
            note = notes && !core::trim(*notes).empty() ? *notes + " - " + kNoBatch : std::string(kNoBatch);
        }
        movements.push_back({std::nullopt, drawn.rest, note});
    }
    // With neither a lot nor a rest reported, one movement without a lot still records the whole
    // quantity.
    if (movements.empty()) movements.push_back({std::nullopt, quantity, notes});
    out.movement_ids = insert_movements(conn, "use", appointment_id, item_id, movements, completion_id);
    return out;
}

// Adds new movements and leaves the earlier "use" rows as they are. An unknown item is not refused
// as in the draw: the UPDATE matches no row and the steps go on.
std::vector<std::string> return_used_stock(db::Connection& conn, const std::string& appointment_id,
                                           const std::string& item_id, double quantity, const OptText& completion_id,
                                           const std::string& time, const std::string& reference_date) {
    conn.prepare("UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ?, updated_at = ? WHERE id = ?")
        .bind(1, quantity)
        .bind(2, time)
        .bind(3, item_id)
        .run();
    const bool keeps_lots = inventory::item_keeps_lots(conn, item_id);
    const auto restocked = inventory::restock_into_lot(conn, item_id, reference_date, quantity);
    const std::string removed = "Material usage removed";
    std::vector<Movement> movements;
    for (const auto& [lot, put] : restocked.lots) movements.push_back({lot, put, removed});
    if (restocked.rest > 0) {
        movements.push_back({std::nullopt, restocked.rest, removed + " - " + (keeps_lots ? kNoBatch : removed)});
    }
    if (movements.empty()) movements.push_back({std::nullopt, quantity, removed});
    auto ids = insert_movements(conn, "return", appointment_id, item_id, movements, completion_id);

    // What stays used once the row goes (the sum still counts it).
    const double reserve = planned_share(conn, appointment_id, item_id, quantity,
                                         [&](double used) { return std::max(used - quantity, 0.0); });
    // With 5 planned and 7 used, removing 4 leaves 3 used, so 2 are reserved again, the same share
    // the draw released. If the appointment has closed since, the share is 0.
    if (reserve > 0) inventory::reserve_material(conn, item_id, reserve);
    return ids;
}

// The draw and the return write no change log themselves; their movement ids have to be passed
// through here.
void log_created_movements(db::Connection& conn, const std::vector<std::string>& movement_ids,
                           const std::string& device_id) {
    for (const auto& id : movement_ids) db::log_row_change(conn, "inventory_transactions", id, "create", device_id);
}

}  // namespace talvenora::visits
