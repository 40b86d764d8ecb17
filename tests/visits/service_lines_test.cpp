// Service lines as causes of planned materials: adding plans and reserves the
// service's visible materials; removing a line (with its twins) takes back
// exactly its share, by re-derivation for creation-key lines and by
// consuming the shares of a legacy line.
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Starts each test with 100 of i-1 and i-2 in stock, a service svc that needs 2 of the first and 1
// of the second, and a service bare that needs nothing. Lines are added and removed through the
// commands; legacy lines, twins and soft-deleted appointments are written in SQL. Those inserts
// leave reserved_quantity alone, so a test that needs a matching hold sets it itself.
class ServiceLines : public VisitFixture {
protected:
    void SetUp() override {
        VisitFixture::SetUp();
        item("i-1", 100);
        item("i-2", 100);
        sql("INSERT INTO services (id, name, base_price) VALUES ('svc', 'Filling', 80), ('bare', 'Check-up', 40)");
        material("m-1", "svc", "i-1", 2, "upper");
        material("m-2", "svc", "i-2", 1);
    }
    // Empty notes are stored as NULL, not as an empty string, so m-2 is a material without notes
    // while m-1 carries "upper".
    void material(const std::string& id, const std::string& service, const std::string& item_id, double qty,
                  const std::string& notes = "") {
        sql(
            fmt::format("INSERT INTO service_materials (id, service_id, item_id, quantity_needed, notes) VALUES ('{}', "
                        "'{}', '{}', {}, {})",
                        id, service, item_id, qty, notes.empty() ? "NULL" : "'" + notes + "'"));
    }
    Json add(const std::string& appt, const std::string& service = "svc") {
        return ok("add_service_to_appointment",
                  {{"input", {{"appointment_id", appt}, {"service_id", service}, {"service_fee", 80}}}});
    }
    Json remove(const std::string& line) {
        return ok("remove_service_from_appointment", {{"appointmentServiceId", line}});
    }
    // Sums the live rows only, with a NULL is_deleted read as live. No rows gives 0, so a result
    // of 0 does not tell a row lowered to 0 from one that was soft-deleted.
    double planned(const std::string& appt, const std::string& item_id) {
        return real(
            "SELECT COALESCE(SUM(quantity_planned), 0) FROM appointment_materials_planned WHERE "
            "appointment_id = '" +
            appt + "' AND item_id = '" + item_id + "' AND COALESCE(is_deleted, 0) = 0");
    }
    // A line written before creation keys, with its "service" shares.
    void legacy_line(const std::string& line, const std::string& appt, double qty_1) {
        sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index) VALUES ('" +
            line + "', '" + appt + "', 'svc', 80, 0)");
        // The planned row and its share get ids built from the line's id, so legacy-1 owns
        // pl-legacy-1 and src-legacy-1; the tests reach them by these names. Only i-1 is planned,
        // though svc also needs i-2.
        sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl-" +
            line + "', '" + appt + "', 'i-1', " + fmt::format("{}", qty_1) + ")");
        sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, "
            "source_id, quantity) VALUES ('src-" +
            line + "', '" + appt + "', 'pl-" + line + "', 'i-1', 'service', '" + line + "', " +
            fmt::format("{}", qty_1) + ")");
    }
};

TEST_F(ServiceLines, AddPlansAndReservesTheServiceMaterials) {
    appointment("a-1");
    Json line = add("a-1");
    EXPECT_EQ(line["order_index"], 0);
    EXPECT_EQ(line["service_name"], "Filling");
    // rfind from position 0 can match only at the start, so this checks the sk- prefix of a
    // creation-key line.
    EXPECT_EQ(line["id"].get<std::string>().rfind("sk-", 0), 0u);
    EXPECT_EQ(planned("a-1", "i-1"), 2);
    EXPECT_EQ(planned("a-1", "i-2"), 1);
    EXPECT_EQ(reserved("i-1"), 2);
    EXPECT_EQ(reserved("i-2"), 1);
    EXPECT_EQ(sql_text("SELECT notes FROM appointment_materials_planned WHERE item_id = 'i-1'"), "upper");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_material_sources WHERE source_kind = 'service' AND source_id "
                      "= '" +
                      line["id"].get<std::string>() + "'"),
              2);
    // A hand plan of the item already there is raised, its notes kept.
    appointment("a-2");
    // The hand row holds 1 and svc asks for 2, so this same row must end at 3.
    const std::string hand = plan_id("a-2", "i-1", 1);
    add("a-2");
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = '" + hand + "'"), 3);
    // COALESCE turns NULL into a visible marker, which tells untouched notes from an empty string
    // and from the material's own "upper".
    EXPECT_EQ(sql_text("SELECT COALESCE(notes, '<null>') FROM appointment_materials_planned WHERE id = '" + hand + "'"),
              "<null>");
    EXPECT_EQ(reserved("i-1"), held_by_plans("i-1"));

    // Service without materials: the line alone, next in order.
    EXPECT_EQ(add("a-1", "bare")["order_index"], 1);
    EXPECT_EQ(planned("a-1", "i-1"), 2);
}

