// Used materials one at a time: the stock draw with its lots and movements,
// the reservation the use fulfils, the return on removal, and the journal of
// a completed visit.
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Follows single used materials through add_used_material and remove_used_material, checking the
// lots drawn, the movements written, the reservation and the journal of a completed visit. add
// builds the input, expects success and returns the stored row, whose id the removal then needs.
// Reservations come from plan() in the base fixture, and later uses consume them. Steps within a
// test build on each other, so the expected numbers depend on their order.
class UsedMaterials : public CompletionFixture {
protected:
    Json add(const std::string& appt, const std::string& item_id, double qty, const Json& extra = Json::object()) {
        Json input = {{"appointment_id", appt}, {"item_id", item_id}, {"quantity_used", qty}};
        // Copied in after the base fields, so a key in extra replaces the default of the same
        // name.
        for (auto it = extra.begin(); it != extra.end(); ++it) input[it.key()] = it.value();
        return ok("add_used_material", {{"input", input}});
    }
};

TEST_F(UsedMaterials, DrawTakesDatedLotsFirstAndReportsTheUncoveredRest) {
    item("i-1", 10);
    // The flag makes the draw look at lots. item() does not set it, so a test that needs lots has
    // to.
    sql("UPDATE inventory_items SET tracks_lots = 1 WHERE id = 'i-1'");
    lot("l-a", "i-1", 2, "2099-01-01");
    lot("l-b", "i-1", 1, "");
    lot("l-old", "i-1", 5, "2000-01-01");  // expired: never drawn
    appointment("a-1");
    add("a-1", "i-1", 4, {{"notes", "left molar"}});
    // The draw of 4 splits into 2 from the dated lot, 1 from the undated lot and 1 without a lot.
    // The expired lot holds 5 and could cover that rest, but it is passed over.
    EXPECT_EQ(movements("i-1"),
              (std::vector<std::string>{"l-a|2|left molar", "l-b|1|left molar",
                                        "-|1|left molar - No unexpired batch on file for this quantity"}));
    EXPECT_EQ(lot_qty("l-a"), 0);
    EXPECT_EQ(lot_qty("l-b"), 0);
    EXPECT_EQ(lot_qty("l-old"), 5);
    // The item's stock falls by the full 4, including the 1 that no lot covered: 10 - 4 = 6.
    EXPECT_EQ(stock("i-1"), 6);
    // All movements of one draw share one clock time and name the appointment.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT created_at) FROM inventory_transactions WHERE item_id = 'i-1' AND "
                      "reference_type = 'appointment' AND reference_id = 'a-1'"),
              1);
    // Blank notes on an uncovered rest give the bare sentence.
    item("i-2", 5);
    sql("UPDATE inventory_items SET tracks_lots = 1 WHERE id = 'i-2'");
    add("a-1", "i-2", 2, {{"notes", "   "}});
    EXPECT_EQ(movements("i-2"), (std::vector<std::string>{"-|2|No unexpired batch on file for this quantity"}));
    // An item without lots: one movement with the caller's notes.
    item("i-3", 5);
    // Like i-2, this item has no lot rows, but tracks_lots was not set for it, so nothing is noted
    // as uncovered.
    add("a-1", "i-3", 1, {{"notes", "n"}});
    EXPECT_EQ(movements("i-3"), (std::vector<std::string>{"-|1|n"}));
}

