// Lot commands and the lot reports through the dispatcher: creating, editing
// with the movement a quantity change writes, refusing to delete a lot that
// holds stock, and the recall trail of a lot number.
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// The helpers for creating and updating wrap the fields in the "input" object the commands expect
// and return the lot as answered, so tests can compare it with what the tables hold.
class LotCommandsTest : public InventoryTest {
protected:
    Json create_lot(const Json& input) { return ok("create_inventory_lot", {{"input", input}}); }
    Json update_lot(const std::string& id, const Json& input) {
        return ok("update_inventory_lot", {{"id", id}, {"input", input}});
    }
    // Counts entries for one record and one action, so that a refused command can be shown to have
    // logged nothing.
    std::int64_t audit_rows(const std::string& id, const std::string& action) {
        return sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "' AND action = '" + action + "'");
    }
};

// Recording a lot describes stock without moving it: the lot holds 10 while the item's total stays
// at 5, and no movement is added to the ledger.
TEST_F(LotCommandsTest, CreateTrimsTheNumberAndMovesNoStock) {
    const std::string id = item({{"name", "Lidocaine"}, {"quantity_in_stock", 5}});
    Json lot =
        create_lot({{"item_id", id}, {"lot_number", "  ABC-1234 "}, {"expiry_date", "2027-01-31"}, {"quantity", 10}});
    EXPECT_EQ(lot["lot_number"], "ABC-1234");
    EXPECT_EQ(lot["quantity"], 10.0);
    EXPECT_EQ(lot["location_id"], nullptr);
    EXPECT_EQ(lot["created_at"], lot["updated_at"]);
    std::vector<std::string> keys;
    for (auto it = lot.begin(); it != lot.end(); ++it) keys.push_back(it.key());
    // The list pins the order in which the fields are returned, along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "item_id", "location_id", "lot_number", "expiry_date", "quantity",
                                              "note", "created_at", "updated_at"}));
    const std::string lot_id = lot["id"];
    EXPECT_EQ(sql_text("SELECT lot_number FROM inventory_lots WHERE id = '" + lot_id + "'"), "ABC-1234");
    EXPECT_EQ(stock(id), 5);
    EXPECT_EQ(movements(id), 1);  // the opening stock only
    // A new lot already stands at version 2; the delete test further down counts on from this
    // value.
    EXPECT_EQ(version("inventory_lots", lot_id), 2);
    EXPECT_EQ(audit_rows(lot_id, "mutate"), 1);

    // The no-break space and the tab count as blanks too, so this number is empty once trimmed and
    // is refused.
    EXPECT_EQ(error("create_inventory_lot", {{"input", {{"item_id", id}, {"lot_number", " \u00a0\t "}}}}),
              "Lot number is required");
    // A lot of an item that does not exist is refused by the foreign key; nothing stays.
    EXPECT_NE(error("create_inventory_lot", {{"input", {{"item_id", "nope"}, {"lot_number", "X"}}}}), "");
    EXPECT_NE(error("create_inventory_lot", {{"input", {{"item_id", id}, {"lot_number", "N"}, {"quantity", -1}}}}), "");
    // One lot remains after the three refusals: the one created at the start.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_lots"), 1);
}

// Editing a lot's quantity moves the item's total by the difference between the stored and the new
// amount, and writes that difference as one movement naming the lot. Raising a lot from 4 to 10
// with a stock of 3 gives "add 6" and a total of 9.
TEST_F(LotCommandsTest, QuantityEditsWriteOneMovementAndMoveTheTotal) {
    struct Case {
        const char* name;
        double stock, lot_before;
        Json input;
        double lot_after, stock_after;
        const char* movement;  // "<kind> <quantity>" or "" for none
        // Set when the total could not move by the full quantity. Lowering a lot from 10 to 4 asks
        // for 6, but with a stock of 4 the total stops at 0, so the movement says 6 and the
        // applied amount is 4. With no value, the column is expected to be null.
        std::optional<double> applied;
    } cases[] = {
        {"lower 10 to 4 with stock 10", 10, 10, {{"quantity", 4}}, 4, 4, "remove 6", std::nullopt},
        {"lower 10 to 4 with stock 4", 4, 10, {{"quantity", 4}}, 4, 0, "remove 6", 4.0},
        {"raise 4 to 10", 3, 4, {{"quantity", 10}}, 10, 9, "add 6", std::nullopt},
        {"note only", 3, 4, {{"note", "shelf B"}}, 4, 3, "", std::nullopt},
        {"expected equals sent", 3, 7, {{"quantity", 10}, {"expected_quantity", 10}}, 7, 3, "", std::nullopt},
        {"expected differs from sent", 3, 7, {{"quantity", 9}, {"expected_quantity", 10}}, 9, 5, "add 2", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = item({{"name", std::string("Item ") + std::to_string(++n)}});
        // The stock is set directly in the table so that no opening movement is written; the
        // ledger then holds nothing but what the edit itself adds.
        sql("UPDATE inventory_items SET quantity_in_stock = " + std::to_string(c.stock) + " WHERE id = '" + id + "'");
        const std::string lot_id =
            create_lot({{"item_id", id}, {"lot_number", "L" + std::to_string(n)}, {"quantity", c.lot_before}})["id"];
        Json lot = update_lot(lot_id, c.input);
        EXPECT_EQ(lot["quantity"], c.lot_after) << c.name;
        EXPECT_EQ(lot_quantity(lot_id), c.lot_after) << c.name;
        EXPECT_EQ(stock(id), c.stock_after) << c.name;
        const auto rows = ledger(id);
        if (std::string(c.movement).empty()) {
            EXPECT_TRUE(rows.empty()) << c.name;
            // Without a movement there is no row to look up, so the remaining checks do not apply
            // to this case.
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0], std::string(c.movement) + " " + lot_id) << c.name;
        // A null applied quantity is read as -1 to match the fallback on the expected side; none
        // of the cases expects -1 as a real amount.
        EXPECT_EQ(
            real("SELECT COALESCE(applied_quantity, -1) FROM inventory_transactions WHERE item_id = '" + id + "'"),
            c.applied.value_or(-1))
            << c.name;
        // The movement written by a lot edit also has to be logged for syncing, exactly once, as a
        // record of its own.
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_transaction' AND "
                          "operation = 'create' AND entity_id IN (SELECT id FROM inventory_transactions WHERE "
                          "item_id = '" +
                          id + "')"),
                  1)
            << c.name;
    }
}

