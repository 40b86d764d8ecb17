// Categories and services through the dispatcher on a migrated database.
#include "services_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using CatalogueTest = ServicesTest;
using Strings = std::vector<std::string>;

// Runs the category and service commands against a real database and compares the answers with the
// stored rows, read back by SQL. A service holds its category as plain text, not as an id, so
// renaming a category has to rewrite the matching services in the same transaction. Row versions
// serve as the measure of what was written: a created row stands at 2 and each accepted update
// adds one, while a refused or rolled back call leaves the number alone. Triggers that abort one
// chosen write show that a failing command leaves nothing half done.
TEST_F(CatalogueTest, CategoryCreateReadAndListRules) {
    Json made = ok("create_service_category", {{"input", {{"name", "Cleaning"}, {"color", nullptr}}}});
    EXPECT_EQ(made["description"], nullptr);
    // A null colour at creation is replaced by the default. An update treats null differently and
    // clears the colour.
    EXPECT_EQ(made["color"], "#6366f1");
    EXPECT_EQ(made["is_active"], 1);
    EXPECT_EQ(made["created_at"], made["updated_at"]);
    EXPECT_EQ(version("service_categories", made["id"].get<std::string>()), 2);
    category("");          // an empty name is accepted
    category("Cleaning");  // and so is a repeated one
    category("apex");
    category("Zeta");
    const std::string inactive = category("Inactive");
    const std::string gone = category("Gone");
    ok("update_service_category", {{"id", inactive}, {"input", {{"is_active", 0}}}});
    // Only is_active = 1 counts as active in the list; NULL is left out just like 0.
    sql("UPDATE service_categories SET is_active = NULL WHERE name = ''");
    ok("delete_service_category", {{"id", gone}});
    // Byte order: capitals before small letters; inactive, NULL and deleted rows left out.
    EXPECT_EQ(names(ok("get_service_categories")), (Strings{"Cleaning", "Cleaning", "Zeta", "apex"}));
    // Reading by id ignores is_active but not deletion: the inactive category is returned, while a
    // deleted one reads as null, the same as an unknown id.
    EXPECT_EQ(ok("get_service_category", {{"id", inactive}})["is_active"], 0);
    EXPECT_EQ(ok("get_service_category", {{"id", gone}}), nullptr);
    EXPECT_EQ(ok("get_service_category", {{"id", "no-such"}}), nullptr);
}

