// Creating, numbering, billing appointments and treatment items, through the
// real dispatcher on a migrated database.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "billing/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Bills a patient by hand-written lines, by completed appointments and by treatment items, then
// reads the results back through commands and SQL. Most scenarios seed visits, services or
// materials directly in the tables, call a billing command, and check the amounts, descriptions
// and links it stored. Later steps in a test often depend on earlier ones, such as cancelling an
// invoice before billing its visit again. Amounts are chosen so that rounding each line up to the
// cent gives a different sum from rounding later or to the nearest cent.
class Invoices : public BillingFixture {};

// Each line's product is rounded up to the cent: 3 × 0.335 = 1.005 becomes 1.01, where rounding
// the price first would give 1.02, and 33.333 becomes 33.34. The sum is 34.35, and with 5.50 of
// tax the total is 39.85.
TEST_F(Invoices, CreationPricesLinesAndRecordsTheWrites) {
    Json inv = ok("create_invoice", {{"input",
                                      {{"patient_id", "p1"},
                                       {"tax_rate", 16},
                                       {"discount_amount", 0.009},
                                       {"currency", " usd "},
                                       {"tax_rounding", "UP"},
                                       {"items", {line("Resin", 3, 0.335, "material"), line("Exam", 1, 33.333)}}}}});
    EXPECT_EQ(inv["status"], "draft");
    EXPECT_EQ(inv["subtotal"], 34.35);  // 1.01 + 33.34
    // A discount is rounded down to the cent, so 0.009 becomes nothing; rounding to the nearest
    // cent would have taken off 0.01.
    EXPECT_EQ(inv["discount_amount"], 0);
    EXPECT_EQ(inv["tax_amount"], 5.5);  // 16 % of 34.35 = 5.496, nearest
    EXPECT_EQ(inv["total"], 39.85);
    EXPECT_EQ(inv["currency"], "USD");
    // "UP" in capitals is not kept as a mode and is answered as "nearest". The tax cannot show
    // this, since 5.496 becomes 5.50 either way, so the field itself is checked.
    EXPECT_EQ(inv["tax_rounding"], "nearest");
    EXPECT_EQ(inv["issue_date"], "2025-03-14");
    EXPECT_EQ(inv["invoice_number"], number_prefix() + "0001");
    const std::string id = inv["id"];
    EXPECT_EQ(sql_int("SELECT derivation FROM invoices WHERE id = '" + id + "'"), 2);
    // The Exam line was built without a type, and that JSON null has to be stored as SQL NULL, not
    // as text.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + id + "' AND item_type IS NULL"), 1);
    // The write logs the new invoice once; the explicit "create" after it is the same change.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice' AND entity_id = '" + id + "'"),
              1);
    // Two lines give two entries, logged as 'update' even though the lines are new.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'invoice_item' AND operation = "
                      "'update'"),
              2);
    EXPECT_GT(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + id + "'"), 0);
    // The reply is the stored invoice.
    Json details = ok("get_invoice", {{"id", id}});
    EXPECT_EQ(details["invoice"], inv);
    EXPECT_EQ(details["patient_name"], "Ana Ruiz");
    // Nothing has been paid yet, so the balance is the whole total.
    EXPECT_EQ(details["balance_due"], 39.85);
}

