// Prescription templates and their medication lines through the dispatcher on
// a real migrated database.
#include <atomic>
#include <map>
#include <thread>

#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

// Thin wrappers over the template commands, plus SQL helpers for rows in other tables: inventory
// items, appointments and attachments. A line belongs to a template through template_id and may
// point at an inventory item, and an attachment ties a template to an appointment; the delete and
// capacity rules below turn on these links.
class PrescriptionTest : public DentalFixture {
protected:
    Json create(Json input) { return ok("create_prescription_template", Json{{"input", input}}); }
    std::string tpl(const std::string& name) { return create(Json{{"name", name}})["id"]; }
    Json update(const std::string& id, Json input) {
        return ok("update_prescription_template", Json{{"templateId", id}, {"input", input}});
    }
    Json get(const std::string& id) { return ok("get_prescription_template", Json{{"templateId", id}}); }
    // A complete, valid line. "extra" is merged over it, so a test names the field it wants to
    // break or add and the rest stays acceptable.
    Json line_input(const std::string& t, Json extra = Json::object()) {
        Json input = {{"template_id", t},
                      {"medication_name", "Amoxicillin"},
                      {"dosage", "500mg"},
                      {"frequency", "every 8 hours"}};
        input.update(extra);
        return input;
    }
    Json add(const std::string& t, Json extra = Json::object()) {
        return ok("add_prescription_template_item", Json{{"input", line_input(t, extra)}});
    }
    std::string add_error(const std::string& t, Json extra) {
        return error("add_prescription_template_item", Json{{"input", line_input(t, extra)}});
    }
    Json update_line(const std::string& id, Json input) {
        return ok("update_prescription_template_item", Json{{"itemId", id}, {"input", input}});
    }
    // Written by SQL so that a test can pick both figures, including more reserved than in stock.
    void inventory(const std::string& id, double stock, double reserved) {
        sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity) VALUES ('" + id +
            "', 'Item " + id + "', 'box', " + std::to_string(stock) + ", " + std::to_string(reserved) + ")");
    }
    std::int64_t capacity(const std::string& t) {
        return ok("get_prescription_template_capacity", Json{{"templateId", t}}).get<std::int64_t>();
    }
    // A live attachment of template `t` to a new appointment in `status`.
    void attach(const std::string& appt, const std::string& t, const std::string& status = "scheduled") {
        // The patient is made on the first call and shared by later ones. "appt" goes into two row
        // ids, so a test must use a new one per call.
        if (patient_.empty()) patient_ = patient("Rx");
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('" + appt + "', '" +
            patient_ + "', '2026-12-20', '09:00', '09:30', '" + status + "')");
        sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES ('p-" + appt + "', '" +
            appt + "', '" + t + "')");
    }
    std::int64_t version(const std::string& table, const std::string& id) {
        return sql_int("SELECT sync_version FROM " + table + " WHERE id = '" + id + "'");
    }
    // Latest log row by insertion order, given as the operation, a space and the logged JSON, for
    // example "update {}".
    std::string last_change(const std::string& id) {
        return sql_text("SELECT operation || ' ' || data FROM sync_changelog WHERE entity_id = '" + id +
                        "' ORDER BY rowid DESC LIMIT 1");
    }
    std::string patient_;
};

TEST_F(PrescriptionTest, CreateStoresAsGivenAndRecordsInOneStep) {
    Json t = create(Json{{"name", ""}});
    EXPECT_EQ(t["name"], "");
    EXPECT_EQ(t["is_active"], 1);
    for (const char* k : {"description", "diagnosis", "notes", "created_by"}) EXPECT_TRUE(t[k].is_null()) << k;
    EXPECT_EQ(t["created_at"], t["updated_at"]);
    EXPECT_EQ(t.size(), 9u);
    // Version 1 and a single audit row show that creation is one write, not an insert followed by
    // an update.
    EXPECT_EQ(version("prescription_templates", t["id"]), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + t["id"].get<std::string>() + "'"), 1);
    error("create_prescription_template", Json{{"input", {{"description", "no name"}}}});
    EXPECT_NE(error("create_prescription_template", Json{{"input", {{"name", "x"}, {"created_by", "nobody"}}}})
                  .find("no longer exists"),
              std::string::npos);
    // The one row is the template from the top of the test; neither refused create left another.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM prescription_templates"), 1);
}

