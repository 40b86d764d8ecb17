// Prescriptions attached to a visit: one dispense of each stock line is
// planned and reserved while the visit is open, a change of the dispensed
// quantity of a single-item template moves the plan by the difference, the
// three states of each updated field stay apart, and every refusal leaves
// nothing written.
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Attaching, updating, listing and detaching prescription templates are run as commands, and each
// step is followed into the planned rows, the shares and the item's reservation. SetUp stocks two
// items and builds two templates: rx-1 with one stock line, whose plan follows the dispensed
// quantity, and rx-3 with several lines, whose plan does not. A link's plan rests on two causes,
// "prescription_template" for the first dispense and "prescription_dispense" for later changes,
// and planned(), share() and reserved() are compared to show that they move together. The last two
// tests send the same kind of command several times at once.
class Prescriptions : public VisitFixture {
protected:
    void SetUp() override {
        VisitFixture::SetUp();
        item("i-x", 100);
        item("i-y", 100);
        // rx-1: one stock line of Y, one dispense = 1.
        template_("rx-1", "Ibuprofen");
        line("l-1", "rx-1", "'i-y'", 1);
        // rx-3: a line with no item, X at 0 per dispense, Y at 2.
        template_("rx-3", "Post-extraction kit");
        line("l-3a", "rx-3", "NULL", 1);
        line("l-3b", "rx-3", "'i-x'", 0);
        line("l-3c", "rx-3", "'i-y'", 2);
    }
    // The trailing underscore is there because "template" is a C++ keyword.
    void template_(const std::string& id, const std::string& name) {
        sql("INSERT INTO prescription_templates (id, name) VALUES ('" + id + "', '" + name + "')");
    }
    // item_sql goes into the statement as raw SQL so that it can be NULL. An item id must
    // therefore come with its own quotes, as in "'i-y'".
    void line(const std::string& id, const std::string& tpl, const std::string& item_sql, double per_dispense) {
        sql(
            fmt::format("INSERT INTO prescription_template_items (id, template_id, inventory_item_id, "
                        "medication_name, dosage, frequency, quantity_per_dispense, instructions) VALUES ('{}', '{}', "
                        "{}, 'Med', '1 tab', '8h', {}, 'after meals')",
                        id, tpl, item_sql, per_dispense));
    }
    // The optional fields travel in extra. The two ids are written last and replace any that extra
    // already holds.
    Json attach(const std::string& appt, const std::string& tpl, Json extra = Json::object()) {
        extra["appointment_id"] = appt;
        extra["template_id"] = tpl;
        return ok("attach_prescription_to_appointment", {{"input", extra}});
    }
    // The input is passed on as given, because an absent key and a null mean different things to
    // this command.
    void update(const std::string& link, const Json& input) {
        ok("update_appointment_prescription", {{"junctionId", link}, {"input", input}});
    }
    // Sums live rows, and gives 0 when there are none, so a test can ask about an item that was
    // not planned at all.
    double planned(const std::string& appt, const std::string& item_id) {
        return real(
            "SELECT COALESCE(SUM(quantity_planned), 0) FROM appointment_materials_planned WHERE "
            "appointment_id = '" +
            appt + "' AND item_id = '" + item_id + "' AND is_deleted = 0");
    }
    // Sums over every appointment and planned row. A template's share is keyed by the template id,
    // so attaching one template to two visits would be added together here; a dispense share is
    // keyed by the link and stays apart.
    double share(const std::string& kind, const std::string& source) {
        return real("SELECT COALESCE(SUM(quantity), 0) FROM appointment_material_sources WHERE source_kind = '" + kind +
                    "' AND source_id = '" + source + "' AND is_deleted = 0");
    }
    // Has no is_deleted filter, so a detached link whose row remains would be counted too.
    std::int64_t links() { return sql_int("SELECT COUNT(*) FROM appointment_prescriptions"); }
};

