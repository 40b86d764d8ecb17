/*
 * Settles a visit that may have several completions by keeping the smallest completion id and
 * undoing the stock effect of the rest. A received row leads to converge_visit_completion, which
 * marks the appointment completed and, with more than one id, goes on to
 * replay_visit_completion_stock. That groups the losing movements by item, replays each item's
 * history with and without them, and applies the difference to the item, its lots and its receipt
 * baselines. The losing used rows are then soft-deleted and the reservations recomputed.
 * Everything happens on the caller's connection, so a thrown refusal leaves the undoing to the
 * caller.
 */
#include "visits/convergence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "inventory/reservations.hpp"
#include "inventory/stock_replay.hpp"
#include "visits/completion_records.hpp"

namespace talvenora::visits {

using core::CommandError;
using inventory::ReplayMovement;

namespace {

// The movements a completion's stock draws wrote: they name the appointment
// and a completion.
constexpr const char* kAppointmentMovement =
    "reference_type = 'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL";
constexpr std::int64_t kMinPosition = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// Hands back whatever the body returns, so reads can pass out a value and writes a row count
// through the same error translation.
template <class F>
auto converge_or_fail(core::RefusalCodeName code, std::vector<std::string> params, F&& body) {
    try {
        return body();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(code, std::move(params), e);
    }
}

// Replaces only NaN; a negative value comes back as it is, and the callers clamp it with std::max.
double number_or_zero(double v) {
    return std::isnan(v) ? 0.0 : v;
}

// Ins add their full quantity, outs subtract theirs, and a movement of another direction counts
// for nothing: in 5, out 2 gives 3. Nothing is clamped at zero on the way.
double signed_sum(std::span<const ReplayMovement> movements) {
    double sum = 0;
    for (const auto& m : movements) {
        if (m.direction == inventory::MovementDirection::In) sum += m.quantity;
        if (m.direction == inventory::MovementDirection::Out) sum -= m.quantity;
    }
    return sum;
}

// What the replay of one item works on. A movement's position is its rowid, except that the
// receipts of one purchase order share the lowest rowid among them. The receipt positions come out
// of a hash map and so are in no particular order.
struct History {
    std::vector<ReplayMovement> records;   // live movements, sorted by position, then rowid
    inventory::AppliedQuantities applied;  // the stored applied_quantity values that are not NULL
    std::vector<std::pair<std::string, std::int64_t>> receipt_positions;  // order -> first receipt position
};

// One pass over every movement of the item: the first receipt position of
// each purchase order counts deleted movements too, the history only live ones.
History read_history(db::Connection& conn, const std::string& item_id, const std::optional<std::string>& left_out) {
    // Keeps the rowid beside the movement because the position may be overwritten after the read,
    // while ties are still broken by rowid.
    struct Row {
        ReplayMovement movement;
        std::int64_t rowid;
        std::optional<std::string> order;  // set on a purchase-order receipt movement
    };
    std::vector<Row> rows;
    std::unordered_map<std::string, std::int64_t> first_receipt;
    History h;
    converge_or_fail("FAILED_READ_ITEM_HISTORY", {item_id}, [&] {
        auto st = conn.prepare(
            "SELECT rowid, id, created_at, transaction_type, quantity, lot_id, reference_type, reference_id, "
            "receipt_id, applied_quantity, COALESCE(is_deleted, 0) FROM inventory_transactions WHERE item_id = ?");
        st.bind(1, item_id);
        while (st.step()) {
            const std::int64_t rowid = st.int64(0);
            const std::string_view type = st.text_view(3);
            std::optional<std::string> order;
            // Only an add that names both the order and a receipt moves to the order's shared
            // position; an order movement without a receipt id keeps its own rowid.
            if (st.text_view(6) == "purchase_order" && type == "add" && !st.is_null(7) && !st.is_null(8)) {
                order = st.text(7);
                auto [it, inserted] = first_receipt.try_emplace(*order, rowid);
                // The select has no ORDER BY, so a later row can have a lower rowid and the
                // minimum must be tracked.
                if (!inserted) it->second = std::min(it->second, rowid);
            }
            if (st.int64(10) != 0) continue;  // deleted: counted for the receipt position only
            std::string id = st.text(1);
            // Skipped only here, after the receipt position was counted, so the left-out movement
            // can still fix where its order stands.
            if (left_out && id == *left_out) continue;
            // Only what an out movement recorded taking: a NULL reads as its full quantity, as an absent entry does.
            if (!st.is_null(9)) h.applied.emplace(id, st.real(9));
            rows.push_back({ReplayMovement{std::move(id), st.text(2), st.optional_text(5), rowid, st.real(4),
                                           inventory::movement_direction(type)},
                            rowid, std::move(order)});
        }
    });
    // Has to wait for the end of the pass, when the lowest rowid of each order is known. Receipts
    // of one order at rowids 12 and 30 both get position 12, so the second one is replayed before
    // a movement at 20.
    for (auto& r : rows) {
        if (r.order) r.movement.position = first_receipt.at(*r.order);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.movement.position != b.movement.position ? a.movement.position < b.movement.position
                                                          : a.rowid < b.rowid;
    });
    h.records.reserve(rows.size());
    for (auto& r : rows) h.records.push_back(std::move(r.movement));
    h.receipt_positions.assign(first_receipt.begin(), first_receipt.end());
    return h;
}

// Takes the set-aside movements `set_aside` (ids) of one item out of its
// stock, lots, applied quantities and receipt baselines, then sets them aside.
void replay_item(db::Connection& conn, const std::string& item_id, const std::set<std::string>& set_aside,
                 const std::optional<std::string>& left_out) {
    const std::string now = core::rfc3339_now();
    History h = read_history(conn, item_id, left_out);
    // Points into h.records, which therefore must not be resized or reordered from here on; the
    // spans below depend on that too.
    std::vector<const ReplayMovement*> aside;
    for (const auto& r : h.records) {
        if (set_aside.count(r.id)) aside.push_back(&r);
    }
    // None of the ids is in the live history, so there is nothing to undo, and front() below needs
    // at least one entry.
    if (aside.empty()) return;
    // The records are sorted, so the first set-aside one has the lowest position. Levels before it
    // do not depend on any set-aside movement.
    const std::int64_t p0 = aside.front()->position;
    std::set<std::string> lots;
    for (const auto* r : aside) {
        if (r->lot_id) lots.insert(*r->lot_id);
    }
    // Cuts the sorted history at the first record at or after p0. A record that shares p0 with the
    // set-aside movement goes to the tail even when its rowid is lower.
    const auto split =
        std::find_if(h.records.begin(), h.records.end(), [&](const auto& r) { return r.position >= p0; });
    const std::span<const ReplayMovement> head(h.records.begin(), split);
    const std::span<const ReplayMovement> tail(split, h.records.end());
    std::vector<ReplayMovement> kept_tail;
    kept_tail.reserve(tail.size());
    for (const auto& r : tail) {
        if (!set_aside.count(r.id)) kept_tail.push_back(r);
    }
    std::vector<std::pair<std::string, std::int64_t>> orders;
    std::vector<std::int64_t> positions;
    // Only receipts after p0 can have seen a level that changes now. Both lists are filled
    // together, so index i in one belongs to index i in the other and to sample i of the replays.
    for (const auto& [order, position] : h.receipt_positions) {
        if (position > p0) {
            orders.emplace_back(order, position);
            positions.push_back(position);
        }
    }

    std::optional<double> total = converge_or_fail("FAILED_READ_ITEM", {item_id}, [&]() -> std::optional<double> {
        auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
        st.bind(1, item_id);
        if (!st.step()) return std::nullopt;
        return st.real(0);
    });
    // When the item row is gone, its stock, applied quantities and baseline are skipped, but the
    // lots and the setting aside below still run.
    if (total) {
        const double q = *total;
        // Works back from the stock on file to the level before the history began. Where that
        // cannot be derived, 0 is assumed, and the steps below write less because of it.
        const auto derived_start = inventory::starting_stock_before_order(q, head, tail, h.applied, {});
        const double start = derived_start.value_or(0.0);
        const auto with = inventory::replay_stock_history(start, head, tail, {}, positions);
        const auto without = inventory::replay_stock_history(start, head, kept_tail, {}, positions);
        // Both replays begin at the same level, so only their difference is applied and a gap
        // between the stored stock and the replay is kept. With 5 on file, a replay ending at 4
        // and one without the set-aside movements ending at 7, the stock becomes 5 + 7 - 4 = 8. It
        // never goes below 0.
        const double updated = std::max(0.0, number_or_zero(q + without.final_level - with.final_level));
        converge_or_fail("FAILED_WITHDRAW_SET_ASIDE_FROM_ITEM", {item_id}, [&] {
            conn.prepare("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?")
                .bind(1, updated)
                .bind(2, now)
                .bind(3, item_id)
                .run();
        });
        // Decides from which position applied quantities may be rewritten. A derived start allows
        // the whole kept tail. With an assumed start, only outs from the first adjustment on are
        // touched: if that is at 40, an out at 35 is left alone and one at 50 is checked. Without
        // an adjustment nothing is rewritten.
        const std::int64_t cutoff = derived_start      ? kMinPosition
                                    : without.adjusted ? without.first_adjustment_position
                                                       : kMaxPosition;
        // Outs come in kept-tail order, so each one's record is the next out of the kept tail.
        auto next_out = kept_tail.begin();
        for (const auto& out : without.outs) {
            while (next_out != kept_tail.end() &&
                   (next_out->direction != inventory::MovementDirection::Out || next_out->id != out.movement_id)) {
                ++next_out;
            }
            // An out with no matching record gets the lowest position, so it passes only when the
            // cutoff is the lowest as well.
            const std::int64_t position = next_out == kept_tail.end() ? kMinPosition : next_out->position;
            if (position < cutoff) continue;
            // What it took (a number only when clamped) against what is stored.
            auto stored_it = h.applied.find(out.movement_id);
            const bool has_stored = stored_it != h.applied.end() && stored_it->second.has_value();
            const double stored = has_stored ? stored_it->second.value_or(0.0) : 0.0;
            // Nothing to write when the row already says the same: unclamped and NULL, or clamped
            // with an equal amount. An out of 5 that once got only 3 has 3 stored; if the replay
            // now covers all 5, it is no longer clamped and the column goes back to NULL.
            if (out.clamped == has_stored && (!out.clamped || out.applied == stored)) continue;
            converge_or_fail("FAILED_RECORD_MOVEMENT_TAKEN", {out.movement_id}, [&] {
                auto st = conn.prepare("UPDATE inventory_transactions SET applied_quantity = ? WHERE id = ?");
                if (out.clamped) {
                    st.bind(1, out.applied);
                } else {
                    st.bind(1, nullptr);
                }
                st.bind(2, out.movement_id).run();
            });
        }
        // Without a derived start the sampled levels rest on the assumed 0, so the item's receipt
        // baselines are left as they are.
        if (derived_start) inventory::shift_receipt_baseline(conn, orders, item_id, "", with.samples, without.samples);
    }

    for (const auto& lot : lots) {
        std::optional<double> held = converge_or_fail("FAILED_READ_BATCH", {lot}, [&]() -> std::optional<double> {
            auto st = conn.prepare("SELECT quantity FROM inventory_lots WHERE id = ?");
            st.bind(1, lot);
            if (!st.step()) return std::nullopt;
            return st.real(0);
        });
        // A lot whose row is gone has nothing to correct; the other lots still get their turn.
        if (!held) continue;
        const auto with_lot = inventory::movements_of_lot(tail, lot);
        const auto without_lot = inventory::movements_of_lot(kept_tail, lot);
        // Works back to what the lot held before the tail. A lot holding 2 after outs of 3 and 5
        // began at 2 + 8 = 10. With the 5 set aside, the replays end at 2 and 7, so the lot goes
        // to 2 + 7 - 2 = 7.
        const double lot_start = std::max(0.0, number_or_zero(*held - signed_sum(with_lot)));
        const auto lw = inventory::stock_levels_at(lot_start, with_lot, positions);
        const auto lo = inventory::stock_levels_at(lot_start, without_lot, positions);
        const double updated = std::max(0.0, number_or_zero(*held + lo.final_level - lw.final_level));
        converge_or_fail("FAILED_WITHDRAW_SET_ASIDE_FROM_BATCH", {lot}, [&] {
            // A deleted lot that gets stock back becomes live again. The small threshold keeps a
            // rounding remainder from reviving an empty lot, and a lot that stays at zero keeps
            // its flag as it was.
            conn.prepare(
                    "UPDATE inventory_lots SET quantity = ?, is_deleted = CASE WHEN ? > 0.000000001 THEN 0 ELSE "
                    "is_deleted END, updated_at = ? WHERE id = ?")
                .bind(1, updated)
                .bind(2, updated)
                .bind(3, now)
                .bind(4, lot)
                .run();
        });
        inventory::shift_receipt_baseline(conn, orders, item_id, lot, lw.samples, lo.samples);
    }
    for (const auto* r : aside) inventory::set_aside_movement(conn, r->id, now);
}

}  // namespace

