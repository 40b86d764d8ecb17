// The invoice ledger's lists are written as text straight from their rows.
// Their answers must stay byte for byte what the interface has always
// received; the expected texts below were taken from the record road (each
// invoice's details made a tree, the list written) on rows that exercise every
// part of the details: lines and payments (a voided one left out), a visit
// whose materials diverge from the material lines, an older invoice whose
// collected amount is the recorded one, a patient's deleted invoice, a deleted
// patient's invoice, absent values and text that needs escaping.
#include <gtest/gtest.h>

#include "billing/fixture.hpp"
#include "core/json.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Each test starts from the same seeded rows and compares whole strings, so a changed key order,
// number format or escape fails just as a wrong value does. The rows and the expected texts below
// form one set: changing a seeded value that is answered means changing its text too.
class InvoiceAnswerText : public BillingFixture {
protected:
    // The base set-up runs first because the rows below build on it: patient p1 is not inserted
    // here, yet the expected texts name that patient Ana Ruiz.
    void SetUp() override {
        BillingFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p2', 'José', 'Núñez 😀', 1)");
        appointment("a1");
        // The visit used 2 × 1.25 = 2.5 of materials while inv1's only material line, l2, totals
        // 2.0; inv1 is expected to answer materials_diverged true.
        sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost) VALUES "
            "('m1', 'a1', 2, 1.25)");
        // Inside the raw string the line break in inv1's notes is data, so indenting "line two"
        // would change the stored text and break the match with \n in kInv1. The amounts probe
        // number writing: 16.0 keeps its decimal, 0.30000000000000004 keeps all its digits and
        // 1e21 comes out as 1e+21.
        sql(R"(INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, due_date,
                subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid, notes, created_at, updated_at,
                derivation, tax_rounding, tax_base, currency) VALUES
            ('inv1', 'INV-1', 'p1', 'a1', 'partial', '2025-03-14', NULL, 62.5, 16.0, 10.0, 0.0, 72.5, 20.0,
             'line one
line two "q" \ b', '2025-03-14T10:00:02Z', 'u', 2, 'nearest', 'subtotal', 'MXN'),
            ('inv2', 'INV-2', 'p1', NULL, 'draft', '2025-03-13', '2025-04-13', 0.1, NULL, NULL, NULL, 0.30000000000000004,
             15.5, NULL, '2025-03-14T10:00:01Z', 'u', 0, NULL, NULL, NULL),
            ('inv3', 'INV-3', 'p2', NULL, 'paid', '2025-03-12', NULL, 1e21, 0.0, 0.0, 0.0, 1e21, 1e21, NULL,
             '2025-03-14T10:00:00Z', 'u', 2, NULL, NULL, NULL))");
        // A deleted invoice of a patient who is not deleted. Its status is partial, so it would
        // show up in the status list as well as the full one if the deleted flag were ignored.
        sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, total, created_at, "
            "updated_at, is_deleted) VALUES ('inv4', 'INV-4', 'p1', 'partial', '2025-03-11', 1, 1, "
            "'2025-03-14T09:00:00Z', 'u', 1)");
        // With payments_complete 0, inv2 is expected to answer its recorded 15.5 as collected,
        // while held_cash counts only the 3.0 payment row.
        sql("INSERT INTO legacy_invoice_rows (invoice_id, lines_complete, payments_complete) VALUES ('inv2', 1, 0)");
        // l2 has a NULL is_deleted and must still be listed; l3 has 1 and must not. The kept lines
        // of inv1 add up to 42.0, not its subtotal of 62.5, so the answer has to carry the stored
        // subtotal.
        sql(R"(INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type,
                reference_id, created_at, is_deleted) VALUES
            ('l1', 'inv1', 'Limpieza "dental"', 1.0, 40.0, 40.0, 'service', 'a1', 'c', 0),
            ('l2', 'inv1', 'Guantes', 2.0, 1.0, 2.0, 'material', NULL, 'c', NULL),
            ('l3', 'inv1', 'Borrada', 1.0, 9.0, 9.0, 'service', NULL, 'c', 1),
            ('l4', 'inv3', 'Corona', 1.0, 1e21, 1e21, NULL, NULL, 'c', 0))");
        // The gap in y2's notes is a real tab, expected back as \t; an editor that turns it into
        // spaces breaks the test. Leaving out the voided y3, inv1 holds 12.5 + 7.5 = 20.0, and
        // 72.5 - 20.0 gives its balance of 52.5. y2 is expected before y1, the later payment date
        // first.
        sql(R"(INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, reference_number, notes,
                created_at, idempotency_key, is_deleted) VALUES
            ('y1', 'inv1', 12.5, 'cash', '2025-03-14', NULL, NULL, 'c', NULL, 0),
            ('y2', 'inv1', 7.5, 'card', '2025-03-15', 'REF 1', 'tab	here', 'c', 'k-1', 0),
            ('y3', 'inv1', 99.0, 'cash', '2025-03-16', NULL, NULL, 'c', NULL, 1),
            ('y4', 'inv2', 3.0, 'cash', '2025-03-14', NULL, NULL, 'c', NULL, 0))");
    }

    // The command's answer as the bridge receives it, written as text.
    std::string sent(const std::string& command, const Json& args = Json::object()) {
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        EXPECT_TRUE(a.text.has_value()) << command << " answered a tree";
        // An answer that came as a tree has already failed above; writing it out here still lets
        // the caller's comparison show how the texts differ.
        return a.text ? *a.text : core::dump_compact(a.value);
    }
};

