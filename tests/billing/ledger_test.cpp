// Payments, editing, derivation of old invoices and concurrent writers,
// through the real dispatcher on a migrated database.
#include "billing/ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "billing/derivation.hpp"
#include "billing/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Takes invoices through payment, voiding, editing, cancelling and deletion, then checks the
// answers and, where a rule shows only there, the stored rows. Most cases build an invoice with a
// command, move it by further commands and read it back; states the case cannot reach by a command
// of its own are written with SQL first. The cases about simultaneous writers go through race,
// which hands back only the refusals, so the writers that succeeded are eight less its size. Those
// cases therefore check both the refusals and what the database holds afterwards.
class Ledger : public BillingFixture {
protected:
    // Runs `body(i)` on eight threads at once; the texts of the refusals.
    std::vector<std::string> race(const std::function<core::Answer(int)>& body) {
        // Filled in whatever order the threads lose, so a caller can compare the texts only when
        // the order does not matter.
        std::vector<std::string> refusals;
        std::mutex m;
        // A starting gate: a thread counts itself in and then spins until all eight have arrived.
        // Without it the first thread could finish its command before the last one was even
        // created, and the calls might never overlap.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < 8) std::this_thread::yield();
                // Called with no lock held, so the commands really compete; the mutex guards only
                // the shared list of refusals.
                core::Answer a = body(i);
                if (!a.ok) {
                    std::lock_guard<std::mutex> lock(m);
                    refusals.push_back(a.value.get<std::string>());
                }
            });
        // Joining comes before the list is returned, since the threads write to locals of this
        // function by reference.
        for (auto& t : threads) t.join();
        return refusals;
    }
    // Gives back the whole answer, so a case can look at the refusal's text, code and parameters.
    // Without a key the field is sent as JSON null, not left out.
    core::Answer try_pay(const std::string& invoice_id, double amount, const Json& key = nullptr) {
        return call(
            "add_payment",
            {{"input",
              {{"invoice_id", invoice_id}, {"amount", amount}, {"payment_method", "cash"}, {"idempotency_key", key}}}});
    }
};

// Follows one invoice of 25 up to paid and back: refused amounts first, then 10.1 and 14.9, then
// both voided in the opposite order.
TEST_F(Ledger, PaymentsMoveTheStatusAndVoidingMovesItBack) {
    const std::string id = invoice({line("Crown", 1, 25)});
    for (auto [amount, text] : std::vector<std::pair<double, std::string>>{
             {0.1 + 0.2, "Payment amount can have at most two decimals (got 0.30000000000000004)."},
             {25.01, "Payment amount (25.01) exceeds balance due (25.00)"},
             {0, "Payment amount must be greater than zero"}}) {
        EXPECT_EQ(try_pay(id, amount).value, text);
    }
    // Three refused amounts have left no payment row, so the balance is still the full 25 for the
    // steps below.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM payments"), 0);
    // The same three amounts again, now for the code and the parameters. The parameters are the
    // variable parts of the text in the order they appear in it: 25.01 and then the balance 25.00,
    // or none where the text is fixed.
    for (auto [amount, code, params] : std::vector<std::tuple<double, std::string, std::vector<std::string>>>{
             {0.1 + 0.2, "PAYMENT_AMOUNT_CAN_MOST_TWO", {"0.30000000000000004"}},
             {25.01, "PAYMENT_AMOUNT_EXCEEDS_BALANCE_DUE", {"25.01", "25.00"}},
             {0, "PAYMENT_AMOUNT_MUST_GREATER_THAN", {}}}) {
        core::Answer a = try_pay(id, amount);
        EXPECT_EQ(a.code, code) << amount;
        EXPECT_EQ(a.params, params) << amount;
    }
    // 10.1 of 25 leaves 14.9 due, hence 'partial'. The key is used again twice below, once while
    // this payment is live and once after it is voided.
    Json p1 = pay(id, 10.1, "k1");
    EXPECT_EQ(ok("get_invoice", {{"id", id}})["invoice"]["status"], "partial");
    // The same key answers the first payment, whatever the repeat carries.
    EXPECT_EQ(pay(id, 3, "k1"), p1);
    // Exactly the remainder, 25 - 10.1. Had the repeat of k1 with amount 3 been recorded, this
    // payment would exceed the balance.
    Json p2 = pay(id, 14.9);
    Json details = ok("get_invoice", {{"id", id}});
    EXPECT_EQ(details["invoice"]["status"], "paid");
    EXPECT_EQ(details["balance_due"], 0);
    EXPECT_EQ(details["held_cash"], 25);
    EXPECT_EQ(ok("void_payment", {{"paymentId", p2["id"]}}), Json({{"invoice_removed", false}}));
    // Voiding is not repeatable: the second try is refused, and the counts of 2 further down show
    // that it logged nothing.
    EXPECT_EQ(error("void_payment", {{"paymentId", p2["id"]}}), "Payment not found or already voided");
    EXPECT_EQ(ok("get_invoice", {{"id", id}})["invoice"]["status"], "partial");
    // With nothing paid any more, a once-paid invoice is 'sent' again.
    ok("void_payment", {{"paymentId", p1["id"]}});
    EXPECT_EQ(ok("get_invoice", {{"id", id}})["invoice"]["status"], "sent");
    EXPECT_EQ(ok("get_payments_by_invoice", {{"invoiceId", id}}).size(), 0u);
    // Two payments voided, two deletions passed on to the change log and two in the audit log; the
    // refused second void adds to neither.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'payment' AND operation = 'delete'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'payment' AND action = 'delete'"), 2);
    // A voided payment's key stays taken.
    EXPECT_EQ(try_pay(id, 1, "k1").value, billing::kPaymentKeyOfVoidedPayment);
}