TEST_F(ServiceLines, RefusalsAndDuplicatesWriteNothing) {
    appointment("a-1");
    add("a-1");
    appointment("a-gone");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a-gone'");
    sql("INSERT INTO services (id, name, is_active) VALUES ('off', 'Old', 0), ('null-active', 'Any', NULL)");
    // Taken after the last set-up write, so that a difference at the comparison can come only from
    // the refused calls.
    const auto before = footprint();
    const double held = reserved("i-1");
    EXPECT_EQ(error("add_service_to_appointment",
                    {{"input", {{"appointment_id", "a-1"}, {"service_id", "svc"}, {"service_fee", 1}}}}),
              "This service is already on this appointment.");
    EXPECT_EQ(error("add_service_to_appointment",
                    {{"input", {{"appointment_id", "a-gone"}, {"service_id", "svc"}, {"service_fee", 1}}}}),
              "This appointment was removed. Refresh and try again.");
    for (const char* service : {"off", "nowhere"}) {
        EXPECT_EQ(error("add_service_to_appointment",
                        {{"input", {{"appointment_id", "a-1"}, {"service_id", service}, {"service_fee", 1}}}}),
                  "This service is no longer available. Refresh and pick another.");
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(reserved("i-1"), held);
    add("a-1", "null-active");  // is_active NULL counts as active
}

// The plan records what the service needs even on a closed appointment, but the stock count must
// not move. All three statuses use the same i-1, so a hold left by one would also show in the next
// round.
TEST_F(ServiceLines, ClosedAppointmentGetsItsPlanButNoReservation) {
    for (const char* status : {"completed", "cancelled", "no-show"}) {
        const std::string appt = appointment(std::string("a-") + status, status);
        Json line = add(appt);
        EXPECT_EQ(planned(appt, "i-1"), 2) << status;
        EXPECT_EQ(reserved("i-1"), 0) << status;
        // Nothing was reserved when the line was added, so taking its 2 back must not lower the
        // count.
        remove(line["id"].get<std::string>());
        EXPECT_EQ(reserved("i-1"), 0) << status;
    }
}

TEST_F(ServiceLines, RemovingACreationKeyLineRederivesItsPlans) {
    appointment("a-1");
    const std::string line = add("a-1")["id"].get<std::string>();
    const std::string hand = plan_id("a-1", "i-2", 4);  // a separate hand row of i-2 stays
    // Two shares go, 2 of i-1 and 1 of i-2, which makes 3.0 released. The hold on i-2 was 1 + 4 =
    // 5 and falls to the 4 of the hand row.
    EXPECT_EQ(remove(line), Json({{"sources_consumed", 2}, {"quantity_released", 3.0}, {"provenance_rows", 2}}));
    EXPECT_EQ(planned("a-1", "i-1"), 0);
    EXPECT_EQ(planned("a-1", "i-2"), 4);
    EXPECT_EQ(reserved("i-1"), 0);
    EXPECT_EQ(reserved("i-2"), 4);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_services WHERE id = '" + line + "'"), 1);
    EXPECT_EQ(error("remove_service_from_appointment", {{"appointmentServiceId", line}}),
              "This service was already removed from this appointment on another device. Refresh to see the current "
              "list.");
}

TEST_F(ServiceLines, CreationKeyTwinsGoTogetherAndALegacyLineKeepsItsPlanBesideAnSetAsideTwin) {
    appointment("a-1");
    const std::string first = add("a-1")["id"].get<std::string>();
    // The same service added on another computer, arrived by sync: a twin
    // with a larger id, set aside, its shares not counting.
    const std::string twin = "sk-9999-twin";
    // Written in SQL because the command refuses a service that is already on the appointment.
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index) VALUES ('" + twin +
        "', 'a-1', 'svc', 80, 1)");
    // The share points at the planned row the visible line already made; it adds no quantity to
    // that row. The SELECT filters by item alone, which is enough while a-1 is the only
    // appointment with a plan.
    sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity) SELECT 'twin-share', 'a-1', id, 'i-1', 'service', '" +
        twin + "', 2 FROM appointment_materials_planned WHERE item_id = 'i-1'");
    Json removal = remove(twin);
    EXPECT_EQ(removal["sources_consumed"], 2);  // those of the visible line
    EXPECT_EQ(removal["provenance_rows"], 2);
    // 2 of i-1 plus 1 of i-2. Counting the twin's share of 2 as well would give 5.
    EXPECT_EQ(removal["quantity_released"], 3.0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_services WHERE COALESCE(is_deleted, 0) = 0"), 0);
    EXPECT_EQ(planned("a-1", "i-1"), 0);
    EXPECT_EQ(first.rfind("sk-", 0), 0u);

    // Beside a legacy line, a set-aside creation-key twin goes alone.
    appointment("a-2");
    legacy_line("legacy-1", "a-2", 2);
    // legacy_line writes no hold, so this sets the count to match its plan of 2.
    sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = 'i-1'");
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index) VALUES "
        "('sk-1-aside', 'a-2', 'svc', 80, 1)");
    // The twin has no shares of its own, so the tally is all zero and the legacy plan of 2 stays.
    EXPECT_EQ(remove("sk-1-aside"),
              Json({{"sources_consumed", 0}, {"quantity_released", 0.0}, {"provenance_rows", 0}}));
    EXPECT_EQ(planned("a-2", "i-1"), 2);
    EXPECT_EQ(sql_int("SELECT COALESCE(is_deleted, 0) FROM appointment_services WHERE id = 'legacy-1'"), 0);
}

