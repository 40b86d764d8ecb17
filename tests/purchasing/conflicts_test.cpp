// The receipt-conflict report over receipts written straight into the ledger
// with chosen clocks, as two computers' receipts of one order look after they met.
#include "purchasing_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ConflictsTest = PurchasingTest;

// Builds an id such as "rc-2026-02-01T10:00:00.000000000Z-aaaaaaaa-0000-4000-8000-000000000000".
// The clock follows the prefix at a fixed width, so sorting ids as text sorts them by time; the
// tag separates receipts with equal clocks.
std::string receipt(const std::string& clock, char tag) {
    return "rc-" + clock + "-" + std::string(8, tag) + "-0000-4000-8000-000000000000";
}
const std::string kEarly = "2026-02-01T10:00:00.000000000Z";
const std::string kLate = "2026-02-01T11:00:00.000000000Z";
const std::string kLater = "2026-02-01T12:00:00.000000000Z";

// One expected entry of the report. "Counted" is the earliest receipt and "set aside" the later
// one compared with it; neither follows the flag passed to delivery.
Json difference(const std::string& item_id, const std::string& name, double counted, double set_aside,
                const std::string& counted_at, const std::string& set_aside_at) {
    return {{"item_id", item_id},          {"item_name", name},
            {"counted_quantity", counted}, {"set_aside_quantity", set_aside},
            {"counted_at", counted_at},    {"set_aside_at", set_aside_at}};
}

// An excess of 1e-10 over 10 is within the tolerance for fractional quantities, so the two
// receipts agree. The second order has been received once only and has nothing to be compared
// with.
TEST_F(ConflictsTest, NothingToReportIsAnEmptyList) {
    const std::string a = item({{"name", "Gloves"}});
    const std::string po = order_id(Json::array({line(a, 10)}));
    delivery(po, a, 10, false, receipt(kEarly, 'a'));
    delivery(po, a, 10 + 1e-10, true, receipt(kLate, 'b'));
    const std::string other = order_id(Json::array({line(a, 1)}));
    receive(other);
    EXPECT_EQ(ok("get_po_receipt_conflicts"), Json::array());
}

// Quantities are added up per receipt and item before comparing: 6 from the lot and 4 without one
// make 10. The second receipt's 8 differs and is reported; the third holds 10 again and is not.
TEST_F(ConflictsTest, DifferingReceiptsAreComparedWithTheEarliest) {
    const std::string a = item({{"name", "Gloves"}});
    const std::string b = item({{"name", "Gauze"}});
    const std::string c = item({{"name", "Bibs"}});
    const std::string po = order_id(Json::array({line(a, 10), line(b, 4), line(c, 1)}));
    // The earlier receipt (10 of a, split over a lot and no lot) was set aside by sync; it still counts.
    lot("la", a, 0, "2030-01-01");
    delivery(po, a, 6, true, receipt(kEarly, 'a'), "la");
    delivery(po, a, 4, true, receipt(kEarly, 'a'));
    delivery(po, a, 8, false, receipt(kLate, 'b'));
    delivery(po, a, 10, false, receipt(kLater, 'c'));
    // b: both receipts agree; c: only one receipt holds it.
    delivery(po, b, 4, true, receipt(kEarly, 'a'));
    delivery(po, b, 4, false, receipt(kLate, 'b'));
    delivery(po, c, 1, false, receipt(kLate, 'b'));
    // A movement without a receipt id is not a receipt.
    delivery(po, a, 50, false);

    // The order was never withdrawn, so its live stock does not raise the flag.
    const Json expected = Json::array({{{"purchase_order_id", po},
                                        {"differences", Json::array({difference(a, "Gloves", 10, 8, kEarly, kLate)})},
                                        {"cancelled_holding_stock", false}}});
    EXPECT_EQ(ok("get_po_receipt_conflicts"), expected);
}

