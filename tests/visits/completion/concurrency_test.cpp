// Writers racing for one visit: every decision is taken inside the write
// transaction, so exactly one closes the visit and stock and reservations
// move exactly once.
#include <set>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// These tests cannot tell which thread wins, so they check what holds for any order.
// concurrently() hands back the texts of the refused calls, and the tables show the rest.
class Races : public CompletionFixture {};

// Just the tail of the message, since its beginning names the status found, which depends on the
// winner. It is therefore searched for, while the cancel text below is fixed and compared whole.
const std::string kStatusRefusal = "Only scheduled or confirmed appointments can be completed.";
const std::string kCancelRefusal =
    "Only scheduled or confirmed appointments can be cancelled (this one is already completed, cancelled, or a "
    "no-show).";

// Quantities are kept small on purpose: a visit uses at most 1 + 2 + 2 = 5, so four visits take 20
// of the 100. No call can be refused for lack of stock, and a refusal always means a lost race.
TEST_F(Races, OneWriterClosesTheVisitAndStockMovesOnce) {
    item("i-1", 100);
    // An open visit beside the raced ones: its hold must survive every round.
    appointment("bystander");
    plan("bystander", "i-1", 10);
    constexpr int kVisits = 4;
    constexpr int kThreads = 6;
    for (int v = 0; v < kVisits; ++v) {
        const std::string appt = appointment("a-" + std::to_string(v));
        plan(appt, "i-1", 5);
        const Json use_one = {{"input", {{"appointment_id", appt}, {"item_id", "i-1"}, {"quantity_used", 1}}}};
        // Used before the race starts, this leaves 4 of the 5 planned still held for whichever
        // writer closes the visit to release.
        ok("add_used_material", use_one);
        // The first writer differs from visit to visit.
        std::vector<std::pair<std::string, Json>> calls;
        for (int t = 0; t < kThreads; ++t) {
            // Six threads over three cases give two of each kind. Adding v shifts the start: visit
            // 0 begins with complete_visit, visit 1 with complete_appointment, visit 2 with
            // cancel_appointment.
            switch ((t + v) % 3) {
                case 0:
                    calls.push_back(
                        {"complete_visit",
                         {{"input",
                           {{"appointment_id", appt}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 2}}}}}}}});
                    break;
                case 1:
                    calls.push_back({"complete_appointment", {{"id", appt}}});
                    break;
                default:
                    calls.push_back({"cancel_appointment", {{"id", appt}}});
                    break;
            }
        }
        // Used rows recorded while the visit closes are counted before or after it, never lost.
        calls.push_back({"add_used_material", use_one});
        calls.push_back({"add_used_material", use_one});
        auto refusals = concurrently(calls);
        // Eight calls run, but just the six closing ones compete: one wins and five are refused.
        // The two added uses must succeed even when the visit is already closed.
        ASSERT_EQ(refusals.size(), static_cast<std::size_t>(kThreads - 1)) << appt;
        const std::string status = sql_text("SELECT status FROM appointments WHERE id = '" + appt + "'");
        for (const auto& text : refusals) {
            const bool known = text.find(kStatusRefusal) != std::string::npos || text == kCancelRefusal;
            EXPECT_TRUE(known) << text;
        }
        const auto completions =
            sql_int("SELECT COUNT(*) FROM visit_completions WHERE appointment_id = '" + appt + "'");
        // A cancelled visit must have no completion at all, so a loser may not leave its row
        // behind.
        EXPECT_EQ(completions, status == "completed" ? 1 : 0) << status;
        // A quantity of 2 comes from complete_visit alone, so this counts how often its materials
        // were written: once if it won, otherwise not at all.
        EXPECT_LE(sql_int("SELECT COUNT(*) FROM appointment_materials_used WHERE appointment_id = '" + appt +
                          "' AND quantity_used = 2"),
                  1);
        // The sum runs over all visits so far, as the stock does, so a movement lost or doubled in
        // an earlier round would still show.
        EXPECT_EQ(stock("i-1"), 100 - real("SELECT SUM(quantity_used) FROM appointment_materials_used"));
        // The raced visit must hold nothing after either kind of closing, which leaves the
        // bystander's 10. A hold released twice would eat into that.
        EXPECT_EQ(reserved("i-1"), 10) << appt;
        EXPECT_EQ(reserved("i-1"), held_by_plans("i-1"));
        EXPECT_EQ(reserved("i-1"), recomputed("i-1"));
    }
}

// With a single closing call there is nobody to lose against, so no refusal is allowed. Of the 5
// planned, 4 are held at the start and the three racing uses take at most 3, so the completion
// always finds something to release.
TEST_F(Races, UsedRowsRecordedWhileAVisitClosesAreCountedOnce) {
    item("i-1", 100);
    appointment("bystander");
    plan("bystander", "i-1", 10);
    for (int v = 0; v < 3; ++v) {
        const std::string appt = appointment("c-" + std::to_string(v));
        plan(appt, "i-1", 5);
        const Json use_one = {{"input", {{"appointment_id", appt}, {"item_id", "i-1"}, {"quantity_used", 1}}}};
        ok("add_used_material", use_one);
        auto refusals = concurrently({{"complete_appointment", {{"id", appt}}},
                                      {"add_used_material", use_one},
                                      {"add_used_material", use_one},
                                      {"add_used_material", use_one}});
        // The message is evaluated only when the check fails, and then the list is not empty, so
        // front() is never called on an empty one.
        EXPECT_TRUE(refusals.empty()) << refusals.front();
        // The closed visit holds nothing and the bystander keeps its whole hold.
        EXPECT_EQ(reserved("i-1"), 10) << appt;
        EXPECT_EQ(reserved("i-1"), recomputed("i-1"));
    }
}

// Models one request delivered several times. All six copies carry the same line ids, L-1 and L-2,
// and the end state must be that of a single delivery.
TEST_F(Races, OneReplaceRequestSentManyTimesMovesStockOnce) {
    item("i-1", 20);
    appointment("a-1");
    plan("a-1", "i-1", 3);
    const Json args = {{"appointmentId", "a-1"},
                       {"materials", Json::parse(R"([{"id":"L-1","item_id":"i-1","quantity_used":2},
                                                     {"id":"L-2","item_id":"i-1","quantity_used":1.5}])")}};
    auto refusals = concurrently(std::vector<std::pair<std::string, Json>>(6, {"replace_used_materials", args}));
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    // 20 - 2 - 1.5 = 16.5. These values are exact in binary, so plain equality is enough.
    EXPECT_EQ(stock("i-1"), 16.5);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'use'"), 2);
    // No return means that a repeat leaves the lines alone; taking them back and using them again
    // would reach the same stock with extra movements.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE transaction_type = 'return'"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_used"), 2);
    // 3.5 used against 3 planned: the hold stops at zero and does not go negative.
    EXPECT_EQ(reserved("i-1"), 0);
    EXPECT_EQ(reserved("i-1"), recomputed("i-1"));
}

}  // namespace
}  // namespace talvenora::testing