TEST_F(ServiceLines, RemovingALegacyLineConsumesItsShares) {
    // Its share holds 3 of a row someone lowered to 2: take 2; the row ends at
    // 0, the share at 0, and the open appointment's hold falls by 2.
    appointment("a-1");
    legacy_line("legacy-1", "a-1", 3);
    // The share says 3 but the row has only 2 left, so the removal takes the smaller, min(3, 2) =
    // 2, and the row does not go below 0.
    sql("UPDATE appointment_materials_planned SET quantity_planned = 2 WHERE id = 'pl-legacy-1'");
    sql("UPDATE inventory_items SET reserved_quantity = 2 WHERE id = 'i-1'");
    EXPECT_EQ(remove("legacy-1"), Json({{"sources_consumed", 1}, {"quantity_released", 2.0}, {"provenance_rows", 1}}));
    EXPECT_EQ(planned("a-1", "i-1"), 0);
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE id = 'src-legacy-1'"), 0);
    EXPECT_EQ(reserved("i-1"), 0);

    // On a closed appointment the plan is lowered, nothing released; a share
    // whose planned row is gone is still zeroed and counted.
    appointment("a-2", "completed");
    legacy_line("legacy-2", "a-2", 3);
    sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, "
        "quantity, created_at) VALUES ('src-orphan', 'a-2', 'no-such-plan', 'i-1', 'service', 'legacy-2', 1, 'z')");
    // A count above what is removed makes a wrong release visible: taking back 3 would leave 2.
    sql("UPDATE inventory_items SET reserved_quantity = 5 WHERE id = 'i-1'");
    EXPECT_EQ(remove("legacy-2")["sources_consumed"], 2);
    EXPECT_EQ(planned("a-2", "i-1"), 0);
    EXPECT_EQ(real("SELECT quantity FROM appointment_material_sources WHERE id = 'src-orphan'"), 0);
    EXPECT_EQ(reserved("i-1"), 5);
}

}  // namespace
}  // namespace talvenora::testing
