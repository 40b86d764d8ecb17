// Sample data through the real dispatcher: content, traces, refusal, clearing.
#include <gtest/gtest.h>

#include <future>

#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

// Seeds, queries and clears the sample set through its three commands, then reads the tables with
// SQL to see what each command left behind. The is_sample column ties the tests together: seeding
// sets it, the counts filter on it, and clearing either deletes a flagged row or resets the flag
// to 0 when the practice's own data depends on that row. Seeding and clearing are both held to all
// or nothing, so a step made to fail by a trigger must leave the tables as they were. A seeding is
// accepted only while no sample patients are present, which is why several tests clear or fail
// first and then seed again.
constexpr const char* kCreated =
    "Se crearon los datos de muestra: 60 pacientes, 165 citas, 28 servicios, 100 artículos de inventario, 12 planes "
    "de tratamiento.";

// Each test starts with no row flagged as sample and no captured field changes, so whatever the
// checks find later comes from the commands under test.
struct SampleData : talvenora::testing::CommandFixture {
    void SetUp() override {
        CommandFixture::SetUp();
        // Categories that are already there would otherwise enter the is_sample counts. The
        // capture table is emptied second, so that anything the UPDATE itself may have captured
        // goes as well.
        sql("UPDATE inventory_categories SET is_sample = 0; DELETE FROM sync_field_capture");
    }
    std::int64_t n(const std::string& sql) { return sql_int(sql); }
    std::string row(const std::string& sql) { return sql_optional(sql).value_or("<none>"); }
};

