// Every change reaches every desk at once: writes made through the commands
// alone (no interface naming the rows, no flush of the change log) are on
// the practice's other computers within seconds, and the three databases end
// identical table by table.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/store.hpp"
#include "computers_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "members_fixture.hpp"
#include "support/fake_calendar.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

using namespace std::chrono_literals;

std::string number(const Computer& c, const std::string& sql) {
    return read_practice(c, sql);
}

// Host A and followers B and C, both admitted and holding the host's copy.
// `every` is given to each core's environment; `before_start` runs on the
// host before any sync starts (what it writes reaches the followers in the
// host's copy).
struct ThreeDesks {
    Practice practice;
    Computer& a = practice.all[0];
    Computer& b = practice.all[1];
    Computer& c = practice.all[2];
    std::vector<Computer*> all{&a, &b, &c};

    explicit ThreeDesks(std::map<std::string, std::string> every = {},
                        const std::function<void(Computer& host)>& before_start = {})
        : practice(2, {}, std::move(every)) {
        if (before_start) before_start(a);
        practice.start();
        for (Computer* f : {&b, &c}) {
            EXPECT_NE(f->line("[LocalSync] Snapshot imported: ", 60s), "") << f->device_id << " " << f->errors();
        }
        // Both followers' links are up (what they write can leave).
        EXPECT_TRUE(
            eventually({&b, &c}, 60s, [](const Computer& f) { return f.status().value("status", "") == "Connected"; }))
            << b.status().dump() << c.status().dump();
    }
    // Whether every desk answers `sql` with `want` within `limit`.
    bool everywhere(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
        return eventually(all, limit, [&](const Computer& x) { return number(x, sql) == want; });
    }
    std::string seen(const std::string& sql) {
        std::string out;
        for (Computer* x : all) out += x->device_id.substr(0, 2) + "=" + number(*x, sql) + " ";
        return out;
    }
};

// Nothing is left unsent, and every synchronized table is the same on the
// three desks.
void expect_same_tables(ThreeDesks& desks) {
    EXPECT_TRUE(desks.everywhere("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0", "0", 20s))
        << desks.seen("SELECT group_concat(entity_type) FROM sync_changelog WHERE is_synced = 0");
    std::map<std::string, TableDigest> first;
    const bool equal = eventually(desks.all, 20s, [&](const Computer& x) {
        auto d = digest_tables(x);
        if (&x == &desks.a) first = d;
        return d == first;
    });
    if (!equal) {
        auto da = digest_tables(desks.a), db = digest_tables(desks.b), dc = digest_tables(desks.c);
        for (const auto& [table, digest] : da)
            EXPECT_TRUE(digest == db[table] && digest == dc[table])
                << table << ": A " << digest.rows << ", B " << db[table].rows << ", C " << dc[table].rows;
    }
    EXPECT_EQ(first.size(), db::sync_tables().size());
}

