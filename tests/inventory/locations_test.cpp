// Inventory locations and stock placed per location, through the dispatcher.
#include "inventory_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

// Most steps go through the dispatcher, while the item's total is written straight to the table.
// That lets a test lower the total beneath what is already placed, without a ledger movement
// getting in the way.
class LocationsTest : public InventoryTest {
protected:
    std::string location(const Json& input) {
        return ok("create_inventory_location", {{"input", input}})["id"].get<std::string>();
    }
    // Returns whatever value the command answers with: the item's stock by location on success, or
    // the refusal text. Callers tell them apart by type, so a refusal can be compared as a string.
    // The reorder point is sent even when it is null, and a null clears a stored one.
    Json place(const std::string& item_id, const std::string& location_id, double quantity,
               const Json& reorder_point = nullptr) {
        return call("set_item_stock_at_location", {{"input",
                                                    {{"item_id", item_id},
                                                     {"location_id", location_id},
                                                     {"quantity", quantity},
                                                     {"reorder_point", reorder_point}}}})
            .value;
    }
    void set_stock(const std::string& id, double quantity) {
        sql("UPDATE inventory_items SET quantity_in_stock = " + core::shortest_decimal(quantity) + " WHERE id = '" +
            id + "'");
    }
    // Builds the expected refusal. The unassigned figure leaves out the target location's own
    // amount: with 10 in total, 6 at A and 4 at B, asking for 6 at B reports 4 unassigned, which
    // is 10 - 6.
    static std::string refusal(double q, double unassigned, double total, double elsewhere) {
        return "Cannot place " + core::shortest_decimal(q) + " here: only " + core::shortest_decimal(unassigned) +
               " unassigned (total " + core::shortest_decimal(total) + ", " + core::shortest_decimal(elsewhere) +
               " already placed elsewhere).";
    }
    // Keeps the order the command returned, so comparing the result also checks the sorting.
    std::vector<std::string> listed_names() {
        std::vector<std::string> names;
        for (const auto& l : ok("get_inventory_locations")) names.push_back(l["name"]);
        return names;
    }
};

TEST_F(LocationsTest, CreateUpdateListAndDelete) {
    Json created = ok("create_inventory_location", {{"input", {{"name", "Zeta"}}}});
    // A location created from a name alone gets the kind "storage", no parent, colour or image,
    // and is active.
    EXPECT_EQ(created["kind"], "storage");
    EXPECT_EQ(created["parent_id"], nullptr);
    EXPECT_EQ(created["color"], nullptr);
    EXPECT_EQ(created["image_url"], nullptr);
    EXPECT_EQ(created["is_active"], 1);
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    const std::string zeta = created["id"];
    // The version already stands at 2 after creation; the later version checks count on from
    // there, so one update brings alpha to 3.
    EXPECT_EQ(version("inventory_locations", zeta), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + zeta + "' AND action = 'mutate'"), 1);

    // Only a missing kind takes the default. An empty string or blanks are stored exactly as sent.
    const std::string alpha = location({{"name", "alpha"}, {"kind", ""}, {"parent_id", zeta}, {"color", "#112233"}});
    const std::string spaces = location({{"name", "Mid"}, {"kind", "  "}});
    EXPECT_EQ(sql_text("SELECT kind FROM inventory_locations WHERE id = '" + alpha + "'"), "");
    EXPECT_EQ(sql_text("SELECT kind FROM inventory_locations WHERE id = '" + spaces + "'"), "  ");
    // Names sort with capitals before small letters, which puts "alpha" after "Zeta".
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Mid", "Zeta", "alpha"}));

    // An empty input changes only updated_at and the version; null keeps the parent.
    Json same = ok("update_inventory_location", {{"id", alpha}, {"input", Json::object()}});
    EXPECT_EQ(same["parent_id"], zeta);
    EXPECT_EQ(same["color"], "#112233");
    EXPECT_EQ(version("inventory_locations", alpha), 3);
    EXPECT_EQ(ok("update_inventory_location", {{"id", alpha}, {"input", {{"parent_id", nullptr}}}})["parent_id"], zeta);
    // A location is accepted as its own parent.
    EXPECT_EQ(ok("update_inventory_location", {{"id", alpha}, {"input", {{"parent_id", alpha}}}})["parent_id"], alpha);
    // Setting is_active to 0 takes the location out of the list without deleting it, and setting
    // it back to 1 returns it.
    ok("update_inventory_location", {{"id", spaces}, {"input", {{"is_active", 0}}}});
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Zeta", "alpha"}));
    ok("update_inventory_location", {{"id", spaces}, {"input", {{"is_active", 1}}}});
    EXPECT_EQ(listed_names().size(), 3u);

    EXPECT_EQ(error("update_inventory_location", {{"id", "nope"}, {"input", {{"name", "x"}}}}), "Location not found");
    // For an unknown parent, a fractional is_active and a missing name, the checks require some
    // error but leave its wording open.
    EXPECT_NE(error("update_inventory_location", {{"id", alpha}, {"input", {{"parent_id", "nope"}}}}), "");
    EXPECT_NE(error("update_inventory_location", {{"id", alpha}, {"input", {{"is_active", 1.5}}}}), "");
    EXPECT_NE(error("create_inventory_location", {{"input", {{"kind", "room"}}}}), "");

    // Deleting a parent leaves its child naming it; deleting twice raises the version again.
    ok("update_inventory_location", {{"id", alpha}, {"input", {{"parent_id", zeta}}}});
    // alpha had been its own parent since the earlier update, so it is pointed back at zeta first;
    // otherwise this would not be the deletion of a parent.
    EXPECT_EQ(ok("delete_inventory_location", {{"id", zeta}}), nullptr);
    const auto v = version("inventory_locations", zeta);
    ok("delete_inventory_location", {{"id", zeta}});
    EXPECT_EQ(version("inventory_locations", zeta), v + 1);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Mid", "alpha"}));
    // Index 1 is alpha, because Mid sorts before it and zeta is no longer listed.
    EXPECT_EQ(ok("get_inventory_locations")[1]["parent_id"], zeta);
    EXPECT_EQ(error("delete_inventory_location", {{"id", "nope"}}),
              "no rows returned by a query that expected to return at least one row");
}