TEST_F(SampleData, SeedingWritesTheSetAndLeavesNoTrace) {
    EXPECT_EQ(ok("has_sample_data"), false);
    EXPECT_EQ(ok("create_sample_data"), kCreated);
    EXPECT_EQ(ok("has_sample_data"), true);

    // Five of these numbers also appear in kCreated (60, 165, 28, 100, 12), so the message and the
    // stored rows have to change together. The zeros at the end belong to this fixture's default
    // profile; a dental practice gets rows in dental_conditions and patient_recare.
    struct Count {
        const char* table;
        int rows;
    } counts[] = {{"patients", 60},
                  {"staff", 10},
                  {"service_categories", 6},
                  {"services", 28},
                  {"inventory_categories", 6},
                  {"inventory_items", 100},
                  {"service_materials", 44},
                  {"treatment_plan_templates", 12},
                  {"treatment_template_materials", 24},
                  {"appointments", 165},
                  {"appointment_materials_used", 170},
                  {"records", 48},
                  {"prescription_templates", 8},
                  {"prescription_template_items", 8},
                  {"appointment_treatment_plans", 42},
                  {"appointment_prescriptions", 33},
                  {"appointment_services", 28},
                  {"invoices", 24},
                  {"invoice_items", 24},
                  {"payments", 12},
                  {"patient_followups", 6},
                  {"dental_conditions", 0},
                  {"lab_cases", 0},
                  {"patient_recare", 0}};
    // Only flagged rows are counted, so categories that were there before the seeding do not
    // disturb the expected 6.
    for (const auto& c : counts)
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE is_sample = 1"), c.rows) << c.table;
    // The four groups add up to the 165 appointments: 12 + 84 + 14 + 55. The inner ORDER BY fixes
    // the order in which the groups are joined.
    EXPECT_EQ(row("SELECT group_concat(status || '=' || c, ',') FROM (SELECT status, COUNT(*) c FROM appointments "
                  "GROUP BY status ORDER BY status)"),
              "cancelled=12,completed=84,no-show=14,scheduled=55");

    // The named rows.
    EXPECT_EQ(row("SELECT first_name || '|' || last_name || '|' || gender || '|' || date_of_birth || '|' || address || "
                  "'|' || substr(email, 1, instr(email, '@') - 1) FROM patients WHERE phone = '555-0100'"),
              "María|Silva Castro|F|1945-01-01|Calle Morelos 100|maria.silva");
    // Only the part before the @ is compared. It is built from the given name and the first
    // surname, in lower case and without accents: Juan Pérez Morales gives juan.perez.
    EXPECT_EQ(row("SELECT first_name || '|' || last_name || '|' || gender || '|' || date_of_birth || '|' || address || "
                  "'|' || substr(email, 1, instr(email, '@') - 1) FROM patients WHERE phone = '555-0101'"),
              "Juan|Pérez Morales|M|1976-08-12|Av. Reforma 101|juan.perez");
    // The title is part of first_name but not of the address: "Dra. Paola" contributes only paola.
    EXPECT_EQ(row("SELECT first_name || '|' || last_name || '|' || role || '|' || substr(email, 1, instr(email, '@') "
                  "- 1) FROM staff WHERE phone = '555-0200'"),
              "Dra. Paola|Ortiz Ramírez|doctor|paola.ortiz");
    EXPECT_EQ(row("SELECT first_name || '|' || last_name || '|' || substr(email, 1, instr(email, '@') - 1) FROM "
                  "staff WHERE phone = '555-0201'"),
              "Dr. Raúl|Sánchez López|raul.sanchez");
    // Every sample address is plain ASCII: accented letters are spelt out, never dropped or kept.
    for (const char* table : {"patients", "staff"})
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + table + " WHERE email GLOB '*[^a-z0-9.@-]*'"), 0) << table;
    // A capital accented initial is the hard case for lower-casing: it has to come out as "o",
    // where dropping it would give "scar.".
    EXPECT_GT(n("SELECT COUNT(*) FROM patients WHERE first_name = 'Óscar' AND email LIKE 'oscar.%'"), 0);
    // Dates are seeded relative to the current day, so the query compares the stored date with
    // yesterday and expects 1 instead of a fixed date.
    EXPECT_EQ(row("SELECT (date = date('now', '-1 days')) || '|' || start_time || '|' || end_time || '|' || s.name || "
                  "'|' || service_fee || '|' || status || '|' || appointment_type FROM appointments a JOIN services s "
                  "ON s.id = a.service_id WHERE a.notes = 'Cita 0: seguimiento de rutina'"),
              "1|08:00|08:30|Consulta General|350.0|cancelled|check_up");
    // The materials in the order of their codes: group_concat keeps the order
    // of the rows it is given, which the query plan would otherwise choose.
    EXPECT_EQ(row("SELECT s.name || '|' || round(service_fee, 2) || '|' || status || '|' || (SELECT group_concat(m, "
                  "',') FROM (SELECT i.sku || 'x' || u.quantity_used AS m FROM appointment_materials_used u JOIN "
                  "inventory_items i ON i.id = u.item_id WHERE u.appointment_id = a.id ORDER BY i.sku)) FROM "
                  "appointments a JOIN services s ON s.id = a.service_id WHERE a.date = date('now', '-2 days') AND "
                  "a.start_time = '09:15'"),
              "Consulta Ginecológica|601.7|completed|SKU-10005x1.0,SKU-10016x2.0");
    // Appointments lie on both sides of today: 5 on the day itself and, in the next check, 2 on
    // the day 20 days ahead.
    EXPECT_EQ(n("SELECT COUNT(*) FROM appointments WHERE date = date('now')"), 5);
    EXPECT_EQ(n("SELECT COUNT(*) FROM appointments WHERE date = date('now', '+20 days')"), 2);
    // Every fourteenth of the hundred items is out of stock, from 10000 in steps of 14 up to
    // 10098, which makes eight.
    EXPECT_EQ(row("SELECT group_concat(sku, ',') FROM (SELECT sku FROM inventory_items WHERE quantity_in_stock = 0 "
                  "ORDER BY sku)"),
              "SKU-10000,SKU-10014,SKU-10028,SKU-10042,SKU-10056,SKU-10070,SKU-10084,SKU-10098");
    EXPECT_EQ(row("SELECT quantity_in_stock FROM inventory_items WHERE sku = 'SKU-10007'"), "15.0");
    // The cost is rounded to two places because it is a floating-point value whose full text could
    // differ in the last digits.
    EXPECT_EQ(row("SELECT name || '|' || round(cost_per_unit, 2) FROM inventory_items WHERE sku = 'SKU-10067'"),
              "Paracetamol - Lote 2|94.35");
    // Services in this category use no materials, so the 44 service_materials rows all belong to
    // other services.
    EXPECT_EQ(n("SELECT COUNT(*) FROM service_materials m JOIN services s ON s.id = m.service_id WHERE s.category = "
                "'Consultas'"),
              0);

    // Nothing for LAN sync or the audit trail.
    for (const char* t : {"sync_changelog", "field_timestamps", "audit_log", "sync_field_capture"})
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;

    EXPECT_EQ(error("create_sample_data"),
              "Sample data already exists (60 sample patients found). Clear it first from the Sample Data section "
              "in Settings.");
    // Counted without the is_sample filter: the refused call has added no patient of either kind.
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients"), 60);
}