// The status and the evidence are both tested in the UPDATE itself, so its row count tells whether
// anything changed. A visit that is already completed gives 0, returns false and leaves its
// fingerprint untouched.
bool derive_completed_status(db::Connection& conn, const std::string& appointment_id) {
    const auto changed = converge_or_fail("FAILED_COMPLETE_VISIT", {appointment_id}, [&] {
        auto st = conn.prepare(
            std::string("UPDATE appointments SET status = 'completed' WHERE id = ?1 AND status IN ('scheduled', "
                        "'confirmed') AND (EXISTS (SELECT 1 FROM visit_completions WHERE appointment_id = ?1) OR "
                        "EXISTS (SELECT 1 FROM appointment_materials_used WHERE appointment_id = ?1 AND completion_id "
                        "IS NOT NULL) OR EXISTS (SELECT 1 FROM inventory_transactions WHERE reference_id = ?1 AND ") +
            kAppointmentMovement + "))");
        st.bind(1, appointment_id);
        return st.run();
    });
    if (changed == 0) return false;
    const std::string hash = db::field_value_hash(core::Json("completed"));
    converge_or_fail("FAILED_RECORD_VISIT_DERIVED_STATUS", {appointment_id}, [&] {
        // Changes only the hash of an existing row; its time and device id stay as the last write
        // left them. A new row is inserted when the update finds none.
        auto upd = conn.prepare(
            "UPDATE field_timestamps SET value_hash = ? WHERE entity_type = 'appointment' AND entity_id = ? AND "
            "field_name = 'status'");
        upd.bind(1, hash).bind(2, appointment_id);
        if (upd.run() == 0) {
            conn.prepare(
                    "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, "
                    "value_hash) VALUES ('appointment', ?, 'status', '', '', ?)")
                .bind(1, appointment_id)
                .bind(2, hash)
                .run();
        }
    });
    return true;
}

