// Replacing a visit's used materials as one list with stable line ids.
#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Sends a visit's whole list of used materials in one command and checks the rows, stock and
// movements that result. Lines in the list are added, changed or brought back by id, and stored
// rows missing from it are removed with their stock returned. replace expects the command to
// succeed, while replace_error expects a refusal and gives its text. Refusals are checked to leave
// the fixture's state string unchanged where stored rows are involved.
class Replace : public CompletionFixture {
protected:
    Json replace(const std::string& appt, const Json& lines) {
        return ok("replace_used_materials", {{"appointmentId", appt}, {"materials", lines}});
    }
    std::string replace_error(const std::string& appt, const Json& lines) {
        return error("replace_used_materials", {{"appointmentId", appt}, {"materials", lines}});
    }
    std::int64_t movement_count() { return sql_int("SELECT COUNT(*) FROM inventory_transactions"); }
};

TEST_F(Replace, WorkedExampleAndAResentListWritesNothing) {
    item("i-x", 10, 4);
    item("i-y", 10, 6);
    appointment("a-1");
    // A draws 2 of the 10 on hand. B is an expense without an item, so it moves no stock.
    replace("a-1", Json::parse(R"([{"id":"A","item_id":"i-x","quantity_used":2},
        {"id":"B","is_other_expense":true,"quantity_used":1,"unit_cost":50,"other_expense_description":"Lab"}])"));
    EXPECT_EQ(stock("i-x"), 8);

    // A line may also be an array with its values by position: here id C, item i-y and quantity 1.
    // Neither line gives a unit cost, which is why A keeps its stored one and C takes the item's.
    const Json lines = Json::parse(R"([{"id":"A","item_id":"i-x","quantity_used":3},
        ["C","i-y",1,null,null,null,"shade A2"]])");
    // B is not in this list, and that alone removes it.
    Json r = replace("a-1", lines);
    ASSERT_EQ(r["used_materials"].size(), 2u);
    EXPECT_EQ(r["used_materials"][0]["id"], "A");
    EXPECT_EQ(r["used_materials"][0]["unit_cost"], 4);  // kept from the stored row
    EXPECT_EQ(r["used_materials"][1]["id"], "C");
    EXPECT_EQ(r["used_materials"][1]["unit_cost"], 6);  // the item's cost from the draw
    EXPECT_EQ(r["unattributed"], Json::array());
    EXPECT_EQ(stock("i-x"), 7);  // 2 back, 3 drawn
    EXPECT_EQ(stock("i-y"), 9);
    // Going from 2 to 3 is booked as a return of 2 and a fresh use of 3, not as one movement of 1.
    EXPECT_EQ(movements("i-x", "return").size(), 1u);
    // The removed row stays in the table with its flag set, which is what lets id B be restored
    // further down.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_materials_used WHERE id = 'B'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = 'B'"), 1);

    // The state string includes the sync_changelog count, so a resent list may not even queue a
    // sync entry.
    const std::string before = state();
    const auto movements_before = movement_count();
    Json again = replace("a-1", lines);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(movement_count(), movements_before);
    EXPECT_EQ(again["used_materials"], r["used_materials"]);

    // The removed row named again comes back and draws once more.
    replace("a-1", Json::parse(R"([{"id":"B","is_other_expense":true,"quantity_used":1,"unit_cost":50}])"));
    EXPECT_EQ(sql_int("SELECT is_deleted FROM appointment_materials_used WHERE id = 'B'"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = 'B' AND operation = 'restore'"), 1);
    // The last list held B alone, so A's 3 and C's 1 went back: 7 + 3 = 10 and 9 + 1 = 10.
    EXPECT_EQ(stock("i-x"), 10);
    EXPECT_EQ(stock("i-y"), 10);
    // An empty list removes every row.
    Json emptied = replace("a-1", Json::array());
    EXPECT_EQ(emptied, Json::parse(R"({"used_materials":[],"unattributed":[]})"));
}

TEST_F(Replace, CompletedVisitsJournalAndSetAsideRowsCannotComeBack) {
    item("i-x", 10);
    appointment("a-1");
    appointment("a-2");
    complete({{"appointment_id", "a-1"}});
    const std::string kept = sql_text("SELECT id FROM visit_completions");
    Json r = replace("a-1", Json::parse(R"([{"id":"N","item_id":"i-x","quantity_used":1}])"));
    // A row added after the visit was completed is tied to the completion that already exists.
    EXPECT_EQ(r["used_materials"][0]["completion_id"], kept);
    replace("a-1", Json::array());
    // The journal keeps both events: the removal adds a second line with removed = 1 and leaves
    // the first as it was. The inner ORDER BY fixes the order in which group_concat sees them.
    EXPECT_EQ(sql_text("SELECT group_concat(removed, ',') FROM (SELECT removed FROM visit_completion_lines WHERE "
                       "used_id = 'N' ORDER BY id)"),
              "0,1");
    // A row of a later completion that convergence set aside.
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, completion_id, "
        "is_deleted) VALUES ('S', 'a-1', 'i-x', 1, 'vc-~later', 1)");
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES ('O', 'a-2', "
        "'i-x', 1)");
    // Taken after the hand-made rows S and O, so that just the two refused calls lie between the
    // snapshots.
    const std::string before = state();
    EXPECT_EQ(replace_error("a-1", Json::parse(R"([{"id":"S","item_id":"i-x","quantity_used":1}])")),
              "This material was set aside because this visit was completed more than once, so it cannot be "
              "restored. Add it again as a new line.");
    EXPECT_EQ(replace_error("a-1", Json::parse(R"([{"id":"O","item_id":"i-x","quantity_used":1}])")),
              "Used-material line O belongs to another appointment.");
    EXPECT_EQ(state(), before);
}