TEST(Computers, StockUsedOnTwoDesksAndPaymentsTakenOnTwoReachEveryDeskWithinSecondsAndTheTablesEndEqual) {
    ThreeDesks desks;
    Computer& a = desks.a;
    Computer& b = desks.b;
    Computer& c = desks.c;

    const std::string patient =
        a.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"].get<std::string>();
    const std::string item =
        a.ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 100}}}})["id"]
            .get<std::string>();
    const core::Json line = {{"description", "Crown"}, {"quantity", 1}, {"unit_price", 40}};
    const std::string invoice =
        a.ok("create_invoice", {{"input", {{"patient_id", patient}, {"items", {line}}}}})["id"].get<std::string>();
    // Rows written by commands only travel at once.
    const std::string stock_sql =
        "SELECT CAST(quantity_in_stock AS INTEGER) FROM inventory_items WHERE id = '" + item + "'";
    const std::string lines_sql =
        "SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + invoice + "' AND COALESCE(is_deleted, 0) = 0";
    ASSERT_TRUE(desks.everywhere(stock_sql, "100", 5s)) << desks.seen(stock_sql);
    ASSERT_TRUE(desks.everywhere(lines_sql, "1", 5s)) << desks.seen(lines_sql);

    // At once: stock used on A and on B, payments taken on C and on A.
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        a.ok("adjust_stock", {{"input", {{"item_id", item}, {"transaction_type", "use"}, {"quantity", 2}}}});
    });
    writers.emplace_back([&] {
        b.ok("adjust_stock", {{"input", {{"item_id", item}, {"transaction_type", "use"}, {"quantity", 3}}}});
    });
    writers.emplace_back([&] {
        c.ok("add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 15}, {"payment_method", "cash"}}}});
    });
    writers.emplace_back([&] {
        a.ok("add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 10}, {"payment_method", "card"}}}});
    });
    for (auto& t : writers) t.join();

    const std::string movements_sql = "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = '" + item +
                                      "' AND transaction_type = 'use' AND COALESCE(is_deleted, 0) = 0";
    const std::string payments_sql =
        "SELECT COUNT(*) || '/' || CAST(SUM(amount) AS INTEGER) FROM payments WHERE invoice_id = '" + invoice + "'";
    EXPECT_TRUE(desks.everywhere(movements_sql, "2", 5s)) << desks.seen(movements_sql);
    EXPECT_TRUE(desks.everywhere(stock_sql, "95", 5s)) << desks.seen(stock_sql);
    EXPECT_TRUE(desks.everywhere(payments_sql, "2/25", 5s)) << desks.seen(payments_sql);

    expect_same_tables(desks);
}

// What shows that a write reached a desk: `sql`, read on that desk's file,
// answers `want`.
struct Sight {
    std::string table, sql, want;
};

// The SQL reading `column` of row `id` of `table`.
Sight cell(const std::string& table, const std::string& id, const std::string& column, const std::string& want) {
    return {table, "SELECT " + column + " FROM " + table + " WHERE id = '" + id + "'", want};
}

// The id a command answered: the answer itself, or its "id" ("" when it has none).
std::string id_of(const core::Json& answer) {
    if (answer.is_string()) return answer.get<std::string>();
    return answer.is_object() && answer.contains("id") && answer["id"].is_string() ? answer["id"].get<std::string>()
                                                                                   : std::string();
}

// Writes through the commands the interface uses on one desk, and what
// shows each synchronized table's row on the other desks.
struct TableWrite {
    std::size_t desk;  // 0 host A, 1 follower B, 2 follower C
    std::vector<std::string> tables;
    std::function<std::vector<Sight>(const Computer&)> write;
};

// Every synchronized table, written through its own command on one computer,
// is on the other two within 5 s of the command's answer; the writes are
// spread over the host and both followers, so a follower's change travels
// through the host to the other follower. A table of the registry with no
// write here is named below with the reason its rows are not written by a
// command on one computer and sent to the others.
TEST(Computers, EveryTableWrittenThroughItsCommandOnAnyDeskReachesTheOtherTwoWithinFiveSeconds) {
    const std::map<std::string, std::string> not_written_here = {
        {"branding",
         "the practice's branding is kept in each computer's personal database whichever practice is open, so "
         "save_branding never writes the practice file's table"},
        {"chat_rooms",
         "the practice room is made by each computer itself when it opens the practice, with the same id "
         "everywhere; group and direct rooms stay on their computers by the registry's predicate"},
        {"chat_room_members",
         "the practice room has no member rows (every user is in it); member rows of group and direct rooms stay "
         "on their computers by the registry's predicate"},
    };

    FakeCloud cloud;
    std::vector<std::string> users, tokens, emails;
    for (const char* name : {"Bea", "Ciro"}) {
        FakeAccountInput account;
        account.email = emails.emplace_back(std::string(name) + "@practice.test");
        account.password = "Practice8pass";
        account.first_name = name;
        account.last_name = "Vega";
        users.push_back(cloud.add_account(account));
        tokens.push_back(cloud.issue_tokens(users.back()).access_token);
    }
    // B is connected to an outside calendar (the stand-in provider, its
    // sign-in page followed by a stand-in browser), so what it books is
    // linked to the calendar.
    FakeCalendar calendar;
    TempHome browser_home;
    const fs::path browser = browser_home.root() / "stub-bin";
    fs::create_directories(browser);
    {
        std::ofstream script(browser / "xdg-open");
        // Follows every redirect, as a browser does: the sign-in's own start
        // address, the provider's page, back to the sign-in listener.
        script << "#!/bin/sh\n"
                  "/usr/bin/curl -s -L -o /dev/null --max-time 10 \"$1\"\n"
                  "exit 0\n";
    }
    fs::permissions(browser / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"TALVENORA_API_BASE_URL", cloud.url()},
        {"TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key()},
        {"PATH", browser.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    for (const char* name :
         {"TALVENORA_CALENDAR_MS_LOGIN_URL", "TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL",
          "TALVENORA_CALENDAR_GOOGLE_TOKEN_URL", "TALVENORA_CALENDAR_GRAPH_URL", "TALVENORA_CALENDAR_GOOGLE_API_URL"})
        env[name] = calendar.url();

    const std::string room = chat::org_room_id(kPractice);
    std::map<std::string, std::string> id;  // rows made by earlier writes, by name

    std::vector<TableWrite> writes = {
        {0,
         {"patients"},
         [&](const Computer& x) {
             id["patient"] = id_of(x.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}}));
             return std::vector<Sight>{cell("patients", id["patient"], "last_name", "Ruiz")};
         }},
        {1,
         {"inventory_categories"},
         [&](const Computer& x) {
             const std::string c = id_of(x.ok("create_inventory_category", {{"input", {{"name", "Consumables"}}}}));
             return std::vector<Sight>{cell("inventory_categories", c, "name", "Consumables")};
         }},
        {2,
         {"inventory_items"},
         [&](const Computer& x) {
             id["gauze"] =
                 id_of(x.ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 100}}}}));
             id["resin"] =
                 id_of(x.ok("create_inventory_item", {{"input", {{"name", "Resin"}, {"quantity_in_stock", 50}}}}));
             return std::vector<Sight>{cell("inventory_items", id["gauze"], "name", "Gauze"),
                                       cell("inventory_items", id["resin"], "name", "Resin")};
         }},
        {0,
         {"inventory_locations"},
         [&](const Computer& x) {
             id["shelf"] = id_of(x.ok("create_inventory_location", {{"input", {{"name", "Shelf 3"}}}}));
             return std::vector<Sight>{cell("inventory_locations", id["shelf"], "name", "Shelf 3")};
         }},
        {1,
         {"inventory_stock"},
         [&](const Computer& x) {
             x.ok("set_item_stock_at_location",
                  {{"input", {{"item_id", id["gauze"]}, {"location_id", id["shelf"]}, {"quantity", 4}}}});
             return std::vector<Sight>{{"inventory_stock",
                                        "SELECT CAST(quantity AS INTEGER) FROM inventory_stock WHERE item_id = '" +
                                            id["gauze"] + "' AND location_id = '" + id["shelf"] + "'",
                                        "4"}};
         }},
        {2,
         {"inventory_transactions"},
         [&](const Computer& x) {
             x.ok("adjust_stock",
                  {{"input", {{"item_id", id["gauze"]}, {"transaction_type", "use"}, {"quantity", 2}}}});
             return std::vector<Sight>{{"inventory_transactions",
                                        "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = '" + id["gauze"] +
                                            "' AND transaction_type = 'use'",
                                        "1"}};
         }},
        {0,
         {"inventory_lots"},
         [&](const Computer& x) {
             const std::string lot =
                 id_of(x.ok("create_inventory_lot",
                            {{"input", {{"item_id", id["resin"]}, {"lot_number", "L-2207"}, {"quantity", 10}}}}));
             return std::vector<Sight>{cell("inventory_lots", lot, "lot_number", "L-2207")};
         }},
        {1,
         {"purchase_orders"},
         [&](const Computer& x) {
             const std::string order = id_of(x.ok(
                 "create_purchase_order",
                 {{"input", {{"vendor", "Dental Supply"}, {"lines", {{{"item_id", id["gauze"]}, {"quantity", 3}}}}}}}));
             return std::vector<Sight>{cell("purchase_orders", order, "vendor", "Dental Supply")};
         }},
        {2,
         {"service_categories"},
         [&](const Computer& x) {
             const std::string c = id_of(x.ok("create_service_category", {{"input", {{"name", "Hygiene"}}}}));
             return std::vector<Sight>{cell("service_categories", c, "name", "Hygiene")};
         }},
        {0,
         {"services"},
         [&](const Computer& x) {
             id["service"] = id_of(x.ok("create_service", {{"input", {{"name", "Cleaning"}}}}));
             return std::vector<Sight>{cell("services", id["service"], "name", "Cleaning")};
         }},
        {1,
         {"service_materials"},
         [&](const Computer& x) {
             const std::string line = id_of(
                 x.ok("add_service_material",
                      {{"input", {{"service_id", id["service"]}, {"item_id", id["gauze"]}, {"quantity_needed", 1}}}}));
             return std::vector<Sight>{cell("service_materials", line, "item_id", id["gauze"])};
         }},
        {2,
         {"staff"},
         [&](const Computer& x) {
             const std::string s =
                 id_of(x.ok("create_staff_member",
                            {{"input", {{"first_name", "Ida"}, {"last_name", "Lo"}, {"role", "hygienist"}}}}));
             return std::vector<Sight>{cell("staff", s, "last_name", "Lo")};
         }},
        {0,
         {"invoices", "invoice_items"},
         [&](const Computer& x) {
             const core::Json line = {{"description", "Crown"}, {"quantity", 1}, {"unit_price", 40}};
             id["invoice"] =
                 id_of(x.ok("create_invoice", {{"input", {{"patient_id", id["patient"]}, {"items", {line}}}}}));
             return std::vector<Sight>{
                 cell("invoices", id["invoice"], "patient_id", id["patient"]),
                 {"invoice_items", "SELECT description FROM invoice_items WHERE invoice_id = '" + id["invoice"] + "'",
                  "Crown"}};
         }},
        {1,
         {"payments"},
         [&](const Computer& x) {
             const std::string pay =
                 id_of(x.ok("add_payment",
                            {{"input", {{"invoice_id", id["invoice"]}, {"amount", 15}, {"payment_method", "cash"}}}}));
             return std::vector<Sight>{cell("payments", pay, "payment_method", "cash")};
         }},
        {2,
         {"appointments"},
         [&](const Computer& x) {
             auto book = [&](const char* start, const char* end) {
                 return id_of(x.ok("create_appointment", {{"input",
                                                           {{"patient_id", id["patient"]},
                                                            {"date", "2031-03-07"},
                                                            {"start_time", start},
                                                            {"end_time", end}}}}));
             };
             id["visit"] = book("09:00", "10:00");
             id["finished"] = book("11:00", "12:00");
             return std::vector<Sight>{cell("appointments", id["visit"], "start_time", "09:00"),
                                       cell("appointments", id["finished"], "start_time", "11:00")};
         }},
        {0,
         {"records"},
         [&](const Computer& x) {
             const std::string r = id_of(x.ok("create_record", {{"input",
                                                                 {{"patient_id", id["patient"]},
                                                                  {"record_type", "consultation"},
                                                                  {"title", "First visit"},
                                                                  {"content", "Seen"}}}}));
             return std::vector<Sight>{cell("records", r, "title", "First visit")};
         }},
        {1,
         {"record_templates"},
         [&](const Computer& x) {
             const std::string t =
                 id_of(x.ok("upsert_record_template", {{"input", {{"name", "Intake"}, {"fields", "[]"}}}}));
             return std::vector<Sight>{cell("record_templates", t, "name", "Intake")};
         }},
        {2,
         {"documents"},
         [&](const Computer& x) {
             const std::string bytes = "referral letter";
             const std::string d =
                 id_of(x.ok("upload_document", {{"input",
                                                 {{"original_filename", "referral.txt"},
                                                  {"file_data", std::vector<int>(bytes.begin(), bytes.end())},
                                                  {"patient_id", id["patient"]}}}}));
             return std::vector<Sight>{cell("documents", d, "original_filename", "referral.txt")};
         }},
        {0,
         {"patient_followups"},
         [&](const Computer& x) {
             const std::string f = id_of(x.ok(
                 "create_patient_followup",
                 {{"input",
                   {{"patient_id", id["patient"]}, {"reason", "Check the crown"}, {"due_at", "2031-04-01T09:30"}}}}));
             return std::vector<Sight>{cell("patient_followups", f, "reason", "Check the crown")};
         }},
        {1,
         {"patient_recare"},
         [&](const Computer& x) {
             const std::string r =
                 id_of(x.ok("upsert_recare", {{"input", {{"patient_id", id["patient"]}, {"recare_type", "hygiene"}}}}));
             return std::vector<Sight>{cell("patient_recare", r, "recare_type", "hygiene")};
         }},
        {2,
         {"prescription_templates"},
         [&](const Computer& x) {
             id["prescription"] =
                 id_of(x.ok("create_prescription_template", {{"input", {{"name", "After extraction"}}}}));
             return std::vector<Sight>{cell("prescription_templates", id["prescription"], "name", "After extraction")};
         }},
        {0,
         {"prescription_template_items"},
         [&](const Computer& x) {
             const std::string i = id_of(x.ok("add_prescription_template_item", {{"input",
                                                                                  {{"template_id", id["prescription"]},
                                                                                   {"medication_name", "Ibuprofen"},
                                                                                   {"dosage", "400 mg"},
                                                                                   {"frequency", "every 8 h"}}}}));
             return std::vector<Sight>{cell("prescription_template_items", i, "medication_name", "Ibuprofen")};
         }},
        {1,
         {"treatment_plan_templates"},
         [&](const Computer& x) {
             id["plan"] = id_of(x.ok("create_treatment_plan_template", {{"input", {{"name", "Root canal"}}}}));
             return std::vector<Sight>{cell("treatment_plan_templates", id["plan"], "name", "Root canal")};
         }},
        {2,
         {"treatment_template_milestones"},
         [&](const Computer& x) {
             const std::string m = id_of(x.ok("add_template_milestone",
                                              {{"input", {{"template_id", id["plan"]}, {"title", "Open the canal"}}}}));
             return std::vector<Sight>{cell("treatment_template_milestones", m, "title", "Open the canal")};
         }},
        {0,
         {"treatment_template_materials"},
         [&](const Computer& x) {
             const std::string m = id_of(
                 x.ok("add_template_material",
                      {{"input",
                        {{"template_id", id["plan"]}, {"inventory_item_id", id["gauze"]}, {"planned_quantity", 1}}}}));
             return std::vector<Sight>{cell("treatment_template_materials", m, "inventory_item_id", id["gauze"])};
         }},
        {1,
         {"appointment_treatment_plans"},
         [&](const Computer& x) {
             const std::string link =
                 id_of(x.ok("attach_treatment_plan_to_appointment",
                            {{"input", {{"appointment_id", id["visit"]}, {"template_id", id["plan"]}}}}));
             return std::vector<Sight>{cell("appointment_treatment_plans", link, "template_id", id["plan"])};
         }},
        {2,
         {"appointment_prescriptions"},
         [&](const Computer& x) {
             const std::string link =
                 id_of(x.ok("attach_prescription_to_appointment",
                            {{"input", {{"appointment_id", id["visit"]}, {"template_id", id["prescription"]}}}}));
             return std::vector<Sight>{cell("appointment_prescriptions", link, "template_id", id["prescription"])};
         }},
        {0,
         {"appointment_services"},
         [&](const Computer& x) {
             const std::string line = id_of(x.ok(
                 "add_service_to_appointment",
                 {{"input", {{"appointment_id", id["visit"]}, {"service_id", id["service"]}, {"service_fee", 80}}}}));
             return std::vector<Sight>{cell("appointment_services", line, "service_id", id["service"])};
         }},
        {1,
         {"appointment_materials_planned", "appointment_material_sources"},
         [&](const Computer& x) {
             const std::string planned = id_of(x.ok(
                 "add_planned_material",
                 {{"input", {{"appointment_id", id["visit"]}, {"item_id", id["resin"]}, {"quantity_planned", 2}}}}));
             return std::vector<Sight>{
                 cell("appointment_materials_planned", planned, "item_id", id["resin"]),
                 {"appointment_material_sources",
                  "SELECT source_kind FROM appointment_material_sources WHERE planned_id = '" + planned + "'",
                  "manual"}};
         }},
        {2,
         {"appointment_materials_used"},
         [&](const Computer& x) {
             const std::string used = id_of(
                 x.ok("add_used_material",
                      {{"input", {{"appointment_id", id["visit"]}, {"item_id", id["resin"]}, {"quantity_used", 1}}}}));
             return std::vector<Sight>{cell("appointment_materials_used", used, "item_id", id["resin"])};
         }},
        {0,
         {"visit_completions", "visit_completion_lines"},
         [&](const Computer& x) {
             x.ok("complete_visit", {{"input",
                                      {{"appointment_id", id["finished"]},
                                       {"materials", {{{"item_id", id["gauze"]}, {"quantity_used", 1}}}}}}});
             return std::vector<Sight>{
                 {"visit_completions",
                  "SELECT COUNT(*) FROM visit_completions WHERE appointment_id = '" + id["finished"] + "'", "1"},
                 {"visit_completion_lines",
                  "SELECT item_id FROM visit_completion_lines WHERE appointment_id = '" + id["finished"] + "'",
                  id["gauze"]}};
         }},
        {1,
         {"operatories"},
         [&](const Computer& x) {
             const std::string r = id_of(x.ok("upsert_operatory", {{"input", {{"name", "Sala 2"}}}}));
             return std::vector<Sight>{cell("operatories", r, "name", "Sala 2")};
         }},
        {2,
         {"member_specialties"},
         [&](const Computer& x) {
             x.ok("set_member_specialty", {{"userId", users[0]}, {"specialties", {"Ortho"}}});
             return std::vector<Sight>{cell("member_specialties", users[0], "specialties", R"(["Ortho"])")};
         }},
        {1,
         {"practice_profile"},
         [&](const Computer& x) {
             x.ok("save_practice_profile", {{"specialties", {"dental", "physio"}}});
             return std::vector<Sight>{cell("practice_profile", "singleton", "specialties", R"(["dental","physio"])")};
         }},
        {2,
         {"dental_conditions"},
         [&](const Computer& x) {
             const std::string c = id_of(x.ok("set_dental_condition", {{"input",
                                                                        {{"patient_id", id["patient"]},
                                                                         {"tooth_fdi", 16},
                                                                         {"surface", "MO"},
                                                                         {"condition_code", "caries"}}}}));
             return std::vector<Sight>{cell("dental_conditions", c, "condition_code", "caries")};
         }},
        {0,
         {"dental_images"},
         [&](const Computer& x) {
             const std::string i =
                 id_of(x.ok("store_dental_image", {{"input",
                                                    {{"patient_id", id["patient"]},
                                                     {"image_type", "periapical"},
                                                     {"original_b64", core::base64_encode("xray")},
                                                     {"thumbnail_b64", core::base64_encode("thumb")}}}}));
             return std::vector<Sight>{cell("dental_images", i, "image_type", "periapical")};
         }},
        {1,
         {"perio_exams"},
         [&](const Computer& x) {
             id["exam"] = id_of(x.ok("create_perio_exam", {{"patientId", id["patient"]}, {"note", "baseline"}}));
             return std::vector<Sight>{cell("perio_exams", id["exam"], "note", "baseline")};
         }},
        {2,
         {"perio_measurements"},
         [&](const Computer& x) {
             x.ok("set_perio_measurement",
                  {{"input",
                    {{"perio_exam_id", id["exam"]}, {"tooth_fdi", 16}, {"site", "MB"}, {"pocket_depth_mm", 3}}}});
             return std::vector<Sight>{{"perio_measurements",
                                        "SELECT pocket_depth_mm FROM perio_measurements WHERE perio_exam_id = '" +
                                            id["exam"] + "' AND tooth_fdi = 16 AND site = 'MB'",
                                        "3"}};
         }},
        {0,
         {"dental_procedures"},
         [&](const Computer& x) {
             const std::string p = id_of(x.ok("upsert_dental_procedure", {{"input", {{"name", "Crown"}}}}));
             return std::vector<Sight>{cell("dental_procedures", p, "name", "Crown")};
         }},
        {1,
         {"dental_treatment_items"},
         [&](const Computer& x) {
             const std::string i =
                 id_of(x.ok("add_treatment_item", {{"input", {{"patient_id", id["patient"]}, {"tooth_fdi", 16}}}}));
             return std::vector<Sight>{cell("dental_treatment_items", i, "patient_id", id["patient"])};
         }},
        {2,
         {"lab_cases"},
         [&](const Computer& x) {
             const std::string c = id_of(x.ok(
                 "upsert_lab_case",
                 {{"input", {{"patient_id", id["patient"]}, {"case_type", "crown"}, {"lab_vendor", "Lab Norte"}}}}));
             return std::vector<Sight>{cell("lab_cases", c, "lab_vendor", "Lab Norte")};
         }},
        {1,
         {"calendar_sync_links"},
         [&](const Computer& x) {
             const std::string booked = id_of(x.ok("create_appointment", {{"input",
                                                                           {{"patient_id", id["patient"]},
                                                                            {"date", "2031-03-08"},
                                                                            {"start_time", "09:00"},
                                                                            {"end_time", "09:30"}}}}));
             return std::vector<Sight>{
                 {"calendar_sync_links",
                  "SELECT appointment_id FROM calendar_sync_links WHERE appointment_id = '" + booked + "'", booked}};
         }},
        {1,
         {"users"},
         [&](const Computer& x) {
             x.ok("update_user", {{"id", "u-front"}, {"input", {{"email", "desk@practice.test"}}}});
             return std::vector<Sight>{cell("users", "u-front", "email", "desk@practice.test")};
         }},
        // C's key, now vouched for by the cloud for the user signed in there.
        {2,
         {"org_device_keys"},
         [&](const Computer& x) {
             x.ok("chat_provision_device_identity",
                  {{"accessToken", tokens[1]}, {"deviceId", x.device_id}, {"organizationId", kPractice}});
             return std::vector<Sight>{cell("org_device_keys", x.device_id, "user_id", users[1])};
         }},
        // The practice room's chat, written by the users signed in on B and C.
        {2,
         {"chat_messages"},
         [&](const Computer& x) {
             const core::Json sent =
                 x.ok("chat_send_message", {{"roomId", room}, {"kind", "text"}, {"body", "Lunch at one"}});
             id["message"] = id_of(sent);
             id["sent_at"] = sent.is_object() ? sent.value("sent_at", "") : "";
             return std::vector<Sight>{cell("chat_messages", id["message"], "body", "Lunch at one")};
         }},
        {1,
         {"chat_message_reactions"},
         [&](const Computer& x) {
             x.ok("chat_toggle_reaction", {{"roomId", room}, {"messageId", id["message"]}, {"emoji", "+1"}});
             return std::vector<Sight>{cell("chat_message_reactions",
                                            chat::reaction_row_id(id["message"], users[0], "+1"), "user_id", users[0])};
         }},
        {1,
         {"chat_read_state"},
         [&](const Computer& x) {
             x.ok("chat_mark_read", {{"roomId", room}, {"upToSentAt", id["sent_at"]}});
             return std::vector<Sight>{
                 cell("chat_read_state", chat::read_state_row_id(room, users[0]), "user_id", users[0])};
         }},
    };

    // Each table of the registry has a write or a reason; none is named twice
    // and no write names a table the registry does not share.
    std::map<std::string, int> named;
    for (const auto& w : writes)
        for (const auto& t : w.tables) ++named[t];
    for (const auto& [t, why] : not_written_here) ++named[t];
    for (const db::SyncTable& t : db::sync_tables())
        EXPECT_EQ(named[t.table], 1) << t.table
                                     << (named[t.table]
                                             ? " is named more than once"
                                             : " has no write through its command here and no reason why not");
    for (const auto& [t, n] : named) EXPECT_NE(db::sync_table_by_name(t), nullptr) << t << " is not synchronized";

    // No command makes a local account row (update_user edits one that
    // exists): one is put in the host's file before sync starts, and the
    // followers receive it in the host's copy.
    ThreeDesks desks(env, [](Computer& host) {
        write_practice(host,
                       "INSERT INTO users (id, username, password_hash, role, email) VALUES ('u-front', "
                       "'front', 'old-hash', 'user', 'front@practice.test')");
    });
    // Bea signs in on B and Ciro on C, both owners of the practice.
    core::Json members = core::Json::array();
    for (std::size_t i = 0; i < users.size(); ++i)
        members.push_back({{"qf_user_id", users[i]},
                           {"email", emails[i]},
                           {"display_name", emails[i]},
                           {"role", "owner"},
                           {"status", "active"},
                           {"sponsored", false},
                           {"is_vip", false}});
    for (std::size_t i = 0; i < users.size(); ++i) {
        const Computer& x = *desks.all[i + 1];
        x.ok("auth_me", {{"token", tokens[i]}});
        x.ok("org_member_mirror_set", {{"members", members}});
    }
    desks.b.ok("calendar_set_client_id", {{"provider", "microsoft"}, {"clientId", "ms-client"}});
    desks.b.ok("calendar_connect", {{"provider", "microsoft"}});

    std::vector<db::Connection> readers;
    for (Computer* x : desks.all) readers.push_back(open_practice_file(*x));
    auto read = [&](std::size_t desk, const std::string& sql) {
        try {
            auto st = readers[desk].prepare(sql);
            return st.step() ? st.text(0) : std::string("(no row)");
        } catch (const std::exception& e) {
            return std::string("(") + e.what() + ")";
        }
    };
    const char* names = "ABC";
    std::map<std::string, std::string> arrivals;  // table -> slowest arrival, for the record
    for (auto& w : writes) {
        const std::vector<Sight> sights = w.write(*desks.all[w.desk]);
        const auto answered = std::chrono::steady_clock::now();
        std::set<std::string> shown;
        for (const Sight& sight : sights) shown.insert(sight.table);
        ASSERT_EQ(shown, std::set<std::string>(w.tables.begin(), w.tables.end()));
        // Desk by desk, sight by sight: when it was first read there.
        std::vector<std::optional<std::chrono::milliseconds>> at(sights.size() * 3);
        auto all_seen = [&] {
            bool all = true;
            for (std::size_t s = 0; s < sights.size(); ++s)
                for (std::size_t d = 0; d < 3; ++d) {
                    if (d == w.desk || at[s * 3 + d]) continue;
                    if (read(d, sights[s].sql) == sights[s].want)
                        at[s * 3 + d] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - answered);
                    else
                        all = false;
                }
            return all;
        };
        // A generous wait, so that a late row is told from a missing one.
        const auto end = answered + 30s;
        while (!all_seen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        for (std::size_t s = 0; s < sights.size(); ++s) {
            const Sight& sight = sights[s];
            EXPECT_EQ(read(w.desk, sight.sql), sight.want) << sight.table << " not written on " << names[w.desk];
            std::chrono::milliseconds slowest{0};
            for (std::size_t d = 0; d < 3; ++d) {
                if (d == w.desk) continue;
                const auto& t = at[s * 3 + d];
                if (!t) {
                    ADD_FAILURE() << sight.table << " written on " << names[w.desk] << " never reached " << names[d]
                                  << " (30 s): " << sight.sql << " reads " << read(d, sight.sql) << ", not "
                                  << sight.want;
                    continue;
                }
                EXPECT_LE(t->count(), 5000) << sight.table << " written on " << names[w.desk] << " reached " << names[d]
                                            << " after " << t->count() << " ms";
                slowest = std::max(slowest, *t);
            }
            arrivals[sight.table] = std::string(1, names[w.desk]) + " " + std::to_string(slowest.count()) + " ms";
        }
    }
    std::string record;
    for (const auto& [table, text] : arrivals) record += table + " " + text + "; ";
    std::cout << "[arrival] " << record << std::endl;

    expect_same_tables(desks);
}