// Refused edits come first and must leave the draft untouched, then one accepted edit, then
// finalizing, then the refusals that a recorded payment brings.
TEST_F(Ledger, EditingRefusesInOrderAndNeverMarksUnpaidInvoicesPaid) {
    const std::string id = invoice({line("Exam", 1, 100)});
    // Status names are matched by case, so 'Sent' is unknown although 'sent' is valid.
    EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"status", "Sent"}}}}),
              "Unknown invoice status 'Sent'. Expected one of: draft, sent, partial, paid, overdue, cancelled.");
    EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"discount_amount", 100.5}}}}),
              "Discount (100.50) cannot exceed subtotal (100.00).");
    EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"tax_rate", -1}}}}),
              "Tax rate must be between 0 and 100 (got -1).");
    for (const char* status : {"paid", "partial"})
        EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"status", status}}}}),
                  "An invoice becomes paid only through its payments. Record a payment instead.");
    // Still a draft after five refused edits, which the finalizing further down depends on.
    EXPECT_EQ(ok("get_invoice", {{"id", id}})["invoice"]["status"], "draft");
    Json edited =
        ok("update_invoice",
           {{"id", id}, {"input", {{"discount_amount", 10.999}, {"tax_rate", 16}, {"tax_base", "post_discount"}}}});
    // The discount is cut to the cent, not rounded: 10.999 becomes 10.99. With the post_discount
    // base the tax is 16% of 100 - 10.99 = 89.01, that is 14.2416, stored as 14.24, and the total
    // is 89.01 + 14.24 = 103.25.
    EXPECT_EQ(edited["discount_amount"], 10.99);
    EXPECT_EQ(edited["tax_amount"], 14.24);
    EXPECT_EQ(edited["total"], 103.25);
    EXPECT_EQ(ok("finalize_invoice", {{"id", id}})["status"], "sent");
    // Finalizing works once, because it accepts drafts only and the first call has made this one
    // 'sent'.
    EXPECT_EQ(error("finalize_invoice", {{"id", id}}), "Only draft invoices can be finalized (current status: sent).");
    // One unit is enough: from here on the invoice holds money, so neither cancelling nor deleting
    // may go through.
    pay(id, 1);
    EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"status", "cancelled"}}}}),
              "This invoice has recorded payments. Void the payments before cancelling it.");
    // rfind with position 0 tests for a prefix, so only the opening sentence of this refusal is
    // fixed here.
    EXPECT_EQ(error("delete_invoice", {{"id", id}}).rfind("This invoice has payments recorded against it.", 0), 0u);
    EXPECT_EQ(error("finalize_invoice", {{"id", "none"}}), "Invoice not found");
}

