// Receiving an order into stock: once, line by line, into the item's current
// lot, under one receipt id; and what concurrent receipts and deletes leave.
#include <atomic>
#include <regex>
#include <thread>

#include "purchasing_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ReceivingTest = PurchasingTest;

// Receives orders through the command and checks what reaches the stock, the ledger and the
// baselines. An order is saved first, then receive turns its stored lines into add movements under
// one receipt id and answers with the order and the lines it had to skip. The ledger is read back
// as text by order_movements, so quantity, lot and note are compared in one go. The last two tests
// send commands from several threads at one order and accept any winner, provided that stock and
// order agree with it.
const char* const kAlready = "This purchase order has already been received.";
// Given where the status does not tell the reason, as for an order with withdrawal 1 that still
// says draft.
const char* const kNoLonger = "This purchase order can no longer be received.";

// "<kind> <quantity> <lot or -> <notes>" of the order's movements, oldest first.
std::vector<std::string> order_movements(db::Pool& pool, const std::string& order) {
    auto conn = pool.acquire();
    // Sorted by rowid, the order of insertion, because the rows of one receipt share the same
    // created_at and could not be told apart by it.
    auto st = conn->prepare(
        "SELECT transaction_type, quantity, COALESCE(lot_id, '-'), notes FROM inventory_transactions WHERE "
        "reference_id = ? ORDER BY rowid");
    st.bind(1, order);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.text(0) + " " + core::shortest_decimal(st.real(1)) + " " + st.text(2) + " " + st.text(3));
    return out;
}

TEST_F(ReceivingTest, TwoLinesOfOneItemShareOneReceipt) {
    const std::string a = item({{"name", "Gloves"}, {"quantity_in_stock", 10}});
    const std::int64_t version_before = version("inventory_items", a);
    const std::string id = order_id(Json::array({line(a, 5, "Gloves"), line(a, 3, "Gloves")}), {{"status", "ordered"}});
    const Json reply = receive(id);

    EXPECT_EQ(reply["skipped_lines"], Json::array());
    EXPECT_EQ(reply["purchase_order"]["status"], "received");
    EXPECT_EQ(reply["purchase_order"]["has_delivery"], true);
    EXPECT_FALSE(reply["purchase_order"]["received_date"].is_null());
    EXPECT_EQ(stock(a), 18);
    EXPECT_EQ(order_movements(pool(), id), (std::vector<std::string>{"add 5 - Received PO", "add 3 - Received PO"}));
    // Two counts joined as text and read back as a number: 1 and 1 give 11, so both rows have the
    // same receipt id and the same time.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT receipt_id) || COUNT(DISTINCT created_at) FROM inventory_transactions "
                      "WHERE reference_id = '" +
                      id + "'"),
              11);
    const std::string receipt =
        sql_text("SELECT receipt_id FROM inventory_transactions WHERE reference_id = '" + id + "'");
    const std::string clock =
        sql_text("SELECT created_at FROM inventory_transactions WHERE reference_id = '" + id + "'");
    // The time part has a fixed width, down to nine decimals. Compared bytewise, as the settlement
    // does, the id with the earlier time therefore sorts first.
    EXPECT_TRUE(
        std::regex_match(receipt, std::regex("rc-\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z-[0-9a-f-]{36}")))
        << receipt;
    // Three characters skip the rc- prefix. What follows must begin with the created_at of the
    // rows, so the id and the rows carry the same time.
    EXPECT_EQ(receipt.substr(3, clock.size()), clock);
    // The baseline is the stock before the first line; the item is stamped once per line.
    EXPECT_EQ(real("SELECT value_before FROM po_receipt_baselines WHERE purchase_order_id = '" + id +
                   "' AND item_id = '" + a + "' AND lot_id = ''"),
              10);
    EXPECT_EQ(version("inventory_items", a), version_before + 2);
    // Each movement is logged for sync as a create of its own, hence two for the two lines.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'create' AND entity_id IN (SELECT id FROM "
                      "inventory_transactions WHERE reference_id = '" +
                      id + "')"),
              2);

    const std::string before = fingerprint();
    // A received status is answered before the ledger is considered. An order that has a delivery
    // but does not say received gets a different sentence, as RefusalsWriteNothing shows.
    EXPECT_EQ(error("receive_purchase_order", {{"id", id}}), kAlready);
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(ReceivingTest, LinesOfNothingMissingOrDeletedItemsAreSkippedOrPassedOver) {
    const std::string kept = item({{"name", "Gauze"}});
    const std::string named = item({{"name", "Old syringes"}});
    const std::string blank = item({{"name", "Masks"}});
    ok("delete_inventory_item", {{"id", named}});
    ok("delete_inventory_item", {{"id", blank}});
    // The row of the deleted item stays but no longer offers a usable name, which forces the
    // fallback to the name in the order line.
    sql("UPDATE inventory_items SET name = '   ' WHERE id = '" + blank + "'");
    const std::string id = order_id(Json::array({
                                        line(kept, 0),
                                        line(kept, 4),
                                        line("no-such-item", 2, "Ghost"),
                                        line("no-such-item-2", 1),
                                        line("no-such-item-3", 1, " "),
                                        line(named, 3, "Syringes (old name)"),
                                        line(blank, 5, "Masks"),
                                        line(blank, 6),
                                    }),
                                    {{"vendor", "Acme"}});
    // A negative line is refused when an order is saved; one stored earlier is passed over.
    sql("UPDATE purchase_orders SET lines = json_insert(lines, '$[#]', json('{\"item_id\":\"" + kept +
        "\",\"quantity\":-2.0}')) WHERE id = '" + id + "'");
    const Json reply = receive(id);
    // The name reported is the item's own if it is not blank, then the one in the line, then the
    // id. So named shows Old syringes and not the line's text, while blank shows Masks and, where
    // the line has no name, its id. For an unknown item a name of one space is passed on as it is.
    EXPECT_EQ(reply["skipped_lines"], Json::parse(R"([
        {"item_id":"no-such-item","item_name":"Ghost","quantity":2.0},
        {"item_id":"no-such-item-2","item_name":"no-such-item-2","quantity":1.0},
        {"item_id":"no-such-item-3","item_name":" ","quantity":1.0},
        {"item_id":")" + named + R"(","item_name":"Old syringes","quantity":3.0},
        {"item_id":")" + blank + R"(","item_name":"Masks","quantity":5.0},
        {"item_id":")" + blank + R"(","item_name":")" +
                                                  blank + R"(","quantity":6.0}])"));
    // Of nine lines one is booked. Those of 0 and -2 are passed over without a report, and the
    // other six appear as skipped. The vendor is added to the note in brackets when the order has
    // one.
    EXPECT_EQ(order_movements(pool(), id), std::vector<std::string>{"add 4 - Received PO (Acme)"});
    EXPECT_EQ(stock(kept), 4);
    EXPECT_EQ(stock(named), 0);
}