// The time from a write's answer to its row on the other two desks, over 200
// writes of three tables made in turn on the three desks. The figures are
// written to the test's record (p50, p99); the test asserts only that every
// write arrives.
TEST(Computers, TwoHundredMixedWritesEachArriveOnTheOtherTwoDesks) {
    ThreeDesks desks;
    const std::string patient =
        desks.a.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"]
            .get<std::string>();
    const core::Json line = {{"description", "Plan"}, {"quantity", 1}, {"unit_price", 1000}};
    const std::string invoice =
        desks.a.ok("create_invoice", {{"input", {{"patient_id", patient}, {"items", {line}}}}})["id"]
            .get<std::string>();
    ASSERT_TRUE(desks.everywhere("SELECT COUNT(*) FROM invoices WHERE id = '" + invoice + "'", "1", 10s));

    struct Write {
        std::size_t desk;
        std::string table, id;
        std::chrono::steady_clock::time_point at;
        std::optional<std::chrono::steady_clock::time_point> seen[3];
    };
    std::vector<Write> writes;
    std::vector<db::Connection> readers;
    for (Computer* x : desks.all) readers.push_back(open_practice_file(*x));
    auto arrived = [&](std::size_t desk, const Write& w) {
        auto st = readers[desk].prepare("SELECT 1 FROM " + w.table + " WHERE id = ?");
        st.bind(1, w.id);
        return st.step();
    };
    auto look = [&] {
        const auto now = std::chrono::steady_clock::now();
        for (auto& w : writes)
            for (std::size_t d = 0; d < 3; ++d)
                if (d != w.desk && !w.seen[d] && arrived(d, w)) w.seen[d] = now;
    };
    for (int i = 0; i < 200; ++i) {
        const std::size_t desk = static_cast<std::size_t>(i) % 3;
        const Computer& x = *desks.all[desk];
        Write w{desk, "", "", {}, {}};
        switch (i % 3) {
            case 0:
                w.table = "patients";
                w.id = x.ok("create_patient",
                            {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Desk"}}}})["id"]
                           .get<std::string>();
                break;
            case 1:
                w.table = "services";
                w.id = x.ok("create_service", {{"input", {{"name", "Service " + std::to_string(i)}}}})["id"]
                           .get<std::string>();
                break;
            default:
                w.table = "payments";
                w.id = x.ok("add_payment",
                            {{"input", {{"invoice_id", invoice}, {"amount", 1}, {"payment_method", "cash"}}}})["id"]
                           .get<std::string>();
                break;
        }
        w.at = std::chrono::steady_clock::now();
        writes.push_back(std::move(w));
        look();
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto all_seen = [&] {
        for (const auto& w : writes)
            for (std::size_t d = 0; d < 3; ++d)
                if (d != w.desk && !w.seen[d]) return false;
        return true;
    };
    while (!all_seen() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        look();
    }
    std::vector<double> ms;
    std::size_t missing = 0;
    for (const auto& w : writes)
        for (std::size_t d = 0; d < 3; ++d) {
            if (d == w.desk) continue;
            if (!w.seen[d]) {
                ++missing;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(*w.seen[d] - w.at).count());
        }
    EXPECT_EQ(missing, 0u);
    ASSERT_FALSE(ms.empty());
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    ::testing::Test::RecordProperty("arrival_p50_ms", std::to_string(p50));
    ::testing::Test::RecordProperty("arrival_p99_ms", std::to_string(p99));
    std::cout << "[arrival] " << ms.size() << " arrivals: p50 " << p50 << " ms, p99 " << p99 << " ms" << std::endl;
}

// B edits three patients' cities offline while its clock runs five years
// ahead, then comes back with its clock right. The host refuses those edits;
// B lists them as stuck instead of letting their stamps beat every later edit
// of the others, takes A's later edit, and settles the other two as a person
// chooses: one sent again stamped now, one dropped for the practice's copy.
TEST(Computers, EditsStampedByAClockThatRanAheadAreListedAsStuckAndNoLongerBeatTheOtherDesks) {
    ThreeDesks desks;
    Computer& a = desks.a;
    Computer& b = desks.b;
    std::vector<std::string> patients;
    for (const char* name : {"Ana", "Blas", "Celia"})
        patients.push_back(
            a.ok("create_patient", {{"input", {{"first_name", name}, {"last_name", "Ruiz"}, {"city", "Lima"}}}})["id"]
                .get<std::string>());
    auto city_sql = [](const std::string& id) { return "SELECT city FROM patients WHERE id = '" + id + "'"; };
    for (const auto& id : patients)
        ASSERT_TRUE(desks.everywhere(city_sql(id), "Lima", 10s)) << desks.seen(city_sql(id));

    // Offline, its clock five years ahead.
    desks.practice.stop(1);
    const long long five_years_ms = 5LL * 365 * 24 * 3600 * 1000;
    launch(b, desks.practice.home.root(), desks.practice.targets,
           {{"TALVENORA_CLOCK_OFFSET_MS", std::to_string(five_years_ms)}});
    b.call("crypto_bootstrap");
    b.ok("switch_organization_database", {{"organizationId", kPractice}});
    for (const auto& id : patients) b.ok("update_patient", {{"id", id}, {"input", {{"city", "Cusco"}}}});
    ASSERT_EQ(number(b, "SELECT COUNT(*) FROM field_timestamps WHERE field_name = 'city' AND updated_at > '2030'"),
              "3");

    // Its clock right again, it reconnects: the host refuses the three and B
    // lists them with their fields and stamp.
    desks.practice.stop(1);
    desks.practice.restart(1);
    core::Json stuck;
    ASSERT_TRUE(draining_until(b, 60s,
                               [&] {
                                   stuck = b.ok("local_sync_stuck_changes")["stampedAhead"];
                                   return stuck.is_array() && stuck.size() == 3;
                               }))
        << stuck.dump()
        << number(b,
                  "SELECT group_concat(peer_device_id || ':' || entity_type || ':' || entity_id, ' ') FROM "
                  "sync_stuck_changes");
    for (const auto& entry : stuck) {
        EXPECT_EQ(entry["entityType"], "patient");
        EXPECT_EQ(entry["fields"], core::Json::array({"city"}));
        EXPECT_TRUE(entry["stampedAt"].get<std::string>() > "2030") << entry.dump();
    }
    EXPECT_NE(b.errors().find("more than 24 hours ahead of this computer's clock"), std::string::npos);
    for (const auto& id : patients) {
        EXPECT_EQ(number(a, city_sql(id)), "Lima");
        EXPECT_EQ(number(desks.c, city_sql(id)), "Lima");
    }

    // A later edit on A lands on B although B's refused stamp is newer.
    a.ok("update_patient", {{"id", patients[0]}, {"input", {{"city", "Quito"}}}});
    EXPECT_TRUE(desks.everywhere(city_sql(patients[0]), "Quito", 10s)) << desks.seen(city_sql(patients[0]));
    // and B's own later edit of that patient travels again.
    b.ok("update_patient", {{"id", patients[0]}, {"input", {{"city", "Arequipa"}}}});
    EXPECT_TRUE(desks.everywhere(city_sql(patients[0]), "Arequipa", 10s)) << desks.seen(city_sql(patients[0]));

    // A choice is a sentence away from a typo.
    EXPECT_TRUE(b.call("local_sync_resolve_stamped_ahead",
                       {{"entityType", "patient"}, {"entityId", patients[1]}, {"choice", "later"}})
                    .contains("error"));
    // Sent again stamped now: every desk takes B's city.
    EXPECT_EQ(b.ok("local_sync_resolve_stamped_ahead",
                   {{"entityType", "patient"}, {"entityId", patients[1]}, {"choice", "send_now"}}),
              core::Json({{"fields", {"city"}}}));
    EXPECT_TRUE(desks.everywhere(city_sql(patients[1]), "Cusco", 10s)) << desks.seen(city_sql(patients[1]));
    // Dropped: B takes the practice's city.
    EXPECT_EQ(b.ok("local_sync_resolve_stamped_ahead",
                   {{"entityType", "patient"}, {"entityId", patients[2]}, {"choice", "take_practice_copy"}}),
              core::Json({{"fields", {"city"}}}));
    EXPECT_TRUE(desks.everywhere(city_sql(patients[2]), "Lima", 20s)) << desks.seen(city_sql(patients[2]));

    // Nothing is left stuck once the practice's copy has come, and no stamp
    // of a field people edit lies ahead anywhere (the bookkeeping columns'
    // stamps stay home and are never read).
    EXPECT_TRUE(draining_until(b, 10s, [&] {
        return b.ok("local_sync_stuck_changes")["stampedAhead"] == core::Json::array();
    })) << b.ok("local_sync_stuck_changes").dump();
    const std::string ahead_sql =
        "SELECT COUNT(*) FROM field_timestamps WHERE updated_at > '2030' AND field_name NOT IN ('id', 'created_at', "
        "'updated_at')";
    EXPECT_TRUE(desks.everywhere(ahead_sql, "0", 10s)) << desks.seen(ahead_sql);
}

// B takes a payment offline while its clock runs five years ahead, then comes
// back with its clock right: the host refuses the payment and the invoice
// figures it moved. Taking the practice's copy of each listed entry removes
// the payment the practice never had, with the invoice re-derived from what
// is left, and B ends equal to the other two desks, also after a restart.
TEST(Computers, TakingThePracticesCopyOfAPaymentMadeAheadRemovesItAndLeavesTheInvoiceAsThePracticeHasIt) {
    ThreeDesks desks;
    Computer& a = desks.a;
    Computer& b = desks.b;
    const std::string patient =
        a.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"].get<std::string>();
    const core::Json line = {{"description", "Crown"}, {"quantity", 1}, {"unit_price", 100}};
    const std::string invoice =
        a.ok("create_invoice", {{"input", {{"patient_id", patient}, {"items", {line}}}}})["id"].get<std::string>();
    const std::string figures_sql =
        "SELECT CAST(COALESCE(amount_paid, 0) AS INTEGER) || '/' || status || '/' || "
        "COALESCE(is_deleted, 0) FROM invoices WHERE id = '" +
        invoice + "'";
    const std::string before = number(a, figures_sql);
    const std::string lines_sql = "SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + invoice + "'";
    ASSERT_TRUE(desks.everywhere(figures_sql, before, 10s)) << desks.seen(figures_sql);
    ASSERT_TRUE(desks.everywhere(lines_sql, "1", 10s)) << desks.seen(lines_sql);

    desks.practice.stop(1);
    const long long five_years_ms = 5LL * 365 * 24 * 3600 * 1000;
    launch(b, desks.practice.home.root(), desks.practice.targets,
           {{"TALVENORA_CLOCK_OFFSET_MS", std::to_string(five_years_ms)}});
    b.call("crypto_bootstrap");
    b.ok("switch_organization_database", {{"organizationId", kPractice}});
    const std::string payment =
        b.ok("add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 40}, {"payment_method", "cash"}}}})["id"]
            .get<std::string>();
    ASSERT_TRUE(number(b, figures_sql).starts_with("40/")) << number(b, figures_sql);

    desks.practice.stop(1);
    desks.practice.restart(1);
    core::Json stuck;
    auto listed = [&](const std::string& type) {
        return std::any_of(stuck.begin(), stuck.end(), [&](const core::Json& e) { return e["entityType"] == type; });
    };
    ASSERT_TRUE(draining_until(b, 60s, [&] {
        stuck = b.ok("local_sync_stuck_changes")["stampedAhead"];
        return stuck.is_array() && listed("payment") && listed("invoice");
    })) << stuck.dump();
    ASSERT_TRUE(eventually({&b}, 30s, [](const Computer& f) { return f.status().value("status", "") == "Connected"; }))
        << b.status().dump();

    EXPECT_EQ(number(b, lines_sql), "1");
    // The payment first: it is gone from B and the invoice's amount paid is
    // derived again without it, while the invoice's own stamped figures stay
    // listed for their own choice.
    b.ok("local_sync_resolve_stamped_ahead",
         {{"entityType", "payment"}, {"entityId", payment}, {"choice", "take_practice_copy"}});
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM payments WHERE id = '" + payment + "'"), "0");
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + payment + "'"), "0");
    EXPECT_TRUE(number(b, figures_sql).starts_with("0/")) << number(b, figures_sql);
    stuck = b.ok("local_sync_stuck_changes")["stampedAhead"];
    ASSERT_EQ(stuck.size(), 1u) << stuck.dump();
    EXPECT_EQ(stuck[0]["entityId"], invoice);
    b.ok("local_sync_resolve_stamped_ahead",
         {{"entityType", "invoice"}, {"entityId", invoice}, {"choice", "take_practice_copy"}});
    EXPECT_EQ(number(b, lines_sql), "1");
    // Listed, as waiting for the practice's copy, until that copy has come.
    stuck = b.ok("local_sync_stuck_changes")["stampedAhead"];
    EXPECT_TRUE(stuck == core::Json::array() || (stuck.size() == 1 && stuck[0]["awaitingPracticeCopy"] == true))
        << stuck.dump();
    EXPECT_TRUE(draining_until(b, 20s, [&] {
        return b.ok("local_sync_stuck_changes")["stampedAhead"] == core::Json::array();
    })) << b.ok("local_sync_stuck_changes").dump();
    EXPECT_TRUE(desks.everywhere(figures_sql, before, 10s)) << desks.seen(figures_sql);
    expect_same_tables(desks);

    // A restart lists nothing again and brings nothing back.
    desks.practice.stop(1);
    desks.practice.restart(1);
    ASSERT_TRUE(eventually({&b}, 60s, [](const Computer& f) { return f.status().value("status", "") == "Connected"; }))
        << b.status().dump();
    EXPECT_EQ(b.ok("local_sync_stuck_changes")["stampedAhead"], core::Json::array());
    EXPECT_EQ(number(b, "SELECT COUNT(*) FROM payments WHERE invoice_id = '" + invoice + "'"), "0");
    expect_same_tables(desks);
}

// A revoked computer is turned away at every try; it asks again ever less
// often (1 s doubling), so the host hears it only a handful of times a minute.
TEST(Computers, ARevokedFollowerBacksOffBetweenItsRefusedTries) {
    FakeCloud cloud;
    FakeAccountInput account;
    account.email = "owner@practice.test";
    account.password = "Practice8pass";
    account.first_name = "Ines";
    account.last_name = "Vega";
    const std::string owner = cloud.add_account(account);
    Practice practice(1, {{"TALVENORA_API_BASE_URL", cloud.url()}});
    Computer& host = practice.host();
    Computer& revoked = practice.all[1];
    host.ok("auth_me", {{"token", cloud.issue_tokens(owner).access_token}});
    host.ok("org_member_mirror_set", {{"members", core::Json::array({{{"qf_user_id", owner},
                                                                      {"email", "owner@practice.test"},
                                                                      {"display_name", "Ines Vega"},
                                                                      {"role", "owner"},
                                                                      {"status", "active"},
                                                                      {"sponsored", false},
                                                                      {"is_vip", false}}})}});
    practice.start();
    ASSERT_NE(revoked.line("[LocalSync] Snapshot imported: ", 60s), "");
    ASSERT_EQ(host.ok("local_sync_revoke_device", {{"deviceId", revoked.device_id}}), 1);
    ASSERT_NE(revoked.line("[LocalSync] Reconnecting in ", 20s), "");

    int tries = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (revoked.line("[LocalSync] Connecting to leader at ", left).empty()) break;
        ++tries;
        host.drain(10ms);
    }
    // 1, 2, 4, 8, 16 and 32 s apart (each within a quarter either way).
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 8);
    // It knows why: the host said it was revoked, its status says so, and
    // it refuses to send a change rather than answer ok.
    core::Json refused = revoked.status();
    EXPECT_TRUE(refused["last_error"].is_string() &&
                refused["last_error"].get<std::string>().starts_with("ADMISSION_REFUSED:revoked:"))
        << refused.dump();
    EXPECT_EQ(refused["status"], "Revoked") << refused.dump();
    const core::Json sent = revoked.call("local_sync_send_change", {{"deviceId", revoked.device_id},
                                                                    {"input",
                                                                     {{"entity_type", "patient"},
                                                                      {"entity_id", "p-1"},
                                                                      {"operation", "update"},
                                                                      {"data", "{}"},
                                                                      {"sync_version", 1}}}});
    EXPECT_EQ(sent.value("error", ""),
              "This computer was revoked from the practice's sync, so its changes are not sent. An owner or "
              "administrator can restore it on the device hosting sync.")
        << sent.dump();
    EXPECT_EQ(host.status()["admission_refusals"][0]["reason"], "revoked") << host.status().dump();
}

