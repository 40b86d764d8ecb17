// Settling purchase-order receipts that meet over sync: one receipt of an
// order counts (the smallest receipt id, set-aside rows included, so a
// receipt once seen keeps winning), and the stock figures follow it by
// replaying the item's history around the order's place in it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "inventory/ledger.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"

namespace talvenora::purchasing {

using core::CommandError;
using inventory::MovementDirection;
using inventory::ReplayMovement;

namespace {

// Deletion is left out of this test on purpose: set-aside rows still match, and a query that wants
// live rows adds its own is_deleted check. Adds without a receipt_id do not match and are treated
// as ordinary movements.
constexpr const char* kReceiptCondition =
    "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id IS "
    "NOT NULL";
// Lies below any real position, so as a threshold in settle_item it lets every out movement
// through.
constexpr std::int64_t kMinPosition = std::numeric_limits<std::int64_t>::min();

// Runs the body and turns a db::DbError into a refusal that carries the code and params, with the
// database error behind it. Other exceptions pass through untouched. A body that returns both
// nullopt and a value must spell out its return type, since the result type is deduced from it.
template <class F>
auto or_fail(core::RefusalCodeName code, std::vector<std::string> params, F&& body) {
    try {
        return body();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(code, std::move(params), e);
    }
}

// Infinity and NaN become 0, so a stock figure worked out from extreme quantities is never stored
// as a non-number.
double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

double sum_of(std::span<const ReceiptRow> rows) {
    double sum = 0;
    for (const auto& r : rows) sum += r.quantity;
    return sum;
}

// The item's live history around order `order_id`: every other movement in
// (position, rowid) order, split at the order's receipt position.
struct ItemHistory {
    // Movements at positions below the order's receipt go into before, the others into after. The
    // order's own receipt rows are in neither.
    std::vector<ReplayMovement> before, after;
    inventory::AppliedQuantities applied;                     // every live row's stored value, present or not
    std::vector<std::pair<std::string, std::int64_t>> later;  // other orders positioned after this one
    std::vector<std::int64_t> later_positions;                // ascending
};

// An order's position is the smallest rowid among its receipt rows for the item, and all its live
// receipt rows are replayed there. If another order has rows 5 and 9, both sit at 5, ahead of an
// unrelated movement with rowid 7. Throws when the order has no receipt row for the item.
ItemHistory read_item_history(db::Connection& conn, const std::string& order_id, const std::string& item_id) {
    std::map<std::string, std::int64_t> positions;
    or_fail("FAILED_READ_ITEM_RECEIPT_POSITIONS", {item_id}, [&] {
        // Set-aside rows are counted in MIN(rowid), so an order keeps its place in the history
        // when its earliest receipt is set aside.
        auto st =
            conn.prepare(std::string("SELECT reference_id, MIN(rowid) FROM inventory_transactions WHERE item_id = "
                                     "? AND ") +
                         kReceiptCondition + " GROUP BY reference_id");
        st.bind(1, item_id);
        while (st.step()) positions.emplace(st.text(0), st.int64(1));
    });
    auto own = positions.find(order_id);
    if (own == positions.end()) throw core::refusal("NO_RECEIPT_HELD_FOR_ITEM", {order_id, item_id});
    const std::int64_t p = own->second;

    struct Entry {
        ReplayMovement movement;
        std::int64_t rowid;
    };
    std::vector<Entry> entries;
    ItemHistory h;
    or_fail("FAILED_READ_ITEM_HISTORY", {item_id}, [&] {
        auto st = conn.prepare(
            "SELECT rowid, id, created_at, transaction_type, quantity, lot_id, reference_type, reference_id, "
            "receipt_id, applied_quantity FROM inventory_transactions WHERE item_id = ? AND COALESCE(is_deleted, 0) "
            "= 0");
        st.bind(1, item_id);
        while (st.step()) {
            const std::int64_t rowid = st.int64(0);
            const std::string_view type = st.text_view(3);
            std::int64_t position = rowid;
            if (st.text_view(6) == "purchase_order" && type == "add" && !st.is_null(7) && !st.is_null(8)) {
                const std::string order = st.text(7);
                // The caller passes these rows separately as old and new receipt entries; keeping
                // them here as well would count them twice.
                if (order == order_id) continue;  // the order's own rows enter only as receipts
                if (auto it = positions.find(order); it != positions.end()) position = it->second;
            }
            std::string id = st.text(1);
            // Must come before the push_back below, which moves id away. A NULL applied_quantity
            // is kept as an empty value under the id.
            h.applied[id] = st.optional_real(9);
            entries.push_back({ReplayMovement{std::move(id), st.text(2), st.optional_text(5), position, st.real(4),
                                              inventory::movement_direction(type)},
                               rowid});
        }
    });
    // The query gives no order, so the replay depends on this sort. The rowid decides between rows
    // of one order that share a position.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.movement.position != b.movement.position ? a.movement.position < b.movement.position
                                                          : a.rowid < b.rowid;
    });
    for (auto& e : entries) (e.movement.position >= p ? h.after : h.before).push_back(std::move(e.movement));
    // An order whose receipt rows are all set aside is still listed here, because positions was
    // read without regard to deletion.
    for (const auto& [order, position] : positions) {
        if (order != order_id && position > p) h.later.emplace_back(order, position);
    }
    // The map yields orders by id, while the replay needs them by position. later_positions is
    // filled from the sorted list, so entry i of both belongs to the same order.
    std::sort(h.later.begin(), h.later.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [order, position] : h.later) h.later_positions.push_back(position);
    return h;
}