TEST_F(Replace, ValidationRefusesBeforeAnyDatabaseWork) {
    appointment("a-1");
    // With the appointment removed, a line that passes validation fails on the appointment
    // instead. Getting a validation text therefore shows that the check came first; the last table
    // entry is a valid line and gets the appointment's refusal.
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a-1'");
    const std::pair<const char*, std::string> table[] = {
        {R"([{"id":"  ","item_id":"i","quantity_used":1}])",
         "Every used-material line needs a stable id so a retry cannot record it twice."},
        {R"([{"id":"a","item_id":"i","quantity_used":1},{"id":"a","item_id":"i","quantity_used":1}])",
         "Used-material line a appears twice in the same request."},
        {R"([{"id":"a","item_id":"i","quantity_used":-1}])",
         "Quantity used must be a finite, positive number (got -1)."},
        {R"([{"id":"a","item_id":"i","quantity_used":1,"unit_cost":-0.5}])",
         "Unit cost must be a finite, non-negative number (got -0.5)."},
        {R"([{"id":"a","quantity_used":1}])", "Item ID required for non-other expenses"},
        {R"([{"id":"a","quantity_used":1,"is_other_expense":true}])",
         "This appointment was removed. Refresh and try again."},
    };
    for (const auto& [lines, text] : table) EXPECT_EQ(replace_error("a-1", Json::parse(lines)), text) << lines;
    // Ids that differ by surrounding spaces are two lines; negative zero passes as a cost.
    sql("UPDATE appointments SET is_deleted = 0 WHERE id = 'a-1'");
    // Comparing trimmed ids would make these two the duplicate refused above. The cost passes
    // because -0.0 is not less than 0.
    Json r = replace(
        "a-1",
        Json::parse(
            R"([{"id":"a","is_other_expense":true,"quantity_used":1,"unit_cost":-0.0},{"id":" a","is_other_expense":true,"quantity_used":1}])"));
    EXPECT_EQ(r["used_materials"].size(), 2u);
}

}  // namespace
}  // namespace talvenora::testing