TEST_F(PrescriptionTest, UpdateTellsMissingFromNull) {
    const std::string id =
        create(Json{{"name", "Pain"}, {"description", "d"}, {"diagnosis", "g"}, {"notes", "n"}})["id"];
    // Null means different things per field: for the name it is ignored, for the description it
    // clears the value. The diagnosis is absent and stays "g".
    Json u = update(id, Json{{"name", nullptr}, {"description", nullptr}, {"notes", "m"}});
    EXPECT_EQ(u["name"], "Pain");
    EXPECT_TRUE(u["description"].is_null());
    EXPECT_EQ(u["diagnosis"], "g");
    EXPECT_EQ(u["notes"], "m");
    EXPECT_EQ(version("prescription_templates", id), 2);
    // An update without fields still counts as a write and raises the version.
    update(id, Json::object());
    EXPECT_EQ(version("prescription_templates", id), 3);
    // is_active 2 is stored but only 1 counts as active.
    EXPECT_EQ(update(id, Json{{"is_active", 2}})["is_active"], 2);
    EXPECT_EQ(ok("list_prescription_templates").size(), 0u);
    EXPECT_EQ(ok("list_prescription_templates", Json{{"includeInactive", true}}).size(), 1u);
    // A boolean, a float and 2147483648, one past the largest signed 32-bit integer, are refused.
    for (Json bad : {Json(true), Json(1.0), Json(2147483648LL)}) {
        error("update_prescription_template", Json{{"templateId", id}, {"input", {{"is_active", bad}}}});
    }
    EXPECT_EQ(error("update_prescription_template", Json{{"templateId", "nope"}, {"input", {{"name", "x"}}}}), kNoRows);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM prescription_templates WHERE name = 'x'"), 0);
    // A deleted template is still changed by an update and stays deleted.
    ok("delete_prescription_template", Json{{"templateId", id}});
    EXPECT_EQ(update(id, Json{{"name", "Renamed"}})["name"], "Renamed");
    EXPECT_TRUE(get(id).is_null());
}

TEST_F(PrescriptionTest, DeleteDeactivatesWhileAttachedAndLeavesLines) {
    const std::string linked = tpl("Linked"), loose = tpl("Loose");
    const std::string line = add(linked)["id"];
    attach("a1", linked, "completed");  // any live attachment counts
    // The second round repeats both deletes and expects the same answers, so a repeated delete is
    // not an error.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ok("delete_prescription_template", Json{{"templateId", linked}}), (Json{{"deactivated", true}}));
        EXPECT_EQ(ok("delete_prescription_template", Json{{"templateId", loose}}), (Json{{"deactivated", false}}));
    }
    // Packs two flags into one number: 10 would mean still active, 1 deleted, and 0 means inactive
    // but not deleted.
    EXPECT_EQ(sql_int("SELECT is_active * 10 + is_deleted FROM prescription_templates WHERE id = '" + linked + "'"), 0);
    EXPECT_EQ(get(linked)["is_active"], 0);
    EXPECT_EQ(get(linked)["items"].size(), 1u);
    EXPECT_TRUE(get(loose).is_null());
    // With the attachment deleted, nothing holds the template any more, and the same command now
    // deletes it.
    sql("UPDATE appointment_prescriptions SET is_deleted = 1");
    EXPECT_EQ(ok("delete_prescription_template", Json{{"templateId", linked}}), (Json{{"deactivated", false}}));
    EXPECT_TRUE(get(linked).is_null());
    // The line keeps its own flag at 0; it drops out of view because its template is deleted.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM prescription_template_items WHERE id = '" + line + "'"), 0);
    EXPECT_EQ(error("delete_prescription_template", Json{{"templateId", "nope"}}), kNoRows);
}

TEST_F(PrescriptionTest, ListOrdersByNameIgnoringCaseAndReadsDetails) {
    for (const char* n : {"cherry", "apple", "Banana"}) tpl(n);
    std::vector<std::string> names;
    for (const auto& t : ok("list_prescription_templates")) names.push_back(t["name"]);
    // Plain byte order would put "Banana" first, as capitals sort before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));
    for (Json flag : {Json(nullptr), Json(false)}) {
        EXPECT_EQ(ok("list_prescription_templates", Json{{"includeInactive", flag}}).size(), 3u);
    }
    error("list_prescription_templates", Json{{"includeInactive", "yes"}});
    Json first = ok("list_prescription_templates")[0];
    EXPECT_EQ(first["items"], Json::array());
    // -1 stands for a template without lines linked to inventory; 0 would mean that no fill is
    // possible.
    EXPECT_EQ(first["capacity_fills"], -1);
    EXPECT_TRUE(get("nope").is_null());
}