// The back-off of a refused computer (waits of 8 s and more) is not what
// brings it back: "Try again now" asks the host at once, and a restoration on
// the host reaches it within seconds.
TEST(Computers, ARestoredComputerIsBackWithinSecondsAndTryAgainNowAsksAtOnce) {
    FakeCloud cloud;
    FakeAccountInput account;
    account.email = "owner@practice.test";
    account.password = "Practice8pass";
    account.first_name = "Ines";
    account.last_name = "Vega";
    const std::string owner = cloud.add_account(account);
    Practice practice(1, {{"TALVENORA_API_BASE_URL", cloud.url()}});
    Computer& host = practice.host();
    Computer& revoked = practice.all[1];
    host.ok("auth_me", {{"token", cloud.issue_tokens(owner).access_token}});
    host.ok("org_member_mirror_set", {{"members", core::Json::array({{{"qf_user_id", owner},
                                                                      {"email", "owner@practice.test"},
                                                                      {"display_name", "Ines Vega"},
                                                                      {"role", "owner"},
                                                                      {"status", "active"},
                                                                      {"sponsored", false},
                                                                      {"is_vip", false}}})}});
    practice.start();
    ASSERT_NE(revoked.line("[LocalSync] Snapshot imported: ", 60s), "");
    ASSERT_EQ(host.ok("local_sync_revoke_device", {{"deviceId", revoked.device_id}}), 1);

    // The next back-off wait of at least `at_least` ms (0 when none came).
    auto wait_of_at_least = [&](long at_least) {
        for (;;) {
            const std::string line = revoked.line("[LocalSync] Reconnecting in ", 40s);
            if (line.empty()) return 0L;
            const long ms = std::stol(line);  // "<ms>ms (attempt <n>)"
            if (ms >= at_least) return ms;
        }
    };
    using Clock = std::chrono::steady_clock;
    const long first = wait_of_at_least(6000);
    ASSERT_GE(first, 6000);
    const auto pressed = Clock::now();
    EXPECT_EQ(revoked.ok("local_sync_retry_now"), true);
    ASSERT_NE(revoked.line("[LocalSync] Connecting to leader at ", 5s), "");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count(), first);
    // The host refuses it again: it is still revoked.
    EXPECT_NE(revoked.line("[LocalSync] Reconnecting in ", 10s), "");

    const long second = wait_of_at_least(6000);
    ASSERT_GE(second, 6000);
    const auto restored = Clock::now();
    host.ok("local_sync_unrevoke_device", {{"deviceId", revoked.device_id}});
    EXPECT_TRUE(eventually({&revoked}, 5s, [](const Computer& f) {
        const core::Json s = f.status();
        return s.value("status", "") == "Connected" && s["last_error"].is_null();
    })) << revoked.status().dump();
    const auto back_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored).count();
    EXPECT_LT(back_ms, second);
    std::cout << "[restored] back in " << back_ms << " ms (its back-off wait was " << second << " ms)" << std::endl;
    EXPECT_NE(revoked.line("[LocalSync] the device hosting sync restored this computer", 1s), "");
}