// Null means different things per field: for the lot number it keeps the stored value, while for
// the expiry date it clears it. A field that is not sent stays as it was.
TEST_F(LotCommandsTest, UpdateMergesFieldsAndRefusesWhatItCannotStore) {
    const std::string id = item({{"name", "Resin"}});
    const std::string lot_id =
        create_lot({{"item_id", id}, {"lot_number", "R-1"}, {"expiry_date", "2027-05-01"}, {"note", "n"}})["id"];
    Json kept = update_lot(lot_id, {{"lot_number", nullptr}, {"note", "m"}});
    EXPECT_EQ(kept["lot_number"], "R-1");
    EXPECT_EQ(kept["expiry_date"], "2027-05-01");
    Json cleared = update_lot(lot_id, {{"expiry_date", nullptr}, {"lot_number", " R-2 "}});
    EXPECT_EQ(cleared["expiry_date"], nullptr);
    // The number is trimmed on update just as on creation.
    EXPECT_EQ(cleared["lot_number"], "R-2");
    EXPECT_EQ(cleared["note"], "m");

    EXPECT_EQ(error("update_inventory_lot", {{"id", "missing"}, {"input", Json::object()}}), "Lot not found");
    // A negative quantity is refused by the table and the item's total stays.
    sql("UPDATE inventory_items SET quantity_in_stock = 5 WHERE id = '" + id + "'");
    EXPECT_NE(error("update_inventory_lot", {{"id", lot_id}, {"input", {{"quantity", -2}}}}), "");
    EXPECT_EQ(stock(id), 5);
    // The refused edit leaves no movement either, so the lot, the total and the ledger stay in
    // step.
    EXPECT_TRUE(ledger(id).empty());
}

TEST_F(LotCommandsTest, DeleteRefusesStockAndUnknownLots) {
    const std::string id = item({{"name", "Gauze"}});
    // A lot can be deleted only once it holds nothing, so the refused one gets 2.5 units and the
    // other is created without a quantity, which leaves it empty.
    const std::string full = create_lot({{"item_id", id}, {"lot_number", "G-1"}, {"quantity", 2.5}})["id"];
    const std::string empty = create_lot({{"item_id", id}, {"lot_number", "G-2"}})["id"];
    EXPECT_EQ(error("delete_inventory_lot", {{"id", full}}),
              "This batch still holds 2.5 units. Record it as waste or expired stock so the movement is "
              "on file, then it can be removed.");
    EXPECT_EQ(audit_rows(full, "delete"), 0);

    EXPECT_EQ(ok("delete_inventory_lot", {{"id", empty}}), nullptr);
    // Creation left the lot at version 2, and deleting it adds one.
    EXPECT_EQ(version("inventory_lots", empty), 3);
    EXPECT_EQ(audit_rows(empty, "delete"), 1);
    // The deleted lot is no longer listed; the refused one is, which shows that its deletion had
    // no effect.
    Json listed = ok("get_item_lots", {{"itemId", id}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], full);

    // Deleting again raises the version again; an unknown id writes nothing.
    ok("delete_inventory_lot", {{"id", empty}});
    EXPECT_EQ(version("inventory_lots", empty), 4);
    EXPECT_EQ(error("delete_inventory_lot", {{"id", "no-such-lot"}}), "Lot not found");
    EXPECT_EQ(audit_rows("no-such-lot", "delete"), 0);
}

