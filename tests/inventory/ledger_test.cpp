// The stock movement ledger: adjust_stock with and without lots, its refusals,
// and voiding movements.
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using LedgerTest = InventoryTest;

// Using 9 from a stock of 10 splits by expiry date: lot A gives its 3 first because it expires a
// month before B, B gives its 4, and the remaining 9 - 3 - 4 = 2 is recorded without a lot. The
// item's total still drops by the full 9, to 1.
TEST_F(LedgerTest, WorkedExampleDrawsFirstExpiringLotsAndRecordsTheRest) {
    // The date is pinned because whether a lot may be drawn on depends on the current day; on a
    // real clock A and B would in time count as expired and the split would change.
    pin_day("2026-01-15");
    const std::string id = item({{"name", "Anesthetic"}, {"quantity_in_stock", 10}});
    lot("A", id, 3, "2026-03-31");
    lot("B", id, 4, "2026-04-30");
    ::testing::internal::CaptureStderr();
    Json after = adjust(id, "use", 9);
    // Reading the captured text also ends the capture, so it has to follow the adjustment and is
    // kept in a variable for the checks below.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after["quantity_in_stock"], 1.0);
    EXPECT_NE(err.find("[inventory] 2 of " + id + " came from stock with no unexpired lot to draw on"),
              std::string::npos);
    EXPECT_EQ(lot_quantity("A"), 0);
    EXPECT_EQ(lot_quantity("B"), 0);
    // Each row reads as kind, quantity and lot, with a dash where the movement names no lot. The
    // item's opening stock has a row of its own, which is why the list starts with "initial 10 -".
    EXPECT_EQ(ledger(id), (std::vector<std::string>{"initial 10 -", "use 3 A", "use 4 B", "use 2 -"}));
    // The three "use" rows come from one request and carry one timestamp, so a single distinct
    // value is expected however many rows the split made.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT created_at) FROM inventory_transactions WHERE item_id = '" + id +
                      "' AND transaction_type = 'use'"),
              1);
}

