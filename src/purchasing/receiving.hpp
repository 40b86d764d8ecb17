// Receiving a purchase order into stock, and the report on receipts of one
// order made on two computers.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "inventory/stock_replay.hpp"
#include "purchasing/purchase_order.hpp"

namespace talvenora::purchasing {

// A line that was not received because its item is missing or deleted.
struct SkippedLine {
    std::string item_id;
    std::string item_name;
    double quantity = 0;
};

struct ReceiveResult {
    PurchaseOrder purchase_order;
    std::vector<SkippedLine> skipped_lines;
};
// {"purchase_order": ..., "skipped_lines": [...]}
core::Json to_json(const ReceiveResult& result);

// Records, before a receipt changes them, the stock of the item and of each
// of its lots (deleted ones included) for the order, keeping a baseline that
// already exists; on the caller's transaction. LAN sync uses these to settle
// two receipts of one order made on two computers. Throws CommandError
// "recording the stock before order <id>: ..." or "recording the batches before order <id>: ...".
void record_receipt_baselines(db::Connection& conn, const std::string& order_id, const std::string& item_id);
// One baseline (lot "" for the item total), created once and kept as it is
// when it exists. Throws CommandError "recording the stock before order <id>: ...".
void insert_receipt_baseline(db::Connection& conn, const std::string& order_id, const std::string& item_id,
                             const std::string& lot_id, double value);
// The stored baseline, or none. Throws CommandError "reading the stock before order <id>: ...".
std::optional<double> read_receipt_baseline(db::Connection& conn, const std::string& order_id,
                                            const std::string& item_id, const std::string& lot_id);

// One receipt movement of an order as the settlement reads it.
struct ReceiptRow {
    std::string id;
    std::string receipt_id;
    bool is_deleted = false;  // set aside
    std::string created_at;
    double quantity = 0;
    std::optional<std::string> lot_id;
};
// The rows as the replay's receipts, in the same order.
std::vector<inventory::ReceiptEntry> copy_receipt_entries(std::span<const ReceiptRow> rows);

// Settles a purchase-order receipt movement that another computer recorded
// (already stored here), on the caller's write transaction. Of several
// receipts of one order on one item only the smallest receipt id counts; the
// live rows of the others are set aside, and when the counting receipt
// changes the item's total, its lots, the applied quantities of later out
// movements and the baselines of later receipts are re-derived by replaying
// the item's history with the old and with the new receipt rows. False, with
// nothing written, when the movement is no live receipt movement. Throws
// CommandError with the failing step's text.
bool settle_receipt_movement(db::Connection& conn, const std::string& movement_id);

// Writes one change-log row already marked synchronized:
// (connection, entity type, entity id, operation, device id, data, version).
using AppliedChangeWriter = std::function<void(db::Connection&, std::string_view, std::string_view, std::string_view,
                                               std::string_view, std::string_view, std::int64_t)>;
// After a received receipt movement was stored, settled or deleted: re-derives
// its order's withdrawal state and logs the order ("delete" when it is now
// deleted, else "update") through `write`, as coming from `device_id`.
// Nothing for a movement that is no receipt, or an order not held here.
void record_receipt_order_change(db::Connection& conn, const std::string& movement_id, const std::string& device_id,
                                 const AppliedChangeWriter& write);

// Books the order's delivery into stock once on this computer: status
// 'received', each receivable line's quantity added to its item (and to the
// item's current lot when it keeps lots), one 'add' movement per booked
// quantity under one receipt id "rc-<clock>-<uuid>" whose clock is every
// movement's created_at. Lines of 0 or less are passed over; lines of
// missing or deleted items are answered as skipped. One transaction: any
// failure leaves nothing written, and the answer is read inside it.
ReceiveResult receive_order_into_stock(db::Pool& pool, const std::string& order_id);

// Orders with receipts whose quantities differ from the counted (earliest)
// receipt, and withdrawn orders still holding live received stock, by order id.
core::Json get_po_receipt_conflicts(db::Pool& pool);

}  // namespace talvenora::purchasing