TEST_F(Invoices, RefusalsComeInOrderAndLeaveNoRow) {
    // The first case has a bad tax rate, quantity and price at once, and the reply names the
    // quantity, which fixes the order of the checks. The rate 100.0001 is printed unrounded so
    // that it does not read as an allowed 100, whereas the discount of -5.555 is shown as the
    // rounded -5.56.
    struct Case {
        Json input;
        std::string text;
    } cases[] = {
        {{{"tax_rate", 101}, {"items", {line("a", -1, -1)}}},
         "Item quantity must be a finite, non-negative number (got -1)."},
        {{{"tax_rate", 100.0001}, {"items", {line("a", 1, 10)}}}, "Tax rate must be between 0 and 100 (got 100.0001)."},
        {{{"discount_amount", -5.555}, {"items", {line("a", 1, 10)}}},
         "Discount must be zero or positive (got -5.56)."},
        {{{"discount_amount", 10.01}, {"items", {line("a", 1, 10)}}},
         "Discount (10.01) cannot exceed subtotal (10.00)."},
    };
    // The loop variable is a plain reference because the patient is added to each input here.
    for (auto& c : cases) {
        c.input["patient_id"] = "p1";
        EXPECT_EQ(error("create_invoice", {{"input", c.input}}), c.text);
    }
    // An unknown patient is refused even when there are no lines to check. Only a phrase of the
    // message is matched, so the rest of its wording may change.
    EXPECT_NE(error("create_invoice", {{"input", {{"patient_id", "nobody"}, {"items", Json::array()}}}})
                  .find("no longer exists"),
              std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoices"), 0);
    // A refused call must leave no change to be synchronised either, not just no invoice.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type IN ('invoice', 'invoice_item')"), 0);
}

// The next number starts from the count of invoices plus one and moves on while that number is
// taken. Gaps are not filled: 0003 stays unused throughout.
TEST_F(Invoices, NumbersCountEveryInvoiceOfTheMonthAndSkipCollisions) {
    const std::string first = invoice(Json::array());
    // The deleted invoice disappears from the list but its row still counts, so the next number is
    // 0002 and 0001 is not given out twice.
    ok("delete_invoice", {{"id", first}});
    EXPECT_EQ(ok("get_invoices").size(), 0u);
    Json second = ok("create_invoice", {{"input", {{"patient_id", "p1"}, {"items", Json::array()}}}});
    EXPECT_EQ(second["invoice_number"], number_prefix() + "0002");
    EXPECT_EQ(second["total"], 0);
    // A number another computer with the same device part already used.
    sql("INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('x', '" + number_prefix() +
        "0004', 'p1', '2025-03-01')");
    Json next = ok("create_invoice", {{"input", {{"patient_id", "p1"}, {"items", Json::array()}}}});
    EXPECT_EQ(next["invoice_number"], number_prefix() + "0005");  // count 3 + 2
    // Adds 9994 rows numbered 0006 to 9999, bringing the count to 9998. The next candidate, 9999,
    // is taken, so the result is 10000: four digits are the minimum width, not a ceiling.
    sql("WITH RECURSIVE n(i) AS (SELECT 6 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) INSERT INTO invoices (id, "
        "invoice_number, patient_id, issue_date) SELECT 'f' || i, '" +
        number_prefix() + "' || printf('%04d', i), 'p1', '2025-03-01' FROM n");
    EXPECT_EQ(ok("create_invoice", {{"input", {{"patient_id", "p1"}, {"items", Json::array()}}}})["invoice_number"],
              number_prefix() + "10000");
}

// The booked services replace the visit's own fee of 40. The subtotal is 50 + 30 for the services,
// 3 × 0.335 rounded up to 1.01, and 2 for the material without an item: 83.01 in all.
TEST_F(Invoices, BillingAnAppointmentTakesServicesThenMaterials) {
    appointment("a1", ", service_fee", ", 40");
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Cleaning'), ('s2', 'X-ray')");
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index) VALUES ('as1', "
        "'a1', 's1', 50, 0), ('as2', 'a1', 's2', 30, 1)");
    sql("INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves')");
    sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, created_at) "
        "VALUES ('u1', 'a1', 'i1', 3, 0.335, '2025-03-14T09:10:00Z'), ('u2', 'a1', NULL, 1, 2, "
        "'2025-03-14T09:11:00Z')");
    Json inv = ok("create_invoice_from_appointment", {{"appointmentId", "a1"}, {"taxRate", 0}});
    EXPECT_EQ(inv["appointment_id"], "a1");
    EXPECT_EQ(inv["subtotal"], 83.01);
    Json items = ok("get_invoice", {{"id", inv["id"]}})["items"];
    // A set ignores order, so the check holds however the lines are returned. Each entry joins
    // description and type, so a line with the right text but the wrong type would still fail.
    std::set<std::string> descriptions;
    for (const auto& i : items)
        descriptions.insert(i["description"].get<std::string>() + "|" + i["item_type"].get<std::string>());
    EXPECT_EQ(descriptions, (std::set<std::string>{"Cleaning - 2025-03-14|service", "X-ray - 2025-03-14|service",
                                                   "Gloves|material", "Other expense|material"}));
    const std::string billed =
        "This appointment already has an invoice. Cancel the existing invoice before billing it again.";
    EXPECT_EQ(error("create_invoice_from_appointment", {{"appointmentId", "a1"}}), billed);
    // Cancelling frees the visit, so the same call that was just refused succeeds on the next
    // line.
    ok("update_invoice", {{"id", inv["id"]}, {"input", {{"status", "cancelled"}}}});
    EXPECT_TRUE(ok("create_invoice_from_appointment", {{"appointmentId", "a1"}}).is_object());
    EXPECT_EQ(error("create_invoice_from_appointment", {{"appointmentId", "none"}}), "Appointment not found");
    // A hand-made invoice with a service line for the visit blocks it too.
    appointment("a2");
    // This invoice carries no appointment id. The link is the line itself, of type "service" with
    // the visit's id as its reference.
    invoice({line("Visit", 1, 10, "service", "a2")});
    EXPECT_EQ(error("create_invoice_from_appointment", {{"appointmentId", "a2"}}), billed);
}

