// Treatment-plan templates through the dispatcher on a real migrated database.
#include "dental/treatment_plans.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

// Drives template, milestone and material commands by name with JSON arguments, then checks the
// replies against rows read directly with SQL. Templates and materials are made through the
// commands themselves, so versions and validation apply to them, while inventory, appointments and
// links are inserted as raw rows to reach a chosen state at once. A template and an inventory item
// must exist before a material can join them. The recurring themes are missing versus null input,
// soft deletion, version counting and derived capacity. The last test races deletes against a
// transaction on a second thread.
class TreatmentPlanTest : public DentalFixture {
protected:
    Json create(Json input) { return ok("create_treatment_plan_template", Json{{"input", input}}); }
    std::string tpl(const std::string& name) { return create(Json{{"name", name}})["id"]; }
    Json update(const std::string& id, Json input) {
        return ok("update_treatment_plan_template", Json{{"templateId", id}, {"input", input}});
    }
    Json get(const std::string& id) { return ok("get_treatment_plan_template", Json{{"templateId", id}}); }
    std::string inventory(const std::string& id, double stock, double reserved, const std::string& unit = "ml") {
        // std::to_string prints a double with six decimals, so 0.3 arrives as 0.300000 and a stock
        // below 0.0000005 would be stored as zero. Very small numbers therefore belong in the
        // planned quantity, which travels as JSON.
        sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity) VALUES ('" + id +
            "', 'Item " + id + "', '" + unit + "', " + std::to_string(stock) + ", " + std::to_string(reserved) + ")");
        return id;
    }
    std::string material(const std::string& t, const std::string& item, double qty) {
        return ok("add_template_material",
                  Json{{"input", {{"template_id", t}, {"inventory_item_id", item}, {"planned_quantity", qty}}}})["id"];
    }
    std::int64_t capacity(const std::string& t) {
        return ok("get_template_capacity", Json{{"templateId", t}}).get<std::int64_t>();
    }
    // An appointment in `status` with a live link to template `t`.
    void attach(const std::string& appt, const std::string& t, const std::string& status) {
        // The patient is created on first use and then shared by every appointment this helper
        // adds in the test.
        if (link_patient_.empty()) link_patient_ = patient("Link");
        const std::string& pid = link_patient_;
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('" + appt + "', '" +
            pid + "', '2026-12-20', '09:00', '09:30', '" + status + "')");
        // The link id is built from the appointment id, so each call in a test needs a fresh
        // appointment id.
        sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('l-" + appt + "', '" +
            appt + "', '" + t + "')");
    }
    std::int64_t version(const std::string& table, const std::string& id) {
        return sql_int("SELECT sync_version FROM " + table + " WHERE id = '" + id + "'");
    }
    std::string link_patient_;
};

// Zero, negative and null session counts are all stored as 1, while 4 passes through unchanged.
TEST_F(TreatmentPlanTest, CreateClampsSessionsAndRecordsOnce) {
    for (auto [given, stored] :
         std::vector<std::pair<Json, int>>{{Json(0), 1}, {Json(-3), 1}, {Json(4), 4}, {Json(nullptr), 1}}) {
        Json t = create(Json{{"name", "Root canal"}, {"expected_sessions", given}, {"color", "#abc"}});
        EXPECT_EQ(t["expected_sessions"], stored) << given;
        EXPECT_EQ(t["is_active"], 1);
        EXPECT_EQ(t["color"], "#abc");
        EXPECT_TRUE(t["description"].is_null());
        EXPECT_EQ(version("treatment_plan_templates", t["id"]), 1);
    }
    EXPECT_EQ(ok("get_active_treatment_plan_templates_count"), 4);
    // Unreadable inputs are refused before anything is stored.
    for (Json bad : {Json{{"name", nullptr}}, Json::object(), Json{{"name", "x"}, {"expected_sessions", 2147483648LL}},
                     Json{{"name", "x"}, {"estimated_duration_days", "ten"}}}) {
        // 2147483648 is one more than a signed 32-bit integer can hold, so it is refused rather
        // than wrapped or clamped like the small values above.
        error("create_treatment_plan_template", Json{{"input", bad}});
    }
    // An unknown author fails on the foreign key and leaves no row behind.
    EXPECT_NE(error("create_treatment_plan_template", Json{{"input", {{"name", "x"}, {"created_by", "nobody"}}}})
                  .find("no longer exists"),
              std::string::npos);
    // Counts rows without an is_deleted filter, so a refused create that left even a hidden row
    // would show up here.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM treatment_plan_templates"), 4);
}

