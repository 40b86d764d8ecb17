// Material lines: the add guard, the shown and set-aside rows of one key, the
// removal rules and the conflict report, with rows of chosen ids written by SQL.
#include <climits>

#include "services/store.hpp"
#include "services_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using MaterialsTest = ServicesTest;
using Strings = std::vector<std::string>;

// Follows material lines through adding, updating, removing and conflict reporting, where one
// service and item can have several live rows. Rows whose id starts with \"sk-\" come from the add
// command; other ids are legacy rows. All legacy rows of a pair are shown and set every \"sk-\"
// row aside; without them, the \"sk-\" row with the lowest id is shown. The commands cannot
// produce such twins, because an add refuses a pair that is already there, so the tests insert
// them with line_row.
TEST_F(MaterialsTest, AddRecordsTheLineAndRefusesASecondOfTheKey) {
    const std::string s = service({{"name", "Filling"}});
    const std::string resin = item({{"name", "Resin"}});
    Json line = ok("add_service_material",
                   {{"input", {{"service_id", s}, {"item_id", resin}, {"quantity_needed", 2}, {"notes", " x "}}}});
    const std::string id = line["id"];
    EXPECT_TRUE(id.starts_with("sk-")) << id;
    // Notes are stored as typed; blanks are trimmed only when the conflict report compares them.
    EXPECT_EQ(line["notes"], " x ");
    EXPECT_EQ(version("service_materials", id), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'update'"),
              1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "' AND action = 'mutate'"), 1);

    // The pair alone decides, so another quantity makes no difference.
    EXPECT_EQ(
        error("add_service_material", {{"input", {{"service_id", s}, {"item_id", resin}, {"quantity_needed", 1}}}}),
        "This item is already added to the service");
    // Removing the shown line takes its set-aside twin along; the item can then be added anew.
    line_row("sk-zzz", s, resin, 1);
    ok("remove_service_material", {{"id", id}});
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM service_materials WHERE is_deleted = 0"), 0);
    const std::string again = material(s, resin, 4);
    // Removal only marks the old row as deleted, and it keeps its id, so the new line needs one of
    // its own.
    EXPECT_NE(again, id);

    struct Case {
        double quantity;
        std::string refusal;
    } refusals[] = {{0, "Quantity needed must be a finite, positive number (got 0)."},
                    {-1, "Quantity needed must be a finite, positive number (got -1)."},
                    {-2.5, "Quantity needed must be a finite, positive number (got -2.5)."}};
    // A fresh item, so that the quantity is the only reason for a refusal and not an earlier line
    // of the same pair.
    const std::string gauze = item({{"name", "Gauze"}});
    for (const auto& c : refusals) {
        EXPECT_EQ(error("add_service_material",
                        {{"input", {{"service_id", s}, {"item_id", gauze}, {"quantity_needed", c.quantity}}}}),
                  c.refusal);
    }
    // Deleted rows are counted too: a refused add must not leave a row of any kind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM service_materials WHERE item_id = '" + gauze + "'"), 0);
    material(s, gauze, 4.9406564584124654e-324);  // the smallest positive double is a quantity
}

TEST_F(MaterialsTest, UpdateMergesAndRefusesSetAsideRows) {
    const std::string s = service({{"name", "Filling"}});
    const std::string resin = item({{"name", "Resin"}});
    const std::string shown = material(s, resin, 2);
    // The id sorts behind the generated one, which makes this the row set aside.
    line_row("sk-zzz", s, resin, 3);
    EXPECT_EQ(error("update_service_material", {{"id", "sk-zzz"}, {"input", {{"quantity_needed", 5}}}}),
              "This item was also added to this service on another device. Refresh to see the current materials.");
    // A row inserted by SQL stands at version 1, not at the 2 that the add command leaves, so 1
    // means untouched.
    EXPECT_EQ(version("service_materials", "sk-zzz"), 1);

    // The cases build on each other. Null keeps both fields here, unlike a service's description,
    // which null clears; to blank the notes one sends an empty text, and the third case shows that
    // it survives a later null.
    struct Case {
        Json input;
        std::string quantity_notes;  // or the refusal
    } cases[] = {
        {Json::object(), "2.0|null"},
        {{{"notes", ""}}, "2.0|\"\""},
        {{{"quantity_needed", nullptr}, {"notes", nullptr}}, "2.0|\"\""},
        {{{"quantity_needed", 0.5}, {"notes", "n"}}, "0.5|\"n\""},
        {{{"quantity_needed", -1}}, "Quantity needed must be a finite, positive number (got -1)."},
    };
    std::int64_t v = 2;
    for (const auto& c : cases) {
        auto a = call("update_service_material", {{"id", shown}, {"input", c.input}});
        if (!a.ok) {
            EXPECT_EQ(a.value, c.quantity_notes);
            EXPECT_EQ(version("service_materials", shown), v);
            continue;
        }
        // The JSON form tells null notes from empty ones, which plain text would not.
        EXPECT_EQ(a.value["quantity_needed"].dump() + "|" + a.value["notes"].dump(), c.quantity_notes)
            << c.input.dump();
        EXPECT_EQ(version("service_materials", shown), ++v) << "an empty input is still recorded";
    }
    // One entry from the add and one from each of the four accepted updates; the refused one
    // leaves no trace.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + shown + "'"), 5);
    EXPECT_EQ(error("update_service_material", {{"id", "no-such"}, {"input", Json::object()}}),
              "Service material not found");
}