// A visit without booked services is billed by its own fee, in a line that
// names its service, or else its type in the language of the one who bills:
// never the code word the type is stored as.
TEST_F(Invoices, BillingByTheOwnFeeNamesTheServiceOrTheTranslatedType) {
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Resin filling')");
    // The columns and values are appended to the fixture's INSERT, so each starts with a comma and
    // the two must list the same fields in the same order. In the expected texts "follow_up"
    // becomes "Seguimiento", while "whitening", a type without a translation, is printed as
    // stored. A linked service gives its own name whatever the language.
    struct Case {
        const char* id;
        const char* columns;
        const char* values;
        const char* type;  // stored instead of the fixture's "consultation"
        std::optional<std::string> language;
        const char* line;
    } cases[] = {
        {"en", ", service_fee", ", 452.86", nullptr, "en", "Consultation - 2025-03-14"},
        {"es", ", service_fee", ", 452.86", nullptr, "es", "Consulta - 2025-03-14"},
        {"none", ", service_fee", ", 452.86", nullptr, std::nullopt, "Consultation - 2025-03-14"},
        {"svc", ", service_fee, service_id", ", 90, 's1'", nullptr, "es", "Resin filling - 2025-03-14"},
        {"sample", ", service_fee", ", 60", "follow_up", "es", "Seguimiento - 2025-03-14"},
        {"own", ", service_fee", ", 60", "whitening", "es", "whitening - 2025-03-14"},
    };
    for (const auto& c : cases) {
        appointment(c.id, c.columns, c.values);
        // The fixture always inserts "consultation", so another type has to be set afterwards,
        // before the visit is billed.
        if (c.type)
            sql(std::string("UPDATE appointments SET appointment_type = '") + c.type + "' WHERE id = '" + c.id + "'");
        Json args{{"appointmentId", c.id}};
        // With no language the argument is left out altogether, and the description comes out in
        // English.
        if (c.language) args["language"] = *c.language;
        Json inv = ok("create_invoice_from_appointment", args);
        Json items = ok("get_invoice", {{"id", inv["id"]}})["items"];
        // Stops the test if the count is wrong, since the next check reads the first line and
        // would be invalid on an empty list.
        ASSERT_EQ(items.size(), 1u) << c.id;
        EXPECT_EQ(items[0]["description"], c.line) << c.id;
    }
}