TEST_F(Prescriptions, AttachPlansOneDispenseOfEachStockLineOnTopOfTheHandPlan) {
    appointment("a-1");
    // Planned first, so that the attach finds a row of the same item to add to.
    const std::string hand = plan_id("a-1", "i-y", 3);
    const Json link = attach("a-1", "rx-3", {{"dosage_override", "2 tabs"}, {"clinician_notes", "with water"}});

    // The same row now plans 5: 3 by hand and 2 for the template. X (0 per
    // dispense) and the line without an item plan nothing.
    EXPECT_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = '" + hand + "'"), 5);
    // Counts the whole table: the attach reused the hand row, and the line at 0 per dispense did
    // not leave an empty row behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_planned"), 1);
    // The row's 5 stays split by cause, so a later change to the prescription can tell its own 2
    // from the 3 planned by hand.
    EXPECT_EQ(share("manual", hand), 3);
    EXPECT_EQ(share("prescription_template", "rx-3"), 2);
    EXPECT_EQ(planned("a-1", "i-x"), 0);
    EXPECT_EQ(reserved("i-y"), 5);
    EXPECT_EQ(reserved("i-y"), held_by_plans("i-y"));

    // The reply: every key in order, the line count including the line
    // without an item, one time for issued, created and updated.
    std::vector<std::string> keys;
    // The keys are gathered into a list because their order is part of what is checked.
    for (const auto& [k, v] : link.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "appointment_id", "template_id", "template_name", "dosage_override",
                                        "frequency_override", "duration_override", "dispensed_quantity",
                                        "clinician_notes", "issued_at", "created_at", "updated_at", "item_count"}));
    EXPECT_EQ(link["template_name"], "Post-extraction kit");
    EXPECT_EQ(link["dosage_override"], "2 tabs");
    EXPECT_EQ(link["frequency_override"], nullptr);
    EXPECT_EQ(link["dispensed_quantity"], nullptr);
    EXPECT_EQ(link["item_count"], 3);
    EXPECT_EQ(link["issued_at"], link["created_at"]);
    EXPECT_EQ(link["updated_at"], link["created_at"]);
    // The list gives back the very object the attach returned, field for field.
    EXPECT_EQ(ok("list_appointment_prescriptions", {{"appointmentId", "a-1"}}), Json::array({link}));
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointment_prescriptions"), 1);
}

TEST_F(Prescriptions, NewPlannedRowCarriesTheLineInstructions) {
    appointment("a-1");
    // No hand plan exists here, so the attach has to create the row, and its notes come from the
    // template line.
    attach("a-1", "rx-1");
    EXPECT_EQ(sql_text("SELECT notes FROM appointment_materials_planned WHERE item_id = 'i-y'"), "after meals");
    EXPECT_EQ(reserved("i-y"), 1);
}

TEST_F(Prescriptions, ClosedVisitKeepsTheLinkButPlansAndReservesNothing) {
    for (const std::string status : {"completed", "cancelled", "no-show"}) {
        SCOPED_TRACE(status);
        const std::string appt = appointment("a-" + status, status);
        // A closed visit does not refuse the attach. The link is made and the planning step is
        // what is left out.
        const Json link = attach(appt, "rx-1");
        EXPECT_EQ(link["appointment_id"], appt);
        EXPECT_EQ(planned(appt, "i-y"), 0);
        EXPECT_EQ(reserved("i-y"), 0);
        // A later dispense change on the closed visit is stored and plans nothing.
        update(link["id"], {{"dispensed_quantity", 4}});
        EXPECT_EQ(real("SELECT dispensed_quantity FROM appointment_prescriptions WHERE id = '" +
                       link["id"].get<std::string>() + "'"),
                  4);
        // On an open visit, going from one dispense to 4 would have planned 3 more.
        EXPECT_EQ(planned(appt, "i-y"), 0);
        EXPECT_EQ(reserved("i-y"), 0);
    }
}