TEST_F(PrescriptionTest, AddValidatesQuantityBeforeTextsAndClampsRefills) {
    const std::string t = tpl("Antibiotics");
    struct Refusal {
        Json extra;
        std::string text;
    };
    // The second and fourth rows each break two rules at once, which fixes the order of the
    // checks: quantity before the medication name, and dosage before frequency.
    const std::vector<Refusal> refusals = {
        {{{"quantity_per_dispense", 0}}, "quantity_per_dispense must be greater than 0"},
        {{{"quantity_per_dispense", -1}, {"medication_name", " "}}, "quantity_per_dispense must be greater than 0"},
        {{{"medication_name", " \t\u00a0"}}, "medication_name cannot be empty"},
        {{{"dosage", ""}, {"frequency", ""}}, "dosage cannot be empty"},
        {{{"frequency", "\u3000"}}, "frequency cannot be empty"},
    };
    for (const auto& r : refusals) EXPECT_EQ(add_error(t, r.extra), r.text) << r.extra.dump();
    error("add_prescription_template_item", Json{{"input", {{"template_id", t}, {"medication_name", "x"}}}});
    // 1 << 33 does not fit in 32 bits, so it is refused, whereas the -2 below fits and is raised
    // to 0.
    error("add_prescription_template_item", Json{{"input", line_input(t, {{"refills_allowed", 1LL << 33}})}});
    EXPECT_NE(add_error("nope", Json::object()).find("no longer exists"), std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM prescription_template_items"), 0);

    Json plain = add(t, Json{{"medication_name", "  Ibuprofen  "}, {"refills_allowed", -2}});
    EXPECT_EQ(plain["medication_name"], "  Ibuprofen  ");
    EXPECT_EQ(plain["refills_allowed"], 0);
    EXPECT_EQ(plain["order_index"], 0);
    EXPECT_EQ(plain["quantity_per_dispense"], 1.0);
    for (const char* k : {"inventory_item_id", "item_name", "item_unit", "available_stock", "duration"}) {
        EXPECT_TRUE(plain[k].is_null()) << k;
    }
    EXPECT_EQ(plain.size(), 15u);
    const std::string id = plain["id"];
    EXPECT_EQ(version("prescription_template_items", id), 1);
    // Creation too is logged as "update"; substr(7) skips that word and its space to reach the
    // JSON.
    Json logged = Json::parse(last_change(id).substr(7));
    EXPECT_EQ(last_change(id).substr(0, 6), "update");
    EXPECT_EQ(logged.size(), 13u);
    EXPECT_EQ(logged["refills_allowed"], 0);
    EXPECT_EQ(sql_text("SELECT action FROM audit_log WHERE entity_id = '" + id + "'"), "mutate");

    inventory("amox", 3, 5);
    Json linked = add(t, Json{{"inventory_item_id", "amox"}, {"order_index", -5}});
    EXPECT_EQ(linked["order_index"], -5);
    EXPECT_EQ(linked["item_name"], "Item amox");
    EXPECT_EQ(linked["item_unit"], "box");
    // 3 in stock minus 5 reserved: this figure may go negative, unlike the capacity, which stops
    // at 0.
    EXPECT_DOUBLE_EQ(linked["available_stock"].get<double>(), -2.0);
    // Lines list by order_index, then by creation time.
    Json items = get(t)["items"];
    ASSERT_EQ(items.size(), 2u);
    // Added second but listed first, as -5 sorts before the default 0.
    EXPECT_EQ(items[0]["id"], linked["id"]);
}

TEST_F(PrescriptionTest, UpdateLineTellsMissingFromNull) {
    const std::string t = tpl("Pain");
    inventory("ibu", 10, 0);
    const std::string id =
        add(t, Json{{"duration", "7 days"}, {"instructions", "with food"}, {"inventory_item_id", "ibu"}})["id"];
    // Null clears the optional duration but leaves the required dosage alone, and -3 refills
    // become 0.
    update_line(id, Json{{"duration", nullptr}, {"dosage", nullptr}, {"refills_allowed", -3}});
    // COALESCE is needed because a NULL duration would make the whole joined text NULL.
    EXPECT_EQ(sql_text("SELECT COALESCE(duration, 'null') || '|' || dosage || '|' || refills_allowed || '|' || "
                       "instructions || '|' || inventory_item_id FROM prescription_template_items"),
              "null|500mg|0|with food|ibu");
    // The log holds just the fields written: the ignored dosage is missing, and the refills appear
    // after clamping.
    EXPECT_EQ(last_change(id), "update {\"duration\":null,\"refills_allowed\":0}");
    update_line(id, Json{{"inventory_item_id", nullptr}, {"quantity_per_dispense", 2.5}});
    EXPECT_EQ(get(t)["items"][0]["available_stock"], nullptr);
    EXPECT_EQ(get(t)["items"][0]["quantity_per_dispense"], 2.5);
    update_line(id, Json::object());
    EXPECT_EQ(last_change(id), "update {}");
    // Added at 1, then three updates, the empty one included.
    EXPECT_EQ(version("prescription_template_items", id), 4);
    EXPECT_EQ(error("update_prescription_template_item", Json{{"itemId", id}, {"input", {{"dosage", " "}}}}),
              "dosage cannot be empty");
    // Both values are bad; the quantity is reported first, as when adding a line.
    EXPECT_EQ(error("update_prescription_template_item",
                    Json{{"itemId", id}, {"input", {{"quantity_per_dispense", 0}, {"dosage", " "}}}}),
              "quantity_per_dispense must be greater than 0");
    EXPECT_EQ(error("update_prescription_template_item", Json{{"itemId", "nope"}, {"input", Json::object()}}), kNoRows);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'nope'"), 0);
}

TEST_F(PrescriptionTest, LineDeleteRefusedByAnyLiveAttachment) {
    const std::string t = tpl("Rx");
    const std::string id = add(t)["id"];
    // Completed and cancelled appointments count as well: what matters is that the attachment
    // itself is not deleted.
    attach("done", t, "completed");
    attach("gone", t, "cancelled");
    EXPECT_EQ(error("delete_prescription_template_item", Json{{"itemId", id}}),
              "Cannot remove this medication: its template is attached to 2 active appointment(s). Detach those "
              "prescriptions first.");
    sql("UPDATE appointment_prescriptions SET is_deleted = 1");
    // A repeated delete succeeds and is logged again, hence the two rows below.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(ok("delete_prescription_template_item", Json{{"itemId", id}}).is_null());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'delete'"),
              2);
    EXPECT_EQ(get(t)["items"].size(), 0u);
    // A deleted line is still changed by an update.
    update_line(id, Json{{"dosage", "1g"}});
    EXPECT_EQ(sql_text("SELECT dosage FROM prescription_template_items"), "1g");
    EXPECT_EQ(error("delete_prescription_template_item", Json{{"itemId", "nope"}}), kNoRows);
}