TEST_F(Invoices, PendingBillingListsUnbilledCompletedVisits) {
    appointment("a1", ", service_fee", ", 25");
    appointment("a2");
    // Moves a2 an hour after a1 on the same day. The later visit is expected first in the list.
    sql("UPDATE appointments SET start_time = '10:00' WHERE id = 'a2'");
    // Each 0.005 is rounded up to 0.01 before adding, giving 0.02; adding first would give 0.01.
    sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost) VALUES ('m1', 'a2', 1, "
        "0.005), ('m2', 'a2', 1, 0.005)");
    Json pending = ok("get_pending_billing_for_patient", {{"patientId", "p1"}});
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["appointment_id"], "a2");
    EXPECT_EQ(pending[0]["materials_total"], 0.02);
    EXPECT_EQ(pending[1]["service_fee"], 25);
    invoice({line("Material", 1, 1, "material", "a1")});  // a material line does not clear a visit
    EXPECT_EQ(ok("get_pending_billing_for_patient", {{"patientId", "p1"}}).size(), 2u);
    // Billing the visit itself is what takes a1 off the list, leaving a2.
    ok("create_invoice_from_appointment", {{"appointmentId", "a1"}});
    EXPECT_EQ(ok("get_pending_billing_for_patient", {{"patientId", "p1"}}).size(), 1u);
}

TEST_F(Invoices, PendingBillingCarriesEachVisitsServiceLinesInOrder) {
    appointment("a1");
    appointment("a2", ", service_fee", ", 25");
    // The later start puts a1 ahead of a2 in the answer, which the indexes below rely on.
    sql("UPDATE appointments SET start_time = '10:00' WHERE id = 'a1'");
    sql("INSERT INTO services (id, name) VALUES ('s1', 'Obturación con resina compuesta'), ('s2', 'Profilaxis')");
    // The rows are inserted out of order, so only order_index can put s1 before s2. The removed
    // row has a fee of 1, which would show up as 1151.5 instead of 850.5 + 300 = 1150.5 if it were
    // counted.
    sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, is_deleted) "
        "VALUES ('as2', 'a1', 's2', 300, 1, 0), ('as1', 'a1', 's1', 850.5, 0, 0), ('as3', 'a1', 's1', 1, 2, 1)");
    Json pending = ok("get_pending_billing_for_patient", {{"patientId", "p1"}});
    ASSERT_EQ(pending.size(), 2u);
    // The lines in the visit's order, the removed one left out; the fee is their sum.
    EXPECT_EQ(pending[0]["appointment_id"], "a1");
    EXPECT_EQ(pending[0]["service_fee"], 1150.5);
    EXPECT_EQ(
        pending[0]["service_lines"],
        Json::parse(R"([{"service_id":"s1","service_name":"Obturación con resina compuesta","service_fee":850.5},)"
                    R"({"service_id":"s2","service_name":"Profilaxis","service_fee":300.0}])"));
    // A visit without lines answers an empty list and keeps the fee on its own row.
    EXPECT_EQ(pending[1]["service_lines"], Json::array());
    EXPECT_EQ(pending[1]["service_fee"], 25);
}

