/*
 * Turns an open purchase order into stock in one write transaction, and reports orders whose
 * receipts disagree. Receiving first claims the order, then for each usable line stores the
 * baselines, raises the item and its lots, and writes add movements that share one receipt id.
 * Only after all lines are in does it stamp the items and log the changes, then re-derive the
 * order and commit. The conflict report reads those movements back, totals them per order, item
 * and receipt, and also names cancelled orders that still hold live deliveries.
 */
#include "purchasing/receiving.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/ids.hpp"
#include "db/write_path.hpp"
#include "inventory/item.hpp"
#include "inventory/lots.hpp"
#include "inventory/scope.hpp"

namespace talvenora::purchasing {

using core::CommandError;
using core::Json;

namespace {

// Two receipt totals are the same when they differ by at most this.
constexpr double kTotalTolerance = 1e-9;

// Any parse or decode failure becomes a single refusal. The caller runs this before opening its
// transaction, so unreadable lines stop the receipt before a write.
std::vector<POLine> read_stored_lines(const std::string& text) {
    try {
        return decode_po_lines(core::parse_strict(text));
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("PURCHASE_ORDER_LINES_UNREADABLE", e);
    }
}

struct ItemState {
    bool exists = false;
    std::string name;
    bool deleted = false;
};

// A deleted item still returns its name, which skipped_name uses; a missing one returns the
// defaults with exists false.
ItemState read_item_state(db::Connection& conn, const std::string& item_id) {
    auto st = conn.prepare("SELECT name, CAST(COALESCE(is_deleted, 0) AS INTEGER) FROM inventory_items WHERE id = ?");
    st.bind(1, item_id);
    if (!st.step()) return {};
    return {true, st.text(0), st.int64(1) != 0};
}

// Prefers the item's stored name unless it is blank, then the name on the order line, then the
// bare item id.
std::string skipped_name(const POLine& line, const ItemState& item) {
    if (item.exists && !core::trim(item.name).empty()) return item.name;
    return line.name.value_or(line.item_id);
}

std::string receipt_notes(const OptText& vendor) {
    return vendor ? "Received PO (" + *vendor + ")" : "Received PO";
}

// The lot allocations of a line, then the part no lot took (the whole
// quantity when no lot took any).
std::vector<std::pair<std::optional<std::string>, double>> allocations(const inventory::LotAllocation& lots,
                                                                       double quantity) {
    // The quantities add up to the line, give or take the epsilon. For 10 units with 4 and 3
    // placed in lots, the result is 4, 3 and a last entry of 3 without a lot. A remainder within
    // kLotRestEpsilon is treated as rounding and gets no entry.
    std::vector<std::pair<std::optional<std::string>, double>> out;
    double taken = 0;
    for (const auto& [lot, q] : lots.lots) {
        out.emplace_back(lot, q);
        taken += q;
    }
    if (out.empty())
        out.emplace_back(std::nullopt, quantity);
    else if (quantity - taken > inventory::kLotRestEpsilon)
        out.emplace_back(std::nullopt, quantity - taken);
    return out;
}

// One order's receipt totals: item id -> receipt id -> summed quantity,
// both in bytewise order.
using OrderReceipts = std::map<std::string, std::map<std::string, double>>;

// One entry per order line, not per item, so an item on two lines appears twice.
struct ReceivedLine {
    std::string item_id;
    std::vector<std::string> movement_ids;
};

}  // namespace

Json to_json(const ReceiveResult& r) {
    Json skipped = Json::array();
    for (const SkippedLine& s : r.skipped_lines)
        skipped.push_back(Json{{"item_id", s.item_id}, {"item_name", s.item_name}, {"quantity", s.quantity}});
    return Json{{"purchase_order", to_json(r.purchase_order)}, {"skipped_lines", std::move(skipped)}};
}

// Copies the stock as it stands, so it must run before the receipt changes the item or its lots.
// Deleted lots are copied too. A missing item selects no row and stores nothing. On a second call
// for the same order and item, OR IGNORE keeps the values already stored.
void record_receipt_baselines(db::Connection& conn, const std::string& order_id, const std::string& item_id) {
    try {
        conn.prepare(
                "INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) "
                "SELECT ?, id, '', quantity_in_stock FROM inventory_items WHERE id = ?")
            .bind(1, order_id)
            .bind(2, item_id)
            .run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_RECORD_STOCK_BEFORE_ORDER", {order_id}, e);
    }
    try {
        conn.prepare(
                "INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, value_before) "
                "SELECT ?, item_id, id, quantity FROM inventory_lots WHERE item_id = ?")
            .bind(1, order_id)
            .bind(2, item_id)
            .run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_RECORD_BATCHES_BEFORE_ORDER", {order_id}, e);
    }
}

ReceiveResult receive_order_into_stock(db::Pool& pool, const std::string& order_id) {
    const PurchaseOrder order = fetch_purchase_order(pool, order_id);
    // These checks give a precise reason early, but they run outside the transaction; the
    // conditional UPDATE below is what decides.
    if (order.status == "received") throw core::refusal("PURCHASE_ORDER_ALREADY_RECEIVED");
    if (order.status == "cancelled") throw core::refusal("PURCHASE_ORDER_CANCELLED_CANNOT_RECEIVED");
    const std::vector<POLine> lines = read_stored_lines(order.lines);
    const std::string now = core::rfc3339_now();
    ReceiveResult result;
    const std::string reference = inventory::expiry_reference_date(pool);

    auto w = inventory::begin_write(pool, "FAILED_BEGIN_TRANSACTION");
    db::Connection& conn = w->conn();
    // Claims the order by testing and setting the status in one statement. If it was received,
    // cancelled or withdrawn since the first read, no row changes and the receipt is refused.
    const std::int64_t claimed =
        conn.prepare(
                "UPDATE purchase_orders SET status = 'received', received_date = ?, updated_at = ? WHERE id = ? AND "
                "status NOT IN ('received', 'cancelled') AND COALESCE(withdrawal, 0) = 0")
            .bind(1, now)
            .bind(2, now)
            .bind(3, order_id)
            .run();
    if (claimed == 0) throw core::refusal("PURCHASE_ORDER_CAN_NO_LONGER");
    {
        // Looks past the status at the movements themselves. Any add for this order blocks a
        // second delivery, even one that is deleted or has no receipt_id.
        auto st = conn.prepare(
            "SELECT EXISTS (SELECT 1 FROM inventory_transactions WHERE reference_type = 'purchase_order' AND "
            "reference_id = ? AND transaction_type = 'add')");
        st.bind(1, order_id);
        if (st.step() && st.int64(0) != 0) throw core::refusal("PURCHASE_ORDER_DELIVERY_ALREADY_RECORDED");
    }
    // One id covers the whole delivery, and its rows take their created_at from the time inside
    // that id rather than from now. An id that yields no time is refused.
    const std::string receipt_id = db::new_prefixed_id("rc");
    const std::optional<std::string> clock = db::prefixed_id_time(receipt_id);
    if (!clock) throw core::refusal("RECEIPT_ID_WITHOUT_CLOCK", {receipt_id});
    const std::string notes = receipt_notes(order.vendor);

    std::vector<ReceivedLine> received;
    for (const POLine& line : lines) {
        // Zero, negative and NaN quantities are dropped without being reported in skipped_lines.
        if (!(line.quantity > 0)) continue;
        const ItemState item = read_item_state(conn, line.item_id);
        // The line is reported back and the rest of the order is still received, so an order can
        // end as received with some lines left out.
        if (!item.exists || item.deleted) {
            result.skipped_lines.push_back({line.item_id, skipped_name(line, item), line.quantity});
            continue;
        }
        {
            // The receipt stands or falls whole: stock past the largest kept is refused before any is written.
            auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
            // Read afresh for each line, so a second line for the same item is checked against
            // stock that includes the first: 90 in stock with lines of 5 and 10 checks 95, then
            // 105.
            st.bind(1, line.item_id);
            if (st.step()) core::check_quantity("Resulting stock", st.real(0) + line.quantity);
        }
        record_receipt_baselines(conn, order_id, line.item_id);
        conn.prepare(
                "UPDATE inventory_items SET quantity_in_stock = quantity_in_stock + ?, updated_at = ? WHERE id = ?")
            .bind(1, line.quantity)
            .bind(2, now)
            .bind(3, line.item_id)
            .run();
        inventory::LotAllocation lots;
        // For an item that keeps no lots the allocation stays empty, and allocations() then yields
        // one movement with the full quantity and no lot.
        if (inventory::item_keeps_lots(conn, line.item_id))
            lots = inventory::restock_into_lot(conn, line.item_id, reference, line.quantity);
        ReceivedLine done{line.item_id, {}};
        for (const auto& [lot, quantity] : allocations(lots, line.quantity)) {
            done.movement_ids.push_back(core::new_uuid());
            conn.prepare(
                    "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
                    "reference_id, notes, created_at, lot_id, receipt_id) VALUES (?, ?, 'add', ?, 'purchase_order', "
                    "?, ?, ?, ?, ?)")
                .bind(1, done.movement_ids.back())
                .bind(2, line.item_id)
                .bind(3, quantity)
                .bind(4, order_id)
                .bind(5, notes)
                .bind(6, *clock)
                .bind(7, lot)
                .bind(8, receipt_id)
                .run();
        }
        received.push_back(std::move(done));
    }

    // Runs after all lines so that each stamp carries the final stock. An item at 5 with lines of
    // 3 and 4 is stamped with 12 both times, never with 8.
    for (const ReceivedLine& line : received) {
        double stock = 0;
        {
            auto st = conn.prepare("SELECT quantity_in_stock FROM inventory_items WHERE id = ?");
            st.bind(1, line.item_id);
            if (st.step()) stock = st.real(0);
        }
        try {
            w->record_update("inventory_items", line.item_id, Json{{"quantity_in_stock", stock}});
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_STAMP_ITEM_SYNC_AFTER_RECEIPT", e);
        }
        w->log_change("inventory_items", line.item_id, "update");
        for (const std::string& id : line.movement_ids) w->log_change("inventory_transactions", id, "create");
    }
    // Needs the new movements in place, since the derivation looks at the deliveries. The order is
    // fetched after it, so the answer shows the derived status.
    derive_purchase_order_withdrawal(conn, order_id);
    w->record_update("purchase_orders", order_id, Json{{"status", "received"}});
    result.purchase_order = fetch_purchase_order(conn, order_id);
    inventory::commit_write(*w, "FAILED_COMMIT_TRANSACTION");
    return result;
}

Json get_po_receipt_conflicts(db::Pool& pool) {
    auto conn = pool.acquire();
    std::map<std::string, Json> entries;
    // Creates an order's entry on first use, so orders with nothing to report stay out of the
    // result and both passes below add to the same entry.
    auto entry = [&](const std::string& order_id) -> Json& {
        auto [it, inserted] = entries.try_emplace(order_id);
        if (inserted)
            it->second = Json{
                {"purchase_order_id", order_id}, {"differences", Json::array()}, {"cancelled_holding_stock", false}};
        return it->second;
    };
    // Item names are read only for the items that differ.
    std::map<std::string, std::optional<std::string>> names;
    // Caches misses as well: an item without a row is looked up once and shown by its id.
    auto item_name = [&](const std::string& item_id) -> std::string {
        auto [it, inserted] = names.try_emplace(item_id);
        if (inserted) {
            auto st = conn->prepare("SELECT name FROM inventory_items WHERE id = ?");
            st.bind(1, item_id);
            if (st.step()) it->second = st.text(0);
        }
        return it->second.value_or(item_id);
    };
    // Within one order and item, the receipt with the bytewise smallest id
    // counts; every other receipt is compared with it.
    auto compare = [&](const std::string& order_id, const OrderReceipts& items) {
        for (const auto& [item_id, receipts] : items) {
            const auto& [counted_id, counted_total] = *receipts.begin();
            for (auto it = std::next(receipts.begin()); it != receipts.end(); ++it) {
                const auto& [set_aside_id, set_aside_total] = *it;
                // The tolerance absorbs rounding from summing, such as 0.1 + 0.2 against 0.3. A
                // NaN difference also fails the comparison and is passed over.
                if (!(std::fabs(set_aside_total - counted_total) > kTotalTolerance)) continue;
                entry(order_id)["differences"].push_back(
                    Json{{"item_id", item_id},
                         {"item_name", item_name(item_id)},
                         {"counted_quantity", counted_total},
                         {"set_aside_quantity", set_aside_total},
                         {"counted_at", db::prefixed_id_time(counted_id).value_or("")},
                         {"set_aside_at", db::prefixed_id_time(set_aside_id).value_or("")}});
            }
        }
    };
    {
        // The receipt movements of live orders (set-aside ones included), one
        // order after another in the order of the reference index, so each
        // order's receipt totals are summed and compared before the next.
        auto st = conn->prepare(
            "SELECT t.reference_id, t.item_id, t.receipt_id, t.quantity FROM inventory_transactions t WHERE "
            "t.reference_type = 'purchase_order' AND t.transaction_type = 'add' AND t.reference_id IS NOT NULL AND "
            "t.receipt_id IS NOT NULL AND t.reference_id IN (SELECT id FROM purchase_orders WHERE "
            "COALESCE(is_deleted, 0) = 0) ORDER BY t.reference_id");
        std::string order_id;
        OrderReceipts items;
        // Relies on the ORDER BY: a changed reference_id means the previous order is complete. On
        // the first change items is still empty, so compare does nothing.
        while (st.step()) {
            std::string reference = st.text(0);
            if (reference != order_id) {
                compare(order_id, items);
                items.clear();
                order_id = std::move(reference);
            }
            // Adds up the rows a receipt was split into, so 4 and 6 in two lots match another
            // receipt's single 10.
            items[st.text(1)][st.text(2)] += st.real(3);
        }
        // The last order has no following row to trigger its comparison.
        compare(order_id, items);
    }
    {
        // Only live add movements count here, unlike in the comparison above, so a cancelled order
        // whose deliveries are all set aside is not flagged.
        auto st = conn->prepare(
            "SELECT id FROM purchase_orders WHERE COALESCE(is_deleted, 0) = 0 AND COALESCE(withdrawal, 0) >= 1 AND "
            "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_type = 'purchase_order' AND "
            "d.reference_id = purchase_orders.id AND d.transaction_type = 'add' AND COALESCE(d.is_deleted, 0) = 0) "
            "ORDER BY id");
        while (st.step()) entry(st.text(0))["cancelled_holding_stock"] = true;
    }
    // The map is keyed by order id, so the array comes out in that order whichever pass added the
    // entry.
    Json out = Json::array();
    for (auto& [id, e] : entries) out.push_back(std::move(e));
    return out;
}

}  // namespace talvenora::purchasing
