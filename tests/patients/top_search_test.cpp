// What the top search asks the core for besides patients: the first rows of
// each kind that the query finds, in each list's own order, never more than
// it asks for, through the real dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class TopSearch : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p1', 'Ana', 'Ruiz', "
            "'now', 'now'), ('p2', 'Luis', 'Soto', 'now', 'now'), ('gone', 'Ida', 'Ido', 'now', 'now')");
        sql("UPDATE patients SET is_deleted = 1 WHERE id = 'gone'");
    }
    std::vector<std::string> ids(const Json& list, const char* inner = nullptr) {
        std::vector<std::string> out;
        for (const auto& row : list) out.push_back((inner ? row[inner] : row)["id"].get<std::string>());
        return out;
    }
};

TEST_F(TopSearch, RecordsInvoicesServicesAndItemsStopAtTheLimit) {
    for (int i = 1; i <= 7; ++i) {
        sql(
            fmt::format("INSERT INTO records (id, patient_id, record_type, title, content, created_at, is_deleted) "
                        "VALUES ('r{0}', 'p1', 'consultation', 'Control {0}', '', '2026-01-0{0}', {1})",
                        i, i == 6 ? 1 : 0));
        sql(
            fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, total, created_at) "
                        "VALUES ('i{0}', 'INV-000{0}', '{1}', '{2}', '2026-01-01', 10, '2026-01-0{0}')",
                        i, i == 7 ? "gone" : "p1", i % 2 ? "paid" : "pending"));
        sql(
            fmt::format("INSERT INTO services (id, name, category, base_price, is_active) VALUES ('s{0}', 'Limpieza "
                        "{0}', 'General', 1, {1})",
                        i, i == 2 ? 0 : 1));
        sql(fmt::format("INSERT INTO inventory_items (id, name, is_active) VALUES ('n{0}', 'Gasa {0}', 1)", i));
    }
    sql("INSERT INTO records (id, patient_id, record_type, title, content, created_at) VALUES ('lab', 'p2', 'lab', "
        "'Biometría 50%', '', '2025-12-01')");
    sql("INSERT INTO services (id, name, category, base_price) VALUES ('pct', 'Descuento 50%', 'Otros', 1)");

    // Newest first, the deleted one passed over, cut at the limit.
    EXPECT_EQ(ids(ok("search_records", Json{{"query", "CONTROL"}, {"limit", 3}})),
              (std::vector<std::string>{"r7", "r5", "r4"}));
    // A type whose label on screen holds the query finds its records; "%" is literal.
    EXPECT_EQ(ids(ok("search_records", Json{{"query", "laborat"}, {"recordTypes", {"lab"}}, {"limit", 5}})),
              std::vector<std::string>{"lab"});
    EXPECT_EQ(ids(ok("search_records", Json{{"query", "50%"}, {"limit", 5}})), std::vector<std::string>{"lab"});
    EXPECT_EQ(ids(ok("search_records", Json{{"query", "0%"}, {"limit", 5}})), std::vector<std::string>{"lab"});
    EXPECT_EQ(ids(ok("search_records", Json{{"query", "l_b"}, {"limit", 5}})), std::vector<std::string>{});

    // The ledger's invoices (none of a removed patient), newest first, each
    // in get_invoice's form; a status label found sends its statuses.
    Json invoices = ok("search_invoices", Json{{"query", "inv-000"}, {"limit", 2}});
    EXPECT_EQ(ids(invoices, "invoice"), (std::vector<std::string>{"i6", "i5"}));
    EXPECT_EQ(invoices[0], ok("get_invoice", Json{{"id", "i6"}}));
    EXPECT_EQ(ids(ok("search_invoices", Json{{"query", "pagad"}, {"statuses", {"paid"}}, {"limit", 5}}), "invoice"),
              (std::vector<std::string>{"i5", "i3", "i1"}));

    // Active services by name in the catalogue's order; items by name.
    EXPECT_EQ(ids(ok("search_services", Json{{"query", "limpieza"}, {"limit", 2}})),
              (std::vector<std::string>{"s1", "s3"}));
    EXPECT_EQ(ids(ok("search_services", Json{{"query", "50%"}, {"limit", 5}})), std::vector<std::string>{"pct"});
    EXPECT_EQ(ids(ok("search_inventory_names", Json{{"query", "GASA"}, {"limit", 2}})),
              (std::vector<std::string>{"n1", "n2"}));

    for (const char* command : {"search_records", "search_invoices", "search_services", "search_inventory_names"}) {
        EXPECT_EQ(error(command, Json{{"query", "a"}, {"limit", -1}}), "The search limit must not be negative.")
            << command;
        EXPECT_NE(error(command, Json{{"query", "a"}}).find("limit"), std::string::npos) << command;
    }
}

TEST_F(TopSearch, AppointmentsByNamedPatientTypeStatusOrDate) {
    const char* rows[][5] = {
        {"a1", "p1", "checkup", "scheduled", "2026-03-02"},      {"a2", "p2", "checkup", "cancelled", "2026-05-01"},
        {"a3", "p2", "other", "scheduled", "2026-03-02"},        {"a4", "p2", "emergency", "no-show", "2026-01-09"},
        {"a5", "p1", "consultation", "completed", "2025-11-30"},
    };
    for (const auto& r : rows) {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, appointment_type, status, date, start_time, "
                        "end_time) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '10:00')",
                        r[0], r[1], r[2], r[3], r[4], r[0] == std::string("a3") ? "11:00" : "09:00"));
    }
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a5'");
    struct Case {
        Json args;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {{{"query", "ruiz"}, {"patientIds", {"p1"}}}, {"a1"}},                          // a named patient's, live only
        {{{"query", "CHECK"}}, {"a2", "a1"}},                                           // the stored type, latest first
        {{{"query", "urgen"}, {"types", {"emergency"}}}, {"a4"}},                       // a type's label
        {{{"query", "cancel"}, {"statuses", {"cancelled", "no-show"}}}, {"a2", "a4"}},  // status labels
        {{{"query", "2026-03"}}, {"a3", "a1"}},  // the date; the later start first
        {{{"query", "_"}}, {}},                  // literal
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["limit"] = 5;
        EXPECT_EQ(ids(ok("search_appointments", args)), c.found) << args.dump();
    }
    EXPECT_EQ(ids(ok("search_appointments", Json{{"query", "2026"}, {"limit", 2}})),
              (std::vector<std::string>{"a2", "a3"}));
}

}  // namespace
}  // namespace talvenora::testing
