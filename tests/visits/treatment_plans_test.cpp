// Treatment-plan sessions: numbering within the patient's course, planning
// the template's materials while the visit is open, the refusals, updates
// and the patient's progress counted by delivered sessions.
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Gives each test a template t-1 that expects 3 sessions and plans 2 of i-1 and 1 of i-2, and a
// template t-empty that expects none and plans nothing. The tests attach templates through the
// commands and then check three things that move separately: the link row with its session number,
// the planned rows with their shares, and the reserved stock.
class TreatmentPlans : public VisitFixture {
protected:
    void SetUp() override {
        VisitFixture::SetUp();
        item("i-1", 100);
        item("i-2", 100);
        sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('t-1', 'Root canal', 3), "
            "('t-empty', 'Review', 0)");
        sql("INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity, notes) "
            "VALUES ('tm-1', 't-1', 'i-1', 2, 'files'), ('tm-2', 't-1', 'i-2', 1, NULL)");
    }
    // extra carries the optional fields, such as session_number. It is taken by value, so adding
    // the two ids leaves the caller's object as it was, and the ids replace same-named entries in
    // extra.
    Json attach(const std::string& appt, const std::string& tmpl = "t-1", Json extra = Json::object()) {
        extra["appointment_id"] = appt;
        extra["template_id"] = tmpl;
        return ok("attach_treatment_plan_to_appointment", {{"input", extra}});
    }
    std::string attach_error(const std::string& appt, const std::string& tmpl = "t-1") {
        return error("attach_treatment_plan_to_appointment",
                     {{"input", {{"appointment_id", appt}, {"template_id", tmpl}}}});
    }
};

TEST_F(TreatmentPlans, AttachNumbersTheSessionAndPlansWhileOpen) {
    appointment("a-1");
    const std::string hand = plan_id("a-1", "i-1", 1);
    Json link = attach("a-1");
    EXPECT_EQ(link["session_number"], 1);
    EXPECT_EQ(link["template_name"], "Root canal");
    EXPECT_EQ(link["expected_sessions"], 3);
    EXPECT_EQ(link["is_final_session"], 0);
    EXPECT_TRUE(link["clinician_notes"].is_null());
    // The existing hand row of i-1 is raised; i-2 gets a row of its own.
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = '" + hand + "'"), 3);
    EXPECT_EQ(reserved("i-1"), 3);
    EXPECT_EQ(reserved("i-2"), 1);
    // The share's id joins the source kind, the template id and the planned row's id. It holds 2,
    // the template's part alone, while the row holds 3 with the hand-planned 1.
    EXPECT_EQ(
        real("SELECT quantity FROM appointment_material_sources WHERE id = 'ams-treatment_template-t-1-" + hand + "'"),
        2);
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointment_treatment_plans WHERE id = '" +
                      link["id"].get<std::string>() + "'"),
              1);

    // A closed appointment gets the link and its number, but no plan.
    appointment("a-2", "cancelled");
    // The cancelled visit still takes number 2, one after the single link so far.
    EXPECT_EQ(attach("a-2")["session_number"], 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_planned WHERE appointment_id = 'a-2'"), 0);
    // A detached link no longer counts; a given positive number is kept as given.
    sql("UPDATE appointment_treatment_plans SET is_deleted = 1 WHERE appointment_id = 'a-2'");
    appointment("a-3");
    // One live link is left, so the next number is 2 again; the 0 sent is not positive and is
    // treated as not given.
    EXPECT_EQ(attach("a-3", "t-1", {{"session_number", 0}})["session_number"], 2);
    appointment("a-4");
    // Numbering would give 3 here, but the 7 is kept. The flag goes in as true and reads back as
    // 1.
    EXPECT_EQ(attach("a-4", "t-1", {{"session_number", 7}, {"is_final_session", true}})["session_number"], 7);
    EXPECT_EQ(ok("list_appointment_treatment_plans", {{"appointmentId", "a-4"}})[0]["is_final_session"], 1);
}

TEST_F(TreatmentPlans, RefusalsWriteNothing) {
    appointment("a-1");
    attach("a-1");
    appointment("a-gone");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a-gone'");
    sql("INSERT INTO treatment_plan_templates (id, name, is_active) VALUES ('t-off', 'Old', 0)");
    sql("INSERT INTO treatment_plan_templates (id, name, is_deleted) VALUES ('t-del', 'Gone', 1)");
    // Taken after the successful attach, whose 2 of i-1 are the hold still expected at the end.
    const auto before = footprint();
    EXPECT_EQ(attach_error("a-1"), "This treatment plan template is already attached to this appointment.");
    EXPECT_EQ(attach_error("a-gone"), "This appointment was removed. Refresh and try again.");
    // Switched off, soft-deleted and unknown templates get one and the same message.
    for (const char* tmpl : {"t-off", "t-del", "t-none"}) {
        EXPECT_EQ(attach_error("a-1", tmpl),
                  "This treatment plan template is no longer available. Refresh and pick another.");
    }
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(reserved("i-1"), 2);
}