TEST_F(ReceivingTest, StockGoesIntoTheCurrentLotOrWithoutOne) {
    // Fixes the day against which the expiry dates below are judged: old and gone are past theirs,
    // cur is not.
    pin_day("2026-06-01");
    const std::string plain = item({{"name", "Bibs"}});
    const std::string expired = item({{"name", "Anesthetic"}});
    // The item tracks lots but has just an expired one, so its stock has to come in without a lot.
    sql("UPDATE inventory_items SET tracks_lots = 1 WHERE id = '" + expired + "'");
    lot("old", expired, 0, "2026-01-01");
    const std::string current = item({{"name", "Composite"}});
    lot("cur", current, 2, "2027-01-01");
    lot("gone", current, 0, "2026-02-01");
    const std::string id = order_id(Json::array({line(plain, 3), line(expired, 4), line(current, 5)}));
    receive(id);
    EXPECT_EQ(order_movements(pool(), id),
              (std::vector<std::string>{"add 3 - Received PO", "add 4 - Received PO", "add 5 cur Received PO"}));
    EXPECT_EQ(lot_quantity("cur"), 7);
    EXPECT_EQ(lot_quantity("old"), 0);
    // Every lot's quantity before the receipt is kept beside the item's total.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM po_receipt_baselines WHERE purchase_order_id = '" + id + "'"), 6);
    EXPECT_EQ(real("SELECT value_before FROM po_receipt_baselines WHERE lot_id = 'cur'"), 2);
}