TEST_F(Prescriptions, RefusalsWriteNothing) {
    appointment("a-1");
    appointment("a-gone");
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a-gone'");
    template_("rx-off", "Inactive");
    sql("UPDATE prescription_templates SET is_active = 0 WHERE id = 'rx-off'");
    template_("rx-del", "Deleted");
    sql("UPDATE prescription_templates SET is_deleted = 1 WHERE id = 'rx-del'");
    // Attached before the snapshot. It sets up the duplicate case in the table and is the link the
    // refused updates aim at.
    const std::string link = attach("a-1", "rx-1")["id"];
    const auto before = footprint();
    const auto reserved_before = reserved("i-y");

    struct Case {
        std::string appointment, tpl;
        Json extra;
        std::string text;
    };
    const std::string gone_template = "This prescription template is no longer available. Refresh and pick another.";
    // Each case has one thing wrong, so its message can be tied to that cause. A removed and an
    // unknown appointment share one text, as do inactive, deleted and unknown templates.
    const std::vector<Case> cases{
        {"a-1", "rx-3", {{"dispensed_quantity", -0.5}}, "dispensed_quantity cannot be negative"},
        {"a-gone", "rx-3", Json::object(), "This appointment was removed. Refresh and try again."},
        {"nope", "rx-3", Json::object(), "This appointment was removed. Refresh and try again."},
        {"a-1", "rx-off", Json::object(), gone_template},
        {"a-1", "rx-del", Json::object(), gone_template},
        {"a-1", "missing", Json::object(), gone_template},
        {"a-1", "rx-1", Json::object(), "This prescription template is already attached to this appointment."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appointment + "/" + c.tpl);
        Json input = c.extra;
        input["appointment_id"] = c.appointment;
        input["template_id"] = c.tpl;
        EXPECT_EQ(error("attach_prescription_to_appointment", {{"input", input}}), c.text);
    }
    // An update refuses a negative quantity with the same text as an attach.
    EXPECT_EQ(error("update_appointment_prescription", {{"junctionId", link}, {"input", {{"dispensed_quantity", -1}}}}),
              "dispensed_quantity cannot be negative");
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(reserved("i-y"), reserved_before);
    EXPECT_EQ(links(), 1);
    // A link that never was, or that was detached, is not this visit's
    // prescription any more, whichever fields the input carries.
    ok("detach_prescription_from_appointment", {{"junctionId", link}});
    // A second snapshot is needed because the detach itself writes.
    const auto after_detach = footprint();
    const auto version = sql_int("SELECT sync_version FROM appointment_prescriptions WHERE id = '" + link + "'");
    for (const std::string& id : {link, std::string("nope")}) {
        // The empty object is refused as well, so a missing link is reported even when there is
        // nothing to change.
        for (const Json& input : {Json{{"dispensed_quantity", 3}}, Json{{"clinician_notes", "x"}}, Json::object()}) {
            EXPECT_EQ(error("update_appointment_prescription", {{"junctionId", id}, {"input", input}}),
                      "prescription not found");
        }
    }
    EXPECT_EQ(footprint(), after_detach);
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointment_prescriptions WHERE id = '" + link + "'"), version);
    // The attach gave no notes, so a value here could only have come from one of the refused
    // updates.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_prescriptions WHERE clinician_notes IS NOT NULL"), 0);
}

TEST_F(Prescriptions, NegativeZeroIsStored) {
    appointment("a-1");
    // -0.0 < 0 is false in floating point, so this passes a check for negative values, and it
    // compares equal to 0 when read back.
    const Json link = attach("a-1", "rx-1", {{"dispensed_quantity", -0.0}});
    EXPECT_EQ(link["dispensed_quantity"], 0);
}

