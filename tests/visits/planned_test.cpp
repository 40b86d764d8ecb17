// Planned materials by hand: the stock check, the reservation, the "manual"
// share, removal and clearing, and the listing with costs.
#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "visits/ledger.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// The commands that add, remove, clear, list and price planned materials are run through ok() and
// error(), and the tables are then read to see what they did. Most cases follow three things
// together: the planned row, its "manual" share and the item's reserved quantity. Refusals are
// checked by taking footprint() after the setup and comparing it after the command. Several tests
// set reserved_quantity or insert rows by SQL, to reach states that the add command alone does not
// produce.
class PlannedMaterials : public VisitFixture {};

TEST_F(PlannedMaterials, RefusesQuantitiesThatAreNotFinitePositiveWritingNothing) {
    appointment("a-1");
    item("i-1", 10);
    // Taken after the setup, so a difference at the end can come only from the refused commands.
    const auto before = footprint();
    // Each value is paired with the text the message must show. -1e-7 has to appear as -0.0000001,
    // which a default stream or "%g" would print with an exponent.
    const struct {
        Json quantity;
        const char* shown;
    } cases[] = {{0, "0"}, {-1, "-1"}, {-0.5, "-0.5"}, {-1e-7, "-0.0000001"}};
    for (const auto& c : cases) {
        EXPECT_EQ(error("add_planned_material",
                        {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-1"}, {"quantity_planned", c.quantity}}}}),
                  std::string("Quantity planned must be a finite, positive number (got ") + c.shown + ").");
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(reserved("i-1"), 0);
    // Numbers no JSON reply can carry are refused by the same check, written
    // without exponent.
    const struct {
        double value;
        const char* shown;
    } direct[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                  {std::numeric_limits<double>::infinity(), "inf"},
                  {-1e21, "-1000000000000000000000"}};
    for (const auto& c : direct) {
        try {
            visits::require_finite_positive("Quantity planned", "QUANTITY_PLANNED_MUST_FINITE_POSITIVE", c.value);
            // Without this line a value that passes the check would throw nothing and the loop
            // would end green.
            ADD_FAILURE() << c.shown << " passed";
        } catch (const core::CommandError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Quantity planned must be a finite, positive number (got ") + c.shown + ").");
        }
    }
    // The smallest positive double passes, so the bound is strictly above zero with no tolerance.
    // Quantities at or below epsilon are dealt with elsewhere, as in the listing test below.
    EXPECT_NO_THROW(visits::require_finite_positive("Quantity planned", "QUANTITY_PLANNED_MUST_FINITE_POSITIVE",
                                                    4.9406564584124654e-324));
}

TEST_F(PlannedMaterials, AddReservesAndRecordsAManualShare) {
    appointment("a-1");
    item("i-1", 5);
    // The array is read by position: appointment, item, quantity, notes. The checks on the
    // returned row confirm that order.
    Json row =
        ok("add_planned_material", {{"input", Json::array({"a-1", "i-1", 5, "left side"})}});  // the four-element form
    const std::string id = row["id"].get<std::string>();
    EXPECT_EQ(row["appointment_id"], "a-1");
    EXPECT_EQ(row["quantity_planned"], 5.0);
    EXPECT_EQ(row["notes"], "left side");
    EXPECT_EQ(reserved("i-1"), 5);  // exactly the available quantity is enough
    // A manual share uses the planned row's own id as its source id, so the id appears twice in
    // the key: once as source and once as planned row.
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE id = 'ams-manual-" + id + "-" + id + "'"),
              5);
    // One add leaves two change records across the planned row and its share. The item's record is
    // checked apart, with a lower bound instead of an exact count.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type IN ('appointment_material_planned', "
                      "'appointment_material_source') AND entity_id IN ('" +
                      id + "', 'ams-manual-" + id + "-" + id + "')"),
              2);
    EXPECT_GE(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'inventory_item' AND entity_id = 'i-1'"),
              1);

    // The refusal names what is available, in the item's unit.
    item("i-2", 2, 1, "ml");
    const auto before = footprint();
    // Available is total less reserved: 2 - 0 = 2, so 2.5 is refused.
    EXPECT_EQ(error("add_planned_material",
                    {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-2"}, {"quantity_planned", 2.5}}}}),
              "Insufficient available stock. Available: 2 ml (Total: 2, Reserved: 0), Requested: 2.5");
    // The add above took all 5 of i-1, so 5 - 5 = 0 is left and even 0.25 is refused. The message
    // gives total and reserved as well, so the reader can see why a stocked item has nothing free.
    EXPECT_EQ(error("add_planned_material",
                    {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-1"}, {"quantity_planned", 0.25}}}}),
              "Insufficient available stock. Available: 0 box (Total: 5, Reserved: 5), Requested: 0.25");
    EXPECT_EQ(error("add_planned_material",
                    {{"input", {{"appointment_id", "a-1"}, {"item_id", "nope"}, {"quantity_planned", 1}}}}),
              "Item not found");
    EXPECT_EQ(footprint(), before);
}

TEST_F(PlannedMaterials, SameItemTwiceGivesTwoRowsEachReservedAndRemovedApart) {
    appointment("a-1");
    item("i-1", 10);
    const std::string first = plan_id("a-1", "i-1", 2);
    const std::string second = plan_id("a-1", "i-1", 3);
    EXPECT_EQ(reserved("i-1"), 5);
    // Each row's manual share is keyed by that row's id, so two adds of one item do not merge into
    // one share. That is what lets either row be removed without touching the other.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'manual'"), 2);
    ok("remove_planned_material", {{"id", first}});
    // 2 + 3 = 5 were reserved. Removing the first row gives back its 2 and leaves the 3 of the
    // second.
    EXPECT_EQ(reserved("i-1"), 3);
    EXPECT_EQ(reserved("i-1"), held_by_plans("i-1"));
    Json list = ok("get_planned_materials", {{"appointmentId", "a-1"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], second);
}

TEST_F(PlannedMaterials, RemovedAppointmentIsRefusedAndClosedOneReservesNothing) {
    appointment("a-gone");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a-gone'");
    item("i-1", 10);
    const auto before = footprint();
    EXPECT_EQ(error("add_planned_material",
                    {{"input", {{"appointment_id", "a-gone"}, {"item_id", "i-1"}, {"quantity_planned", 1}}}}),
              "This appointment was removed. Refresh and try again.");
    EXPECT_EQ(footprint(), before);
    // A closed appointment's plans hold no reservation: the row and its
    // share are written, the stock is not set aside, and removing it later
    // gives nothing back.
    for (const char* status : {"completed", "cancelled", "no-show"}) {
        // Each status gets its own appointment but they share one item, so a reservation leaked by
        // an earlier round would show up in a later one.
        const std::string appt = appointment(std::string("a-") + status, status);
        const std::string id = plan_id(appt, "i-1", 4);
        EXPECT_EQ(reserved("i-1"), 0) << status;
        EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = '" + id + "'"), 4);
        ok("remove_planned_material", {{"id", id}});
        // Releasing the row's 4 here would take stock that was not set aside for it, so removal
        // has to look at the appointment's status as well as at the quantity.
        EXPECT_EQ(reserved("i-1"), 0) << status;
    }
}

TEST_F(PlannedMaterials, RemovalReleasesOnlyWhatTheRowHeld) {
    item("i-1", 100);
    // 5 and 3 planned, 6 used: the appointment holds 2; without the first row
    // it holds 0.
    appointment("a-1");
    const std::string five = plan_id("a-1", "i-1", 5);
    plan_id("a-1", "i-1", 3);
    used("u-1", "a-1", "i-1", 6);
    // Set by hand to what a-1 holds after the use: 5 + 3 - 6 = 2.
    sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = 'i-1'");
    ok("remove_planned_material", {{"id", five}});
    // What is released is the drop in what the appointment holds, not the row's quantity. Before
    // the removal it holds 2; afterwards 3 planned against 6 used holds 0, so 2 are given back and
    // not 5.
    EXPECT_EQ(reserved("i-1"), 0);
    // The share is cleared in full even though less than its 5 was released from stock.
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE planned_id = '" + five + "'"), 0);

    // Used at least the whole planned total: nothing to release.
    appointment("a-2");
    const std::string two = plan_id("a-2", "i-1", 2);
    used("u-2", "a-2", "i-1", 2);
    sql("UPDATE inventory_items SET reserved_quantity = 0 WHERE id = 'i-1'");
    ok("remove_planned_material", {{"id", two}});
    EXPECT_EQ(reserved("i-1"), 0);
    // A removal that releases nothing is still audited.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + two + "'"), 1);
}

TEST_F(PlannedMaterials, RemovingTwiceIsRefusedTheSecondTimeWithNothingWritten) {
    appointment("a-1");
    item("i-1", 10);
    const std::string id = plan_id("a-1", "i-1", 4);
    ok("remove_planned_material", {{"id", id}});
    EXPECT_EQ(reserved("i-1"), 0);
    const auto before = footprint();
    const double reserved_before = reserved("i-1");
    // With the reservation at 0, a wrong second release could be hidden if the result were held at
    // zero. At 7 there is room for it to show.
    sql("UPDATE inventory_items SET reserved_quantity = 7 WHERE id = 'i-1'");
    // An id that never existed and one already removed get the same answer.
    for (const char* missing : {"never-was", id.c_str()}) {
        EXPECT_EQ(error("remove_planned_material", {{"id", missing}}), "Planned material not found");
    }
    EXPECT_EQ(footprint(), before);
    // footprint() was taken before the 7 was written and is still expected to match, so the
    // reservation needs this check of its own.
    EXPECT_EQ(reserved("i-1"), 7 + reserved_before);
}

TEST_F(PlannedMaterials, RemovalLeavesTheShareOfACreationKeyServiceLine) {
    appointment("a-1");
    item("i-1", 10);
    const std::string id = plan_id("a-1", "i-1", 1);
    // A service share whose source id starts with "sk-", of the kind that releases in the ledger
    // test pass over.
    sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity) VALUES ('svc-share', 'a-1', '" +
        id + "', 'i-1', 'service', 'sk-2026-line', 2)");
    // Brings the row in line with its shares: 1 by hand and 2 for the service line.
    sql("UPDATE appointment_materials_planned SET quantity_planned = 3 WHERE id = '" + id + "'");
    ok("remove_planned_material", {{"id", id}});
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE id = 'svc-share'"), 2);
    // The row is removed and the manual share goes to 0, while the service line keeps its 2. After
    // such a removal the shares can add up to more than the planned row accounts for.
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE source_kind = 'manual'"), 0);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_materials_planned WHERE id = '" + id + "'"), 1);
}

TEST_F(PlannedMaterials, ClearRemovesEveryLiveRowAndAnEmptyClearSucceeds) {
    appointment("a-1");
    item("i-1", 10);
    item("i-2", 10);
    plan_id("a-1", "i-1", 2);
    plan_id("a-1", "i-2", 3);
    ok("clear_planned_materials", {{"appointmentId", "a-1"}});
    // The count has no appointment filter, which works because a-1 is the only appointment here.
    // COALESCE counts a row with a null flag as live.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_planned WHERE COALESCE(is_deleted, 0) = 0"), 0);
    EXPECT_EQ(reserved("i-1"), 0);
    EXPECT_EQ(reserved("i-2"), 0);
    // Clearing writes one delete entry for each row, not one for the whole call.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_type = "
                      "'appointment_material_planned'"),
              2);
    // Clearing again, or clearing an appointment that does not exist, succeeds with a null reply,
    // so a caller may repeat it.
    EXPECT_TRUE(ok("clear_planned_materials", {{"appointmentId", "a-1"}}).is_null());
    EXPECT_TRUE(ok("clear_planned_materials", {{"appointmentId", "nobody"}}).is_null());
}