TEST_F(ReceivingTest, RefusalsWriteNothing) {
    const std::string a = item({{"name", "Floss"}});
    const std::string cancelled = order_id(Json::array({line(a, 1)}), {{"status", "cancelled"}});
    const std::string withdrawn = order_id(Json::array({line(a, 1)}));
    // The status stays draft, so the withdrawal alone has to stop the receipt.
    sql("UPDATE purchase_orders SET withdrawal = 1 WHERE id = '" + withdrawn + "'");
    const std::string delivered = order_id(Json::array({line(a, 1)}));
    // Here too the status stays draft, and it is the row in the ledger that stops the receipt.
    delivery(delivered, a, 1);
    const std::string set_aside = order_id(Json::array({line(a, 1)}));
    // A delivery that was set aside blocks a new receipt just like a live one.
    delivery(set_aside, a, 1, true);
    const std::string corrupt = order_id(Json::array({line(a, 1)}));
    // Valid JSON, but the item_id is a number and the quantity is absent, so it cannot be read as
    // order lines.
    sql("UPDATE purchase_orders SET lines = '[{\"item_id\": 7}]' WHERE id = '" + corrupt + "'");
    const std::string received = order_id(Json::array(), {{"status", "received"}});

    const std::string recorded =
        "This purchase order's delivery is already recorded here, so it cannot be received again.";
    const std::string before = fingerprint();
    struct Case {
        std::string id, text;
    } cases[] = {
        {cancelled, "This purchase order was cancelled and cannot be received."},
        {withdrawn, kNoLonger},
        {delivered, recorded},
        {set_aside, recorded},
        {received, kAlready},
        {"no-such-order", "Purchase order not found"},
    };
    for (const Case& c : cases) EXPECT_EQ(error("receive_purchase_order", {{"id", c.id}}), c.text) << c.id;
    // Compared by its beginning, because the detail of the read error follows the colon.
    const std::string corrupted = error("receive_purchase_order", {{"id", corrupt}});
    EXPECT_TRUE(corrupted.starts_with("Purchase order line items could not be read (data may be corrupted): "))
        << corrupted;
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(ReceivingTest, AnEmptyOrderBecomesReceivedWithoutMovements) {
    const std::string id = order_id(Json::array());
    const Json reply = receive(id);
    EXPECT_EQ(reply["skipped_lines"], Json::array());
    EXPECT_EQ(reply["purchase_order"]["status"], "received");
    EXPECT_FALSE(reply["purchase_order"]["received_date"].is_null());
    // Without a movement there is no delivery, so received comes from the command itself and not
    // from the ledger.
    EXPECT_EQ(reply["purchase_order"]["has_delivery"], false);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = '" + id + "'"), 0);
}

TEST_F(ReceivingTest, EightConcurrentReceiptsBookTheStockOnce) {
    const std::string a = item({{"name", "Cups"}, {"quantity_in_stock", 1}});
    const std::string id = order_id(Json::array({line(a, 6)}), {{"status", "ordered"}});
    std::atomic<int> succeeded{0};
    // One slot per thread, sized before the threads start, so each writes to its own string
    // without a lock. The shared count of successes is atomic instead.
    std::vector<std::string> refusals(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Uses call, which hands back either kind of answer, because it is open which thread
            // will win.
            core::Answer r = call("receive_purchase_order", {{"id", id}});
            if (r.ok)
                ++succeeded;
            else
                refusals[i] = r.value.get<std::string>();
        });
    // The refusals may be read only after the joins, when no thread can still be writing.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    for (const std::string& r : refusals) {
        // The slot of the winner stays empty and is passed over.
        if (!r.empty()) {
            EXPECT_TRUE(r == kAlready || r == kNoLonger) << r;
        }
    }
    // One receipt gives 1 + 6 = 7, whereas eight of them would give 49.
    EXPECT_EQ(stock(a), 7);
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) || COUNT(DISTINCT receipt_id) FROM inventory_transactions WHERE reference_id = '" +
                id + "'"),
        11);
}

TEST_F(ReceivingTest, AReceiptRacingADeleteEndsOneWayOrTheOther) {
    const std::string a = item({{"name", "Tips"}});
    for (int round = 0; round < 6; ++round) {
        const std::string id = order_id(Json::array({line(a, 2)}));
        // The item is shared by the rounds and gains 2 whenever the receipt wins, so the starting
        // stock is read anew each time.
        const double before = stock(a);
        core::Answer received, deleted;
        std::thread r([&] { received = call("receive_purchase_order", {{"id", id}}); });
        std::thread d([&] { deleted = call("delete_purchase_order", {{"id", id}}); });
        r.join();
        d.join();
        // Exactly one of the two must succeed. If both did, stock would be booked for a deleted
        // order; if neither did, the order would be stuck between them.
        ASSERT_NE(received.ok, deleted.ok) << received.value.dump() << " / " << deleted.value.dump();
        if (received.ok) {
            EXPECT_EQ(deleted.value,
                      "This purchase order already has a delivery recorded, so it cannot be deleted. If "
                      "the stock is wrong, correct it with Adjust Stock.");
            EXPECT_EQ(state(id), "received 0 0");
            EXPECT_EQ(stock(a), before + 2);
        } else {
            // The delete came first, and the wording may point either to the cancelled status or
            // to the withdrawal.
            const std::string text = received.value.get<std::string>();
            EXPECT_TRUE(text == kNoLonger || text == "This purchase order was cancelled and cannot be received.")
                << text;
            // The same state as after a delete without a rival, and the stock is unchanged, so the
            // refused receipt booked nothing.
            EXPECT_EQ(state(id), "cancelled 2 1");
            EXPECT_EQ(stock(a), before);
        }
    }
}

}  // namespace