TEST_F(TreatmentPlanTest, UpdateTellsMissingFromNull) {
    Json t = create(Json{{"name", "Crown"},
                         {"description", "d"},
                         {"diagnosis", "g"},
                         {"estimated_duration_days", 30},
                         {"notes", "n"},
                         {"color", "red"}});
    const std::string id = t["id"];
    // Null has two meanings here: for the required name it leaves the old value, for nullable
    // columns it clears them. Keys that are absent, such as diagnosis, are left alone, and -2
    // sessions is raised to 1 just as on create.
    Json u = update(id, Json{{"name", nullptr},
                             {"description", nullptr},
                             {"expected_sessions", -2},
                             {"estimated_duration_days", nullptr}});
    EXPECT_EQ(u["name"], "Crown");
    EXPECT_TRUE(u["description"].is_null());
    EXPECT_EQ(u["diagnosis"], "g");
    EXPECT_EQ(u["expected_sessions"], 1);
    EXPECT_TRUE(u["estimated_duration_days"].is_null());
    EXPECT_EQ(u["color"], "red");
    EXPECT_EQ(u["notes"], "n");
    // An empty input still raises the version.
    update(id, Json::object());
    // Create gives version 1, the first update 2 and the empty update 3.
    EXPECT_EQ(version("treatment_plan_templates", id), 3);
    // is_active 2 is stored but does not count as active; a boolean is refused.
    EXPECT_EQ(update(id, Json{{"is_active", 2}})["is_active"], 2);
    EXPECT_EQ(ok("get_active_treatment_plan_templates_count"), 0);
    EXPECT_EQ(ok("list_treatment_plan_templates").size(), 0u);
    EXPECT_EQ(ok("list_treatment_plan_templates", Json{{"includeInactive", true}}).size(), 1u);
    error("update_treatment_plan_template", Json{{"templateId", id}, {"input", {{"is_active", true}}}});
    EXPECT_EQ(error("update_treatment_plan_template", Json{{"templateId", "nope"}, {"input", {{"name", "x"}}}}),
              kNoRows);
}

TEST_F(TreatmentPlanTest, DeleteRetiresWhileLinkedAndSoftDeletesOtherwise) {
    const std::string linked = tpl("Linked"), loose = tpl("Loose");
    attach("a1", linked, "completed");  // any live link counts, whatever the appointment
    // The second round repeats both deletes on rows already retired or deleted; they must succeed
    // again and leave the same state.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(ok("delete_treatment_plan_template", Json{{"templateId", linked}}).is_null());
        EXPECT_TRUE(ok("delete_treatment_plan_template", Json{{"templateId", loose}}).is_null());
        // Folds two flags into one number: 10 would be active and live, 1 inactive and deleted.
        // Only 0 means retired but still present, which is what the live link requires.
        EXPECT_EQ(
            sql_int("SELECT is_active * 10 + is_deleted FROM treatment_plan_templates WHERE id = '" + linked + "'"), 0);
        EXPECT_EQ(sql_int("SELECT is_deleted FROM treatment_plan_templates WHERE id = '" + loose + "'"), 1);
    }
    EXPECT_EQ(get(linked)["is_active"], 0);  // a retired template is still readable
    EXPECT_TRUE(get(loose).is_null());
    // Once the link is gone, the next delete soft-deletes.
    sql("UPDATE appointment_treatment_plans SET is_deleted = 1");
    ok("delete_treatment_plan_template", Json{{"templateId", linked}});
    EXPECT_TRUE(get(linked).is_null());
    // An id that never existed is an error, unlike a repeated delete of a row that is already
    // soft-deleted.
    EXPECT_EQ(error("delete_treatment_plan_template", Json{{"templateId", "nope"}}), kNoRows);
}

TEST_F(TreatmentPlanTest, ListOrdersByNameIgnoringCase) {
    // The names are inserted out of order and with mixed case, so neither insertion order nor a
    // byte-wise sort, which puts "Banana" before "apple", can pass.
    for (const char* n : {"cherry", "apple", "Banana"}) tpl(n);
    std::vector<std::string> names;
    for (const auto& t : ok("list_treatment_plan_templates")) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));
    // List entries carry the computed capacity too; -1 marks a template with no materials, as
    // distinct from 0, which means it cannot be applied even once.
    EXPECT_EQ(ok("list_treatment_plan_templates")[0]["capacity_applications"], -1);
    EXPECT_EQ(ok("list_treatment_plan_templates")[0]["materials"], Json::array());
}

