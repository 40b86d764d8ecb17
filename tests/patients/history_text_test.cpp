// The history lists are written as text straight from their rows. Their
// answers must stay byte for byte what the interface has always received; the
// expected texts below were taken from the tree road (each appointment and
// each of its lines made a tree, the list written) on visits with every kind
// of line, absent values, text that needs escaping and numbers of every form.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Compares the exact text of the two history commands with literals written by hand. Before each
// test, SetUp stores one patient with two visits: a1 carries at least one line of each kind and a2
// carries none, so both filled and empty lists are covered. The sent() helper passes a command
// through the dispatcher, insists that the answer came as text and hands that text back. The test
// then joins the expected visits with brackets and commas and compares every byte, so key order,
// number form and escaping all count.
class HistoryAnswerText : public CommandFixture {
protected:
    // The base SetUp runs first because the inserts go through its sql() helper. Rows are added
    // parents first, so each id a line refers to is already stored.
    void SetUp() override {
        CommandFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'José', 'Núñez 😀')");
        sql(R"(INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type, notes,
                cancellation_reason) VALUES
            ('a1', 'p1', '2025-03-01', '09:00', '09:30', 'completed', 'cleaning', 'line one
line two "q" \ b', NULL),
            ('a2', 'p1', '2025-03-02', '10:00', '10:30', 'cancelled', 'consultation', NULL, 'tab	here'))");
        sql("INSERT INTO services (id, name, base_price) VALUES ('s1', 'Limpieza \"dental\"', 40)");
        // A fee of 0.1 has no exact binary form, so it must be written as 0.1 and not with a tail
        // of digits. No quantity is stored here, yet the expected line says 1.
        sql("INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, added_at) VALUES "
            "('as1', 'a1', 's1', 0.1, '2025-03-01T09:00:00Z')");
        sql("INSERT INTO inventory_items (id, name, unit) VALUES ('i1', 'Guantes', 'box')");
        // The same item twice stays two lines. The whole number 2 must read 2.0 and the tiny one
        // 1e-07, which pins the exponent to two digits.
        sql("INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, created_at) VALUES "
            "('m1', 'a1', 'i1', 2, 'c1'), ('m2', 'a1', 'i1', 1e-7, 'c2')");
        sql("INSERT INTO treatment_plan_templates (id, name, expected_sessions) VALUES ('t1', 'Ortodoncia', 12)");
        sql("INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
            "is_final_session, clinician_notes, created_at) VALUES ('tp1', 'a1', 't1', 3, 0, NULL, 'c')");
        sql("INSERT INTO prescription_templates (id, name) VALUES ('r1', 'Amoxicilina')");
        sql("INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dosage_override, "
            "dispensed_quantity, clinician_notes, issued_at, created_at) VALUES ('ap1', 'a1', 'r1', '500 mg', 21, "
            "'con comida', '2025-03-01T09:20:00Z', 'c')");
        // The balance is the total less the amount paid: 72.5 - 1e21. Doubles of that size lie
        // 131072 apart, so 72.5 vanishes and the result is written -1e+21.
        sql("INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, subtotal, "
            "total, "
            "amount_paid, currency) VALUES ('inv1', 'F-1', 'p1', 'a1', 'partial', '2025-03-01', 100, 72.5, 1e21, "
            "'MXN')");
        // The content is itself JSON, but it must leave as a string with its quotes escaped, not
        // as a nested object.
        sql("INSERT INTO records (id, patient_id, appointment_id, record_type, title, content, created_at) VALUES "
            "('rec1', 'p1', 'a1', 'note', 'Nota', '{\"a\": [1, 2]}', 'c')");
    }

    // The command's answer as the bridge receives it, written as text.
    std::string sent(const std::string& command, const Json& args) {
        // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        // If a tree came back, its dump is returned so the comparison still shows the difference.
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        EXPECT_TRUE(a.text.has_value()) << command << " answered a tree";
        return a.text ? *a.text : core::dump_compact(a.value);
    }
};

// Each visit as the history answers it.
const std::string kVisitA1 =
    R"J({"appointment_id":"a1","patient_id":"p1","patient_name":"José Núñez 😀","appointment_date":"2025-03-01","appointment_time":"09:00","status":"completed","appointment_type":"cleaning","notes":"line one\nline two \"q\" \\ b","cancellation_reason":null,"services":[{"id":"as1","service_id":"s1","service_name":"Limpieza \"dental\"","quantity":1,"price_at_time":0.1}],"materials_used":[{"id":"m1","item_id":"i1","item_name":"Guantes","item_unit":"box","quantity_used":2.0},{"id":"m2","item_id":"i1","item_name":"Guantes","item_unit":"box","quantity_used":1e-07}],"treatment_plans":[{"id":"tp1","template_id":"t1","template_name":"Ortodoncia","session_number":3,"expected_sessions":12,"is_final_session":0,"clinician_notes":null}],"prescriptions":[{"id":"ap1","template_id":"r1","template_name":"Amoxicilina","dosage_override":"500 mg","frequency_override":null,"duration_override":null,"dispensed_quantity":21.0,"clinician_notes":"con comida","issued_at":"2025-03-01T09:20:00Z"}],"invoices":[{"id":"inv1","invoice_number":"F-1","status":"partial","total_amount":72.5,"balance_due":-1e+21,"issued_at":"2025-03-01","currency":"MXN"}],"records":[{"id":"rec1","record_type":"note","title":"Nota","content":"{\"a\": [1, 2]}","created_at":"c"}]})J";
// A visit without lines still writes every list as [], and absent texts as null; no key is left
// out.
const std::string kVisitA2 =
    R"J({"appointment_id":"a2","patient_id":"p1","patient_name":"José Núñez 😀","appointment_date":"2025-03-02","appointment_time":"10:00","status":"cancelled","appointment_type":"consultation","notes":null,"cancellation_reason":"tab\there","services":[],"materials_used":[],"treatment_plans":[],"prescriptions":[],"invoices":[],"records":[]})J";

TEST_F(HistoryAnswerText, ListsAreTheTreeRoadByteForByte) {
    EXPECT_EQ(sent("get_patient_history", {{"patientId", "p1"}}), "[" + kVisitA2 + "," + kVisitA1 + "]");
    // Both ends of the range are included: a single day given as from and to selects a1 and leaves
    // out a2 of the next day.
    EXPECT_EQ(sent("list_appointment_history", {{"dateFrom", "2025-03-01"}, {"dateTo", "2025-03-01"}}),
              "[" + kVisitA1 + "]");
    EXPECT_EQ(sent("get_patient_history", {{"patientId", "nobody"}}), "[]");
}

}  // namespace
}  // namespace talvenora::testing