TEST_F(Prescriptions, DispensedQuantityMovesThePlanByTheDifference) {
    // One line of Y at 1 per dispense: 1 -> 4 -> 2 -> null.
    appointment("a-1");
    const std::string link = attach("a-1", "rx-1")["id"];
    struct Step {
        Json value;
        double planned, dispense_share;
    };
    // Each step moves the plan by new less old, with null counting as one dispense: 4 - 1 = 3
    // more, 2 - 4 = 2 fewer, 1 - 2 = 1 fewer.
    const std::vector<Step> steps{{4, 4, 3}, {2, 2, 1}, {nullptr, 1, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value.dump());
        update(link, {{"dispensed_quantity", s.value}});
        EXPECT_EQ(planned("a-1", "i-y"), s.planned);
        EXPECT_EQ(share("prescription_dispense", link), s.dispense_share);
        // The template's 1 is untouched throughout: the reductions are charged to the link's own
        // dispense share first, which covers them down to a plan of 1.
        EXPECT_EQ(share("prescription_template", "rx-1"), 1);
        EXPECT_EQ(reserved("i-y"), s.planned);
        EXPECT_EQ(reserved("i-y"), held_by_plans("i-y"));
    }
    // The dispense share is recorded for the practice's other computers.
    EXPECT_GE(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment_material_source' AND "
                      "entity_id = 'ams-prescription_dispense-" +
                      link +
                      "-' || (SELECT id FROM "
                      "appointment_materials_planned)"),
              3);
}

TEST_F(Prescriptions, ChangeCountsFromTheStoredQuantityNotFromOneDispense) {
    appointment("a-1");
    const std::string link = attach("a-1", "rx-1", {{"dispensed_quantity", 5}})["id"];
    EXPECT_EQ(planned("a-1", "i-y"), 1);  // the attach plans one dispense whatever is given
    update(link, {{"dispensed_quantity", 6}});
    // 6 - 5 = 1 more, giving 2. Counting from one dispense would have added 5 and given 6.
    EXPECT_EQ(planned("a-1", "i-y"), 2);
    // The value already stored: written and recorded, nothing re-planned.
    const auto changes = sql_int("SELECT COUNT(*) FROM sync_changelog");
    update(link, {{"dispensed_quantity", 6}});
    EXPECT_EQ(planned("a-1", "i-y"), 2);
    // The single new record is for the link. Change records for the planned row, its share or the
    // item would raise the count further.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog"), changes + 1);
}

TEST_F(Prescriptions, LoweringBelowItsOwnSharesTakesTheRestFromTheRowsOtherCauses) {
    appointment("a-1");
    const std::string row = plan_id("a-1", "i-y", 3);
    const std::string link = attach("a-1", "rx-1", {{"dispensed_quantity", 4}})["id"];  // row plans 3 + 1
    // 4 -> 0: the template's 1, then 3 off the hand share; never below 0.
    update(link, {{"dispensed_quantity", 0}});
    EXPECT_EQ(planned("a-1", "i-y"), 0);
    // The attach planned one dispense whatever quantity it was given, so there is no dispense
    // share to charge and the template's 1 goes first.
    EXPECT_EQ(share("prescription_template", "rx-1"), 0);
    // The drop of 4 is larger than the prescription's own 1, so the other 3 come off the hand
    // share. Lowering a prescription can thus use up what was planned by hand on the same row.
    EXPECT_EQ(share("manual", row), 0);
    EXPECT_EQ(reserved("i-y"), 0);
    EXPECT_EQ(reserved("i-y"), held_by_plans("i-y"));
}