TEST_F(Invoices, TreatmentItemsAreBilledOnceAndReleasedWithTheirLine) {
    // The three items cover the sources of a price: t1 has its own cost, t2 has none and takes the
    // procedure's 80, and t3 has neither cost nor procedure and is billed at 0.
    sql("INSERT INTO dental_procedures (id, name, default_cost) VALUES ('pr1', 'Composite filling', 80)");
    sql("INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, cost) VALUES ('t1', 'p1', "
        "'pr1', 36, 12.341), ('t2', 'p1', 'pr1', NULL, NULL), ('t3', 'p1', NULL, NULL, NULL)");
    EXPECT_EQ(error("bill_treatment_items", {{"input", {{"patient_id", "p1"}, {"item_ids", Json::array()}}}}),
              "No treatment items selected to bill.");
    // t1 is named twice but must be billed once; otherwise the subtotal would be 104.70 instead of
    // 92.35.
    Json inv = ok("bill_treatment_items",
                  {{"input", {{"patient_id", "p1"}, {"item_ids", {"t1", "t2", "t3", "t1"}}, {"tax_rate", 0}}}});
    EXPECT_EQ(inv["subtotal"], 92.35);  // 12.35 + 80 + 0
    EXPECT_TRUE(inv["appointment_id"].is_null());
    EXPECT_EQ(sql_text("SELECT description FROM invoice_items WHERE reference_id = 't1'"),
              "Composite filling (tooth 36)");
    EXPECT_EQ(sql_text("SELECT description FROM invoice_items WHERE reference_id = 't3'"), "Dental procedure");
    EXPECT_EQ(error("bill_treatment_items", {{"input", {{"patient_id", "p1"}, {"item_ids", {"t1"}}}}}),
              "The selected treatment items are already billed or were not found.");
    // The treatment item holds the id of the line that billed it, and that link is what marks it
    // as billed.
    const std::string line_id = sql_text("SELECT invoice_item_id FROM dental_treatment_items WHERE id = 't2'");
    ok("remove_invoice_item", {{"id", line_id}, {"invoiceId", inv["id"]}});
    // Removing the line must clear the link, or the item could not be billed again as it is at the
    // end.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_treatment_items WHERE id = 't2' AND invoice_item_id IS NULL"), 1);
    // Billed, then released: two writes of the treatment item, two changes.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT sync_version) FROM sync_changelog WHERE entity_id = 't2' AND "
                      "operation = 'update'"),
              2);
    EXPECT_EQ(ok("bill_treatment_items", {{"input", {{"patient_id", "p1"}, {"item_ids", {"t2"}}}}})["subtotal"], 80);
}

// Follows the subtotal of one invoice: 10 + 5 = 15, then 16 with the extra line, then 6 once the
// line of 10 is removed.
TEST_F(Invoices, LinesChangeOnlyOnTheirOwnUnpaidInvoice) {
    const std::string a = invoice({line("One", 1, 10), line("Two", 1, 5)});
    const std::string b = invoice({line("Three", 1, 20), line("Four", 1, 20)});
    const std::string b_line = sql_text("SELECT id FROM invoice_items WHERE invoice_id = '" + b + "' LIMIT 1");
    // A line of another invoice is never removed through this one.
    EXPECT_EQ(error("remove_invoice_item", {{"id", b_line}, {"invoiceId", a}}),
              "Invoice line not found on this invoice.");
    // Lines are removed by a flag, not by deleting the row, so an unwanted removal would show here
    // even though the call was refused.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoice_items WHERE is_deleted = 1"), 0);
    Json added = ok("add_invoice_item", {{"invoiceId", a}, {"input", line("Extra", 3, 0.333)}});
    // 3 × 0.333 = 0.999 is rounded up to 1.00, which also brings the invoice to a whole 16.
    EXPECT_EQ(added["total"], 1.0);
    EXPECT_TRUE(added["item_type"].is_null());
    EXPECT_EQ(ok("get_invoice", {{"id", a}})["invoice"]["subtotal"], 16);
    const std::string a_line =
        sql_text("SELECT id FROM invoice_items WHERE invoice_id = '" + a + "' AND description = 'One'");
    ok("remove_invoice_item", {{"id", a_line}, {"invoiceId", a}});
    EXPECT_EQ(ok("get_invoice", {{"id", a}})["invoice"]["subtotal"], 6);
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_id = '" + a_line + "' AND operation = 'delete'"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + a_line + "' AND action = 'delete'"), 1);
    // A part payment of 1 out of 6 is enough to lock the lines.
    pay(a, 1);
    EXPECT_EQ(error("add_invoice_item", {{"invoiceId", a}, {"input", line("x", 1, 1)}}),
              "This invoice has recorded payments. Void the payments before correcting its lines.");
}