// Each invoice's details as the lists answer them.
const std::string kInv1 =
    R"J({"invoice":{"id":"inv1","invoice_number":"INV-1","patient_id":"p1","appointment_id":"a1","status":"partial","issue_date":"2025-03-14","due_date":null,"subtotal":62.5,"tax_rate":16.0,"tax_amount":10.0,"discount_amount":0.0,"total":72.5,"amount_paid":20.0,"notes":"line one\nline two \"q\" \\ b","tax_base":"subtotal","currency":"MXN","tax_rounding":"nearest","created_at":"2025-03-14T10:00:02Z","updated_at":"u"},"patient_name":"Ana Ruiz","items":[{"id":"l1","invoice_id":"inv1","description":"Limpieza \"dental\"","quantity":1.0,"unit_price":40.0,"total":40.0,"item_type":"service","reference_id":"a1","created_at":"c"},{"id":"l2","invoice_id":"inv1","description":"Guantes","quantity":2.0,"unit_price":1.0,"total":2.0,"item_type":"material","reference_id":null,"created_at":"c"}],"payments":[{"id":"y2","invoice_id":"inv1","amount":7.5,"payment_method":"card","payment_date":"2025-03-15","reference_number":"REF 1","notes":"tab\there","created_at":"c","idempotency_key":"k-1"},{"id":"y1","invoice_id":"inv1","amount":12.5,"payment_method":"cash","payment_date":"2025-03-14","reference_number":null,"notes":null,"created_at":"c","idempotency_key":null}],"balance_due":52.5,"materials_diverged":true,"collected":20.0,"held_cash":20.0})J";
// The balance follows the recorded amount, not the payment rows: 0.30000000000000004 - 15.5 is
// written as -15.2, so a negative balance is answered as it is.
const std::string kInv2 =
    R"J({"invoice":{"id":"inv2","invoice_number":"INV-2","patient_id":"p1","appointment_id":null,"status":"draft","issue_date":"2025-03-13","due_date":"2025-04-13","subtotal":0.1,"tax_rate":null,"tax_amount":null,"discount_amount":null,"total":0.30000000000000004,"amount_paid":15.5,"notes":null,"tax_base":null,"currency":null,"tax_rounding":null,"created_at":"2025-03-14T10:00:01Z","updated_at":"u"},"patient_name":"Ana Ruiz","items":[],"payments":[{"id":"y4","invoice_id":"inv2","amount":3.0,"payment_method":"cash","payment_date":"2025-03-14","reference_number":null,"notes":null,"created_at":"c","idempotency_key":null}],"balance_due":-15.2,"materials_diverged":false,"collected":15.5,"held_cash":3.0})J";
// The balance is 0.0 although nothing is collected and the total is 1e+21, so for this paid
// invoice it is not total less collected.
const std::string kInv3 =
    R"J({"invoice":{"id":"inv3","invoice_number":"INV-3","patient_id":"p2","appointment_id":null,"status":"paid","issue_date":"2025-03-12","due_date":null,"subtotal":1e+21,"tax_rate":0.0,"tax_amount":0.0,"discount_amount":0.0,"total":1e+21,"amount_paid":1e+21,"notes":null,"tax_base":null,"currency":null,"tax_rounding":null,"created_at":"2025-03-14T10:00:00Z","updated_at":"u"},"patient_name":"José Núñez 😀","items":[{"id":"l4","invoice_id":"inv3","description":"Corona","quantity":1.0,"unit_price":1e+21,"total":1e+21,"item_type":null,"reference_id":null,"created_at":"c"}],"payments":[],"balance_due":0.0,"materials_diverged":false,"collected":0.0,"held_cash":0.0})J";

TEST_F(InvoiceAnswerText, ListsAreTheRecordRoadByteForByte) {
    // inv3 is absent because its patient is deleted, inv4 because it is deleted itself. inv1 leads
    // inv2, and it is later by both issue date and creation time.
    EXPECT_EQ(sent("get_invoices"), "[" + kInv1 + "," + kInv2 + "]");
    EXPECT_EQ(sent("get_invoices_by_patient", {{"patientId", "p1"}}), "[" + kInv1 + "," + kInv2 + "]");
    EXPECT_EQ(sent("get_invoices_by_status", {{"status", "partial"}}), "[" + kInv1 + "]");
    // A status that matches no invoice gives an empty list, not an error.
    EXPECT_EQ(sent("get_invoices_by_status", {{"status", "nothing"}}), "[]");
    // Picked by the patient's deletion, not the invoice's, so inv4 stays out.
    EXPECT_EQ(sent("get_deleted_patient_invoices"), "[" + kInv3 + "]");
    // A single invoice is the same text as its list entry, without the brackets.
    EXPECT_EQ(sent("get_invoice", {{"id", "inv1"}}), kInv1);
    // Asking by id still reaches an invoice whose patient is deleted, though the full list hides
    // it.
    EXPECT_EQ(sent("get_invoice", {{"id", "inv3"}}), kInv3);
}

}  // namespace
}  // namespace talvenora::testing