// Moves item `item_id` from counting `old_rows` of order `order_id` to
// counting `new_rows`.
void settle_item(db::Connection& conn, const std::string& order_id, const std::string& item_id,
                 std::span<const ReceiptRow> old_rows, std::span<const ReceiptRow> new_rows) {
    // Works by difference: the history is replayed once with the old rows and once with the new,
    // and the stored figures move by the gap between the two end levels. The old rows must be
    // exactly those already contained in the stock, or the gap is wrong. Item total, amounts taken
    // by later movements, lots and later baselines are all adjusted here, so it belongs inside the
    // caller's transaction.
    const std::string now = core::rfc3339_now();
    ItemHistory h = read_item_history(conn, order_id, item_id);
    const double total = or_fail("FAILED_READ_ITEM", {item_id}, [&] {
        auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
        st.bind(1, item_id);
        // Thrown as a DbError so that or_fail wraps it like any failed read. A missing item stops
        // the settlement, whereas a missing lot further down is passed over.
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        return st.real(0);
    });
    const auto old_entries = copy_receipt_entries(old_rows);
    const auto new_entries = copy_receipt_entries(new_rows);

    // A stored baseline wins. Otherwise the starting stock is worked back from the current total
    // and kept for later settlements; when that gives no answer, base stays empty and the replays
    // start from 0.
    std::optional<double> base = read_receipt_baseline(conn, order_id, item_id, "");
    if (!base) {
        base = inventory::starting_stock_before_order(total, h.before, h.after, h.applied, old_entries);
        if (base) insert_receipt_baseline(conn, order_id, item_id, "", *base);
    }
    const bool known = base.has_value();
    const auto r_old =
        inventory::replay_stock_history(base.value_or(0.0), h.before, h.after, old_entries, h.later_positions);
    const auto r_new =
        inventory::replay_stock_history(base.value_or(0.0), h.before, h.after, new_entries, h.later_positions);
    // Only the difference is applied, so a total that disagrees with the replay keeps its offset.
    // With a total of 32 and replays ending at 30 (old) and 25 (new), the item goes to 27. The
    // result is held at 0 or above.
    const double updated = std::max(0.0, finite_or_zero(total + r_new.final_level - r_old.final_level));
    or_fail("FAILED_PLACE_RECEIPT_ON_ITEM", {item_id}, [&] {
        conn.prepare("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?")
            .bind(1, updated)
            .bind(2, now)
            .bind(3, item_id)
            .run();
    });

    // What each later out movement really took under the new receipt.
    if (known || r_new.adjusted) {
        // With a known baseline every out movement is compared. Without one the levels rest on an
        // assumed start of 0, so only movements from the first adjustment onwards are touched.
        const std::int64_t threshold = known ? kMinPosition : r_new.first_adjustment_position;
        // Holds only the movements after the receipt. An out that is not found counts as
        // kMinPosition, so it is passed over whenever the threshold lies higher.
        std::unordered_map<std::string, std::int64_t> position_of;
        for (const auto& m : h.after) position_of.emplace(m.id, m.position);
        for (const auto& out : r_new.outs) {
            auto pos = position_of.find(out.movement_id);
            if ((pos == position_of.end() ? kMinPosition : pos->second) < threshold) continue;
            // What it took (a number only when clamped) against what is stored.
            auto stored = h.applied.find(out.movement_id);
            const bool has_stored = stored != h.applied.end() && stored->second.has_value();
            const double held = has_stored ? stored->second.value_or(0.0) : 0.0;
            // Writes only where the stored value would change. Stored 3 and clamped to 3 is left
            // alone; stored 3 but no longer clamped is reset to NULL; stored NULL and now clamped
            // to 3 gets the number.
            if (out.clamped == has_stored && (!out.clamped || out.applied == held)) continue;
            or_fail("FAILED_RECORD_MOVEMENT_TAKEN", {out.movement_id}, [&] {
                auto st = conn.prepare("UPDATE inventory_transactions SET applied_quantity = ? WHERE id = ?");
                if (out.clamped)
                    st.bind(1, out.applied);
                else
                    st.bind(1, nullptr);
                st.bind(2, out.movement_id).run();
            });
        }
    }
    // Skipped without a baseline, because samples taken from an assumed start of 0 say nothing
    // reliable about the stock before later orders.
    if (known) inventory::shift_receipt_baseline(conn, h.later, item_id, "", r_old.samples, r_new.samples);

    // Lots of both sides are needed: one that appears only in the old rows has to give its
    // quantity back. The set makes sure a lot named by several rows is adjusted once.
    std::set<std::string> lots;
    for (const auto& r : old_rows)
        if (r.lot_id) lots.insert(*r.lot_id);
    for (const auto& r : new_rows)
        if (r.lot_id) lots.insert(*r.lot_id);
    for (const auto& lot : lots) {
        const std::optional<double> held = or_fail("FAILED_READ_BATCH", {lot}, [&]() -> std::optional<double> {
            auto st = conn.prepare("SELECT quantity FROM inventory_lots WHERE id = ?");
            st.bind(1, lot);
            if (!st.step()) return std::nullopt;
            return st.real(0);
        });
        // A lot that has no row here is left out, and the item total settled above stands without
        // it.
        if (!held) continue;
        const auto after_lot = inventory::movements_of_lot(h.after, lot);
        double sum_old = 0, sum_new = 0, net = 0;
        for (const auto& r : old_rows)
            if (r.lot_id == lot) sum_old += r.quantity;
        for (const auto& r : new_rows)
            if (r.lot_id == lot) sum_new += r.quantity;
        for (const auto& m : after_lot) {
            if (m.direction == MovementDirection::In) net += m.quantity;
            if (m.direction == MovementDirection::Out) net -= m.quantity;
        }
        std::optional<double> lot_base = read_receipt_baseline(conn, order_id, item_id, lot);
        if (!lot_base) {
            // Takes the old receipt and everything after it back out of the current quantity. With
            // 12 held, an old receipt of 5 and a later use of 3, net is -3 and the baseline is 12
            // - 5 + 3 = 10. A negative result becomes 0.
            lot_base = std::max(finite_or_zero(*held - sum_old - net), 0.0);
            insert_receipt_baseline(conn, order_id, item_id, lot, *lot_base);
        }
        // The lot moves by the gap between two replays, as the item total does: 12 held, with
        // levels ending at 12 (old) and 15 (new), becomes 15.
        const auto l_old = inventory::stock_levels_at(*lot_base, after_lot, h.later_positions, sum_old);
        const auto l_new = inventory::stock_levels_at(*lot_base, after_lot, h.later_positions, sum_new);
        const double quantity = std::max(0.0, finite_or_zero(*held + l_new.final_level - l_old.final_level));
        // A deleted lot comes back to life once it holds more than the tiny threshold. At or below
        // it the flag stays as it was, so emptying a lot here does not delete it.
        or_fail("FAILED_PLACE_RECEIPT_ON_BATCH", {lot}, [&] {
            conn.prepare(
                    "UPDATE inventory_lots SET quantity = ?, is_deleted = CASE WHEN ? > 0.000000001 THEN 0 ELSE "
                    "is_deleted END, updated_at = ? WHERE id = ?")
                .bind(1, quantity)
                .bind(2, quantity)
                .bind(3, now)
                .bind(4, lot)
                .run();
        });
        // Needs no known check as the item baseline does, since lot_base has a value by this point
        // in either case.
        inventory::shift_receipt_baseline(conn, h.later, item_id, lot, l_old.samples, l_new.samples);
    }
}

}  // namespace