// Once the saved profile includes the dental specialty, the same command also fills the charting
// tables that stay empty for the default profile.
TEST_F(SampleData, DentalPracticesGetChartingRows) {
    ok("save_practice_profile", {{"specialties", {"general", "dental"}}});
    sql("DELETE FROM field_timestamps; DELETE FROM audit_log;");
    ok("create_sample_data");
    EXPECT_EQ(n("SELECT COUNT(*) FROM dental_conditions WHERE is_sample = 1"), 100);
    EXPECT_EQ(n("SELECT COUNT(*) FROM perio_measurements WHERE is_sample = 1"), 3);
    EXPECT_EQ(n("SELECT COUNT(*) FROM patient_recare WHERE is_sample = 1"), 1);
    // The extra charting rows must leave no captured field changes either, just like the common
    // set.
    EXPECT_EQ(n("SELECT COUNT(*) FROM sync_field_capture"), 0);
    ok("clear_sample_data");
    // No filter is needed here, since the charting rows in this test come from the seeding alone;
    // clearing has to cover these tables too.
    EXPECT_EQ(n("SELECT COUNT(*) FROM dental_conditions"), 0);
}

// A seeding that fails part-way answers the failing step's text and code and
// leaves no sample row behind, so the next seeding is accepted.
TEST_F(SampleData, FailedSeedingLeavesNothing) {
    // RAISE(ABORT) undoes just the failing INSERT, so sample rows written before the first
    // appointment disappear only if the command rolls back its whole transaction.
    sql("CREATE TRIGGER no_sample_appointments BEFORE INSERT ON appointments BEGIN SELECT RAISE(ABORT, 'no room'); "
        "END");
    const auto refused = call("create_sample_data");
    EXPECT_FALSE(refused.ok);
    // The trigger's own text follows the step's message, and params carries only that variable
    // part, separate from the fixed wording.
    EXPECT_EQ(refused.value, "Failed to create sample appointment: no room");
    EXPECT_EQ(refused.code, "FAILED_CREATE_SAMPLE_APPOINTMENT");
    EXPECT_EQ(refused.params, std::vector<std::string>{"no room"});
    // The trigger must go before the last step, or the second seeding would fail in the same
    // place.
    sql("DROP TRIGGER no_sample_appointments");
    for (const char* t : {"patients", "staff", "services", "inventory_items"})
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + t + " WHERE is_sample = 1"), 0) << t;
    // Captured field changes from the rolled-back inserts have to vanish along with the rows.
    EXPECT_EQ(n("SELECT COUNT(*) FROM sync_field_capture"), 0);
    EXPECT_EQ(ok("has_sample_data"), false);
    EXPECT_EQ(ok("create_sample_data"), kCreated);
}