TEST_F(Prescriptions, OnlyASingleLiveStockLineReplans) {
    appointment("a-1");
    // Two live lines (one without an item): stored, nothing planned.
    const std::string multi = attach("a-1", "rx-3")["id"];
    // This is 2, from the Y line of the template. The 9 below must leave it there.
    const double before = planned("a-1", "i-y");
    update(multi, {{"dispensed_quantity", 9}});
    EXPECT_EQ(planned("a-1", "i-y"), before);
    // A single line whose item was removed drops out of the update: attach
    // still plans it, the update plans nothing more.
    item("i-z", 10);
    template_("rx-z", "Removed item");
    line("l-z", "rx-z", "'i-z'", 2);
    // The item is removed before the attach, which shows that attaching does not look at the
    // item's own flag.
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = 'i-z'");
    const std::string removed = attach("a-1", "rx-z")["id"];
    EXPECT_EQ(planned("a-1", "i-z"), 2);
    update(removed, {{"dispensed_quantity", 7}});
    // Re-planning would have added (7 - 1) * 2 = 12.
    EXPECT_EQ(planned("a-1", "i-z"), 2);
    // No live planned row of the item: nothing planned, the reservation is
    // still set afresh from the plans.
    const std::string single = attach(appointment("a-2"), "rx-1")["id"];
    sql("UPDATE appointment_materials_planned SET is_deleted = 1 WHERE appointment_id = 'a-2'");
    // A deliberately wrong figure. Adding or taking off a difference would carry the error along,
    // so a match with held_by_plans() shows that the reservation is worked out anew.
    sql("UPDATE inventory_items SET reserved_quantity = 77 WHERE id = 'i-y'");
    update(single, {{"dispensed_quantity", 3}});
    EXPECT_EQ(planned("a-2", "i-y"), 0);
    EXPECT_EQ(reserved("i-y"), held_by_plans("i-y"));
}

TEST_F(Prescriptions, UpdateKeepsAbsentNullAndGivenApart) {
    appointment("a-1");
    const std::string link = attach(
        "a-1", "rx-3", {{"dosage_override", "2 tabs"}, {"frequency_override", "12h"}, {"clinician_notes", "n"}})["id"];
    // A marker in place of a time, so that a rewritten updated_at shows without waiting for the
    // clock to move on.
    sql("UPDATE appointment_prescriptions SET updated_at = 'old' WHERE id = '" + link + "'");
    auto row = [&] { return ok("list_appointment_prescriptions", {{"appointmentId", "a-1"}})[0]; };
    // Reads the newest change record of this link by taking the highest rowid.
    auto recorded = [&] {
        return Json::parse(
            sql_text("SELECT data FROM sync_changelog WHERE entity_type = 'appointment_prescription' "
                     "AND entity_id = '" +
                     link + "' ORDER BY rowid DESC LIMIT 1"));
    };
    update(link, {{"clinician_notes", nullptr}});
    EXPECT_EQ(row()["clinician_notes"], nullptr);
    EXPECT_EQ(row()["dosage_override"], "2 tabs");
    EXPECT_NE(row()["updated_at"], "old");
    // The record carries just the fields that were given, and a cleared field appears as null
    // instead of being left out.
    EXPECT_EQ(recorded(), (Json{{"clinician_notes", nullptr}}));

    update(link, {{"duration_override", "5 days"}, {"dosage_override", nullptr}});
    EXPECT_EQ(row()["duration_override"], "5 days");
    EXPECT_EQ(row()["dosage_override"], nullptr);
    // Absent from both updates so far, so it keeps the value given at the attach.
    EXPECT_EQ(row()["frequency_override"], "12h");
    EXPECT_EQ(recorded(), (Json{{"dosage_override", nullptr}, {"duration_override", "5 days"}}));

    sql("UPDATE appointment_prescriptions SET updated_at = 'old' WHERE id = '" + link + "'");
    const Json unchanged = row();
    update(link, Json::object());
    // Even an empty update writes a change record, with no fields in it.
    EXPECT_EQ(recorded(), Json::object());
    Json now = row();
    EXPECT_NE(now["updated_at"], "old");
    // Puts the marker back so that the whole row can be compared at once: nothing but updated_at
    // may have changed.
    now["updated_at"] = "old";
    EXPECT_EQ(now, unchanged);
}

