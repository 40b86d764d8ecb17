// Purchase orders: the stored form, the states an order moves through under
// its withdrawal level and deliveries, and the refusals that write nothing.
#include "purchasing/purchase_order.hpp"
#include "purchasing_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using OrdersTest = PurchasingTest;

// Drives the purchase-order commands and then reads the stored row back, so that both the answer
// and the table are checked. Orders are made through the fixture's order and order_id, changed by
// the update and delete commands, and given deliveries by rows inserted straight into the ledger.
// The state helper condenses a row into status, withdrawal and is_deleted, which is how the
// transitions are compared. Refusals are compared by their text. The last test leaves the commands
// aside and calls the derivation itself on states written by hand.
const char* const kReopen =
    "This purchase order was cancelled and cannot be reopened. Copy it into a new order instead.";
const char* const kNoCancel =
    "This purchase order already has a delivery recorded, so it cannot be cancelled. If the stock is wrong, correct it "
    "with Adjust Stock.";
const char* const kNoDelete =
    "This purchase order already has a delivery recorded, so it cannot be deleted. If the stock is wrong, correct it "
    "with Adjust Stock.";

TEST_F(OrdersTest, CreateStoresTheDefaultsAndCompactLines) {
    const Json empty = order(Json::array());
    const std::string id = empty["id"];
    EXPECT_EQ(empty["status"], "draft");
    // The answer carries lines as JSON text and not as an array, so an empty order shows the two
    // characters [] here.
    EXPECT_EQ(empty["lines"], "[]");
    EXPECT_TRUE(empty["vendor"].is_null() && empty["order_date"].is_null() && empty["expected_date"].is_null() &&
                empty["notes"].is_null() && empty["received_date"].is_null());
    EXPECT_EQ(empty["has_delivery"], false);
    EXPECT_EQ(empty["created_at"], empty["updated_at"]);
    EXPECT_EQ(state(id), "draft 0 0");
    // Two and not one, because the shared write path raises the version once more after the
    // insert.
    EXPECT_EQ(version("purchase_orders", id), 2);
    std::vector<std::string> keys;
    for (const auto& [k, v] : empty.items()) keys.push_back(k);
    // The order of the keys is compared as well as their names. It is not alphabetical, so the
    // Json type has to keep insertion order for this to hold.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "vendor", "status", "order_date", "expected_date", "received_date",
                                              "notes", "lines", "created_at", "updated_at", "has_delivery"}));

    const Json two = order(
        Json::array({line("it-1", 2),
                     {{"item_id", "it-2"}, {"name", "Gauze"}, {"quantity", 0.5}, {"unit_cost", 3}, {"extra", true}}}),
        {{"vendor", "Acme"}, {"notes", nullptr}});
    // Lines are stored in a normal form: an absent name or unit_cost becomes null, the unknown key
    // extra is dropped, and the whole numbers 2 and 3 come out as 2.0 and 3.0.
    EXPECT_EQ(two["lines"], R"([{"item_id":"it-1","name":null,"quantity":2.0,"unit_cost":null},)"
                            R"({"item_id":"it-2","name":"Gauze","quantity":0.5,"unit_cost":3.0}])");
    EXPECT_EQ(two["vendor"], "Acme");
    EXPECT_TRUE(two["notes"].is_null());
    // Only vendor, status and lines carry field stamps on a new order.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + two["id"].get<std::string>() + "'"),
              3);
}