// The steps share one item and build on each other, so their order matters. A placement is refused
// when it increases the amount at that location and the sum of all placements would pass the
// total; lowering an amount is accepted even while the sum stays too high.
TEST_F(LocationsTest, PlacementsAreRefusedOnlyWhenTheyRaiseWhatIsPlacedBeyondTheTotal) {
    const std::string a = location({{"name", "A"}}), b = location({{"name", "B"}});
    struct Step {
        const char* what;
        double total;  // the item's stock before the step
        const std::string* at;
        double quantity;
        std::string refusal;  // empty: accepted
        // Expected sums after the step. The unassigned amount stops at zero: with a total of 4 and
        // 8 placed it is 0, not -4, and the over flag carries the excess.
        double assigned, unassigned;
        bool over;
    };
    const std::string id = item({{"name", "Gloves"}});
    // At "6 at B", A holds 6, so 6 + 6 = 12 passes 10 and B keeps its 4. When the total drops to
    // 4, A going from 10 to 8 is a decrease and is accepted although 8 is more than 4; going from
    // 8 to 9 is then refused.
    const Step steps[] = {
        {"fill A", 10, &a, 10, "", 10, 0, false},
        {"one more at B", 10, &b, 1, refusal(1, 0, 10, 10), 10, 0, false},
        {"split 6 and 4", 10, &a, 6, "", 6, 4, false},
        {"4 at B", 10, &b, 4, "", 10, 0, false},
        {"6 at B", 10, &b, 6, refusal(6, 4, 10, 6), 10, 0, false},
        {"4 at B again", 10, &b, 4, "", 10, 0, false},
        {"B emptied", 10, &b, 0, "", 6, 4, false},
        {"A back to 10", 10, &a, 10, "", 10, 0, false},
        {"total drops to 4, A lowered to 8", 4, &a, 8, "", 8, 0, true},
        {"A raised again", 4, &a, 9, refusal(9, 4, 4, 0), 8, 0, true},
    };
    for (const auto& s : steps) {
        set_stock(id, s.total);
        Json answer = place(id, *s.at, s.quantity);
        if (!s.refusal.empty()) {
            EXPECT_EQ(answer, s.refusal) << s.what;
        } else {
            EXPECT_TRUE(answer.is_object()) << s.what << ": " << answer.dump();
        }
        // The state is read back with a separate command after refused steps too, which shows that
        // a refusal left the placements as they were.
        Json now = ok("get_item_stock_by_location", {{"itemId", id}});
        EXPECT_EQ(now["assigned"], s.assigned) << s.what;
        EXPECT_EQ(now["unassigned"], s.unassigned) << s.what;
        EXPECT_EQ(now["over_assigned"], s.over) << s.what;
    }
    // Placing 0 keeps a listed row; the row id names the item and the location.
    Json last = ok("get_item_stock_by_location", {{"itemId", id}});
    // Stops the test here if a row is missing, since the next checks index the second one.
    ASSERT_EQ(last["by_location"].size(), 2u);
    EXPECT_EQ(last["by_location"][1]["id"], "stk-" + id + "-" + b);
    EXPECT_EQ(last["by_location"][1]["quantity"], 0.0);
    // Ten steps leave two rows, so placing again at the same location updates its row instead of
    // adding another.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_stock"), 2);
    EXPECT_EQ(stock(id), 4);  // placements never move the total
}