// OR IGNORE leaves a baseline that is already stored under the same key unchanged, so a repeated
// call does not overwrite the first value.
void insert_receipt_baseline(db::Connection& conn, const std::string& order_id, const std::string& item_id,
                             const std::string& lot_id, double value) {
    or_fail("FAILED_RECORD_STOCK_BEFORE_ORDER", {order_id}, [&] {
        conn.prepare(
                "INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) VALUES "
                "(?, ?, ?, ?)")
            .bind(1, order_id)
            .bind(2, item_id)
            .bind(3, lot_id)
            .bind(4, value)
            .run();
    });
}

// An empty result means no baseline was stored, which is different from a stored 0; settle_item
// derives one only in the first case.
std::optional<double> read_receipt_baseline(db::Connection& conn, const std::string& order_id,
                                            const std::string& item_id, const std::string& lot_id) {
    return or_fail("FAILED_READ_STOCK_BEFORE_ORDER", {order_id}, [&]() -> std::optional<double> {
        auto st = conn.prepare(
            "SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = ? AND item_id = ? AND lot_id = ?");
        st.bind(1, order_id).bind(2, item_id).bind(3, lot_id);
        if (!st.step()) return std::nullopt;
        return st.real(0);
    });
}

// Drops receipt_id and the deletion flag, so the caller must pass only the rows that are meant to
// count.
std::vector<inventory::ReceiptEntry> copy_receipt_entries(std::span<const ReceiptRow> rows) {
    std::vector<inventory::ReceiptEntry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.id, r.created_at, r.lot_id, r.quantity});
    return out;
}