TEST_F(TreatmentPlanTest, MilestonesKeepOrderAndThreeStateUpdates) {
    const std::string t = tpl("Implant");
    auto add = [&](Json extra) {
        Json input = {{"template_id", t}, {"title", "Step"}};
        // Json::update overwrites keys that are already present, so a title in extra replaces the
        // default "Step".
        input.update(extra);
        return ok("add_template_milestone", Json{{"input", input}});
    };
    Json first = add(Json{{"order_index", 2}, {"day_offset", -5}, {"description", "x"}});
    Json plain = add(Json::object());
    EXPECT_EQ(plain["order_index"], 0);
    EXPECT_TRUE(plain["day_offset"].is_null());
    // The changelog entry must hold the defaulted order_index of 0 even though the caller never
    // sent one.
    EXPECT_NE(sql_text("SELECT data FROM sync_changelog WHERE entity_id = '" + plain["id"].get<std::string>() + "'")
                  .find("\"order_index\":0"),
              std::string::npos);
    // Shares order_index 2 with the first milestone, so the checks below also cover a tie, where
    // the earlier milestone is expected first.
    Json second = add(Json{{"order_index", 2}, {"title", "Later"}});
    Json ms = get(t)["milestones"];
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_EQ(ms[0]["id"], plain["id"]);
    EXPECT_EQ(ms[1]["id"], first["id"]);
    EXPECT_EQ(ms[2]["id"], second["id"]);

    const std::string id = first["id"];
    Json u =
        ok("update_template_milestone",
           Json{{"milestoneId", id}, {"input", {{"title", nullptr}, {"description", nullptr}, {"day_offset", 7}}}});
    EXPECT_EQ(u["title"], "Step");
    EXPECT_TRUE(u["description"].is_null());
    EXPECT_EQ(u["day_offset"], 7);
    ok("update_template_milestone", Json{{"milestoneId", id}, {"input", Json::object()}});
    // Takes the newest changelog entry for this milestone: an empty update is still logged, with
    // no fields in it.
    EXPECT_EQ(sql_text("SELECT data FROM sync_changelog WHERE entity_id = '" + id + "' ORDER BY rowid DESC LIMIT 1"),
              "{}");
    for (int i = 0; i < 2; ++i) ok("delete_template_milestone", Json{{"milestoneId", id}});
    // Add makes version 1, the two updates 2 and 3, and the two deletes 4 and 5, so even a
    // repeated delete raises the version.
    EXPECT_EQ(version("treatment_template_milestones", id), 5);
    EXPECT_EQ(get(t)["milestones"].size(), 2u);
    EXPECT_EQ(error("delete_template_milestone", Json{{"milestoneId", "nope"}}), kNoRows);
    EXPECT_EQ(error("update_template_milestone", Json{{"milestoneId", "nope"}, {"input", Json::object()}}), kNoRows);
    error("add_template_milestone", Json{{"input", {{"template_id", "nope"}, {"title", "x"}}}});
    // The LL suffix matters, since shifting a 32-bit int by 40 is undefined. The result is too
    // large for a 32-bit day offset and is refused.
    error("add_template_milestone", Json{{"input", {{"template_id", t}, {"title", "x"}, {"day_offset", 1LL << 40}}}});
    // Three rows include the soft-deleted milestone, so neither refused add stored anything.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM treatment_template_milestones"), 3);
}