void converge_visit_completion(db::Connection& conn, const std::string& appointment_id) {
    auto ids = visit_completion_ids(conn, appointment_id);
    if (ids.empty()) return;
    // Follows the same rule as current_visit_completion_id. The choice depends on the ids alone,
    // so computers holding the same ids keep the same completion, in whatever order the rows
    // arrived: a7 wins over b2 everywhere.
    const std::string kept = *std::min_element(ids.begin(), ids.end());
    // Planned reservations depend on the status change, so they are recomputed only when this call
    // made it.
    if (derive_completed_status(conn, appointment_id)) {
        inventory::recompute_planned_reservations(conn, appointment_id);
    }
    // A single completion has no rival, so its stock effect stands and no replay is needed.
    if (ids.size() > 1) replay_visit_completion_stock(conn, appointment_id, kept, std::nullopt);
}

void converge_visit_after_sync_write(db::Connection& conn, const std::string& name, const std::string& row_id) {
    const char* sql = nullptr;
    if (name == "visit_completion" || name == "visit_completions") {
        sql = "SELECT appointment_id FROM visit_completions WHERE id = ?";
    } else if (name == "appointment_material_used" || name == "appointment_materials_used") {
        // A used row without a completion id is no evidence of a completion, so its arrival starts
        // nothing.
        sql = "SELECT appointment_id FROM appointment_materials_used WHERE id = ? AND completion_id IS NOT NULL";
    } else {
        return;
    }
    auto appointment =
        converge_or_fail("FAILED_READ_VISIT_OF_ROW", {name, row_id}, [&]() -> std::optional<std::string> {
            auto st = conn.prepare(sql);
            st.bind(1, row_id);
            // A row that is no longer in the table cannot name its visit, and then nothing is
            // converged. Soft-deleted rows are still found, as neither query filters on
            // is_deleted.
            if (!st.step()) return std::nullopt;
            return st.text(0);
        });
    if (appointment) converge_visit_completion(conn, *appointment);
}

