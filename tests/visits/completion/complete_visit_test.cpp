// Closing a visit with and without materials: the release of what the plan
// still reserved, the rows and journal of the completion, its refusals and
// what runs after the commit (calendar push, billing).
#include "visits/complete_visit.hpp"

#include <cstdio>

#include "fixture.hpp"
#include "scheduling/slots.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// The calendar hooks live in a process-wide services object, so a hook set by one test would stay
// in place for the next. One of them captures a local counter by reference and would dangle once
// its test returned, which is why both are emptied here before the base fixture is taken down.
class CompleteVisit : public CompletionFixture {
protected:
    void TearDown() override {
        scheduling::services().is_calendar_sync_enabled = nullptr;
        scheduling::services().enqueue_calendar_upsert = nullptr;
        CompletionFixture::TearDown();
    }
};

// Three items cover the three relations of plan to use: partly used, untouched and overused. The
// uses recorded up front come off the plan's holds first, so the completion meets 2 of i-a, 2 of
// i-b and 0 of i-c still reserved.
TEST_F(CompleteVisit, ReleasesWhatThePlanStillHoldsAndRecordsEveryLine) {
    item("i-a", 100, 2);
    item("i-b", 100);
    item("i-c", 100);
    appointment("a-1");
    plan("a-1", "i-a", 3);
    plan("a-1", "i-b", 2);
    plan("a-1", "i-c", 2);
    ok("add_used_material", {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-a"}, {"quantity_used", 1}}}});
    ok("add_used_material", {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-c"}, {"quantity_used", 5}}}});
    // Counted after the early uses, so that whatever those calls log stays out of the difference
    // checked further down.
    const auto releases_before = sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'release_reservation'");
    // A planned 3 used 1: 2 back; B planned 2 unused: 2 back; C used past its plan: nothing.
    Json r = complete(
        {{"appointment_id", "a-1"},
         {"materials",
          {{{"item_id", "i-a"}, {"quantity_used", 2}, {"unit_cost", 0}}, {{"item_id", "i-a"}, {"quantity_used", 1}}}},
         {"other_expenses", {{{"description", "Lab fee"}, {"amount", 0}}}}});
    EXPECT_EQ(r["appointment"]["status"], "completed");
    EXPECT_TRUE(r["appointment"]["recurrence_pattern"].is_null());
    EXPECT_EQ(r["materials_recorded"], 2);
    EXPECT_EQ(r["expenses_recorded"], 1);
    EXPECT_EQ(r["unattributed"], Json::array());
    // No invoice was asked for in the input, and both fields are then null: neither a bill nor an
    // error.
    EXPECT_TRUE(r["invoice"].is_null());
    EXPECT_TRUE(r["invoice_error"].is_null());
    for (const char* i : {"i-a", "i-b", "i-c"}) EXPECT_EQ(reserved(i), 0) << i;
    // One release is logged for i-a and one for i-b. The overused i-c has nothing left to give
    // back and so adds no row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE action = 'release_reservation'") - releases_before, 2);
    // 100 less the 1 used while the visit was open, less the 2 and the 1 passed to the completion,
    // is 96. The two lines for the same item are both taken.
    EXPECT_EQ(stock("i-a"), 96);

    const std::string completion = sql_text("SELECT id FROM visit_completions WHERE appointment_id = 'a-1'");
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(completion.rfind("vc-", 0), 0u);
    // unit_cost 0 stays 0, an omitted one takes the item's cost; the expense is one unit at its amount.
    EXPECT_EQ(sql_text("SELECT group_concat(quantity_used || 'x' || unit_cost || ':' || is_other_expense, ',') FROM "
                       "(SELECT * FROM appointment_materials_used WHERE completion_id = '" +
                       completion + "' ORDER BY is_other_expense, quantity_used DESC)"),
              "2.0x0.0:0,1.0x2.0:0,1.0x0.0:1");
    // The journal has a line for both materials and for the expense, none of them marked as
    // removed.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM visit_completion_lines WHERE completion_id = '" + completion +
                      "' AND removed = 0"),
              3);
    // Two movements against three journal lines: the expense has no item and moves no stock.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE completion_id = '" + completion + "'"), 2);
    // Rows recorded while the visit was open stay outside the completion.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_used WHERE completion_id IS NULL"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'visit_completion'"), 1);
    // The completion id is searched for inside the logged data, which ties these updates to this
    // completion. The two rows from the open visit do not carry the id and are not counted.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'appointment_material_used' AND "
                      "operation = 'update' AND data LIKE '%" +
                      completion + "%'"),
              3);
    // A second completion is refused by the status.
    EXPECT_EQ(complete_error({{"appointment_id", "a-1"}}),
              "Cannot complete appointment with status 'completed'. Only scheduled or confirmed appointments can be "
              "completed.");
}