// A clearing that fails at one table names the table in its parameters,
// and keeps every sample row.
TEST_F(SampleData, FailedClearingNamesItsTableAndKeepsTheSet) {
    ok("create_sample_data");
    // Only the staff table refuses deletion, so the other tables would lose their rows if clearing
    // did not work as one unit.
    sql("CREATE TRIGGER keep_sample_staff BEFORE DELETE ON staff BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const auto refused = call("clear_sample_data");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Failed to clear sample data from staff: kept");
    EXPECT_EQ(refused.code, "FAILED_CLEAR_SAMPLE_DATA_FROM_TABLE");
    // The order counts: first the table, then the database's text, matching their places in the
    // message.
    EXPECT_EQ(refused.params, (std::vector<std::string>{"staff", "kept"}));
    // Patients could be deleted without hindrance, so all 60 being present shows that the failure
    // on staff undid or prevented the rest.
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients WHERE is_sample = 1"), 60);
    EXPECT_EQ(n("SELECT COUNT(*) FROM staff WHERE is_sample = 1"), 10);
}

TEST_F(SampleData, TwoSeedingsAtOnceWriteOneSet) {
    // launch::async puts each call on a thread of its own; the default policy could defer both and
    // run them one after the other inside get().
    auto first = std::async(std::launch::async, [&] { return call("create_sample_data"); });
    auto second = std::async(std::launch::async, [&] { return call("create_sample_data"); });
    auto a = first.get(), b = second.get();
    // Exactly one call may succeed, and which one is left open. On failure both answers are
    // printed.
    EXPECT_NE(a.ok, b.ok) << a.value.dump() << " / " << b.value.dump();
    // Two seedings that both got through would leave 120 patients; the losing call must add none.
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients"), 60);
    EXPECT_EQ(n("SELECT COUNT(*) FROM appointments"), 165);
}