TEST_F(LotCommandsTest, ListsAndExpiringLots) {
    // Fixes the day from which the expiry window is counted. C expires 19 days later and falls
    // within the default 30; D expires 61 days later and needs the window of 90.
    pin_day("2026-03-01");
    const std::string id = item({{"name", "Composite"}});
    // B is created before A so that the expected order cannot come from insertion: dated lots come
    // first, earliest expiry leading, and undated ones follow by number.
    create_lot({{"item_id", id}, {"lot_number", "B"}, {"quantity", 1}});
    create_lot({{"item_id", id}, {"lot_number", "A"}, {"quantity", 1}});
    create_lot({{"item_id", id}, {"lot_number", "C"}, {"expiry_date", "2026-03-20"}, {"quantity", 1}});
    create_lot({{"item_id", id}, {"lot_number", "D"}, {"expiry_date", "2026-05-01"}, {"quantity", 1}});
    std::vector<std::string> order;
    for (const auto& l : ok("get_item_lots", {{"itemId", id}})) order.push_back(l["lot_number"]);
    EXPECT_EQ(order, (std::vector<std::string>{"C", "D", "A", "B"}));
    EXPECT_EQ(ok("get_item_lots", {{"itemId", "none"}}), Json::array());

    Json expiring = ok("get_expiring_lots", Json::object());  // 30 days
    ASSERT_EQ(expiring.size(), 1u);
    EXPECT_EQ(expiring[0]["lot_number"], "C");
    EXPECT_EQ(ok("get_expiring_lots", {{"daysAhead", 90}}).size(), 2u);
    // A null window behaves like a missing one and falls back to the default.
    EXPECT_EQ(ok("get_expiring_lots", {{"daysAhead", nullptr}}).size(), 1u);
}

TEST_F(LotCommandsTest, ExposuresMatchTheNumberWithoutCaseOrBlanksNewestFirst) {
    const std::string id = item({{"name", "Implant"}});
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2026-02-03', "
        "'09:00', '09:30')");
    // A lot stored before numbers were trimmed, and one of another number.
    sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('lot1', '" + id + "', 'ABC-1234 ', 0)");
    // This number begins with the one searched for, so its movement t3 would turn up if the lookup
    // matched on a prefix instead of the whole number.
    sql("INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('lot2', '" + id + "', 'ABC-12345', 0)");
    // Four movements, of which two should be reported: t1, a receipt from a purchase order, and
    // t2, a use at an appointment. t3 belongs to the other lot and t4 is marked deleted below.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, created_at, lot_id, "
        "reference_type, reference_id) VALUES "
        "('t1', '" +
        id +
        "', 'add', 5, '2026-01-10T00:00:00.000000000Z', 'lot1', 'purchase_order', 'po1'), "
        "('t2', '" +
        id +
        "', 'use', 1, '2026-02-03T10:00:00.000000000Z', 'lot1', 'appointment', 'a1'), "
        "('t3', '" +
        id +
        "', 'use', 1, '2026-02-04T10:00:00.000000000Z', 'lot2', 'appointment', 'a1'), "
        "('t4', '" +
        id + "', 'waste', 1, '2026-02-05T10:00:00.000000000Z', 'lot1', NULL, NULL)");
    sql("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = 't4'");
    // A deleted lot, item, appointment and patient are still reported.
    sql("UPDATE inventory_lots SET is_deleted = 1 WHERE id = 'lot1'");
    sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p1'");

    // The lookup ignores letter case and outer blanks on both sides: neither spelling equals the
    // stored number, which ends in a blank, yet both have to find it.
    for (const char* asked : {"abc-1234", "  ABC-1234 "}) {
        Json rows = ok("get_lot_exposures", {{"lotNumber", asked}});
        ASSERT_EQ(rows.size(), 2u) << asked;
        EXPECT_EQ(rows[0]["transaction_id"], "t2");
        EXPECT_EQ(rows[0]["appointment_date"], "2026-02-03");
        EXPECT_EQ(rows[0]["patient_first_name"], "Ana");
        EXPECT_EQ(rows[0]["patient_last_name"], "Ruiz");
        // The number comes back as stored, with its trailing blank, not in the form used for
        // matching.
        EXPECT_EQ(rows[0]["lot_number"], "ABC-1234 ");
        EXPECT_EQ(rows[0]["item_name"], "Implant");
        EXPECT_EQ(rows[1]["transaction_id"], "t1");
        // t1 refers to a purchase order, so it has no appointment or patient to name but still
        // belongs to the lot's trail.
        EXPECT_EQ(rows[1]["appointment_id"], nullptr);
        EXPECT_EQ(rows[1]["patient_id"], nullptr);
        EXPECT_EQ(rows[1]["used_at"], "2026-01-10T00:00:00.000000000Z");
    }
}

}  // namespace