TEST_F(PrescriptionTest, CapacityCases) {
    inventory("s10", 10, 3);
    inventory("s30", 30, 2);
    inventory("gone", 50, 0);
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = 'gone'");
    struct Case {
        const char* name;
        std::vector<std::pair<std::optional<std::string>, double>> lines;
        std::int64_t expected;
    };
    // Available stock is 10 - 3 = 7 for s10 and 30 - 2 = 28 for s30. Fills per line are rounded
    // down and the smallest wins: 7 / 2 = 3.5 gives 3, and the last case takes the lower of 7 /
    // 1.75 = 4 and 28 / 4 = 7. Unlinked lines are skipped. A deleted item is skipped beside a live
    // one, but on its own it gives 0, not -1.
    const std::vector<Case> cases = {
        {"no lines", {}, -1},
        {"only unlinked", {{std::nullopt, 1}}, -1},
        {"only a deleted item", {{"gone", 1}}, 0},
        {"live beside deleted", {{"s10", 2}, {"gone", 1}}, 3},
        {"4 and 7 fills with an unlinked line", {{"s10", 1.75}, {"s30", 4}, {std::nullopt, 9}}, 4},
    };
    // Ids are kept by case name, since the checks after the loop change stock and lines and then
    // ask the same templates again.
    std::map<std::string, std::string> ids;
    for (const auto& c : cases) {
        const std::string t = ids[c.name] = tpl(c.name);
        for (const auto& [item, qty] : c.lines) {
            add(t, Json{{"inventory_item_id", item ? Json(*item) : Json(nullptr)}, {"quantity_per_dispense", qty}});
        }
        EXPECT_EQ(capacity(t), c.expected) << c.name;
        EXPECT_EQ(get(t)["capacity_fills"], c.expected) << c.name;
    }
    EXPECT_EQ(capacity("no such template"), -1);
    // A deleted item still shows its stock in the list.
    EXPECT_DOUBLE_EQ(get(ids["only a deleted item"])["items"][0]["available_stock"].get<double>(), 50.0);
    sql("UPDATE inventory_items SET reserved_quantity = 12 WHERE id = 's10'");
    // 12 reserved out of 10 leaves -2, which is reported as 0 fills.
    EXPECT_EQ(capacity(ids["live beside deleted"]), 0);
    // A deleted line takes no part.
    sql("UPDATE prescription_template_items SET is_deleted = 1 WHERE inventory_item_id = 's10'");
    // Still 0, but for another reason: the one line left points at the deleted item.
    EXPECT_EQ(capacity(ids["live beside deleted"]), 0);
    // Without the s10 line, s30 sets the figure: 28 / 4 = 7.
    EXPECT_EQ(capacity(ids["4 and 7 fills with an unlinked line"]), 7);
}