TEST_F(Ledger, CancelledInvoicesStayCancelledAndDeletedOnesLeaveTheLists) {
    const std::string id = invoice({line("Exam", 1, 50)});
    ok("update_invoice", {{"id", id}, {"input", {{"status", "cancelled"}}}});
    // Cancelling sets the withdrawal mark beside the status; a mark of 1 here, while the case of
    // an invoice deleted elsewhere further down uses 2.
    EXPECT_EQ(sql_int("SELECT withdrawal FROM invoices WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(error("update_invoice", {{"id", id}, {"input", {{"status", "sent"}}}}),
              "A cancelled invoice cannot be reopened. Issue a new invoice.");
    EXPECT_EQ(try_pay(id, 1).value, "Cannot record payment on a cancelled invoice. Reissue the invoice first.");
    // Cancelling alone keeps the invoice in the lists; only the deletion below takes it out of
    // reach.
    EXPECT_EQ(ok("get_invoices_by_status", {{"status", "cancelled"}}).size(), 1u);
    ok("delete_invoice", {{"id", id}});
    // The row stays in the table and is only marked, while the commands answer as if it did not
    // exist.
    EXPECT_EQ(sql_int("SELECT is_deleted FROM invoices WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(error("get_invoice", {{"id", id}}), "Invoice not found");
    EXPECT_EQ(error("delete_invoice", {{"id", id}}), "Invoice not found");
    // One entry from two delete calls: the refused second one writes no audit line.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "' AND action = 'delete'"), 1);
}

TEST_F(Ledger, OldInvoicesCarryTheirUnexplainedGaps) {
    // Written before derivation: 'lines' has a subtotal of 100 over lines of
    // 60; 'paid' an amount paid of 80 over one payment of 30.
    sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, tax_amount, "
        "total, amount_paid, derivation) VALUES ('lines', 'OLD-1', 'p1', 'sent', '2024-01-01', 100, 0, 0, 100, 0, 1), "
        "('paid', 'OLD-2', 'p1', 'partial', '2024-01-01', 100, 0, 0, 100, 80, 1)");
    // The gaps follow from these rows: 'lines' has 100 - 60 = 40 of subtotal that no line
    // explains, and 'paid' gets 80 - 30 = 50 of paid money that no payment explains.
    sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('l1', 'lines', "
        "'Old work', 1, 60, 60), ('l2', 'paid', 'Old work', 1, 100, 100)");
    sql("INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date) VALUES ('op', 'paid', 30, "
        "'cash', '2024-01-02')");
    EXPECT_EQ(ok("get_invoice", {{"id", "paid"}})["collected"], 30);  // not judged yet on this computer
    {
        // The inner block ends the life of the connection before the next command asks the pool
        // for one.
        auto conn = pool().acquire();
        billing::judge_old_invoices(*conn);
    }
    Json d = ok("get_invoice", {{"id", "paid"}});
    // The 30 of the live payment plus the gap of 50. Held cash below stays at 30, since it counts
    // only what payment rows show, and the balance is 100 - 80 = 20.
    EXPECT_EQ(d["collected"], 80);
    EXPECT_EQ(d["held_cash"], 30);
    EXPECT_EQ(d["balance_due"], 20);
    // A list reads its invoices in set queries; each entry equals the single read.
    Json list = ok("get_invoices_by_patient", {{"patientId", "p1"}});
    ASSERT_EQ(list.size(), 2u);
    // Compares whole entries, so a field that the set queries fill differently from the single
    // read fails here.
    for (const auto& row : list) EXPECT_EQ(row, ok("get_invoice", {{"id", row["invoice"]["id"]}}));
    // A line added on this computer keeps the gap: 100 - 60 + 10.
    ok("add_invoice_item", {{"invoiceId", "lines"}, {"input", line("New", 1, 10)}});
    Json inv = ok("get_invoice", {{"id", "lines"}})["invoice"];
    EXPECT_EQ(inv["subtotal"], 110);
    EXPECT_EQ(inv["total"], 110);
    // The mark of 1 written with the row survives the edit.
    EXPECT_EQ(sql_int("SELECT derivation FROM invoices WHERE id = 'lines'"), 1);
    // A payment keeps the payments gap: 80 + 20.
    pay("paid", 20);
    // Payments of 30 and 20 alone would leave this invoice 'partial'; with the gap of 50 they
    // reach the total of 100.
    EXPECT_EQ(ok("get_invoice", {{"id", "paid"}})["invoice"]["status"], "paid");
}

TEST_F(Ledger, AnInvoiceWithdrawnWhilePaidGoesWithItsLastPayment) {
    const std::string id = invoice({line("Fee", 1, 40)});
    Json p = pay(id, 40);
    // Deleted on another computer while the payment was still live.
    sql("UPDATE invoices SET withdrawal = 2 WHERE id = '" + id + "'");
    // The withdrawal mark is enough to refuse, as the test never set the status to cancelled. The
    // invoice has nothing due either, so this text also shows that the mark is looked at before
    // the balance.
    EXPECT_EQ(try_pay(id, 1).value, "Cannot record payment on a cancelled invoice. Reissue the invoice first.");
    // Voiding the only live payment completes the pending withdrawal: the answer says so, and the
    // row ends both cancelled and deleted.
    EXPECT_EQ(ok("void_payment", {{"paymentId", p["id"]}}), Json({{"invoice_removed", true}}));
    EXPECT_EQ(sql_int("SELECT is_deleted FROM invoices WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(sql_text("SELECT status FROM invoices WHERE id = '" + id + "'"), "cancelled");
    // Selected by the invoice's id, so the deletion of the payment is not counted; the invoice's
    // own removal is logged once.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + id + "' AND operation = 'delete'"),
              1);
}

TEST_F(Ledger, EightBillingsOfOneAppointmentCreateOneInvoice) {
    appointment("a1", ", service_fee", ", 40");
    auto refusals = race([&](int) { return call("create_invoice_from_appointment", {{"appointmentId", "a1"}}); });
    // All seven losers must give the same text, which makes the order in which they lost
    // irrelevant.
    EXPECT_EQ(refusals, std::vector<std::string>(
                            7,
                            "This appointment already has an invoice. Cancel the existing invoice before billing it "
                            "again."));
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(Ledger, ConcurrentPaymentsNeverExceedTheTotal) {
    const std::string id = invoice({line("Fee", 1, 5)});
    auto refusals = race([&](int) { return try_pay(id, 1); });
    // Eight payments of 1 against a total of 5: five fit and three are refused. Their texts name a
    // balance of 0.00, so each loser saw all five winners.
    EXPECT_EQ(refusals.size(), 3u);
    for (const auto& r : refusals) EXPECT_EQ(r, "Payment amount (1.00) exceeds balance due (0.00)");
    Json d = ok("get_invoice", {{"id", id}});
    EXPECT_EQ(d["invoice"]["status"], "paid");
    EXPECT_EQ(d["invoice"]["amount_paid"], 5);

    const std::string big = invoice({line("Fee", 1, 100)});
    // Different amounts that fit together, 36 of 100, so nothing may be refused and no payment may
    // be lost from the sum.
    EXPECT_TRUE(race([&](int i) { return try_pay(big, 1 + i); }).empty());
    EXPECT_EQ(ok("get_invoice", {{"id", big}})["invoice"]["amount_paid"], 36);  // 1 + 2 + ... + 8

    const std::string keyed = invoice({line("Fee", 1, 100)});
    // Eight times 2 is 16, well inside the 100, so only the shared key can hold the rows down to
    // one. The losers are answered, not refused.
    EXPECT_TRUE(race([&](int) { return try_pay(keyed, 2, "same-key"); }).empty());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM payments WHERE idempotency_key = 'same-key'"), 1);
}

TEST_F(Ledger, OneTreatmentItemBilledTwiceAtOnceGivesOneInvoice) {
    sql("INSERT INTO dental_treatment_items (id, patient_id, cost) VALUES ('t1', 'p1', 30)");
    auto refusals = race([&](int) {
        return call("bill_treatment_items", {{"input", {{"patient_id", "p1"}, {"item_ids", {"t1"}}}}});
    });
    EXPECT_EQ(refusals.size(), 7u);
    // Which text a loser gets depends on how far the winner was when it looked, so both are
    // accepted.
    for (const auto& r : refusals)
        EXPECT_TRUE(r == "The selected treatment items are already billed or were not found." ||
                    r == "A selected treatment item was billed concurrently; nothing was charged.")
            << r;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoices"), 1);
    // A single line as well, so no loser left a line behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoice_items"), 1);
}

}  // namespace
}  // namespace talvenora::testing