// The computer hosting among `desks`, once exactly one hosts and every other
// one follows it, connected; nullptr when that does not come within `limit`.
// Never two hosts: each look at the three that finds two fails the test.
Computer* settled_host(const std::vector<Computer*>& desks, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<core::Json> states;
        Computer* host = nullptr;
        int hosts = 0;
        for (Computer* x : desks) {
            states.push_back(x->status());
            if (states.back().value("is_leader", false)) {
                ++hosts;
                host = x;
            }
        }
        EXPECT_LE(hosts, 1) << "two hosts at once";
        bool settled = hosts == 1;
        for (std::size_t i = 0; settled && i < desks.size(); ++i)
            settled =
                desks[i] == host || (states[i].value("status", "") == "Connected" &&
                                     states[i].value("leader_device_id", core::Json()) == core::Json(host->device_id));
        if (settled) return host;
        std::this_thread::sleep_for(250ms);
    }
    return nullptr;
}

// The host of the three desks is killed outright: one of the other two takes
// over and admits the other, their writes cross, and the old host, back,
// follows whichever hosts; every table ends equal on the three.
void host_killed_while_two_desks_write(ThreeDesks& desks) {
    const std::string keys = "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0";
    ASSERT_TRUE(desks.everywhere(keys, "3", 30s)) << desks.seen(keys);

    ASSERT_EQ(::kill(desks.a.process->pid(), SIGKILL), 0);
    EXPECT_NE(desks.a.process->wait(10s), -1);
    desks.a.process.reset();
    const auto killed = std::chrono::steady_clock::now();

    Computer* host = settled_host({&desks.b, &desks.c}, 60s);
    ASSERT_NE(host, nullptr) << desks.b.status().dump() << "\n"
                             << desks.c.status().dump() << "\n"
                             << desks.b.errors() << desks.c.errors();
    std::cout
        << "[takeover] " << host->device_id.substr(0, 2) << " hosts, the other admitted, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
        << " ms after the kill" << std::endl;
    EXPECT_EQ(host->status()["admission_refusals"], core::Json::array()) << host->status().dump();

    // Both write at once; each write reaches the other.
    std::string on_b, on_c;
    std::thread from_c([&] {
        on_c = id_of(desks.c.ok("create_patient", {{"input", {{"first_name", "Ciro"}, {"last_name", "Paz"}}}}));
    });
    on_b = id_of(desks.b.ok("create_patient", {{"input", {{"first_name", "Bea"}, {"last_name", "Sol"}}}}));
    from_c.join();
    const std::string both = "SELECT COUNT(*) FROM patients WHERE id IN ('" + on_b + "', '" + on_c + "')";
    EXPECT_TRUE(eventually({&desks.b, &desks.c}, 10s, [&](const Computer& x) { return number(x, both) == "2"; }))
        << desks.seen(both);

    // The old host comes back, on its own data, and the three settle on one host.
    desks.practice.restart(0);
    EXPECT_NE(settled_host(desks.all, 60s), nullptr) << desks.a.status().dump() << "\n"
                                                     << desks.b.status().dump() << "\n"
                                                     << desks.c.status().dump();
    EXPECT_TRUE(desks.everywhere(both, "2", 30s)) << desks.seen(both);
    expect_same_tables(desks);
}

