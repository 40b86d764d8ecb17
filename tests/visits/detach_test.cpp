// Detaching a treatment-plan session or a prescription: the template's share
// comes off the plan with the reservation it held, other causes keep theirs,
// and detaching a link that is no longer attached succeeds with nothing written.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Attaches a template or prescription to an appointment, detaches it, and checks the planned
// quantity, the reservation and the link row. SetUp gives each test 100 of item i-1 and a template
// that plans 4 of it. attach returns the junction id that the detach command takes. The tests
// cover an open visit with mixed causes, a closed visit, a prescription laid out by hand, and four
// threads detaching one link.
class Detach : public VisitFixture {
protected:
    void SetUp() override {
        // Has to come first, because the inserts below need the database and tables it sets up.
        VisitFixture::SetUp();
        item("i-1", 100);
        sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('t-1', 'Crown', 2)");
        sql("INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) VALUES "
            "('tm-1', 't-1', 'i-1', 4)");
    }
    std::string attach(const std::string& appt) {
        return ok("attach_treatment_plan_to_appointment",
                  {{"input", {{"appointment_id", appt}, {"template_id", "t-1"}}}})["id"]
            .get<std::string>();
    }
};

TEST_F(Detach, TakesBackTheTemplateShareAndWhatItReserved) {
    // Planned 5 (1 by hand, 4 by the template), used 3: the row drops to 1
    // and the reservation by 2.
    appointment("a-1");
    // Planned before attaching, so the template's 4 join this same row and make it 5. The source
    // rows keep the two shares apart, which is how the detach knows what to take off.
    const std::string hand = plan_id("a-1", "i-1", 1);
    const std::string link = attach("a-1");
    // used() inserts just the row and touches neither stock nor reservation, so the counter is set
    // by hand below to 5 - 3 = 2.
    used("u-1", "a-1", "i-1", 3);
    sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = 'i-1'");  // as drawing the used 3 left it
    ok("detach_treatment_plan_from_appointment", {{"junctionId", link}});
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = '" + hand + "'"), 1);
    // The open need was 5 - 3 = 2 and is now MAX(0, 1 - 3) = 0, so 2 are released rather than the
    // template's full 4.
    EXPECT_EQ(reserved("i-1"), 0);
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE source_kind = 'manual'"), 1);
    // The source row is kept with quantity 0. If it were gone, real() would give -1.
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE source_kind = 'treatment_template'"), 0);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_treatment_plans WHERE id = '" + link + "'"), 1);
    EXPECT_EQ(ok("list_appointment_treatment_plans", {{"appointmentId", "a-1"}}), Json::array());

    // Detached again, or never attached: null, nothing released or written.
    const auto link_version = [&] {
        return sql_int("SELECT sync_version FROM appointment_treatment_plans WHERE id = '" + link + "'");
    };
    // The footprint does not cover the link table, so the link's sync_version is compared
    // separately.
    const auto before = footprint();
    const auto version_before = link_version();
    for (const auto& [command, id] :
         std::vector<std::pair<std::string, std::string>>{{"detach_treatment_plan_from_appointment", link},
                                                          {"detach_treatment_plan_from_appointment", "nope"},
                                                          {"detach_prescription_from_appointment", "nope"},
                                                          {"detach_prescription_from_appointment", link}}) {
        // The last pair passes a treatment-plan link to the prescription command, which answers
        // null as it does for an unknown id.
        EXPECT_EQ(ok(command, {{"junctionId", id}}), Json(nullptr)) << command << " " << id;
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(link_version(), version_before);
    EXPECT_EQ(reserved("i-1"), 0);
}

TEST_F(Detach, ClosedAppointmentLosesTheLinkButReleasesNothing) {
    appointment("a-1");
    const std::string link = attach("a-1");
    sql("UPDATE appointments SET status = 'completed' WHERE id = 'a-1'");
    // 9 does not match the planned 4, so either a release or a recomputation of the counter would
    // show up.
    sql("UPDATE inventory_items SET reserved_quantity = 9 WHERE id = 'i-1'");
    ok("detach_treatment_plan_from_appointment", {{"junctionId", link}});
    EXPECT_EQ(reserved("i-1"), 9);
    // The plan of a closed visit keeps the template's 4, although the link itself is removed.
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE appointment_id = 'a-1'"), 4);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_treatment_plans WHERE id = '" + link + "'"), 1);
}

TEST_F(Detach, PrescriptionShareComesOffLikeATemplateShare) {
    appointment("a-1");
    sql("INSERT INTO prescription_templates (id, name) VALUES ('rx-1', 'Amoxicillin')");
    sql("INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
        "frequency, quantity_per_dispense) VALUES ('rxi-1', 'rx-1', 'i-1', 'Amoxicillin', '500 mg', '8h', 2)");
    sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES ('ap-1', 'a-1', 'rx-1')");
    sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl-1', "
        "'a-1', 'i-1', 2)");
    // This row ties the prescription's 2 to the planned row. Its quantity equals the whole plan,
    // so the detach brings the plan to 0.
    sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity) VALUES ('ams-prescription_template-rx-1-pl-1', 'a-1', 'pl-1', 'i-1', 'prescription_template', "
        "'rx-1', 2)");
    sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = 'i-1'");
    ok("detach_prescription_from_appointment", {{"junctionId", "ap-1"}});
    // The planned row can still be read at 0; real() would give -1 for a missing one.
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl-1'"), 0);
    EXPECT_EQ(reserved("i-1"), 0);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_prescriptions WHERE id = 'ap-1'"), 1);
}

TEST_F(Detach, RacingDetachesOfOneLinkAllSucceedAndReleaseOnce) {
    appointment("a-1");
    const std::string link = attach("a-1");
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Each thread counts itself in and then spins until all four have arrived. Without
            // this, the first call could finish before the last thread had started.
            ++ready;
            while (ready < 4) std::this_thread::yield();
            // Calls that find the link already detached succeed too, with the null answer checked
            // in the first test, so all four count.
            if (call("detach_treatment_plan_from_appointment", {{"junctionId", link}}).ok) ++succeeded;
        });
    }
    // The threads use the counters and the link id by reference, so they must end before the
    // results are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, 4);
    EXPECT_EQ(reserved("i-1"), 0);
    // A reservation of 0 alone would not show how many calls tried to release it. The single audit
    // row shows that one did.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'release_reservation'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = '" + link + "'"), 1);
}

}  // namespace
}  // namespace talvenora::testing