// A line or template delete racing a transaction that attaches the template:
// never a deleted template under a live attachment, never a deleted line
// beside one made while the line was live.
TEST_F(PrescriptionTest, DeleteRacingAnAttachmentKeepsItsRule) {
    const std::string pid = patient("Race");
    // Which side wins depends on timing, so the race is run 20 times, each round on its own
    // template, line and appointment.
    for (int round = 0; round < 20; ++round) {
        const std::string t = tpl("Race " + std::to_string(round));
        const std::string line = add(t)["id"];
        const std::string appt = "race-" + std::to_string(round);
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES ('" + appt + "', '" +
            pid + "', '2026-12-21', '10:00', '10:30', 'scheduled')");
        // The thread spins on this flag, so the two sides start close together once it is set.
        std::atomic<bool> go{false};
        // Both variables are written by the thread and are not atomic; they may be read here only
        // after join(), which makes the writes visible.
        std::int64_t lines_seen = -1;  // live lines when the attachment was made
        bool attached = false;         // attaching takes live templates only
        std::thread attacher([&] {
            while (!go) std::this_thread::yield();
            auto conn = pool().acquire();
            // Takes SQLite's write lock up front, so no other connection can write between the
            // check for a live template, the insert and the count.
            conn->prepare("BEGIN IMMEDIATE").run();
            attached = conn->query_int("SELECT COUNT(*) FROM prescription_templates WHERE id = '" + t +
                                       "' AND is_deleted = 0") == 1;
            if (!attached) {
                // Ends the transaction before leaving; lines_seen stays -1, so neither check below
                // applies to this round.
                conn->prepare("ROLLBACK").run();
                return;
            }
            conn->prepare("INSERT INTO appointment_prescriptions (id, appointment_id, template_id) VALUES (?, ?, ?)")
                .bind(1, "p-" + appt)
                .bind(2, appt)
                .bind(3, t)
                .run();
            // Counted inside the transaction, so it is the number of live lines at the moment of
            // attaching.
            lines_seen = conn->query_int("SELECT COUNT(*) FROM prescription_template_items WHERE template_id = '" + t +
                                         "' AND is_deleted = 0");
            conn->prepare("COMMIT").run();
        });
        go = true;
        // call() instead of ok(), as either outcome is allowed: if the attachment came first, the
        // line delete is refused and the template delete merely deactivates.
        call("delete_prescription_template_item", Json{{"itemId", line}});
        call("delete_prescription_template", Json{{"templateId", t}});
        attacher.join();
        if (attached) {
            EXPECT_EQ(sql_int("SELECT is_deleted FROM prescription_templates WHERE id = '" + t + "'"), 0) << round;
        }
        // 1 means the line was live when the attachment was made, so its delete must have been
        // refused. 0 means the delete won, and nothing is required of the line.
        if (lines_seen == 1) {
            EXPECT_EQ(sql_int("SELECT is_deleted FROM prescription_template_items WHERE id = '" + line + "'"), 0)
                << round;
        }
    }
}

}  // namespace
}  // namespace talvenora::testing