TEST_F(TreatmentPlanTest, MaterialsListJoinedStockAndRefuseBadQuantities) {
    const std::string t = tpl("Filling");
    inventory("resin", 2, 5, "g");
    Json m = ok("add_template_material",
                Json{{"input", {{"template_id", t}, {"inventory_item_id", "resin"}, {"planned_quantity", 0.5}}}});
    EXPECT_EQ(m["item_name"], "Item resin");
    EXPECT_EQ(m["item_unit"], "g");
    // Available stock is 2 in stock minus 5 reserved.
    EXPECT_DOUBLE_EQ(m["available_stock"].get<double>(), -3.0);  // not clamped
    EXPECT_EQ(version("treatment_template_materials", m["id"]), 1);
    for (double bad : {0.0, -1.0}) {
        EXPECT_EQ(
            error("add_template_material",
                  Json{{"input", {{"template_id", t}, {"inventory_item_id", "resin"}, {"planned_quantity", bad}}}}),
            "planned_quantity must be greater than 0");
        EXPECT_EQ(
            error("update_template_material", Json{{"materialId", m["id"]}, {"input", {{"planned_quantity", bad}}}}),
            "planned_quantity must be greater than 0");
    }
    // Plants a note so that the next update, which does not mention notes, can be seen to leave it
    // alone.
    sql("UPDATE treatment_template_materials SET notes = 'keep'");
    // A null quantity is ignored rather than cleared or refused. On success this command replies
    // with null, not the updated row, so the results are read back by SQL.
    EXPECT_TRUE(
        ok("update_template_material", Json{{"materialId", m["id"]}, {"input", {{"planned_quantity", nullptr}}}})
            .is_null());
    EXPECT_EQ(sql_text("SELECT notes FROM treatment_template_materials"), "keep");
    ok("update_template_material",
       Json{{"materialId", m["id"]}, {"input", {{"notes", nullptr}, {"planned_quantity", 2}}}});
    // COALESCE is needed because joining NULL with || yields NULL in SQLite. The integer 2 reads
    // back as 2.0, showing that the quantity is kept as a real number.
    EXPECT_EQ(sql_text("SELECT COALESCE(notes, 'null') || ' ' || planned_quantity FROM treatment_template_materials"),
              "null 2.0");
    EXPECT_EQ(error("add_template_material",
                    Json{{"input", {{"template_id", t}, {"inventory_item_id", "none"}, {"planned_quantity", 1}}}})
                      .find("no longer exists") != std::string::npos,
              true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM treatment_template_materials"), 1);
}

TEST_F(TreatmentPlanTest, MaterialDeleteRefusedOnlyByOpenAppointments) {
    const std::string t = tpl("Bridge");
    inventory("gauze", 10, 0);
    const std::string m = material(t, "gauze", 1);
    // These three statuses count as closed, so their links must neither block the delete nor
    // appear in the number given in the refusal.
    for (const char* status : {"completed", "cancelled", "no-show"}) attach(std::string("c-") + status, t, status);
    attach("open1", t, "scheduled");
    attach("open2", t, "confirmed");
    const std::string refusal =
        "Cannot remove this material: its template is attached to 2 active appointment(s). Detach those treatment "
        "plans first so reservations release cleanly.";
    EXPECT_EQ(error("delete_template_material", Json{{"materialId", m}}), refusal);
    // The two blockers are lifted in different ways: one appointment stops being open, the other
    // stays confirmed but loses its live link.
    sql("UPDATE appointments SET status = 'cancelled' WHERE id = 'open1'");
    sql("UPDATE appointment_treatment_plans SET is_deleted = 1 WHERE appointment_id = 'open2'");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(ok("delete_template_material", Json{{"materialId", m}}).is_null());
    // Add gives 1 and the two successful deletes 2 and 3, so the earlier refused delete did not
    // touch the version.
    EXPECT_EQ(version("treatment_template_materials", m), 3);
    EXPECT_EQ(get(t)["materials"].size(), 0u);
    EXPECT_EQ(error("delete_template_material", Json{{"materialId", "nope"}}), kNoRows);
}

TEST_F(TreatmentPlanTest, CapacityCases) {
    inventory("i10", 10, 4);
    inventory("gone", 50, 0);
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = 'gone'");
    inventory("tiny", 0.3, 0);
    inventory("huge", 1e300, 0);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> materials;
        std::int64_t expected;
    };
    // Capacity is the smallest whole number of uses over the rows whose item is live. For i10, 10
    // - 4 = 6 is available, and 6 / 2.5 = 2.4 gives 2. Rows of one item are judged separately: 6 /
    // 3 = 2 and 6 / 2 = 3 give 2, whereas summing them first would give 6 / 5, so 1. A deleted
    // item is skipped beside a live one, yet a template with nothing else gets 0, not -1. 1e300 /
    // 1e-10 overflows a double and must end at the int64 maximum.
    const std::vector<Case> cases = {
        {"no material", {}, -1},
        {"only a deleted item", {{"gone", 1}}, 0},
        {"2.5 of 10 minus 4", {{"i10", 2.5}}, 2},
        {"deleted item left out", {{"i10", 2.5}, {"gone", 100}}, 2},
        {"two rows of one item", {{"i10", 3}, {"i10", 2}}, 2},
        {"0.3 at 0.1 per use", {{"tiny", 0.1}}, 3},
        {"saturates", {{"huge", 1e-10}}, std::numeric_limits<std::int64_t>::max()},
    };
    std::map<std::string, std::string> ids;
    for (const auto& c : cases) {
        const std::string t = ids[c.name] = tpl(c.name);
        for (const auto& [item, qty] : c.materials) material(t, item, qty);
        // The dedicated command and the full template reply must agree on the number.
        EXPECT_EQ(capacity(t), c.expected) << c.name;
        EXPECT_EQ(get(t)["capacity_applications"], c.expected) << c.name;
    }
    EXPECT_EQ(capacity("no such template"), -1);
    sql("UPDATE inventory_items SET reserved_quantity = 12 WHERE id = 'i10'");
    // Available stock is now 10 - 12 = -2, which yields 0 and not a negative count. The key must
    // match the case name exactly, because operator[] on a missing key would insert an empty id.
    EXPECT_EQ(capacity(ids["2.5 of 10 minus 4"]), 0);
    // A material whose item was soft-deleted is still listed.
    EXPECT_EQ(get(ids["only a deleted item"])["materials"].size(), 1u);
}