// Each case starts a new item at 10. Incoming kinds with lots go to the current lot A; "remove"
// draws on A but not on expired X, so 5 becomes 4 from A and 1 without a lot; "expired" draws on X
// alone, so 5 becomes 3 from X and 2 without a lot. "adjustment" sets the total to the given
// figure and leaves both lots as they were.
TEST_F(LedgerTest, EveryKindWithAndWithoutLots) {
    pin_day("2026-01-15");
    struct Case {
        const char* kind;
        double quantity;
        // When false the item gets no lots, and the -1 values in the two lot columns are fillers
        // that are not compared.
        bool lots;
        double stock_after;
        std::vector<std::string> new_rows;
        double lot_a, lot_x;  // current lot A (2026-06-30, 4), expired lot X (2026-01-01, 3)
    } cases[] = {
        {"add", 2, false, 12, {"add 2 -"}, -1, -1},
        {"restock", 2, true, 12, {"restock 2 A"}, 6, 3},
        {"return", 1.5, true, 11.5, {"return 1.5 A"}, 5.5, 3},
        {"remove", 5, true, 5, {"remove 4 A", "remove 1 -"}, 0, 3},
        {"waste", 1, false, 9, {"waste 1 -"}, -1, -1},
        {"expired", 5, true, 5, {"expired 3 X", "expired 2 -"}, 4, 0},
        {"adjustment", 7, true, 7, {"adjustment 7 -"}, 4, 3},
        {"remove", 0, false, 10, {"remove 0 -"}, -1, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = item({{"name", std::string("Item ") + c.kind}, {"quantity_in_stock", 10}});
        // The counter keeps lot ids distinct across cases, since all of them share one database
        // within this test.
        const std::string a = "A" + std::to_string(++n), x = "X" + std::to_string(n);
        if (c.lots) {
            lot(a, id, 4, "2026-06-30");
            lot(x, id, 3, "2026-01-01");
        }
        Json after = adjust(id, c.kind, c.quantity);
        EXPECT_EQ(after["quantity_in_stock"], c.stock_after) << c.kind << " " << after.dump();
        auto rows = ledger(id);
        rows.erase(rows.begin());  // the opening stock
        // The reference lets the loop rewrite the rows in place: in the second case "restock 2 A2"
        // becomes "restock 2 A". Matching on the leading space ties the test to the whole lot id.
        for (auto& r : rows) {     // lot ids of this case back to the table's names
            if (r.ends_with(" " + a)) r = r.substr(0, r.size() - a.size()) + "A";
            if (r.ends_with(" " + x)) r = r.substr(0, r.size() - x.size()) + "X";
        }
        EXPECT_EQ(rows, c.new_rows) << c.kind;
        if (c.lots) {
            EXPECT_DOUBLE_EQ(lot_quantity(a), c.lot_a) << c.kind;
            EXPECT_DOUBLE_EQ(lot_quantity(x), c.lot_x) << c.kind;
        }
    }
}

// An item flagged as tracking lots but having none still moves stock: the use of 2 is written as
// one row without a lot, and the warning on stderr is given for the full 2. As the item is created
// without a quantity, its ledger has no "initial" row.
TEST_F(LedgerTest, TrackedItemWithoutLotsRecordsOneMovementWithoutLot) {
    const std::string id = item({{"name", "Tracked"}});
    sql("UPDATE inventory_items SET tracks_lots = 1 WHERE id = '" + id + "'");
    adjust(id, "add", 5);
    ::testing::internal::CaptureStderr();
    adjust(id, "use", 2);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[inventory] 2 of " + id), std::string::npos);
    EXPECT_EQ(ledger(id), (std::vector<std::string>{"add 5 -", "use 2 -"}));
    EXPECT_EQ(stock(id), 3);
}

TEST_F(LedgerTest, RefusalsAreExactAndWriteNothing) {
    const std::string id = item({{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    // Reserving 8 of the 10 leaves 2 that can be removed, and makes 8 the lowest level an
    // adjustment may set.
    sql("UPDATE inventory_items SET reserved_quantity = 8 WHERE id = '" + id + "'");
    struct Case {
        const char* kind;
        double quantity;
        std::string item_id;
        const char* text;
    } cases[] = {
        {"remove", 3, id,
         "Cannot remove 3 box of Gloves. Total: 10, Reserved for upcoming appointments: 8, Available to remove: 2"},
        {"adjustment", 5, id, "Cannot set Gloves stock to 5 box: 8 is currently reserved for upcoming appointments."},
        {"initial", 1, id, "Invalid transaction type"},
        {"unknown", 1, id, "Invalid transaction type"},
        {"add", -1, id,
         "Quantity must be zero or positive (got -1). Use the correct transaction type to add or remove."},
        {"add", 1, "missing", "Item not found"},
    };
    for (const auto& c : cases) {
        // Both counts are taken afresh before each call and compared after it, so a refusal that
        // still logged a change or an audit entry would show up in the case that caused it.
        const auto changes = sql_int("SELECT COUNT(*) FROM sync_changelog") + sql_int("SELECT COUNT(*) FROM audit_log");
        const auto v = version("inventory_items", id);
        EXPECT_EQ(adjust(c.item_id, c.kind, c.quantity), c.text);
        EXPECT_EQ(stock(id), 10);
        // The one movement is the opening stock of 10.
        EXPECT_EQ(movements(id), 1);
        EXPECT_EQ(version("inventory_items", id), v);
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog") + sql_int("SELECT COUNT(*) FROM audit_log"), changes);
    }
    // The limits themselves are accepted: removing exactly the 2 available leaves the reserved 8,
    // and setting the stock to 8 equals the reservation without going below it.
    EXPECT_EQ(adjust(id, "remove", 2)["quantity_in_stock"], 8.0);
    EXPECT_EQ(adjust(id, "adjustment", 8)["quantity_in_stock"], 8.0);
}

// The refusals name their parts in the order the interface words them.
TEST_F(LedgerTest, RefusalsCarryTheirCodeAndParts) {
    const std::string id = item({{"name", "Gloves"}, {"unit", "box"}, {"quantity_in_stock", 10}});
    sql("UPDATE inventory_items SET reserved_quantity = 8 WHERE id = '" + id + "'");
    struct Case {
        const char* kind;
        double quantity;
        const char* code;
        // The parts are strings in the order of the sentence, with whole numbers written without a
        // decimal point: "3", not "3.0".
        std::vector<std::string> params;
    } cases[] = {
        {"remove", 3, "CANNOT_REMOVE_TOTAL_RESERVED_UPCOMING", {"3", "box", "Gloves", "10", "8", "2"}},
        {"adjustment", 5, "CANNOT_SET_STOCK_CURRENTLY_RESERVED", {"Gloves", "5", "box", "8"}},
        {"add", -1, "QUANTITY_MUST_ZERO_POSITIVE_GOT", {"-1"}},
    };
    for (const auto& c : cases) {
        // The command is called directly here because the code and the parts sit on the answer
        // itself, beside the value that the adjust helper hands back.
        core::Answer a = call("adjust_stock",
                              {{"input", {{"item_id", id}, {"quantity", c.quantity}, {"transaction_type", c.kind}}}});
        EXPECT_FALSE(a.ok) << c.kind;
        EXPECT_EQ(a.code, c.code) << c.kind;
        EXPECT_EQ(a.params, c.params) << c.kind;
    }
}

// After adding 10 and removing 6 the stock is 4. Voiding the add would give 4 - 10 = -6, and the
// total stops at 0 instead, without asking for a recount.
TEST_F(LedgerTest, VoidTakesAMovementBackOnce) {
    const std::string id = item({{"name", "Gauze"}});
    adjust(id, "add", 10);
    // The id is read before the removal is recorded, while the add is the item's sole movement, so
    // the query needs no filter on the kind.
    const std::string add = sql_text("SELECT id FROM inventory_transactions WHERE item_id = '" + id + "'");
    adjust(id, "remove", 6);
    EXPECT_EQ(stock(id), 4);
    Json voided = ok("void_inventory_movement", {{"movementId", add}});
    EXPECT_EQ(voided["item"]["quantity_in_stock"], 0.0);
    EXPECT_EQ(voided["requires_recount"], false);
    EXPECT_EQ(error("void_inventory_movement", {{"movementId", add}}), "Movement not found or already voided");
    // These counts follow the refused second void, so a value of 1 shows both that the first void
    // was logged and that the second added nothing.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + add + "'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'delete' AND entity_id = '" + add + "'"),
              1);

    // The row is inserted directly to give it a reference_type, which marks it as belonging to
    // another record; such a movement cannot be voided from here.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, created_at) "
        "VALUES ('rcpt', '" +
        id + "', 'add', 3, 'purchase_order', '2026-01-01T00:00:00Z')");
    EXPECT_EQ(error("void_inventory_movement", {{"movementId", "rcpt"}}),
              "This movement was recorded by another record (purchase_order), so it has to be corrected there. "
              "Removing it here would restore the same stock twice.");
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_transactions WHERE id = 'rcpt'"), 0);
}

// An adjustment stores the level it set, 7, not the difference from the 3 before it. Voiding it
// therefore leaves the stock at 7 + 2 = 9 and asks for a recount.
TEST_F(LedgerTest, VoidingTheOnlyAdjustmentAsksForARecount) {
    const std::string id = item({{"name", "Swabs"}, {"quantity_in_stock", 3}});
    adjust(id, "adjustment", 7);
    adjust(id, "add", 2);
    const std::string set = sql_text("SELECT id FROM inventory_transactions WHERE transaction_type = 'adjustment'");
    Json voided = ok("void_inventory_movement", {{"movementId", set}});
    EXPECT_EQ(voided["requires_recount"], true);
    EXPECT_EQ(stock(id), 9);

    // With a later adjustment standing, voiding a movement before it leaves the counted level.
    adjust(id, "adjustment", 4);
    const std::string add = sql_text("SELECT id FROM inventory_transactions WHERE transaction_type = 'add'");
    Json again = ok("void_inventory_movement", {{"movementId", add}});
    EXPECT_EQ(again["requires_recount"], false);
    // The later count of 4 already covers the earlier add, so voiding that add does not take 2 off
    // again.
    EXPECT_EQ(stock(id), 4);
}

TEST_F(LedgerTest, VoidGivesALotBackAndRevivesIt) {
    pin_day("2026-01-15");
    const std::string id = item({{"name", "Resin"}, {"quantity_in_stock", 5}});
    lot("A", id, 3, "2026-06-30");
    adjust(id, "use", 3);
    // The lot is emptied by the use and then marked deleted, so the void has to restore its 3
    // units and clear the mark as well as bring the total from 2 back to 5.
    sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id = 'A'");
    const std::string use = sql_text("SELECT id FROM inventory_transactions WHERE transaction_type = 'use'");
    ok("void_inventory_movement", {{"movementId", use}});
    EXPECT_EQ(lot_quantity("A"), 3);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM inventory_lots WHERE id = 'A'"), 0);
    EXPECT_EQ(stock(id), 5);
}

TEST_F(LedgerTest, HistoryIsNewestFirstWithLimit) {
    const std::string id = item({{"name", "Gauze"}, {"quantity_in_stock", 1}});
    // With the opening stock this makes 56 movements, enough to exceed the default page of 50. A
    // limit of -1 returns all 56, and with a limit of 500 the opening row comes last.
    for (int i = 0; i < 55; ++i) adjust(id, "add", 1);
    Json page = ok("get_item_transactions", {{"itemId", id}});
    EXPECT_EQ(page.size(), 50u);
    EXPECT_EQ(page[0]["transaction_type"], "add");
    EXPECT_EQ(ok("get_item_transactions", {{"itemId", id}, {"limit", -1}}).size(), 56u);
    EXPECT_EQ(ok("get_item_transactions", {{"itemId", id}, {"limit", 500}}).back()["transaction_type"], "initial");
    std::vector<std::string> keys;
    const Json first = page[0];
    for (const auto& entry : first.items()) keys.push_back(entry.key());
    // The expected order is not alphabetical, so this pins the sequence of the fields as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "item_id", "transaction_type", "quantity", "notes", "created_at",
                                              "lot_number", "reference_type"}));
}

}  // namespace