TEST_F(Prescriptions, ListShowsLiveLinksOldestFirstWhateverTheTemplateBecame) {
    appointment("a-1");
    EXPECT_EQ(ok("list_appointment_prescriptions", {{"appointmentId", "a-1"}}), Json::array());
    const std::string first = attach("a-1", "rx-1")["id"];
    const std::string second = attach("a-1", "rx-3")["id"];
    sql("UPDATE appointment_prescriptions SET created_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + first + "'");
    // The link made second gets the earlier time, so the order expected below must come from
    // created_at and not from the order of insertion.
    sql("UPDATE appointment_prescriptions SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = '" + second + "'");
    sql("UPDATE prescription_templates SET is_active = 0, is_deleted = 1 WHERE id = 'rx-1'");
    // Leaves rx-3 with two live lines. The count follows the template as it is now, so it reads 2
    // where the attach would have replied 3.
    sql("UPDATE prescription_template_items SET is_deleted = 1 WHERE id = 'l-3a'");
    Json list = ok("list_appointment_prescriptions", {{"appointmentId", "a-1"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[0]["item_count"], 2);
    EXPECT_EQ(list[1]["id"], first);
    // Detached: gone from the list; attaching again makes a new link whose
    // dispense share starts from nothing.
    sql("UPDATE prescription_templates SET is_active = 1, is_deleted = 0 WHERE id = 'rx-1'");
    ok("detach_prescription_from_appointment", {{"junctionId", first}});
    EXPECT_EQ(ok("list_appointment_prescriptions", {{"appointmentId", "a-1"}}).size(), 1u);
    const Json again = attach("a-1", "rx-1");
    // A detached link is not brought back. The dispense share is keyed by link id, so a new id
    // keeps the new link clear of amounts recorded under the old one.
    EXPECT_NE(again["id"], first);
    EXPECT_EQ(share("prescription_dispense", again["id"]), 0);
}

TEST_F(Prescriptions, ConcurrentAttachesOfOneTemplateLeaveOneLinkAndOneReservation) {
    appointment("a-1");
    const Json args = {{"input", {{"appointment_id", "a-1"}, {"template_id", "rx-1"}}}};
    // Four identical calls race for one link. The three losers must get the ordinary "already
    // attached" text and not a database error.
    const auto refusals =
        concurrently(std::vector<std::pair<std::string, Json>>(4, {"attach_prescription_to_appointment", args}));
    EXPECT_EQ(refusals.size(), 3u);  // exactly one attach succeeded
    for (const auto& e : refusals) EXPECT_EQ(e, "This prescription template is already attached to this appointment.");
    EXPECT_EQ(links(), 1);
    EXPECT_EQ(planned("a-1", "i-y"), 1);
    EXPECT_EQ(reserved("i-y"), 1);
    // One audit entry shows that the losers did not reserve and then undo it: the reservation was
    // made once.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'reserve_material'"), 1);
}

TEST_F(Prescriptions, ConcurrentDispenseChangesEachMoveThePlanOnce) {
    appointment("a-1");
    const std::string link = attach("a-1", "rx-1")["id"];
    std::vector<std::pair<std::string, Json>> changes;
    // The values 2 to 5 all differ, so the quantity left at the end depends on which call ran
    // last.
    for (int i = 0; i < 4; ++i) {
        changes.push_back(
            {"update_appointment_prescription", {{"junctionId", link}, {"input", {{"dispensed_quantity", 2 + i}}}}});
    }
    concurrently(changes);
    // Whichever ran last, the plan follows the stored quantity.
    const double stored = real("SELECT dispensed_quantity FROM appointment_prescriptions");
    // The plan can equal the stored quantity because the line is 1 per dispense. It holds only if
    // each call reads the quantity its predecessor stored. If two calls both started from 1 and
    // set 3 and 5, they would add 2 and 4 and leave a plan of 7 against a stored 3 or 5.
    EXPECT_EQ(planned("a-1", "i-y"), stored);
    EXPECT_EQ(reserved("i-y"), stored);
}

}  // namespace
}  // namespace talvenora::testing