TEST_F(CatalogueTest, CategoryUpdateMergesPerField) {
    const std::string id =
        ok("create_service_category", {{"input", {{"name", "Exams"}, {"description", "d"}, {"color", "#fff"}}}})["id"];
    // The cases run in order on one row, so each starts from what the last one left. A null name
    // keeps the old name, whereas a null description or colour clears the field. That is why the
    // description set to \"e\" is null from the third case on.
    struct Case {
        Json input;
        Json name, description, color;
    } cases[] = {
        {Json::object(), "Exams", "d", "#fff"},
        {{{"name", nullptr}, {"description", "e"}}, "Exams", "e", "#fff"},
        {{{"description", nullptr}}, "Exams", nullptr, "#fff"},
        {{{"color", nullptr}, {"name", "Checks"}}, "Checks", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Json got = ok("update_service_category", {{"id", id}, {"input", c.input}});
        EXPECT_EQ(got["name"], c.name) << c.input.dump();
        EXPECT_EQ(got["description"], c.description) << c.input.dump();
        EXPECT_EQ(got["color"], c.color) << c.input.dump();
        // Reading the record again catches an answer that was built from the input but not saved
        // that way.
        EXPECT_EQ(ok("get_service_category", {{"id", id}}), got) << "stored as answered";
    }
    EXPECT_EQ(error("update_service_category", {{"id", "no-such"}, {"input", Json::object()}}),
              "Service category not found");
}

TEST_F(CatalogueTest, CategoryDeleteIsRepeatableAndLeavesServices) {
    const std::string id = category("Cleaning");
    const std::string s = service({{"name", "Scale"}, {"category", "Cleaning"}});
    EXPECT_EQ(ok("delete_service_category", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("delete_service_category", {{"id", id}}), nullptr);
    // Creation leaves version 2 and each of the two deletes adds one, so repeating a category
    // delete still writes. Deleting a service twice does not.
    EXPECT_EQ(version("service_categories", id), 4);
    // Deleting the category leaves its name on the service, since the service holds only text.
    EXPECT_EQ(sql_text("SELECT category FROM services WHERE id = '" + s + "'"), "Cleaning");
    // An id that was never there is an error, unlike one that is already deleted.
    EXPECT_EQ(error("delete_service_category", {{"id", "no-such"}}),
              "no rows returned by a query that expected to return at least one row");
    // A deleted category can still be renamed, stays deleted and renames its services.
    ok("update_service_category", {{"id", id}, {"input", {{"name", "Hygiene"}}}});
    EXPECT_EQ(sql_int("SELECT is_deleted FROM service_categories WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(sql_text("SELECT category FROM services WHERE id = '" + s + "'"), "Hygiene");
}

TEST_F(CatalogueTest, RenameRewritesExactlyTheLiveServicesCarryingTheName) {
    const std::string cat = category("Cleaning");
    category("Cleaning");  // a second category of the same name keeps its name
    const std::string a = service({{"name", "A"}, {"category", "Cleaning"}});
    const std::string b = service({{"name", "B"}, {"category", "Cleaning"}});
    ok("update_service", {{"id", b}, {"input", {{"is_active", 0}}}});
    // The match is on the exact text: neither other letter case nor a trailing blank counts as the
    // same name.
    const std::string small = service({{"name", "C"}, {"category", "cleaning"}});
    const std::string blank = service({{"name", "D"}, {"category", "Cleaning "}});
    const std::string deleted = service({{"name", "E"}, {"category", "Cleaning"}});
    ok("delete_service", {{"id", deleted}});
    // Counted before the rename because creating the service has already left audit rows; only the
    // increase of one matters.
    const auto audits_before =
        sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'mutate' AND entity_id = '" + a + "'");

    Json renamed = ok("update_service_category", {{"id", cat}, {"input", {{"name", "Hygiene"}}}});
    struct Expect {
        std::string id, category;
        // Creation gives 2. Service a gains one from the rename; b gains one from being switched
        // off and one from the rename, so 4. The deleted service stands at 3 from its deletion
        // alone, as the rename passes it over.
        std::int64_t version;
    } expect[] = {{a, "Hygiene", 3},
                  {b, "Hygiene", 4},
                  {small, "cleaning", 2},
                  {blank, "Cleaning ", 2},
                  {deleted, "Cleaning", 3}};
    for (const auto& e : expect) {
        EXPECT_EQ(sql_text("SELECT category FROM services WHERE id = '" + e.id + "'"), e.category) << e.id;
        EXPECT_EQ(version("services", e.id), e.version) << e.id;
    }
    // The service carries the very timestamp of the category, so one rename shows one moment in
    // both tables.
    EXPECT_EQ(sql_text("SELECT updated_at FROM services WHERE id = '" + a + "'"), renamed["updated_at"]);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'mutate' AND entity_id = '" + a + "'"),
              audits_before + 1);
    // The one row left is the second category of that name. Categories are renamed by id, services
    // by name, so the two categories had shared the services that moved.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM service_categories WHERE name = 'Cleaning'"), 1);

    // Same name again: no service is rewritten.
    ok("update_service_category", {{"id", cat}, {"input", {{"name", "Hygiene"}}}});
    // Version 3 is what the first rename left; an unchanged name must not touch the services
    // again.
    EXPECT_EQ(version("services", a), 3);
}

TEST_F(CatalogueTest, RenameIsAllOrNothing) {
    const std::string cat = category("Cleaning");
    std::vector<std::string> ids;
    for (int i = 1; i <= 5; ++i) ids.push_back(service({{"name", "S" + std::to_string(i)}, {"category", "Cleaning"}}));
    // Whatever order the rename takes, the fourth service's rewrite fails.
    sql("CREATE TRIGGER refuse_fourth BEFORE UPDATE OF category ON services WHEN OLD.id = '" + ids[3] +
        "' BEGIN SELECT RAISE(ABORT, 'fourth refused'); END");
    // The trigger's own text does not reach the caller, who gets only the general message.
    EXPECT_EQ(error("update_service_category", {{"id", cat}, {"input", {{"name", "Hygiene"}}}}),
              "Something went wrong; the details are in the application log.");
    sql("DROP TRIGGER refuse_fourth");
    EXPECT_EQ(sql_text("SELECT name FROM service_categories WHERE id = '" + cat + "'"), "Cleaning");
    EXPECT_EQ(version("service_categories", cat), 2);
    for (const auto& id : ids) {
        EXPECT_EQ(sql_text("SELECT category FROM services WHERE id = '" + id + "'"), "Cleaning");
        // Version 2 is the value from creation, so any service rewritten before the failing one
        // has been rolled back too, along with the category's new name.
        EXPECT_EQ(version("services", id), 2);
    }
}

TEST_F(CatalogueTest, ServiceCreateDefaultsAndAmountRefusals) {
    // The category of a service is not checked against the category table, so a name that matches
    // none is stored as given.
    Json s = ok("create_service", {{"input", {{"name", "Exam"}, {"category", "No such category"}}}});
    EXPECT_EQ(s["base_price"], 0.0);
    EXPECT_EQ(s["default_duration"], nullptr);
    EXPECT_EQ(s["description"], nullptr);
    EXPECT_EQ(s["category"], "No such category");
    EXPECT_EQ(s["is_active"], 1);
    EXPECT_EQ(s["created_at"], s["updated_at"]);
    EXPECT_EQ(version("services", s["id"].get<std::string>()), 2);
    // Asks the database itself, so that a real NULL is told apart from a stored zero.
    EXPECT_EQ(sql_int("SELECT default_duration IS NULL FROM services WHERE id = '" + s["id"].get<std::string>() + "'"),
              1);

    struct Case {
        Json input;
        // An empty text means the input is accepted. When both amounts are wrong, the price is
        // reported, so it is checked before the duration. A price of -0.0 passes because it
        // compares equal to 0, while a duration must be at least 1.
        std::string refusal;
    } cases[] = {
        {{{"base_price", -0.01}}, "Base price must be a finite, non-negative number (got -0.01)."},
        {{{"default_duration", 0}}, "Default duration must be a positive number of minutes (got 0)."},
        {{{"base_price", -5}, {"default_duration", -1}}, "Base price must be a finite, non-negative number (got -5)."},
        {{{"base_price", 0}, {"default_duration", 1}}, ""},
        {{{"base_price", -0.0}}, ""},
    };
    // Taken by value, so that adding the name does not change the table of cases.
    for (auto c : cases) {
        c.input["name"] = "X";
        const auto before = sql_int("SELECT COUNT(*) FROM services");
        auto a = call("create_service", {{"input", c.input}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(a.ok) << c.input.dump() << a.value.dump();
        } else {
            EXPECT_EQ(a.value, c.refusal) << c.input.dump();
            // A refusal must come before the insert; a row count that moved would show a service
            // left behind.
            EXPECT_EQ(sql_int("SELECT COUNT(*) FROM services"), before);
        }
    }
}

TEST_F(CatalogueTest, ServiceUpdateMergesPerField) {
    const std::string id = service(
        {{"name", "Exam"}, {"description", "d"}, {"category", "C"}, {"default_duration", 30}, {"base_price", 12.5}});
    // Each accepted case builds on the one before. Null keeps the name and the price but clears
    // the duration, category and description, so those stay \"-\" until a later case sets them.
    struct Case {
        Json input;
        std::string expect;  // name|description|category|duration|price|active, or the refusal
    } cases[] = {
        {Json::object(), "Exam|d|C|30|12.5|1"},
        {{{"name", nullptr}, {"base_price", nullptr}}, "Exam|d|C|30|12.5|1"},
        {{{"default_duration", nullptr}}, "Exam|d|C|-|12.5|1"},
        {{{"category", nullptr}, {"description", nullptr}}, "Exam|-|-|-|12.5|1"},
        {{{"default_duration", -5}}, "Default duration must be a positive number of minutes (got -5)."},
        {{{"base_price", -1}}, "Base price must be a finite, non-negative number (got -1)."},
        {{{"name", "Check"}, {"default_duration", 45}, {"base_price", 0}, {"is_active", 7}}, "Check|-|-|45|0.0|7"},
    };
    // Null becomes \"-\" and numbers keep their JSON form: a price of zero reads \"0.0\" because
    // it is a floating-point value, while the duration 45 has no decimals.
    auto text = [](const Json& v) {
        return v.is_null() ? std::string("-") : v.is_string() ? v.get<std::string>() : v.dump();
    };
    std::int64_t expected_version = 2;
    for (const auto& c : cases) {
        auto a = call("update_service", {{"id", id}, {"input", c.input}});
        if (!a.ok) {
            EXPECT_EQ(a.value, c.expect) << c.input.dump();
            EXPECT_EQ(version("services", id), expected_version) << "a refusal writes nothing";
            continue;
        }
        // Every accepted update counts, even the first one with an empty input.
        ++expected_version;
        const Json& s = a.value;
        EXPECT_EQ(text(s["name"]) + "|" + text(s["description"]) + "|" + text(s["category"]) + "|" +
                      text(s["default_duration"]) + "|" + text(s["base_price"]) + "|" + text(s["is_active"]),
                  c.expect)
            << c.input.dump();
        EXPECT_EQ(version("services", id), expected_version);
    }
    EXPECT_EQ(ok("get_services"), Json::array()) << "is_active 7 keeps the service out of the list";
    // A stored price that breaks the rule blocks updates without a valid price.
    sql("UPDATE services SET base_price = -2 WHERE id = '" + id + "'");
    // The check runs on the merged record, not just on the fields sent, so an empty input is
    // refused while the stored price is -2.
    EXPECT_EQ(error("update_service", {{"id", id}, {"input", Json::object()}}),
              "Base price must be a finite, non-negative number (got -2).");
    EXPECT_EQ(error("update_service", {{"id", "no-such"}, {"input", Json::object()}}), "Service not found");
    // One entry from creation and five from the accepted updates make 6. The refusals and the
    // direct SQL write add none.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'mutate' AND entity_id = '" + id + "'"), 6);
}

TEST_F(CatalogueTest, ServicesListInByteOrderOfCategoryThenName) {
    service({{"name", "b"}, {"category", "Zed"}});
    service({{"name", "a"}, {"category", "Zed"}});
    service({{"name", "Y"}});
    service({{"name", "q"}, {"category", "apex"}});
    service({{"name", "B"}, {"category", "Zed"}});
    const std::string off = service({{"name", "off"}});
    ok("update_service", {{"id", off}, {"input", {{"is_active", 0}}}});
    const std::string nul = service({{"name", "null-active"}});
    sql("UPDATE services SET is_active = NULL WHERE id = '" + nul + "'");
    const std::string gone = service({{"name", "gone"}});
    ok("delete_service", {{"id", gone}});
    // Y has no category, and NULL sorts first. Zed comes before apex because capital letters have
    // lower byte values, and for the same reason B leads a and b within Zed.
    EXPECT_EQ(names(ok("get_services")), (Strings{"Y", "B", "a", "b", "q"}));
    // A deleted service can be edited and stays deleted.
    ok("update_service", {{"id", gone}, {"input", {{"name", "still gone"}}}});
    // The update merges fields without looking at the deletion mark, so an edit cannot bring the
    // service back.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM services WHERE id = '" + gone + "'"), 1);
    EXPECT_EQ(ok("get_service", {{"id", gone}}), nullptr);
    EXPECT_EQ(ok("get_service", {{"id", off}})["name"], "off");
}

TEST_F(CatalogueTest, DeleteServiceRetiresEveryLiveLineInOneTransaction) {
    const std::string s = service({{"name", "Filling"}});
    const std::string resin = item({{"name", "Resin"}});
    const std::string gauze = item({{"name", "Gauze"}});
    const std::string first = material(s, resin, 1);
    line_row("sk-9999-twin", s, resin, 2);  // set aside behind `first`
    const std::string second = material(s, gauze, 3);
    // Three lines are live but two are shown, since the twin shares its service and item with the
    // first line.
    EXPECT_EQ(ok("get_service_materials", {{"serviceId", s}}).size(), 2u);

    EXPECT_EQ(ok("delete_service", {{"id", s}}), nullptr);
    // The hidden twin must go as well. If only the shown lines were retired, it would remain live
    // under a deleted service.
    for (const auto& id : {first, std::string("sk-9999-twin"), second}) {
        EXPECT_EQ(sql_int("SELECT is_deleted FROM service_materials WHERE id = '" + id + "'"), 1) << id;
        // Exactly one delete entry per line, so a line retired twice over would fail here.
        EXPECT_EQ(
            sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'delete'"), 1)
            << id;
    }
    EXPECT_EQ(sql_int("SELECT is_deleted FROM services WHERE id = '" + s + "'"), 1);
    const auto v = version("services", s);
    EXPECT_EQ(ok("delete_service", {{"id", s}}), nullptr);
    EXPECT_EQ(version("services", s), v) << "a second delete writes nothing";
    EXPECT_EQ(error("delete_service", {{"id", "no-such"}}),
              "no rows returned by a query that expected to return at least one row");

    // A failure on the service's own row leaves the lines live too.
    const std::string t = service({{"name", "Crown"}});
    const std::string line = material(t, resin, 1);
    // The trigger watches the services table alone, so the lines can still be updated and only the
    // service's own row fails.
    sql("CREATE TRIGGER refuse_delete BEFORE UPDATE OF is_deleted ON services BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(error("delete_service", {{"id", t}}), "Something went wrong; the details are in the application log.");
    sql("DROP TRIGGER refuse_delete");
    // A line marked 1 here would mean that the lines had been committed apart from the service.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM service_materials WHERE id = '" + line + "'"), 0);
}

}  // namespace
