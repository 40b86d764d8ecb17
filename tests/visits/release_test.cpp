// Giving back what an appointment's plan still reserves when the appointment
// is cancelled, marked no-show or deleted, and writers that race each other.
#include <vector>

#include "fixture.hpp"
#include "visits/planned.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class Reservations : public VisitFixture {
protected:
    std::int64_t release_audits(const std::string& item_id) {
        return sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'release_reservation' AND entity_id = '" +
                       item_id + "'");
    }
};

TEST_F(Reservations, ReleaseGivesBackPlannedMinusUsedPerItem) {
    item("i-a", 100);
    item("i-b", 100);
    item("i-c", 100);
    item("i-d", 100);
    item("i-e", 100);
    appointment("a-1");
    plan("a-1", "i-a", 3);  // used 1: 2 back
    used("u-a", "a-1", "i-a", 1);
    plan("a-1", "i-b", 3);  // used 3 and 2 more: nothing back, not listed
    used("u-b1", "a-1", "i-b", 3);
    used("u-b2", "a-1", "i-b", 2);
    plan("a-1", "i-c", 3);  // two rows, nothing used: 5 back in one call
    plan("a-1", "i-c", 2);
    const std::string gone = plan_id("a-1", "i-d", 4);  // soft-deleted rows count for nothing
    sql("UPDATE appointment_materials_planned SET is_deleted = 1 WHERE id = '" + gone + "'");
    used("u-e", "a-1", "i-e", 7);  // used but never planned: nothing
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_other_expense) "
        "VALUES ('x-1', 'a-1', NULL, 1, 1)");
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('zero', 'a-1', 'i-e', 0)");  // planned total 0, used 7: in the skip set

    auto conn = pool().acquire();
    db::Transaction tx(*conn);
    std::vector<std::string> items = visits::release_appointment_reservations(*conn, "a-1");
    tx.commit();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"i-a", "i-c"}));
    EXPECT_EQ(reserved("i-a"), 1);
    EXPECT_EQ(reserved("i-b"), 3);  // untouched: these used rows were written beside the plan
    EXPECT_EQ(reserved("i-c"), 0);
    EXPECT_EQ(reserved("i-d"), 4);  // its reservation was not this appointment's to give back here
    EXPECT_EQ(release_audits("i-b") + release_audits("i-e"), 0);

    // Planned 0 and nothing used: released with 0, unchanged but audited.
    appointment("a-2");
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
        "('zero-2', 'a-2', 'i-b', 0)");
    db::Transaction tx2(*conn);
    EXPECT_EQ(visits::release_appointment_reservations(*conn, "a-2"), std::vector<std::string>{"i-b"});
    tx2.commit();
    EXPECT_EQ(release_audits("i-b"), 1);
    EXPECT_EQ(visits::quantity_shortfalls_by_item({}, {{"i-a", 3}}).size(), 0u);
}

TEST_F(Reservations, ClosingTheAppointmentGivesTheReservationBackOnce) {
    item("i-1", 100);
    const struct {
        const char* command;
        Json args;
    } closers[] = {
        {"cancel_appointment", {{"id", "a-cancel"}}},
        {"update_appointment", {{"id", "a-noshow"}, {"input", {{"status", "no-show"}}}}},
        {"delete_appointment", {{"id", "a-delete"}}},
    };
    for (const auto& c : closers) {
        const std::string appt = c.args["id"].get<std::string>();
        appointment(appt);
        plan(appt, "i-1", 3);
        used("u-" + appt, appt, "i-1", 1);
        EXPECT_EQ(reserved("i-1"), 3) << c.command;  // planning is not trimmed by use; release is
        ok(c.command, c.args);
        EXPECT_EQ(reserved("i-1"), 1) << c.command;
        sql("UPDATE inventory_items SET reserved_quantity = 0");
        EXPECT_EQ(reserved("i-1"), held_by_plans("i-1")) << c.command;
    }
    // Cancel and then delete: the delete finds the appointment closed and
    // gives nothing back a second time.
    appointment("a-both");
    plan("a-both", "i-1", 4);
    ok("cancel_appointment", {{"id", "a-both"}});
    EXPECT_EQ(reserved("i-1"), 0);
    sql("UPDATE inventory_items SET reserved_quantity = 9");
    ok("delete_appointment", {{"id", "a-both"}});
    EXPECT_EQ(reserved("i-1"), 9);
}

TEST_F(Reservations, RacingRemovalsOfOnePlanReleaseOnce) {
    item("i-1", 100);
    appointment("a-1");
    const std::string id = plan_id("a-1", "i-1", 6);
    plan("a-1", "i-1", 1);
    const std::vector<std::pair<std::string, Json>> removes(4, {"remove_planned_material", {{"id", id}}});
    // One removal succeeds; the other three are refused.
    EXPECT_EQ(concurrently(removes), std::vector<std::string>(3, "Planned material not found"));
    EXPECT_EQ(reserved("i-1"), 1);
    EXPECT_EQ(release_audits("i-1"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + id + "'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'delete' AND entity_id = '" + id + "'"),
              1);
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE planned_id = '" + id + "'"), 0);
}

TEST_F(Reservations, ClearRacingRemoveTakesEachRowOnce) {
    item("i-1", 100);
    for (int round = 0; round < 3; ++round) {
        const std::string appt = appointment("a-" + std::to_string(round));
        const std::string id = plan_id(appt, "i-1", 6);
        plan(appt, "i-1", 1);
        const auto refusals = concurrently(
            {{"remove_planned_material", {{"id", id}}}, {"clear_planned_materials", {{"appointmentId", appt}}}});
        // The clear always succeeds, skipping a row the removal took first;
        // the removal is refused when the clear took the row.
        EXPECT_LE(refusals.size(), 1u);
        EXPECT_EQ(refusals, std::vector<std::string>(refusals.size(), "Planned material not found"));
        EXPECT_EQ(reserved("i-1"), 0) << round;
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + id + "'"), 1);
    }
}

TEST_F(Reservations, CancelRacingDeleteReleasesOnce) {
    item("i-1", 100);
    for (int round = 0; round < 3; ++round) {
        const std::string appt = appointment("a-" + std::to_string(round));
        plan(appt, "i-1", 5);
        const auto audits = release_audits("i-1");
        concurrently({{"cancel_appointment", {{"id", appt}}}, {"delete_appointment", {{"id", appt}}}});
        EXPECT_EQ(reserved("i-1"), 0) << round;
        EXPECT_EQ(release_audits("i-1"), audits + 1) << round;
    }
}

}  // namespace
}  // namespace talvenora::testing