// The lots hold 2 + 1 = 3 of the 4 used, while the item's own stock of 10 covers them all. The
// completion therefore goes through, and the 1 that no lot can supply is reported back to the
// caller.
TEST_F(CompleteVisit, UncoveredLotQuantitiesAreListedAndTheLineRecordedInFull) {
    item("i-1", 10);
    // Lot tracking is switched on directly in the table; the lots added next are drawn on under
    // this flag.
    sql("UPDATE inventory_items SET tracks_lots = 1 WHERE id = 'i-1'");
    lot("l-a", "i-1", 2, "2099-01-01");
    lot("l-b", "i-1", 1, "");
    appointment("a-1");
    Json r = complete({{"appointment_id", "a-1"}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 4}}}}});
    EXPECT_EQ(r["unattributed"], Json::parse(R"([{"item_id":"i-1","item_name":"Item i-1","quantity":1.0}])"));
    // The used row keeps the full 4 and is not cut down to the 3 found in lots.
    EXPECT_EQ(real("SELECT quantity_used FROM appointment_materials_used"), 4);
    // One line becomes three movements: 2 from l-a, 1 from l-b and the uncovered 1.
    EXPECT_EQ(movements("i-1").size(), 3u);
}

// All cases share one database, and a-1 has to stay open throughout. A refusal that wrote
// something would show in the state comparison and could also change the outcome of the cases
// after it.
TEST_F(CompleteVisit, RefusalsComeFromTheFirstFailingLineAndLeaveNothing) {
    item("i-1", 3);
    appointment("a-1");
    appointment("a-x", "cancelled");
    const std::string before = state();
    const Json bad_cost = {{"item_id", "i-1"}, {"quantity_used", 1}, {"unit_cost", -2}};
    // Pairs of a request and its exact error text. An id made of blanks counts as missing, but "
    // i-1" is looked up as it stands and not found, so ids are not trimmed before the lookup. The
    // request for 3.5 against a stock of 3 shows that fractions are compared without rounding.
    const std::pair<Json, std::string> table[] = {
        {{{"appointment_id", "a-1"}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 0}}}}},
         "Quantity used must be a finite, positive number (got 0)."},
        {{{"appointment_id", "a-1"}, {"materials", {bad_cost}}},
         "Unit cost must be a finite, non-negative number (got -2)."},
        {{{"appointment_id", "a-1"}, {"materials", {{{"item_id", "   "}, {"quantity_used", 1}}}}},
         "Item ID required for non-other expenses"},
        // The bad material line is reported before the bad expense.
        {{{"appointment_id", "a-1"},
          {"materials", {{{"item_id", ""}, {"quantity_used", 1}}}},
          {"other_expenses", {{{"description", " "}, {"amount", 1}}}}},
         "Item ID required for non-other expenses"},
        {{{"appointment_id", "a-1"}, {"other_expenses", {{{"description", " "}, {"amount", 1}}}}},
         "Every other expense needs a description"},
        {{{"appointment_id", "a-1"}, {"materials", {{{"item_id", " i-1"}, {"quantity_used", 1}}}}}, "Item not found"},
        {{{"appointment_id", "a-1"}, {"materials", {{{"item_id", "i-1"}, {"quantity_used", 3.5}}}}},
         "Insufficient stock for Item i-1. Total: 3 box, Reserved: 0, Available: 3, Requested: 3.5"},
        {{{"appointment_id", "a-x"}},
         "Cannot complete appointment with status 'cancelled'. Only scheduled or confirmed appointments can be "
         "completed."},
        {{{"appointment_id", "nope"}}, "Appointment not found"},
    };
    // The state is compared after each request, not once at the end, and the request is printed on
    // failure, so a stray write is pinned to the case that made it.
    for (const auto& [input, text] : table) {
        EXPECT_EQ(complete_error(input), text) << input.dump();
        EXPECT_EQ(state(), before) << input.dump();
    }
}