// Which rows a removal takes, for keys built from legacy ("L...") and
// creation-key ("sk-...") rows.
TEST_F(MaterialsTest, RemovalTakesTheRowsThatWouldTakeItsPlace) {
    const std::string resin = item({{"name", "Resin"}});
    // Removing an \"sk-\" row takes all \"sk-\" rows of the pair but leaves legacy ones. Removing
    // the last legacy row takes the \"sk-\" rows as well, or one of them would appear in its
    // place. While another legacy row remains, as with L1 and L2, only the named row goes.
    struct Case {
        Strings rows;
        std::string removed;
        Strings live_after;
        Strings shown_after;
    } cases[] = {
        {{"sk-1", "sk-2", "sk-3"}, "sk-2", {}, {}},
        {{"sk-1", "sk-2"}, "sk-1", {}, {}},
        {{"L1", "sk-2"}, "sk-2", {"L1"}, {"L1"}},
        {{"L1", "sk-2"}, "L1", {}, {}},
        {{"L1", "L2", "sk-3"}, "L1", {"L2", "sk-3"}, {"L2"}},
        {{"sk-1"}, "no-such", {"sk-1"}, {"sk-1"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string s = service({{"name", "S" + std::to_string(++n)}});
        const std::string prefix = std::to_string(n) + "-";
        // Ids must be unique across cases, yet the \"sk-\" start has to survive because it decides
        // the kind of row. In the third case \"sk-2\" becomes \"sk-3-2\" and \"L1\" becomes
        // \"3-L1\".
        auto id = [&](const std::string& r) {
            return r.starts_with("sk-") ? "sk-" + prefix + r.substr(3) : prefix + r;
        };
        for (const auto& r : c.rows) line_row(id(r), s, resin, 1);
        // An unknown id is answered with null as well, so removal can be repeated.
        EXPECT_EQ(ok("remove_service_material", {{"id", id(c.removed)}}), nullptr);
        Strings live, shown;
        for (const auto& r : c.live_after) live.push_back(id(r));
        for (const auto& r : c.shown_after) shown.push_back(id(r));
        // Reads the table directly, because the list command would hide a set-aside row that was
        // left live.
        EXPECT_EQ(
            column("SELECT id FROM service_materials WHERE service_id = '" + s + "' AND is_deleted = 0 ORDER BY id"),
            live)
            << n;
        EXPECT_EQ(names(ok("get_service_materials", {{"serviceId", s}}), "id"), shown) << n;
        // Every row removed is recorded as a delete.
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE operation = 'delete' AND entity_id IN (SELECT id "
                          "FROM service_materials WHERE service_id = '" +
                          s + "')"),
                  static_cast<std::int64_t>(c.rows.size() - c.live_after.size()))
            << n;
    }
}

TEST_F(MaterialsTest, ConflictReportComparesSetAsideRowsWithTheShownOnes) {
    const std::string a = item({{"name", "Alpha"}});
    const std::string b = item({{"name", "Beta"}});
    const std::string c = item({{"name", "Gamma"}});
    const std::string d = item({{"name", "Delta"}});
    const std::string e = item({{"name", "Eps"}});
    const std::string s = service({{"name", "S"}});
    line_row("sk-a1", s, a, 2, " same ");
    line_row("sk-a2", s, a, 3, "same");  // other quantity, same notes once trimmed
    line_row("sk-b1", s, b, 2, "x");
    // Quantities are compared with a tolerance, so a difference of 1e-10 on 2 is no conflict.
    line_row("sk-b2", s, b, 2.0000000001, "x");  // nothing new: no entry
    line_row("sk-c1", s, c, 1, "x");
    line_row("sk-c2", s, c, 1, "y");  // same quantity, other notes
    line_row("L-d", s, d, 4);
    line_row("sk-d2", s, d, 4, "z");  // behind a legacy row
    line_row("L-e1", s, e, 1);
    line_row("L-e2", s, e, 2);  // two legacy rows: both shown, nothing reported
    Json got = ok("get_service_material_conflicts", {{"serviceId", s}});
    // Stops the test here if entries are missing, before they are indexed below.
    ASSERT_EQ(got.size(), 3u) << got.dump();
    // Comparing the texts also fixes the field order and the number form. The kept quantities are
    // a list because several legacy rows can be shown for one pair.
    EXPECT_EQ(got[0].dump(), Json({{"item_id", a},
                                   {"item_name", "Alpha"},
                                   {"kept_quantities", {2.0}},
                                   {"kept_is_legacy", false},
                                   {"set_aside_id", "sk-a2"},
                                   {"set_aside_quantity", 3.0},
                                   {"notes_differ", false}})
                                 .dump());
    // Entries come in order of item name, so Delta stands second with Beta absent. Its quantities
    // agree at 4; the notes are what differ.
    EXPECT_EQ(got[1]["item_name"], "Delta");
    EXPECT_EQ(got[1]["kept_is_legacy"], true);
    EXPECT_EQ(got[2]["set_aside_id"], "sk-c2");
    EXPECT_EQ(got[2]["notes_differ"], true);
    // line_row gives every row the same created_at, so the id breaks the tie, and capital L sorts
    // before s.
    EXPECT_EQ(names(ok("get_service_materials", {{"serviceId", s}}), "id"),
              (Strings{"L-d", "L-e1", "L-e2", "sk-a1", "sk-b1", "sk-c1"}));

    // A soft-deleted item drops its lines from the list but not from the report.
    sql("UPDATE inventory_items SET is_deleted = 1 WHERE id = '" + d + "'");
    EXPECT_EQ(names(ok("get_service_materials", {{"serviceId", s}}), "item_name"),
              (Strings{"Eps", "Eps", "Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(ok("get_service_material_conflicts", {{"serviceId", s}}).size(), 3u);
    EXPECT_EQ(ok("get_service_materials", {{"serviceId", "no-such"}}), Json::array());
}

}  // namespace