TEST_F(SampleData, ClearingNeverTouchesThePracticesRows) {
    ok("create_sample_data");
    // The ids are looked up through fixed phones, codes and notes while the set is still complete,
    // since the checks after clearing need them to find the rows again.
    const std::string maria = row("SELECT id FROM patients WHERE phone = '555-0100'");
    const std::string item = row("SELECT id FROM inventory_items WHERE sku = 'SKU-10003'");
    const std::string sample_appt = row("SELECT id FROM appointments WHERE notes = 'Cita 5: seguimiento de rutina'");
    // The sample appointment's patient is needed because it is kept only indirectly: the
    // practice's invoice points at the appointment, and the appointment points at this patient.
    const std::string appt_patient = row("SELECT patient_id FROM appointments WHERE id = '" + sample_appt + "'");
    // Links the schema does not declare as foreign keys count as well.
    const std::string member = row("SELECT id FROM staff WHERE phone = '555-0202'");
    const std::string service = row("SELECT id FROM services WHERE name = 'Sutura'");
    // Together these rows cover a direct link (a record to María), links through staff_id and
    // service_id, and a chain from an invoice to a sample appointment to its patient. The edit at
    // the end creates no link and so protects nothing.
    sql(
        // The practice's own rows pointing at sample rows.
        "INSERT INTO appointments (id, patient_id, staff_id, service_id, date, start_time, end_time) VALUES "
        "('real-appt', '" +
        maria + "', '" + member + "', '" + service +
        "', '2030-01-01', '10:00', '10:30');"
        "INSERT INTO records (id, patient_id, record_type, title, content) VALUES ('real-rec', '" +
        maria +
        "', 'note', 't', 'c');"
        "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES ('real-use', "
        "'real-appt', '" +
        item +
        "', 1);"
        "INSERT INTO patients (id, first_name, last_name) VALUES ('real-pat', 'Eva', 'Luna');"
        "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, issue_date) VALUES ('real-inv', "
        "'R-1', 'real-pat', '" +
        sample_appt +
        "', '2030-01-01');"
        // A sample row edited by the practice stays a sample row: it goes.
        "UPDATE patients SET notes = 'x' WHERE phone = '555-0159'");

    EXPECT_EQ(ok("clear_sample_data"), "Se eliminaron los datos de muestra");

    // One query serves both ids. For real-appt the first condition finds the appointment itself;
    // for real-use the subquery leads to the appointment it belongs to, again real-appt, so each
    // gives 1.
    for (const char* id : {"real-appt", "real-use"})
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM appointments WHERE id = '") + id +
                    "' OR id IN (SELECT "
                    "appointment_id FROM appointment_materials_used WHERE id = '" +
                    id + "')"),
                  1)
            << id;
    EXPECT_EQ(n("SELECT COUNT(*) FROM records WHERE id = 'real-rec'"), 1);
    EXPECT_EQ(row("SELECT appointment_id FROM invoices WHERE id = 'real-inv'"), sample_appt);  // link unchanged
    // The usage row still names the same item, so keeping the item did not mean copying it under a
    // new id.
    EXPECT_EQ(row("SELECT item_id FROM appointment_materials_used WHERE id = 'real-use'"), item);

    // The referenced sample rows, and what they refer to, became the practice's own.
    EXPECT_EQ(row("SELECT is_sample FROM patients WHERE id = '" + maria + "'"), "0");
    EXPECT_EQ(row("SELECT is_sample FROM inventory_items WHERE id = '" + item + "'"), "0");
    EXPECT_EQ(row("SELECT is_sample FROM appointments WHERE id = '" + sample_appt + "'"), "0");
    // Reached in two steps, from real-inv to the appointment to this patient, which shows that
    // keeping follows links onward and does not stop at the first row.
    EXPECT_EQ(row("SELECT is_sample FROM patients WHERE id = '" + appt_patient + "'"), "0");
    EXPECT_EQ(n("SELECT COUNT(*) FROM inventory_categories WHERE id = (SELECT category_id FROM inventory_items "
                "WHERE id = '" +
                item + "') AND is_sample = 0"),
              1);  // the kept item's category
    // Kept categories have lost their flag and unused ones are deleted, so none is left flagged
    // either way.
    EXPECT_EQ(n("SELECT COUNT(*) FROM inventory_categories WHERE is_sample = 1"), 0);
    EXPECT_EQ(row("SELECT is_sample FROM staff WHERE id = '" + member + "'"), "0");
    EXPECT_EQ(row("SELECT is_sample FROM services WHERE id = '" + service + "'"), "0");

    // Everything else is gone.
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients"), 1 + (maria == appt_patient ? 1 : 2));
    // Only the item used by real-use survives; the other 99 go.
    EXPECT_EQ(n("SELECT COUNT(*) FROM inventory_items"), 1);
    // The two are real-appt and the sample appointment that the practice's invoice refers to.
    EXPECT_EQ(n("SELECT COUNT(*) FROM appointments"), 2);
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients WHERE phone = '555-0159'"), 0);
    // Filtered by is_sample, because rows of the practice remain in some of these tables, such as
    // real-rec in records and the kept member in staff.
    for (const char* t : {"staff", "services", "invoice_items", "payments", "service_materials", "records"})
        EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + t + " WHERE is_sample = 1"), 0) << t;
    EXPECT_EQ(n("PRAGMA foreign_key_check"), 0);
    EXPECT_EQ(ok("has_sample_data"), false);

    // A new seeding is accepted.
    EXPECT_EQ(ok("create_sample_data"), kCreated);
    // The filter matters here: patients kept from the first set now belong to the practice and
    // stand beside the 60 new ones.
    EXPECT_EQ(n("SELECT COUNT(*) FROM patients WHERE is_sample = 1"), 60);
}

// With nothing to clear the command still succeeds and gives its usual answer, so callers need not
// ask has_sample_data first.
TEST_F(SampleData, ClearingAnEmptyDatabase) {
    EXPECT_EQ(ok("clear_sample_data"), "Se eliminaron los datos de muestra");
}

}  // namespace