// Expects a movement that is stored but not yet reflected in stock. Returns false, with nothing
// changed, when it is not a live purchase-order receipt; true means it was applied, set aside or
// settled against the other receipts.
bool settle_receipt_movement(db::Connection& conn, const std::string& movement_id) {
    std::string order_id, item_id;
    const bool live_receipt = or_fail("FAILED_READ_MOVEMENT", {movement_id}, [&] {
        auto st = conn.prepare(std::string("SELECT reference_id, item_id FROM inventory_transactions WHERE id = ? AND "
                                           "COALESCE(is_deleted, 0) = 0 AND ") +
                               kReceiptCondition);
        st.bind(1, movement_id);
        if (!st.step()) return false;
        order_id = st.text(0);
        item_id = st.text(1);
        return true;
    });
    if (!live_receipt) return false;
    std::vector<ReceiptRow> rows;
    // Reads set-aside rows too, because they take part in choosing the counting receipt.
    or_fail("FAILED_READ_ORDER_RECEIPTS", {order_id}, [&] {
        auto st = conn.prepare(std::string("SELECT id, receipt_id, COALESCE(is_deleted, 0), created_at, quantity, "
                                           "lot_id FROM inventory_transactions WHERE reference_id = ? AND item_id = ? "
                                           "AND ") +
                               kReceiptCondition + " ORDER BY rowid");
        st.bind(1, order_id).bind(2, item_id);
        while (st.step())
            rows.push_back({st.text(0), st.text(1), st.int64(2) != 0, st.text(3), st.real(4), st.optional_text(5)});
    });
    const std::string now = core::rfc3339_now();
    auto own = std::find_if(rows.begin(), rows.end(), [&](const ReceiptRow& r) { return r.id == movement_id; });
    if (own == rows.end()) throw core::refusal("MOVEMENT_VANISHED_WHILE_SETTLED", {movement_id});
    // Written as a negated comparison so that NaN is refused along with negative numbers; infinity
    // needs the second test. Zero is accepted.
    if (!(own->quantity >= 0) || !std::isfinite(own->quantity))
        throw core::refusal("MOVEMENT_QUANTITY_NEGATIVE", {core::shortest_decimal(own->quantity), item_id});
    // With no other receipt row for this order and item there is nothing to settle. The baselines
    // copy the current stock, so they must be recorded before the movement is applied.
    if (rows.size() == 1) {
        record_receipt_baselines(conn, order_id, item_id);
        inventory::apply_inventory_movement(conn, movement_id);
        return true;
    }
    // The counting receipt: the bytewise smallest id over live and set-aside rows.
    std::string counting = rows.front().receipt_id;
    for (const auto& r : rows) counting = std::min(counting, r.receipt_id);
    // The arriving row lost and was never added to stock, so setting it aside leaves the
    // quantities alone.
    if (own->receipt_id != counting) {
        inventory::set_aside_movement(conn, movement_id, now);
        return true;
    }
    // in_effect is what the stock contains now, counted what it should contain afterwards. If
    // receipt b with 10 is held and a row of receipt a with 8 arrives, in_effect and to_set_aside
    // hold the 10 and counted holds the 8. A further row of the same receipt only adds itself to
    // counted.
    std::vector<ReceiptRow> in_effect, to_set_aside, counted;
    for (const auto& r : rows) {
        if (r.is_deleted) continue;
        if (r.id != movement_id) {
            in_effect.push_back(r);
            if (r.receipt_id != counting) to_set_aside.push_back(r);
        }
        if (r.receipt_id == counting) counted.push_back(r);
    }
    for (const auto& r : to_set_aside) inventory::set_aside_movement(conn, r.id, now);
    settle_item(conn, order_id, item_id, in_effect, counted);
    if (!to_set_aside.empty())
        core::log_warn(
            "[sync] purchase order {}: receipt {} counts, {} row(s) of an earlier-held receipt set aside ({} set "
            "aside, "
            "{} counted)",
            order_id, counting, to_set_aside.size(), core::shortest_decimal(sum_of(to_set_aside)),
            core::shortest_decimal(sum_of(counted)));
    return true;
}