TEST_F(OrdersTest, CreateStatusDecidesTheWithdrawalExactly) {
    const std::string cancelled = order_id(Json::array(), {{"status", "cancelled"}});
    // The comparison with cancelled is case-sensitive. Written with a capital it is kept as an
    // ordinary status text and the withdrawal stays 0, whereas the lower-case form above sets it
    // to 1.
    const std::string capital = order_id(Json::array(), {{"status", "Cancelled"}});
    const std::string ordered = order_id(Json::array(), {{"status", "ordered"}});
    EXPECT_EQ(state(cancelled), "cancelled 1 0");
    EXPECT_EQ(state(capital), "Cancelled 0 0");
    EXPECT_EQ(state(ordered), "ordered 0 0");

    // No way back from a withdrawal; an update that keeps the status goes through.
    const std::string before = fingerprint();
    EXPECT_EQ(
        error("update_purchase_order", {{"id", cancelled}, {"input", {{"status", "draft"}, {"lines", Json::array()}}}}),
        kReopen);
    EXPECT_EQ(fingerprint(), before);
    // The input has no status, so the stored cancelled carries over and this does not count as
    // reopening.
    const Json kept = ok("update_purchase_order",
                         {{"id", cancelled}, {"input", {{"vendor", "Later"}, {"lines", Json::array({line("i", 1)})}}}});
    EXPECT_EQ(kept["status"], "cancelled");
    EXPECT_EQ(kept["vendor"], "Later");
    EXPECT_EQ(state(cancelled), "cancelled 1 0");
}

TEST_F(OrdersTest, UpdateMergesAbsentNullAndGivenTexts) {
    const std::string id =
        order_id(Json::array(), {{"vendor", "Acme"}, {"notes", "first"}, {"order_date", "2026-01-02"}});
    // A key that is absent keeps its stored text, here vendor and order_date, while notes is
    // replaced.
    Json a = ok("update_purchase_order", {{"id", id}, {"input", {{"notes", "second"}, {"lines", Json::array()}}}});
    EXPECT_EQ(a["vendor"], "Acme");
    EXPECT_EQ(a["notes"], "second");
    EXPECT_EQ(a["order_date"], "2026-01-02");
    // Null means different things by field: it clears vendor, but a null status leaves draft in
    // place. The absent notes keeps the value of the previous update.
    Json b = ok("update_purchase_order",
                {{"id", id}, {"input", {{"vendor", nullptr}, {"status", nullptr}, {"lines", Json::array()}}}});
    EXPECT_TRUE(b["vendor"].is_null());
    EXPECT_EQ(b["status"], "draft");
    EXPECT_EQ(b["notes"], "second");
}