// Each later receipt is held against the first, not against the one before it: 5 with 3 and 5 with
// 7, but no entry for 3 with 7.
TEST_F(ConflictsTest, ThreeReceiptsGiveTwoDifferencesAgainstTheFirst) {
    const std::string a = item({{"name", "Masks"}});
    const std::string po = order_id(Json::array({line(a, 5)}));
    delivery(po, a, 5, false, receipt(kEarly, 'a'));
    delivery(po, a, 3, true, receipt(kLate, 'b'));
    delivery(po, a, 7, true, receipt(kLater, 'c'));
    const Json result = ok("get_po_receipt_conflicts");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["differences"],
              Json::array({difference(a, "Masks", 5, 3, kEarly, kLate), difference(a, "Masks", 5, 7, kEarly, kLater)}));
}

// Four orders separate the two reasons for a report: receipts that differ, and a withdrawn order
// that still holds stock not set aside.
TEST_F(ConflictsTest, WithdrawnOrdersHoldingLiveStockAreFlaggedOnce) {
    const std::string a = item({{"name", "Floss"}});
    const std::string b = item({{"name", "Resin"}});
    // Ids chosen so the report's order is known.
    auto make = [&](const std::string& id, int withdrawal, int deleted) {
        // Written straight to the table to choose the id, the withdrawal value and the deleted
        // mark. The order has no lines, so the items in the report come from the deliveries alone.
        sql("INSERT INTO purchase_orders (id, status, lines, withdrawal, is_deleted) VALUES ('" + id +
            "', 'cancelled', '[]', " + std::to_string(withdrawal) + ", " + std::to_string(deleted) + ")");
    };
    // A single receipt leaves nothing to compare; the order is listed for its live stock, with an
    // empty list of differences.
    make("po-1-cancelled", 1, 0);
    delivery("po-1-cancelled", a, 2, false, receipt(kEarly, 'a'));
    make("po-2-kept", 2, 0);
    delivery("po-2-kept", a, 9, false, receipt(kEarly, 'a'));
    delivery("po-2-kept", a, 3, false, receipt(kLate, 'b'));
    // Its receipts differ, 9 against 1, and hold live stock, yet a deleted order must not appear
    // at all.
    make("po-3-deleted", 2, 1);
    delivery("po-3-deleted", a, 9, false, receipt(kEarly, 'a'));
    delivery("po-3-deleted", a, 1, false, receipt(kLate, 'b'));
    // All its deliveries are set aside, so 4 against 2 is reported but the flag stays false.
    make("po-4-only-set-aside", 1, 0);
    delivery("po-4-only-set-aside", b, 4, true, receipt(kEarly, 'a'));
    delivery("po-4-only-set-aside", b, 2, true, receipt(kLate, 'b'));

    const Json expected = Json::array({
        {{"purchase_order_id", "po-1-cancelled"}, {"differences", Json::array()}, {"cancelled_holding_stock", true}},
        {{"purchase_order_id", "po-2-kept"},
         {"differences", Json::array({difference(a, "Floss", 9, 3, kEarly, kLate)})},
         {"cancelled_holding_stock", true}},
        {{"purchase_order_id", "po-4-only-set-aside"},
         {"differences", Json::array({difference(b, "Resin", 4, 2, kEarly, kLate)})},
         {"cancelled_holding_stock", false}},
    });
    EXPECT_EQ(ok("get_po_receipt_conflicts"), expected);
}

TEST_F(ConflictsTest, AMissingItemOrClocklessReceiptIsStillReported) {
    const std::string a = item({{"name", "Cement"}});
    const std::string po = order_id(Json::array({line(a, 5)}));
    // This id has no "rc-" prefix and no clock to read, so its time is reported as an empty text.
    delivery(po, a, 5, false, "legacy-receipt");
    delivery(po, a, 2, false, receipt(kLate, 'b'));
    {
        auto conn = pool().acquire();
        // The deliveries still refer to the item, so its row can be deleted only with foreign keys
        // off. SQLite keeps this setting per connection, and the connection comes from a pool, so
        // it is switched on again before others use it. With the row gone, the report shows the
        // item's id in place of its name.
        conn->execute("PRAGMA foreign_keys = OFF");
        conn->prepare("DELETE FROM inventory_items WHERE id = ?").bind(1, a).run();
        conn->execute("PRAGMA foreign_keys = ON");
    }
    // "legacy-receipt" sorts before "rc-...", so it is the counted one.
    EXPECT_EQ(ok("get_po_receipt_conflicts")[0]["differences"], Json::array({difference(a, a, 5, 2, "", kLate)}));
}

}  // namespace