TEST_F(TreatmentPlans, CreatingAnAppointmentWithATemplateAttachesIt) {
    Json created = ok("create_appointment", {{"input",
                                              {{"patient_id", "p-1"},
                                               {"date", "2026-03-07"},
                                               {"start_time", "09:00"},
                                               {"end_time", "10:00"},
                                               {"treatment_plan_template_id", "t-1"}}}});
    const std::string appt = created["id"].get<std::string>();
    Json links = ok("list_appointment_treatment_plans", {{"appointmentId", appt}});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["session_number"], 1);
    // Same hold as attaching t-1 to an open appointment by its own command.
    EXPECT_EQ(reserved("i-1"), 2);
    EXPECT_EQ(reserved("i-2"), 1);
    EXPECT_EQ(error("create_appointment", {{"input",
                                            {{"patient_id", "p-1"},
                                             {"date", "2026-03-08"},
                                             {"start_time", "09:00"},
                                             {"end_time", "10:00"},
                                             {"treatment_plan_template_id", "t-nope"}}}}),
              "This treatment plan template is no longer available. Refresh and pick another.");
    // The refused template undoes the whole creation; this date is used by no other call in the
    // test, so a count of 0 means no appointment was left behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE date = '2026-03-08'"), 0);
}

TEST_F(TreatmentPlans, UpdateChangesTheLinkAndRefusesAnUnknownOne) {
    appointment("a-1");
    const std::string link = attach("a-1")["id"].get<std::string>();
    ok("update_appointment_treatment_plan",
       {{"junctionId", link}, {"input", {{"session_number", -3}, {"clinician_notes", "Sealed"}}}});
    Json row = ok("list_appointment_treatment_plans", {{"appointmentId", "a-1"}})[0];
    // Sending -3 leaves the link at 1, which is also the number the attach gave it.
    EXPECT_EQ(row["session_number"], 1);
    EXPECT_EQ(row["clinician_notes"], "Sealed");
    EXPECT_EQ(reserved("i-1"), 2);  // numbering moves no stock
    // The unknown id is refused even though the input is empty and would change nothing.
    EXPECT_EQ(error("update_appointment_treatment_plan", {{"junctionId", "nope"}, {"input", Json::object()}}),
              "no rows returned by a query that expected to return at least one row");
}

TEST_F(TreatmentPlans, ProgressCountsDeliveredSessionsOnly) {
    for (const char* id : {"a-1", "a-2", "a-3"}) appointment(id);
    // Three links to t-1 but none delivered yet, so completed_sessions must be 0 below.
    for (const char* id : {"a-1", "a-2", "a-3"}) attach(id);
    appointment("a-e");
    attach("a-e", "t-empty");
    Json progress = ok("get_patient_treatment_progress", {{"patientId", "p-1"}});
    ASSERT_EQ(progress.size(), 2u);
    // With no delivered session in either course their order is not relied on, so the entries are
    // told apart by template id.
    for (const auto& p : progress) {
        if (p["template_id"] == "t-1") {
            // Compares the whole object, so a field added to the answer must be added here too.
            EXPECT_EQ(p, Json({{"template_id", "t-1"},
                               {"template_name", "Root canal"},
                               {"expected_sessions", 3},
                               {"completed_sessions", 0},
                               {"last_session_date", nullptr},
                               {"last_session_appointment_id", nullptr},
                               {"is_complete", 0}}));
        } else {
            // 0 delivered of 0 expected already counts as complete.
            EXPECT_EQ(p["is_complete"], 1);  // expects no sessions at all
        }
    }
    // Two delivered the same day: the larger appointment id is the latest.
    sql("UPDATE appointments SET status = 'completed' WHERE id IN ('a-1', 'a-2')");
    progress = ok("get_patient_treatment_progress", {{"patientId", "p-1"}});
    EXPECT_EQ(progress[0]["template_id"], "t-1");  // the course with a delivered session first
    EXPECT_EQ(progress[0]["completed_sessions"], 2);
    EXPECT_EQ(progress[0]["last_session_appointment_id"], "a-2");
    // 2 delivered of 3 expected, with no final mark yet.
    EXPECT_EQ(progress[0]["is_complete"], 0);
    // A final mark counts only on a delivered session.
    sql("UPDATE appointment_treatment_plans SET is_final_session = 1 WHERE appointment_id = 'a-3'");
    // a-3 is marked final but was not completed, so the course stays open.
    EXPECT_EQ(ok("get_patient_treatment_progress", {{"patientId", "p-1"}})[0]["is_complete"], 0);
    sql("UPDATE appointment_treatment_plans SET is_final_session = 1 WHERE appointment_id = 'a-2'");
    // a-2 is delivered and final, so the course is complete at 2 of 3 sessions.
    EXPECT_EQ(ok("get_patient_treatment_progress", {{"patientId", "p-1"}})[0]["is_complete"], 1);
}

}  // namespace
}  // namespace talvenora::testing