TEST_F(OrdersTest, ADeliveredOrderKeepsItsLinesAndCannotBeCancelledOrDeleted) {
    const std::string item_id = item({{"name", "Gloves"}});
    const std::string id = order_id(Json::array({line(item_id, 4, "Gloves")}), {{"status", "ordered"}});
    // The stored text is read before the delivery and compared as a whole afterwards, so a rewrite
    // that merely formatted the numbers differently would be noticed too.
    const std::string stored_lines = sql_text("SELECT lines FROM purchase_orders WHERE id = '" + id + "'");
    delivery(id, item_id, 4);

    // The update asks for draft and a line of 99. With a delivery in the ledger the status comes
    // out as received and the old lines stay, while vendor can still be edited.
    const Json updated = ok(
        "update_purchase_order",
        {{"id", id}, {"input", {{"status", "draft"}, {"vendor", "V"}, {"lines", Json::array({line(item_id, 99)})}}}});
    EXPECT_EQ(updated["lines"], stored_lines);
    EXPECT_EQ(updated["status"], "received");
    EXPECT_EQ(updated["vendor"], "V");
    EXPECT_EQ(updated["has_delivery"], true);

    const std::string before = fingerprint();
    EXPECT_EQ(
        error("update_purchase_order", {{"id", id}, {"input", {{"status", "cancelled"}, {"lines", Json::array()}}}}),
        kNoCancel);
    EXPECT_EQ(error("delete_purchase_order", {{"id", id}}), kNoDelete);
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(OrdersTest, AWithdrawnButKeptOrderAcceptsCancelledUpdates) {
    const std::string item_id = item({{"name", "Gauze"}});
    const std::string id = order_id(Json::array({line(item_id, 2)}));
    const std::string stored_lines = sql_text("SELECT lines FROM purchase_orders WHERE id = '" + id + "'");
    delivery(id, item_id, 2);
    // Withdrawal 2 without is_deleted is where the derivation puts a deleted order that turns out
    // to hold a live delivery. It is written by hand because the commands refuse to cancel or
    // delete an order with a delivery.
    sql("UPDATE purchase_orders SET withdrawal = 2, status = 'cancelled' WHERE id = '" + id + "'");
    // Asking for cancelled is not answered with kNoCancel here, since the order is withdrawn
    // already. The empty lines are ignored in favour of the stored ones, but notes is taken.
    const Json a =
        ok("update_purchase_order",
           {{"id", id}, {"input", {{"status", "cancelled"}, {"notes", "back to vendor"}, {"lines", Json::array()}}}});
    EXPECT_EQ(a["lines"], stored_lines);
    EXPECT_EQ(a["notes"], "back to vendor");
    EXPECT_EQ(state(id), "cancelled 2 0");
}

TEST_F(OrdersTest, DeleteWithdrawsTheOrderForGood) {
    const std::string id = order_id(Json::array(), {{"vendor", "Gone"}});
    EXPECT_TRUE(ok("delete_purchase_order", {{"id", id}}).is_null());
    // The row stays in the table. A deletion is withdrawal 2 with is_deleted set, one level above
    // the withdrawal 1 of an order that was merely cancelled.
    EXPECT_EQ(state(id), "cancelled 2 1");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "' AND action = 'delete'"), 1);
    EXPECT_TRUE(ok("get_purchase_orders").empty());
    const std::string before = fingerprint();
    // A deleted order answers like an id that was never stored, as the lookup of nope below shows.
    EXPECT_EQ(error("delete_purchase_order", {{"id", id}}), purchasing::kNotFound);
    EXPECT_EQ(error("update_purchase_order", {{"id", id}, {"input", {{"lines", Json::array()}}}}),
              purchasing::kNotFound);
    EXPECT_EQ(error("update_purchase_order", {{"id", "nope"}, {"input", {{"lines", Json::array()}}}}),
              purchasing::kNotFound);
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(OrdersTest, ListShowsNewestFirstWithCancelledAndWithoutDeleted) {
    // The orders are made on different days, so the newest-first sort has distinct times to work
    // with.
    pin_day("2026-03-01");
    const std::string oldest = order_id(Json::array(), {{"vendor", "old"}});
    pin_day("2026-03-02");
    const std::string cancelled = order_id(Json::array(), {{"status", "cancelled"}});
    pin_day("2026-03-03");
    const std::string deleted = order_id(Json::array());
    pin_day("2026-03-04");
    const std::string newest = order_id(Json::array());
    ok("delete_purchase_order", {{"id", deleted}});
    std::vector<std::string> ids;
    for (const Json& o : ok("get_purchase_orders")) ids.push_back(o["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{newest, cancelled, oldest}));
}

TEST_F(OrdersTest, MalformedInputIsRefusedBeforeAnyWrite) {
    const std::string before = fingerprint();
    struct Case {
        Json input;
        // A fragment looked for inside the answer, so the words around it may differ.
        const char* reason;
    } cases[] = {
        {Json::object(), "missing field `lines`"},
        {{{"lines", Json::array({{{"quantity", 1}}})}}, "missing field `item_id`"},
        {{{"lines", Json::array({{{"item_id", "x"}}})}}, "missing field `quantity`"},
        {{{"lines", Json::array({{{"item_id", "x"}, {"quantity", "2"}}})}}, "invalid type"},
        {{{"vendor", 5}, {"lines", Json::array()}}, "invalid type"},
    };
    for (const Case& c : cases) {
        const std::string text = error("create_purchase_order", {{"input", c.input}});
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.input.dump() << " -> " << text;
    }
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(OrdersTest, AFailureInsideTheWriteLeavesNothingStored) {
    // The shared write path raises sync_version after the insert; make that fail.
    sql("CREATE TRIGGER po_refuse AFTER UPDATE OF sync_version ON purchase_orders BEGIN SELECT RAISE(ABORT, "
        "'refused by test'); END");
    const std::string before = fingerprint();
    // A fault inside the write reaches people as the general sentence, not the database's words.
    EXPECT_EQ(error("create_purchase_order", {{"input", {{"lines", Json::array()}}}}),
              "Something went wrong; the details are in the application log.");
    EXPECT_EQ(fingerprint(), before);
}

// The derivation's outcomes, on states written straight into the table.
TEST_F(OrdersTest, DerivationFollowsWithdrawalAndDeliveries) {
    const std::string item_id = item({{"name", "Swabs"}});
    struct Case {
        const char* name;
        int withdrawal, is_deleted;
        // The status before the derivation, which may contradict the withdrawal on purpose.
        const char* status;
        // How many delivery rows to insert, first those that count and then those already marked
        // is_deleted.
        int live_adds, deleted_adds;
        // NowLive and NowDeleted report a change of is_deleted, not of the status. In the third
        // case ordered turns into received and the outcome is still NoChange.
        purchasing::Derivation outcome;
        // The row afterwards, in the form that state returns.
        const char* after;
        // True for live deliveries only. A set-aside one is enough to make an active order
        // received, yet leaves this false.
        bool has_delivery;
    } cases[] = {
        {"active, no movement", 0, 0, "draft", 0, 0, purchasing::Derivation::NoChange, "draft 0 0", false},
        {"deleted with a live delivery", 2, 1, "draft", 1, 0, purchasing::Derivation::NowLive, "cancelled 2 0", true},
        {"active, only a set-aside delivery", 0, 0, "ordered", 0, 1, purchasing::Derivation::NoChange, "received 0 0",
         false},
        {"withdrawn, only a set-aside delivery", 2, 0, "draft", 0, 1, purchasing::Derivation::NowDeleted,
         "cancelled 2 1", false},
        {"cancelled with a delivery", 1, 0, "received", 1, 0, purchasing::Derivation::NoChange, "cancelled 1 0", true},
    };
    // A live delivery keeps a withdrawn order in view: withdrawal 2 with one live row goes from
    // is_deleted 1 to 0. With nothing but a set-aside row the same withdrawal goes from 0 to 1.
    for (const Case& c : cases) {
        const std::string id = order_id(Json::array());
        // Written past the commands, because draft beside withdrawal 2 is a mismatch that the
        // derivation has to bring into line.
        sql("UPDATE purchase_orders SET withdrawal = " + std::to_string(c.withdrawal) +
            ", is_deleted = " + std::to_string(c.is_deleted) + ", status = '" + c.status + "' WHERE id = '" + id + "'");
        for (int i = 0; i < c.live_adds; ++i) delivery(id, item_id, 1);
        for (int i = 0; i < c.deleted_adds; ++i) delivery(id, item_id, 1, true);
        auto conn = pool().acquire();
        // The transaction belongs to the caller. Both derivations run inside it, and it is
        // committed before state reads the row back.
        db::Transaction tx(*conn);
        EXPECT_EQ(purchasing::derive_purchase_order_withdrawal(*conn, id), c.outcome) << c.name;
        // A second run on the result has to find nothing left to change, so repeating the
        // derivation does no harm.
        EXPECT_EQ(purchasing::derive_purchase_order_withdrawal(*conn, id), purchasing::Derivation::NoChange) << c.name;
        tx.commit();
        EXPECT_EQ(state(id), c.after) << c.name;
        EXPECT_EQ(purchasing::fetch_purchase_order(*conn, id).has_delivery, c.has_delivery) << c.name;
    }
}

}  // namespace