TEST_F(LocationsTest, ToleranceLiveLocationsAndReorderPoints) {
    const std::string a = location({{"name", "A"}}), b = location({{"name", "B"}}), c = location({{"name", "C"}});
    const std::string id = item({{"name", "Swabs"}});
    // As doubles, 0.1 + 0.2 comes out slightly above 0.3. A strict comparison would refuse the
    // second placement, so this needs the check to allow a small tolerance.
    set_stock(id, 0.3);
    EXPECT_TRUE(place(id, a, 0.1, 5).is_object());
    Json s = place(id, b, 0.2);
    EXPECT_EQ(s["over_assigned"], false);
    EXPECT_EQ(s["by_location"][0]["reorder_point"], 5.0);
    const std::string row = "stk-" + id + "-" + a;
    EXPECT_EQ(version("inventory_stock", row), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + row + "' AND action = 'mutate'"), 1);
    // A later placement without a reorder point clears it.
    EXPECT_EQ(place(id, a, 0.1)["by_location"][0]["reorder_point"], nullptr);

    // Deactivating A frees its amount for C; a placement at an inactive location is stored but never listed.
    ok("update_inventory_location", {{"id", a}, {"input", {{"is_active", 0}}}});
    // Counted now are 0.2 at B and 0.1 at C, which fit into 0.3. If the inactive A still counted,
    // the sum would be 0.4 and this would be refused.
    Json freed = place(id, c, 0.1);
    EXPECT_TRUE(freed.is_object()) << freed.dump();
    EXPECT_EQ(freed["by_location"].size(), 2u);
    EXPECT_TRUE(place(id, a, 0).is_object());
    // The row is read from the table because the command does not list inactive locations.
    EXPECT_EQ(real("SELECT quantity FROM inventory_stock WHERE id = '" + row + "'"), 0);
    EXPECT_EQ(ok("get_item_stock_by_location", {{"itemId", id}})["by_location"].size(), 2u);
    ok("delete_inventory_location", {{"id", b}});
    // With A inactive and B deleted, the 0.1 at C is all that still counts as assigned.
    EXPECT_EQ(ok("get_item_stock_by_location", {{"itemId", id}})["assigned"], 0.1);

    EXPECT_EQ(place(id, c, -1), "Quantity cannot be negative");
    EXPECT_EQ(place("nope", c, 1), "Item not found");
    // An unknown location fails even for a quantity of 0; only the failure is checked, not its
    // text.
    EXPECT_FALSE(
        call("set_item_stock_at_location", {{"input", {{"item_id", id}, {"location_id", "nowhere"}, {"quantity", 0}}}})
            .ok);
    // Reading an unknown item gives an empty summary rather than an error, unlike placing stock
    // for one. Comparing the dumped text also fixes the field order and that the zeros are written
    // as decimals.
    Json none = ok("get_item_stock_by_location", {{"itemId", "nope"}});
    EXPECT_EQ(
        none.dump(),
        R"({"item_id":"nope","total":0.0,"assigned":0.0,"unassigned":0.0,"over_assigned":false,"by_location":[]})");
}

}  // namespace
