// Receipts of one order made on two computers meeting over sync: which one
// counts, and the stock, batches, applied quantities and later baselines
// that follow it.
#include "db/sqlite.hpp"
#include "inventory/ledger.hpp"
#include "purchasing/receiving.hpp"
#include "purchasing_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;

namespace {

// Checks what becomes of stock, lots and baselines when two receipts of one order meet. A movement
// is first stored by row without being applied, then settle hands it to the settlement and, if
// that declines, to the ordinary ledger step. The order of the settle calls is therefore the order
// of arrival. Of two receipts the one with the bytewise smaller id counts, and the rows of the
// other are marked is_deleted. Item it and lot L start at zero, so the figures are sums of the
// movements unless a test sets its own start.
class ReceiptSettlementTest : public PurchasingTest {
protected:
    void SetUp() override {
        // Has to run first, since the inserts below need the database that the base class sets up.
        PurchasingTest::SetUp();
        sql("INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('it', 'Composite', 0)");
        lot("L", "it", 0, "");
    }
    // A stored movement row as the apply pipeline leaves it (checks off, so a
    // peer's bad quantity can be stored too).
    void row(const std::string& id, const std::string& kind, double quantity, const std::string& order = "",
             const std::string& receipt = "", const std::string& lot_id = "") {
        auto conn = pool().acquire();
        conn->execute("PRAGMA ignore_check_constraints = ON");
        // An empty text means no value and is bound as NULL, so a plain use is tied to no order,
        // receipt or lot.
        auto opt = [](const std::string& s) { return s.empty() ? std::optional<std::string>() : std::optional(s); };
        conn->prepare(
                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, "
                "reference_id, receipt_id, lot_id, created_at) VALUES (?, 'it', ?, ?, ?, ?, ?, ?, "
                "'2026-02-01T10:00:00Z')")
            .bind(1, id)
            .bind(2, kind)
            .bind(3, quantity)
            .bind(4, order.empty() ? std::optional<std::string>() : std::optional<std::string>("purchase_order"))
            .bind(5, opt(order))
            .bind(6, opt(receipt))
            .bind(7, opt(lot_id))
            .run();
        conn->execute("PRAGMA ignore_check_constraints = OFF");
    }
    // Settles (or, for a non-receipt, applies) on one write transaction: "settled", "not a receipt" or the error.
    std::string settle(const std::string& id) {
        auto conn = pool().acquire();
        db::Transaction tx(*conn);
        try {
            const bool settled = purchasing::settle_receipt_movement(*conn, id);
            // False means that the settlement has not booked the row, so it is up to the caller to
            // apply it.
            if (!settled) inventory::apply_inventory_movement(*conn, id);
            tx.commit();
            return settled ? "settled" : "not a receipt";
        } catch (const std::exception& e) {
            // Leaving this way skips the commit, so what the failed settlement wrote is dropped
            // with tx.
            return e.what();
        }
    }
    // Receipt ids of the order's rows that still count, sorted and joined by commas, or an empty
    // text if there are none. A receipt with several rows would appear once for each.
    std::string live(const std::string& order) {
        return sql_text(
            "SELECT COALESCE(group_concat(receipt_id, ','), '') FROM (SELECT receipt_id FROM "
            "inventory_transactions WHERE reference_id = '" +
            order + "' AND is_deleted = 0 ORDER BY receipt_id)");
    }
    // The quantity held before the order's receipt. An empty lot_id asks for the item's total, any
    // other for that lot.
    double baseline(const std::string& order, const std::string& lot_id) {
        return real("SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = '" + order +
                    "' AND lot_id = '" + lot_id + "'");
    }
};

TEST_F(ReceiptSettlementTest, NonReceiptsAndSetAsideRowsAreLeftToTheCaller) {
    row("use", "use", 1);
    row("aside", "add", 4, "po-1", "rc-1");
    sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = 'aside'");
    const std::string before = fingerprint();
    auto conn = pool().acquire();
    // Called directly and not through settle, which would go on to apply the movement after a
    // false.
    EXPECT_FALSE(purchasing::settle_receipt_movement(*conn, "use"));
    EXPECT_FALSE(purchasing::settle_receipt_movement(*conn, "aside"));
    EXPECT_FALSE(purchasing::settle_receipt_movement(*conn, "missing"));
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(ReceiptSettlementTest, FirstReceiptRecordsBaselinesThenCountsOnce) {
    sql("UPDATE inventory_items SET quantity_in_stock = 5");
    sql("UPDATE inventory_lots SET quantity = 2");
    lot("M", "it", 1, "");
    row("r1", "add", 10, "po-1", "rc-5", "L");
    EXPECT_EQ(settle("r1"), "settled");
    EXPECT_EQ(stock("it"), 15);
    EXPECT_EQ(lot_quantity("L"), 12);
    // Baselines hold what was there before the 10 came in: 15 - 10 = 5 for the item and 12 - 10 =
    // 2 for L. M has one too, although nothing goes into it.
    EXPECT_EQ(baseline("po-1", ""), 5);
    EXPECT_EQ(baseline("po-1", "L"), 2);
    EXPECT_EQ(baseline("po-1", "M"), 1);
    // A second receipt with a larger id is set aside; nothing moves.
    row("r2", "add", 7, "po-1", "rc-9", "L");
    EXPECT_EQ(settle("r2"), "settled");
    EXPECT_EQ(live("po-1"), "rc-5");
    EXPECT_EQ(stock("it"), 15);
    EXPECT_EQ(lot_quantity("L"), 12);
}

TEST_F(ReceiptSettlementTest, SmallerReceiptArrivingLaterTakesOverAndShiftsLaterBaselines) {
    row("b", "add", 10, "po-1", "rc-b", "L");
    EXPECT_EQ(settle("b"), "settled");
    row("use", "use", 6, "", "", "L");
    EXPECT_EQ(settle("use"), "not a receipt");
    row("x", "add", 5, "po-2", "rc-x");
    EXPECT_EQ(settle("x"), "settled");
    // The item stands at 10 - 6 + 5 = 9. The receipt of po-2 names no lot, so L stays at 4, and 4
    // is also what po-2 found before it for both the item and L.
    ASSERT_EQ(stock("it"), 9);
    ASSERT_EQ(baseline("po-2", ""), 4);
    ASSERT_EQ(baseline("po-2", "L"), 4);

    row("a", "add", 4, "po-1", "rc-a", "L");
    ::testing::internal::CaptureStderr();
    // rc-a sorts before rc-b, so the later arrival takes the order over. The report gives
    // quantities in its brackets, 10 against 4, while the 1 is a number of rows.
    EXPECT_EQ(settle("a"), "settled");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[sync] purchase order po-1: receipt rc-a counts, 1 row(s) of an earlier-held receipt set aside (10 "
              "set aside, 4 counted)\n");
    EXPECT_EQ(live("po-1"), "rc-a");
    // Replayed from the baseline 0: 4 in, the use of 6 finds only 4, then po-2's 5.
    EXPECT_EQ(stock("it"), 5);
    // What the use really took is kept apart from its quantity of 6, so the stock stops at zero
    // and does not fall to -2.
    EXPECT_EQ(sql_text("SELECT applied_quantity FROM inventory_transactions WHERE id = 'use'"), "4.0");
    EXPECT_EQ(lot_quantity("L"), 0);
    // The replay moves the baselines of later receipts along, here from 4 to 0. The baseline of
    // po-1 is the starting point of the replay and stays as it was.
    EXPECT_EQ(baseline("po-2", ""), 0);
    EXPECT_EQ(baseline("po-2", "L"), 0);
    EXPECT_EQ(baseline("po-1", ""), 0);
}

TEST_F(ReceiptSettlementTest, EqualReceiptsExchangingRolesMoveOnlyTheFlags) {
    // Bytewise, rc-10 sorts before rc-2.
    row("two", "add", 3, "po-1", "rc-2", "L");
    EXPECT_EQ(settle("two"), "settled");
    row("ten", "add", 3, "po-1", "rc-10", "L");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settle("ten"), "settled");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(live("po-1"), "rc-10");
    // One receipt of 3 replaces another of 3, so the stock remains 3; counting both would give 6.
    EXPECT_EQ(stock("it"), 3);
    EXPECT_EQ(lot_quantity("L"), 3);
}

TEST_F(ReceiptSettlementTest, NegativeReceiptIsRefused) {
    // The row can be stored because row turns the check constraints off, so the refusal has to
    // come from the settlement.
    row("neg", "add", -4, "po-1", "rc-1");
    EXPECT_EQ(settle("neg"),
              "refusing a movement of -4 for item it: a quantity is a count of things and cannot be negative");
    EXPECT_EQ(stock("it"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM po_receipt_baselines"), 0);
}

TEST_F(ReceiptSettlementTest, OrderChangeIsLoggedOnlyForAReceiptOfAHeldOrder) {
    const std::string order = order_id(core::Json::array({line("it", 2)}));
    row("rec", "add", 2, order, "rc-1");
    row("use", "use", 1);
    row("orphan", "add", 2, "po-missing", "rc-1");
    std::vector<std::string> logged;
    const purchasing::AppliedChangeWriter writer = [&](db::Connection&, std::string_view type, std::string_view id,
                                                       std::string_view op, std::string_view device,
                                                       std::string_view data, std::int64_t version) {
        // Joins the arguments into one line, so a single comparison covers type, id, operation,
        // device, data and version.
        logged.push_back(std::string(type) + " " + std::string(id) + " " + std::string(op) + " " + std::string(device) +
                         " " + std::string(data) + " " + std::to_string(version));
    };
    auto conn = pool().acquire();
    // The first is no receipt, orphan names an order that has no row, and missing is no movement
    // at all. They come before rec and must add nothing.
    for (const char* id : {"use", "orphan", "missing", "rec"})
        purchasing::record_receipt_order_change(*conn, id, "dev-b", writer);
    ASSERT_EQ(logged.size(), 1u);
    // The version is read after the call, so the logged number must be the one the order row ends
    // up with.
    EXPECT_EQ(logged[0],
              "purchase_order " + order + " update dev-b {} " + std::to_string(version("purchase_orders", order)));
    // Withdrawn and no longer holding delivered stock, the order is now deleted and logged so.
    sql("UPDATE purchase_orders SET withdrawal = 2 WHERE id = '" + order + "'");
    // The movement is set aside but still leads to its order, so the change of the order is
    // recorded all the same.
    sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = 'rec'");
    purchasing::record_receipt_order_change(*conn, "rec", "dev-b", writer);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].substr(0, logged[1].find(" dev-b")), "purchase_order " + order + " delete");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM purchase_orders WHERE id = '" + order + "'"), 1);
}

}  // namespace