void replay_visit_completion_stock(db::Connection& conn, const std::string& appointment_id, const std::string& kept_id,
                                   const std::optional<std::string>& left_out) {
    std::vector<std::string> items;                      // each once, in order read
    std::map<std::string, std::set<std::string>> aside;  // item -> movement ids
    std::int64_t movements = 0;
    converge_or_fail("FAILED_READ_VISIT_SET_ASIDE_MOVEMENTS", {appointment_id}, [&] {
        auto st =
            conn.prepare(std::string("SELECT id, item_id FROM inventory_transactions WHERE reference_id = ? AND ") +
                         kAppointmentMovement +
                         " AND completion_id <> ? AND COALESCE(is_deleted, 0) = 0 AND id <> ? ORDER BY "
                         "item_id, rowid");
        st.bind(1, appointment_id).bind(2, kept_id).bind(3, left_out.value_or(""));
        while (st.step()) {
            ++movements;
            const std::string item = st.text(1);
            // Comparing with the last entry is enough because the rows come sorted by item_id: X,
            // X, Y gives X and Y. Without that order an item could be listed, and replayed, twice.
            if (items.empty() || items.back() != item) items.push_back(item);
            aside[item].insert(st.text(0));
        }
    });
    // Each item is replayed once with all its losing movements together, so one replay takes out
    // the effect of several completions.
    for (const auto& item : items) replay_item(conn, item, aside[item], left_out);

    // Must be read before the update below: once the used rows are flagged deleted, this same
    // filter would no longer find them.
    std::vector<std::string> line_items;
    converge_or_fail("FAILED_READ_VISIT_SET_ASIDE_LINES", {appointment_id}, [&] {
        auto st = conn.prepare(
            "SELECT DISTINCT item_id FROM appointment_materials_used WHERE appointment_id = ? AND completion_id IS NOT "
            "NULL AND completion_id <> ? AND COALESCE(is_deleted, 0) = 0 AND item_id IS NOT NULL");
        st.bind(1, appointment_id).bind(2, kept_id);
        while (st.step()) line_items.push_back(st.text(0));
    });
    const auto lines = converge_or_fail("FAILED_SET_ASIDE_VISIT_LINES", {appointment_id}, [&] {
        return conn
            .prepare(
                "UPDATE appointment_materials_used SET is_deleted = 1 WHERE appointment_id = ? AND completion_id IS "
                "NOT NULL AND completion_id <> ? AND COALESCE(is_deleted, 0) = 0")
            .bind(1, appointment_id)
            .bind(2, kept_id)
            .run();
    });
    for (const auto& item : items) inventory::recompute_reserved_quantity(conn, item);
    // A used row can name an item that had no losing movement; those items are still due, while
    // the ones recomputed just above are skipped.
    for (const auto& item : line_items) {
        if (std::find(items.begin(), items.end(), item) == items.end())
            inventory::recompute_reserved_quantity(conn, item);
    }
    // Stays quiet when a rerun finds nothing left to set aside.
    if (lines > 0 || movements > 0) {
        core::log_warn(
            "[sync] visit {}: completion {} counts; {} line(s) and {} movement(s) of a later completion set aside",
            appointment_id, kept_id, lines, movements);
    }
}

std::vector<std::string> completed_visits_after_import(db::Connection& conn) {
    std::vector<std::string> ids;
    converge_or_fail("FAILED_READ_COMPLETED_VISITS_AFTER_IMPORT", {}, [&] {
        // The UNION removes repeats and the final ORDER BY sorts the combined result, so a visit
        // with evidence in several tables is returned once.
        auto st = conn.prepare(
            std::string("SELECT appointment_id FROM visit_completions UNION SELECT appointment_id FROM "
                        "appointment_materials_used WHERE completion_id IS NOT NULL UNION SELECT reference_id FROM "
                        "inventory_transactions WHERE ") +
            kAppointmentMovement + " ORDER BY 1");
        while (st.step()) ids.push_back(st.text(0));
    });
    return ids;
}

}  // namespace talvenora::visits