// In doubles 0.3 / 0.1 comes out just under 3, so a plain floor would lose one use. 0.29 / 0.1 is
// really 2.9 and must stay 2. Negative and NaN stock both give 0.
TEST(CapacityFloor, ToleratesRoundingButNotRealShortfalls) {
    EXPECT_EQ(dental::capacity_floor(0.3, 0.1), 3);
    EXPECT_EQ(dental::capacity_floor(0.29, 0.1), 2);
    EXPECT_EQ(dental::capacity_floor(-5, 1), 0);
    EXPECT_EQ(dental::capacity_floor(std::nan(""), 1), 0);
}

// A delete racing a transaction that links the template or takes it onto an
// open appointment: never a deleted template under a live link, never a
// deleted material beside an open link.
TEST_F(TreatmentPlanTest, DeleteRacingAnAttachmentKeepsItsRule) {
    inventory("race", 100, 0);
    const std::string pid = patient("Race");
    // Which side wins varies between runs, so the race is repeated with fresh rows each round.
    for (int round = 0; round < 20; ++round) {
        const std::string t = tpl("Race " + std::to_string(round));
        const std::string m = material(t, "race", 1);
        const std::string appt = "race-" + std::to_string(round);
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('" + appt + "', '" +
            pid + "', '2026-12-21', '10:00', '10:30', 'scheduled')");
        // Holds the thread until the main thread is about to delete, so thread start-up time does
        // not decide the winner.
        std::atomic<bool> go{false};
        // Stays -1 when the linker backs out before counting. This and linked are plain variables
        // because the main thread reads them only after join.
        std::int64_t planned = -1;  // live materials the attaching transaction saw
        bool linked = false;        // attaching takes live templates only
        std::thread linker([&] {
            while (!go) std::this_thread::yield();
            auto conn = pool().acquire();
            // IMMEDIATE takes SQLite's write lock before the first read. With a plain BEGIN, a
            // delete could commit between the check for a live template and the insert of the
            // link.
            conn->prepare("BEGIN IMMEDIATE").run();
            auto live = conn->prepare("SELECT is_deleted FROM treatment_plan_templates WHERE id = ?");
            live.bind(1, t);
            live.step();
            linked = live.int64(0) == 0;
            // Finishes the read before the transaction ends, since a statement left in mid-row
            // stays active.
            live.reset();
            if (!linked) {
                conn->prepare("ROLLBACK").run();
                return;
            }
            conn->prepare("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES (?, ?, ?)")
                .bind(1, "l-" + appt)
                .bind(2, appt)
                .bind(3, t)
                .run();
            auto st = conn->prepare(
                "SELECT COUNT(*) FROM treatment_template_materials WHERE template_id = ? AND is_deleted = 0");
            st.bind(1, t);
            st.step();
            planned = st.int64(0);
            st.reset();
            conn->prepare("COMMIT").run();
        });
        go = true;
        // Uses call rather than ok because either outcome is valid: the delete is refused if the
        // link to the scheduled appointment committed first, and succeeds otherwise.
        call("delete_template_material", Json{{"materialId", m}});
        call("delete_treatment_plan_template", Json{{"templateId", t}});
        linker.join();
        // If the link committed, it did so before the template could be soft-deleted, so the
        // delete may only have retired the template.
        if (linked) {
            EXPECT_EQ(sql_int("SELECT is_deleted FROM treatment_plan_templates WHERE id = '" + t + "'"), 0) << round;
        }
        // A count of 1 means the material was live inside the linking transaction, so its delete
        // came later and must have been refused. With 0 the delete won, and there is nothing to
        // check.
        if (planned == 1) {
            EXPECT_EQ(sql_int("SELECT is_deleted FROM treatment_template_materials WHERE id = '" + m + "'"), 0)
                << round;
        }
    }
}

}  // namespace
}  // namespace talvenora::testing
