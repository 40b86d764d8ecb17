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
    const char* rows[][6] = {
        {"a1", "p1", "checkup", "scheduled", "2026-03-02", "09:00"},
        {"a2", "p2", "checkup", "cancelled", "2026-05-01", "09:00"},
        {"a3", "p2", "other", "scheduled", "2026-03-02", "11:00"},
        {"a4", "p2", "emergency", "no-show", "2026-01-09", "09:00"},
        {"a5", "p1", "consultation", "completed", "2025-11-30", "09:00"},
        {"a6", "p1", "Revisión ORTODÓNCICA", "completed", "2026-03-15", "10:00"},
        {"a7", "p2", "Control 100%", "confirmed", "2025-03-10", "08:00"},
        {"a8", "p1", "checkup", "scheduled", "2026-05-01", "09:00"},  // a2's day and hour: after it by id
        {"a9", "p2", "Rx\\2", "scheduled", "2024-12-24", "12:00"},
        {"a10", "p1", "other", "scheduled", "2024-12-20", "09:00"},
    };
    for (const auto& r : rows) {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, appointment_type, status, date, start_time, "
                        "end_time) VALUES ('{}', '{}', '{}', '{}', '{}', '{}', '23:00')",
                        r[0], r[1], r[2], r[3], r[4], r[5]));
    }
    sql("UPDATE appointments SET is_deleted = 1 WHERE id = 'a5'");
    struct Case {
        Json args;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {{{"query", "ruiz"}, {"patientIds", {"p1"}}}, {"a8", "a6", "a1", "a10"}},  // a named patient's, live only
        {{{"query", "ruiz"}, {"patientIds", {"p1", "p2"}}, {"limit", 3}}, {"a2", "a8", "a6"}},
        {{{"query", "CHECK"}}, {"a2", "a8", "a1"}},  // the stored type, latest first, then by id
        {{{"query", "consult"}}, {}},                // only a deleted row holds it
        {{{"query", "revisión orto"}}, {"a6"}},      // typed type: letters without case
        {{{"query", "RevisióN OrtodóncicA"}}, {"a6"}},
        {{{"query", "revision"}}, {}},                                                  // its accents are kept
        {{{"query", "urgen"}, {"types", {"emergency"}}}, {"a4"}},                       // a type's label
        {{{"query", "cancel"}, {"statuses", {"cancelled", "no-show"}}}, {"a2", "a4"}},  // status labels
        {{{"query", "2026-03"}}, {"a6", "a3", "a1"}},  // the date; the later start first
        {{{"query", "03-1"}}, {"a6", "a7"}},           // any part of a date
        {{{"query", "12-2"}}, {"a9", "a10"}},
        {{{"query", "2026"}, {"limit", 2}}, {"a2", "a8"}},
        {{{"query", "2026"}, {"limit", 0}}, {}},
        {{{"query", "zqxw"}}, {}},   // nothing holds it
        {{{"query", "_"}}, {}},      // literal
        {{{"query", "%"}}, {"a7"}},  // literal
        {{{"query", "0%"}}, {"a7"}},
        {{{"query", "\\"}}, {"a9"}},  // literal
        {{{"query", "x\\2"}}, {"a9"}},
        {{{"query", "zqxw"}, {"types", {"checkup"}}, {"statuses", {"confirmed"}}}, {"a2", "a8", "a1", "a7"}},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        if (!args.contains("limit")) args["limit"] = 5;
        EXPECT_EQ(ids(ok("search_appointments", args)), c.found) << args.dump();
    }
    EXPECT_EQ(error("search_appointments", Json{{"query", "a"}, {"limit", -1}}),
              "The search limit must not be negative.");
}

// Over a book where every way of finding a row finds many, the answer is the
// one a single pass over the whole table gives: the same rows in the same
// order, whatever the limit.
TEST_F(TopSearch, AppointmentsFoundAsByOnePassOverEveryRow) {
    const char* types[] = {"checkup", "Consulta", "consulta", "Ortodoncia", "Ortodóncia", "Limpieza 50%", "Otro"};
    const char* statuses[] = {"scheduled", "completed", "cancelled", "confirmed"};
    for (int i = 3; i < 9; ++i) {
        sql(fmt::format("INSERT INTO patients (id, first_name, last_name) VALUES ('p{0}', 'N{0}', 'S{0}')", i));
    }
    for (int i = 0; i < 400; ++i) {
        sql(fmt::format(
            "INSERT INTO appointments (id, patient_id, appointment_type, status, date, start_time, "
            "end_time, is_deleted) VALUES ('r{:03d}', 'p{}', '{}', '{}', '2026-{:02d}-{:02d}', '{:02d}:00', "
            "'23:00', {})",
            (i * 37) % 400, 1 + i % 8, types[i % 7], statuses[i % 4], 1 + i % 3, 1 + (i / 3) % 28, 8 + i % 4,
            i % 11 == 0 ? 1 : 0));
    }
    // What the search is defined to find: one statement over the whole table.
    auto one_pass = [&](const Json& q, int limit) {
        auto any_of = [](const char* column, const Json& values) {
            std::string sql = std::string(" OR ") + column + " IN (''";
            for (const auto& v : values) sql += ", '" + v.get<std::string>() + "'";
            return sql + ")";
        };
        std::string like = "'%";
        for (char c : q["query"].get<std::string>()) {
            if (c == '%' || c == '_' || c == '\\') like += '\\';
            like += c;
        }
        like = "casefold(" + like + "%')";
        auto conn = pool().acquire();
        auto st = conn->prepare(
            "SELECT id FROM appointments WHERE (is_deleted = 0 OR is_deleted IS NULL) AND (casefold(appointment_type) "
            "LIKE " +
            like + " ESCAPE '\\' OR date LIKE " + like + " ESCAPE '\\'" +
            any_of("patient_id", q.value("patientIds", Json::array())) +
            any_of("appointment_type", q.value("types", Json::array())) +
            any_of("status", q.value("statuses", Json::array())) + ") ORDER BY date DESC, start_time DESC, id LIMIT " +
            std::to_string(limit));
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    const Json queries[] = {
        {{"query", "CONSULTA"}},
        {{"query", "ortodónc"}},
        {{"query", "-0"}},
        {{"query", "2026-02-1"}},
        {{"query", "50%"}},
        {{"query", "c"}, {"statuses", {"cancelled"}}},
        {{"query", "zz"}, {"patientIds", {"p3", "p5"}}, {"types", {"checkup"}}},
        {{"query", "zz"}, {"statuses", {"confirmed", "scheduled"}}},
        {{"query", ""}},
    };
    for (const auto& q : queries) {
        for (int limit : {1, 4, 15, 1000}) {
            Json args = q;
            args["limit"] = limit;
            std::vector<std::string> expected = one_pass(q, limit);
            EXPECT_FALSE(expected.empty()) << args.dump();
            EXPECT_EQ(ids(ok("search_appointments", args)), expected) << args.dump();
        }
    }
}

}  // namespace
}  // namespace talvenora::testing