TEST_F(UsedMaterials, DrawAboveTheStockOnHandIsRefusedWithNothingChanged) {
    item("i-1", 3);
    appointment("a-1");
    plan("a-1", "i-1", 2);
    const std::string before = state();
    // The message shows Available as 3 - 2 = 1, yet the limit is the total: 3.5 is above 3 and is
    // refused, while the 3 drawn below is also above Available and passes.
    EXPECT_EQ(error("add_used_material",
                    {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-1"}, {"quantity_used", 3.5}}}}),
              "Insufficient stock for Item i-1. Total: 3 box, Reserved: 2, Available: 1, Requested: 3.5");
    EXPECT_EQ(state(), before);
    // Equal to the stock passes, reserved stock included.
    add("a-1", "i-1", 3);
    EXPECT_EQ(stock("i-1"), 0);
    EXPECT_EQ(
        error("add_used_material", {{"input", {{"appointment_id", "a-1"}, {"item_id", "nope"}, {"quantity_used", 1}}}}),
        "Item not found");
}

TEST_F(UsedMaterials, UseReleasesOnlyThePartInsideThePlanAndRemovalRestoresIt) {
    item("i-1", 100);
    appointment("a-1");
    plan("a-1", "i-1", 5);
    EXPECT_EQ(reserved("i-1"), 5);
    // Nothing is used yet and 5 are planned, so all 3 fall inside the plan and are released: 5 - 3
    // = 2.
    add("a-1", "i-1", 3);
    EXPECT_EQ(reserved("i-1"), 2);
    const std::string u4 = add("a-1", "i-1", 4)["id"];  // planned 5, used 3, draw 4: release 2
    EXPECT_EQ(reserved("i-1"), 0);
    // Live used 7 including the removed 4: W = 3, reserve 2.
    ok("remove_used_material", {{"id", u4}});
    EXPECT_EQ(reserved("i-1"), 2);
    // held_by_plans works the figure out from the planned and used rows, so this compares the
    // stored counter with an independent sum.
    EXPECT_EQ(reserved("i-1"), held_by_plans("i-1"));
    // Live used 9 including the removed 4: W = 5, nothing comes back.
    add("a-1", "i-1", 2);
    // The uses of 3 and 2 already cover the planned 5, so this draw has no reservation left to
    // release.
    const std::string again = add("a-1", "i-1", 4)["id"];
    EXPECT_EQ(reserved("i-1"), 0);
    ok("remove_used_material", {{"id", again}});
    EXPECT_EQ(reserved("i-1"), 0);
    // Both removed draws of 4 went back to stock, leaving the uses of 3 and 2: 100 - 5 = 95.
    EXPECT_EQ(stock("i-1"), 95);
    EXPECT_EQ(error("remove_used_material", {{"id", again}}),
              "This material was already removed. Refresh and try again.");
}

TEST_F(UsedMaterials, RowsKeepTheirUnitCostRuleAndOtherExpensesTouchNoStock) {
    item("i-1", 10, 7.5);
    appointment("a-1");
    // A cost of 0 counts as given and is kept. The item's cost of 7.5 is used when the field is
    // absent, as in the next call.
    EXPECT_EQ(add("a-1", "i-1", 1, {{"unit_cost", 0}})["unit_cost"], 0);
    Json taken = add("a-1", "i-1", 2);
    EXPECT_EQ(taken["unit_cost"], 7.5);
    EXPECT_EQ(taken["is_other_expense"], 0);
    EXPECT_TRUE(taken["completion_id"].is_null());
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointment_materials_used WHERE id = '" +
                      taken["id"].get<std::string>() + "'"),
              2);
    // The expense flag wins over the item_id that add always sends: the row is stored without an
    // item, and the stock stays at 10 - 1 - 2 = 7.
    Json other = add("a-1", "i-1", 1, {{"is_other_expense", true}, {"other_expense_description", "Lab"}});
    EXPECT_TRUE(other["item_id"].is_null());
    EXPECT_EQ(other["is_other_expense"], 1);
    EXPECT_EQ(other["unit_cost"], 0);
    EXPECT_EQ(stock("i-1"), 7);
    Json list = ok("get_used_materials", {{"appointmentId", "a-1"}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["total_cost"], 15);
    EXPECT_EQ(list[2]["item_unit"], "expense");
    // The list gives this flag as a boolean, while the answer of the add command gives it as the
    // number 1.
    EXPECT_EQ(list[2]["is_other_expense"], true);

    // Refusals, in their order.
    const Json table[][2] = {
        {{{"appointment_id", "a-1"}, {"item_id", "i-1"}, {"quantity_used", 0}},
         "Quantity used must be a finite, positive number (got 0)."},
        {{{"appointment_id", "a-1"}, {"item_id", "i-1"}, {"quantity_used", 1}, {"unit_cost", -1}},
         "Unit cost must be a finite, non-negative number (got -1)."},
        {{{"appointment_id", "gone"}, {"quantity_used", 1}}, "This appointment was removed. Refresh and try again."},
        {{{"appointment_id", "a-1"}, {"quantity_used", 1}}, "Item ID required for non-other expenses"},
    };
    // The third input lacks an item as well as a live appointment, so its text shows that the
    // appointment is checked before the item.
    for (const auto& row : table) EXPECT_EQ(error("add_used_material", {{"input", row[0]}}), row[1].get<std::string>());
}

TEST_F(UsedMaterials, RowsOfACompletedVisitAreJournalledAndReleaseNothing) {
    item("i-1", 10);
    appointment("a-1");
    plan("a-1", "i-1", 4);
    Json done = complete({{"appointment_id", "a-1"}});
    EXPECT_EQ(reserved("i-1"), 0);
    const std::string completion = sql_text("SELECT id FROM visit_completions WHERE appointment_id = 'a-1'");
    Json row = add("a-1", "i-1", 2);
    EXPECT_EQ(row["completion_id"], completion);
    ok("remove_used_material", {{"id", row["id"]}});
    // In an open visit, removing the only use would bring back the planned 4. A completed visit
    // holds no reservation, so the counter stays at 0.
    EXPECT_EQ(reserved("i-1"), 0);
    // Both journal lines carry the positive quantity 2; the removed flag, not a sign, tells the
    // return from the use.
    EXPECT_EQ(sql_text("SELECT group_concat(removed || ':' || quantity_used, ',') FROM (SELECT removed, quantity_used "
                       "FROM visit_completion_lines WHERE used_id = '" +
                       row["id"].get<std::string>() + "' ORDER BY id)"),
              "0:2.0,1:2.0");
    // The return names the completion too.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'return' AND "
                      "completion_id = '" +
                      completion + "'"),
              1);
    // Each of the two journal lines has its own sync entry.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'visit_completion_line'"), 2);
}

}  // namespace
}  // namespace talvenora::testing