TEST_F(PlannedMaterials, ListingAndSummaryPriceThePlanAgainstWhatWasUsed) {
    appointment("a-1");
    item("i-1", 10, 10);
    // An appointment without materials gives empty arrays and zero totals, not an error or nulls.
    EXPECT_EQ(ok("get_appointment_materials_summary", {{"appointmentId", "a-1"}}),
              Json({{"appointment_id", "a-1"},
                    {"planned_materials", Json::array()},
                    {"used_materials", Json::array()},
                    {"total_planned_cost", 0.0},
                    {"total_used_cost", 0.0},
                    {"variance", 0.0}}));
    const std::string id = plan_id("a-1", "i-1", 2);
    // A row whose quantity fell to epsilon or below is not listed.
    appointment("a-2");
    const std::string spent = plan_id("a-2", "i-1", 1);
    sql("UPDATE appointment_materials_planned SET quantity_planned = 0 WHERE id = '" + spent + "'");
    // Greater than zero but below epsilon, so a listing that tested for "> 0" would show this row
    // beside the real one.
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('tiny', 'a-1', 'i-1', 1e-17)");

    Json list = ok("get_planned_materials", {{"appointmentId", "a-1"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], Json({{"id", id},
                             {"appointment_id", "a-1"},
                             {"item_id", "i-1"},
                             {"item_name", "Item i-1"},
                             {"item_unit", "box"},
                             {"item_cost_per_unit", 10.0},
                             {"item_quantity_in_stock", 10.0},
                             {"quantity_planned", 2.0},
                             {"line_cost", 20.0},
                             {"notes", nullptr}}));
    EXPECT_EQ(ok("get_planned_materials", {{"appointmentId", "a-2"}}), Json::array());

    Json summary = ok("get_appointment_materials_summary", {{"appointmentId", "a-1"}});
    EXPECT_EQ(summary["total_planned_cost"], 20.0);
    // Variance is used less planned: 0 - 2 * 10 = -20. A negative figure means less was spent than
    // planned.
    EXPECT_EQ(summary["variance"], -20.0);

    // An expense without an item: its name comes from the description and its unit reads
    // "expense".
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, "
        "is_other_expense, other_expense_description) VALUES ('x-1', 'a-1', NULL, 1, 35, 1, 'Lab fee')");
    used("u-1", "a-1", "i-1", 1, 12);
    // Soft-deleted just below. If it were counted it would add 4 * 12 = 48.
    used("u-gone", "a-1", "i-1", 4, 12);
    sql("UPDATE appointment_materials_used SET is_deleted = 1 WHERE id = 'u-gone'");
    summary = ok("get_appointment_materials_summary", {{"appointmentId", "a-1"}});
    ASSERT_EQ(summary["used_materials"].size(), 2u);
    // 35 for the fee and 1 * 12 for the item. The item is priced at the 12 stored with its use,
    // not at its current cost of 10.
    EXPECT_EQ(summary["total_used_cost"], 47.0);
    // 47 - 20 = 27.
    EXPECT_EQ(summary["variance"], 27.0);
    // The test does not rely on the order of the used rows, so it picks the expense by id.
    Json expense =
        summary["used_materials"][0]["id"] == "x-1" ? summary["used_materials"][0] : summary["used_materials"][1];
    EXPECT_EQ(expense["item_name"], "Lab fee");
    EXPECT_EQ(expense["item_unit"], "expense");
    EXPECT_EQ(expense["is_other_expense"], true);
    EXPECT_EQ(expense["total_cost"], 35.0);
}

}  // namespace
}  // namespace talvenora::testing