// Neither visit is closed by its status here; what refuses them is the trace of an earlier
// completion. The check thus has to look at other tables than appointments, and rows marked
// deleted must count there too.
TEST_F(CompleteVisit, AnyCompletionEvidenceRefusesBothCompletions) {
    appointment("a-1");
    appointment("a-2");
    item("i-1", 10);
    // Only a stock movement names a completion (its rows not yet arrived); deleted counts.
    sql("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
        "created_at, completion_id, is_deleted) VALUES ('m-1', 'i-1', 'use', 1, 'appointment', 'a-1', "
        "'2026-01-01T00:00:00.000000000Z', 'vc-x', 1)");
    // The second form of evidence is the completion row itself, again marked deleted.
    sql("INSERT INTO visit_completions (id, appointment_id, is_deleted) VALUES ('vc-y', 'a-2', 1)");
    const std::string before = state();
    const std::string text = "This visit was already completed on this computer or on another one.";
    // The movement is tried through one entry point and the completion row through the other. Both
    // answer with the same text.
    EXPECT_EQ(complete_error({{"appointment_id", "a-1"}}), text);
    EXPECT_EQ(error("complete_appointment", {{"id", "a-2"}}), text);
    EXPECT_EQ(state(), before);
}

// This path takes no materials: it closes the visit with what was already recorded and frees the
// rest of the plan. Starting from "confirmed" covers the second status that may be completed.
TEST_F(CompleteVisit, CompleteAppointmentReleasesTheRestAndWritesOneCompletion) {
    item("i-a", 100);
    item("i-b", 100);
    item("i-c", 100);
    appointment("a-1", "confirmed");
    plan("a-1", "i-a", 5);
    plan("a-1", "i-b", 2);
    // A second plan line for the same item: both holds, 2 + 3 = 5, must be gone afterwards, not
    // just the first one found.
    plan("a-1", "i-b", 3);
    plan("a-1", "i-c", 2);
    ok("add_used_material", {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-a"}, {"quantity_used", 2}}}});
    ok("add_used_material", {{"input", {{"appointment_id", "a-1"}, {"item_id", "i-c"}, {"quantity_used", 5}}}});
    // An expense without an item has no plan to draw on, so it must neither disturb the release
    // nor move stock.
    ok("add_used_material",
       {{"input", {{"appointment_id", "a-1"}, {"is_other_expense", true}, {"quantity_used", 1}, {"unit_cost", 9}}}});
    // Planned 5, used 2, so 3 are still held. This shows that the zero below comes from the
    // completion and not from the earlier use.
    EXPECT_EQ(reserved("i-a"), 3);
    Json a = ok("complete_appointment", {{"id", "a-1"}});
    EXPECT_EQ(a["status"], "completed");
    EXPECT_TRUE(a["recurrence_parent_id"].is_null());
    for (const char* i : {"i-a", "i-b", "i-c"}) EXPECT_EQ(reserved(i), 0) << i;
    // 100 less the 2 recorded before. Completing releases reservations but takes no further stock.
    EXPECT_EQ(stock("i-a"), 98);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM visit_completions WHERE appointment_id = 'a-1'"), 1);
    // The completion row stands alone: no journal lines, and the rows used earlier are not claimed
    // by it.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM visit_completion_lines"), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_materials_used WHERE completion_id IS NOT NULL"), 0);
    // Status case matters; a missing appointment is not found.
    appointment("a-2", "Scheduled");
    EXPECT_EQ(error("complete_appointment", {{"id", "a-2"}}),
              "Cannot complete appointment with status 'Scheduled'. Only scheduled or confirmed appointments can be "
              "completed.");
    EXPECT_EQ(error("complete_appointment", {{"id", "none"}}), "Appointment not found");
}

TEST_F(CompleteVisit, BillingRunsAfterTheCommitAndItsFailureLeavesTheCompletion) {
    appointment("a-1");
    appointment("a-2");
    appointment("a-3");
    // This is a reference to the shared hook, so assigning to it changes what the completion
    // calls. The original is copied first because the last part of the test needs the real billing
    // again.
    auto& slot = visits::completion_services().bill_appointment;
    auto real_billing = slot;
    std::string seen;
    slot = [&](db::Pool& pool, const std::string& id, const visits::CompleteVisitInvoiceRequest& r) {
        // The completion is committed before billing runs.
        seen = id + ":" + r.currency.value_or("-") + ":" +
               std::to_string(
                   pool.query_int("SELECT COUNT(*) FROM visit_completions WHERE appointment_id = '" + id + "'"));
        return Json{{"id", "inv-1"}};
    };
    Json r = complete({{"appointment_id", "a-1"}, {"invoice", {{"currency", "EUR"}}}});
    EXPECT_EQ(seen, "a-1:EUR:1");
    // What the hook returns is handed on to the caller as the invoice.
    EXPECT_EQ(r["invoice"]["id"], "inv-1");
    EXPECT_TRUE(r["invoice_error"].is_null());

    // With no hook installed the missing service is reported in invoice_error and the call itself
    // still succeeds. An empty invoice object is enough to ask for billing; leaving the key out is
    // not.
    slot = nullptr;
    r = complete({{"appointment_id", "a-2"}, {"invoice", Json::object()}});
    EXPECT_EQ(r["invoice_error"], "Billing is not available yet.");
    EXPECT_TRUE(r["invoice"].is_null());
    EXPECT_EQ(r["appointment"]["status"], "completed");

    // The real invoice path: an appointment already billed keeps its completion.
    slot = real_billing;
    // Billing the open visit beforehand makes the real hook refuse later, at a point where the
    // completion is already committed.
    ok("create_invoice_from_appointment", {{"appointmentId", "a-3"}});
    r = complete({{"appointment_id", "a-3"}, {"invoice", {{"tax_rate", 0}}}});
    EXPECT_EQ(r["invoice_error"],
              "This appointment already has an invoice. Cancel the existing invoice before billing it again.");
    // Read from the table, not from the reply, to show that the failed billing rolled nothing
    // back.
    EXPECT_EQ(sql_text("SELECT status FROM appointments WHERE id = 'a-3'"), "completed");
}

TEST_F(CompleteVisit, CalendarFailureIsLoggedAndTheCompletionStands) {
    appointment("a-1");
    appointment("a-2");
    int pushed = 0;
    scheduling::services().is_calendar_sync_enabled = [](db::Pool&) { return true; };
    // The hook counts before it throws, so the counter shows attempts, not successes.
    scheduling::services().enqueue_calendar_upsert = [&](db::Pool&, const std::string& id) {
        ++pushed;
        throw std::runtime_error("provider offline for " + id);
    };
    ::testing::internal::CaptureStderr();
    // Both ways of completing push to the calendar, and in both the exception must end in a log
    // line instead of reaching the caller.
    complete({{"appointment_id", "a-1"}});
    ok("complete_appointment", {{"id", "a-2"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Two attempts for two completions: a failed push is not tried again within the call.
    EXPECT_EQ(pushed, 2);
    EXPECT_NE(err.find("[calendar-sync] enqueue failed for appointment: provider offline for a-1\n"),
              std::string::npos);
    EXPECT_NE(err.find("[calendar-sync] enqueue failed for appointment: provider offline for a-2\n"),
              std::string::npos);
    // Sync off: no push at all.
    scheduling::services().is_calendar_sync_enabled = [](db::Pool&) { return false; };
    appointment("a-3");
    complete({{"appointment_id", "a-3"}});
    EXPECT_EQ(pushed, 2);
}

}  // namespace
}  // namespace talvenora::testing