// Shared desks: every computer joined by invitation, none has a signed-in
// member, and the practice has no cloud account.
TEST(Computers, WhenTheHostOfSharedDesksIsKilledTheDeskThatTakesOverAdmitsTheOthers) {
    ThreeDesks desks;
    host_killed_while_two_desks_write(desks);
}

// Every computer has a member signed in, vouched for by the cloud.
TEST(Computers, WhenTheHostOfSignedInDesksIsKilledTheDeskThatTakesOverAdmitsTheOthers) {
    SignedInMembers members({"Ana", "Bea", "Ciro"});
    ThreeDesks desks(members.env());
    for (std::size_t i = 0; i < 3; ++i) members.sign_in(i, *desks.all[i]);
    const std::string vouched = "SELECT COUNT(*) FROM org_device_keys WHERE is_deleted = 0 AND user_id <> ''";
    ASSERT_TRUE(desks.everywhere(vouched, "3", 30s)) << desks.seen(vouched);
    host_killed_while_two_desks_write(desks);
}

// A write answered on a desk just before the program is told to stop is
// never lost: either it left before the stop (the change log marks it sent,
// and it reaches the other two desks), or the change log still holds it
// unsent and the desk's next start delivers it. Marked sent and nowhere else
// is the fault.
TEST(Computers, AWriteAnsweredJustBeforeTheProgramStopsReachesTheOtherDesks) {
    ThreeDesks desks;
    // Each follower's link seals with the practice's channel key, which came
    // with its snapshot just after the import (a change written before that
    // is kept in its change log until the key has come): a write of its own
    // has reached every desk.
    for (Computer* f : {&desks.b, &desks.c}) {
        const std::string probe =
            id_of(f->ok("create_patient", {{"input", {{"first_name", "Ida"}, {"last_name", "Paz"}}}}));
        const std::string there = "SELECT COUNT(*) FROM patients WHERE id = '" + probe + "'";
        ASSERT_TRUE(desks.everywhere(there, "1", 30s)) << desks.seen(there) << f->errors();
    }
    struct Case {
        const char* name;
        std::size_t desk;  // in the practice: 0 hosts
        int pause_ms;
    };
    // The host last: the others elect anew once it is gone.
    for (const Case& k :
         {Case{"a follower at once", 1, 0}, Case{"a follower after 100 ms", 1, 100}, Case{"the host at once", 0, 0}}) {
        SCOPED_TRACE(k.name);
        Computer& writer = desks.practice.all[k.desk];
        const std::string id =
            id_of(writer.ok("create_patient", {{"input", {{"first_name", "Eva"}, {"last_name", "Lara"}}}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(k.pause_ms));
        desks.practice.stop(k.desk);
        std::vector<Computer*> others;
        for (Computer* x : desks.all)
            if (x != &writer) others.push_back(x);
        const std::string there = "SELECT COUNT(*) FROM patients WHERE id = '" + id + "'";
        const std::string logged =
            "SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'patient' AND entity_id = '" + id + "'";
        // Read from the stopped desk's own file: what its change log says of
        // the write.
        ASSERT_NE(number(writer, logged), "0");
        const bool kept = number(writer, logged + " AND is_synced = 0") != "0";
        if (!kept) {
            EXPECT_TRUE(eventually(others, 10s, [&](const Computer& x) { return number(x, there) == "1"; }))
                << "marked sent on the stopped desk, yet " << number(*others[0], there) << " "
                << number(*others[1], there) << "\n"
                << writer.errors();
        } else {
            std::cout << "[stop] " << k.name << ": the write was kept for the next start" << std::endl;
        }
        if (k.desk == 0 && !kept) break;
        desks.practice.restart(k.desk);
        if (kept) {
            EXPECT_TRUE(desks.everywhere(there, "1", 60s)) << desks.seen(there) << "\n" << writer.errors();
        }
        if (k.desk == 0) break;
        ASSERT_TRUE(eventually({&writer}, 60s, [](const Computer& f) {
            return f.status().value("status", "") == "Connected";
        })) << writer.status().dump();
    }
}

}  // namespace
}  // namespace talvenora::testing
