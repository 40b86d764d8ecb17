// Receiving a purchase order into stock, and the report on receipts of one
// order made on two computers.
#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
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