// Re-derives the order behind a receipt movement and hands the outcome to write. The movement
// lookup asks for neither a receipt_id nor a live row, so setting a movement aside can be followed
// up here as well.
void record_receipt_order_change(db::Connection& conn, const std::string& movement_id, const std::string& device_id,
                                 const AppliedChangeWriter& write) {
    const std::optional<std::string> order_id =
        or_fail("FAILED_READ_MOVEMENT_ORDER", {movement_id}, [&]() -> std::optional<std::string> {
            auto st = conn.prepare(
                "SELECT reference_id FROM inventory_transactions WHERE id = ? AND reference_type = 'purchase_order' "
                "AND transaction_type = 'add'");
            st.bind(1, movement_id);
            if (!st.step() || st.is_null(0)) return std::nullopt;
            return st.text(0);
        });
    if (!order_id) return;
    derive_purchase_order_withdrawal(conn, *order_id);
    // Must follow the derivation, which may flip is_deleted: that flag decides between "delete"
    // and "update". The version is passed on as stored.
    std::optional<std::pair<std::int64_t, bool>> state = or_fail(
        "FAILED_READ_PURCHASE_ORDER_VERSION", {*order_id}, [&]() -> std::optional<std::pair<std::int64_t, bool>> {
            auto st = conn.prepare(
                "SELECT COALESCE(sync_version, 0), COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?");
            st.bind(1, *order_id);
            if (!st.step()) return std::nullopt;
            return std::make_pair(st.int64(0), st.int64(1) != 0);
        });
    if (!state) return;  // the order is not held here
    write(conn, "purchase_order", *order_id, state->second ? "delete" : "update", device_id, "{}", state->first);
}

}  // namespace talvenora::purchasing