TEST_F(Invoices, ReconcileReplacesDriftedMaterialLines) {
    appointment("a1");
    sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost, "
        "other_expense_description) VALUES ('m1', 'a1', 3, 0.335, 'Resin')");
    Json inv = ok("create_invoice_from_appointment", {{"appointmentId", "a1"}, {"taxRate", 0}});
    const std::string id = inv["id"];
    // Fresh from billing, both sides stand at 3 × 0.335 rounded up to 1.01, so there is nothing to
    // correct.
    EXPECT_FALSE(ok("reconcile_invoice_materials", {{"invoiceId", id}})["diverged"]);
    sql("UPDATE appointment_materials_used SET quantity_used = 4 WHERE id = 'm1'");
    // Reading the invoice reports the difference but does not repair it; the reconcile call below
    // still finds 1.01 on the invoice.
    EXPECT_TRUE(ok("get_invoice", {{"id", id}})["materials_diverged"]);
    // Only material lines: removing the recorded materials would empty it.
    Json r = ok("reconcile_invoice_materials", {{"invoiceId", id}});
    // The invoiced total is the one after the correction, 4 × 0.335 = 1.34, which is why it equals
    // the recorded total. The old figure is kept apart as the previous one.
    EXPECT_EQ(r, Json({{"invoice_id", id},
                       {"diverged", true},
                       {"corrected", true},
                       {"recorded_total", 1.34},
                       {"invoiced_total", 1.34},
                       {"previous_invoiced_total", 1.01},
                       {"blocked_reason", nullptr}}));
    EXPECT_EQ(ok("get_invoice", {{"id", id}})["invoice"]["total"], 1.34);
    // With no materials left, matching the records would take away the invoice's only line, so the
    // correction is blocked and the reason is returned.
    sql("UPDATE appointment_materials_used SET is_deleted = 1");
    EXPECT_EQ(ok("reconcile_invoice_materials", {{"invoiceId", id}})["blocked_reason"], "would_empty_invoice");
}

// A used row that names neither an item nor a description is billed under
// one stored text whatever language the billing window shows (the window
// words it for its reader when it draws the line), whether the visit is
// billed or its materials are billed again.
TEST_F(Invoices, UnnamedOtherExpenseIsStoredInOneWordingWhoeverBills) {
    const std::optional<std::string> languages[] = {std::nullopt, "en", "es"};
    // Gives each round its own visit, because a visit that already has an invoice could not be
    // billed again.
    int n = 0;
    for (const auto& language : languages) {
        SCOPED_TRACE(language.value_or("no language"));
        const std::string visit = "a" + std::to_string(++n);
        appointment(visit);
        sql("INSERT INTO appointment_materials_used (id, appointment_id, quantity_used, unit_cost) VALUES ('u" + visit +
            "', '" + visit + "', 1, 2)");
        Json bill = {{"appointmentId", visit}, {"taxRate", 0}};
        if (language) bill["language"] = *language;
        const std::string id = ok("create_invoice_from_appointment", bill)["id"];
        // Asks for the invoice anew on each call, so the second use sees the rebuilt lines. The
        // reply is kept in a local because the loop walks a list inside it, which must outlive the
        // expression that fetched it.
        auto descriptions = [&] {
            std::vector<std::string> out;
            const Json invoice = ok("get_invoice", {{"id", id}});
            for (const auto& i : invoice["items"]) out.push_back(i["description"]);
            return out;
        };
        EXPECT_EQ(descriptions(), std::vector<std::string>{"Other expense"});
        // Billed again after the row changed, the rebuilt line reads the same.
        sql("UPDATE appointment_materials_used SET unit_cost = 3 WHERE id = 'u" + visit + "'");
        Json again = {{"invoiceId", id}};
        if (language) again["language"] = *language;
        // Confirms that the line really was rebuilt at the new cost; otherwise the check after it
        // would only read the original text again.
        EXPECT_TRUE(ok("reconcile_invoice_materials", again)["corrected"]);
        EXPECT_EQ(descriptions(), std::vector<std::string>{"Other expense"});
    }
}

}  // namespace
}  // namespace talvenora::testing
