/*
 * Runs the treatment commands against a database and checks their answers, the stored rows and the
 * derived figures: the procedure catalogue, the treatment items, their link to invoice lines and
 * the report. Each test starts from one patient, whose id the fixture keeps in pid and the helpers
 * put into their rows. Writes under test go through ok() or error(), while invoices, their lines
 * and payments are inserted by SQL. The invoice link is read in two ways, through the item list
 * and through the reader that billing uses, and both must agree. Rows pile up within a test, so
 * ids must differ from one step to the next.
 */
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "dental/invoice_link.hpp"
#include "dental_fixture.hpp"

namespace talvenora::testing {
namespace {

class Treatment : public DentalFixture {
protected:
    // The base set-up has to come first, because patient() is one of its helpers and writes
    // through what it prepares.
    void SetUp() override {
        DentalFixture::SetUp();
        pid = patient();
    }
    Json upsert(Json input) { return ok("upsert_dental_procedure", Json{{"input", input}}); }
    std::vector<std::string> procedure_names() {
        std::vector<std::string> names;
        for (const auto& p : ok("list_dental_procedures")) names.push_back(p["name"]);
        return names;
    }
    std::vector<std::string> item_ids() {
        std::vector<std::string> ids;
        for (const auto& i : ok("get_treatment_items", Json{{"patientId", pid}})) ids.push_back(i["id"]);
        return ids;
    }
    // Searches the patient's whole list, so a deleted item comes back as JSON null just as an
    // unknown id does.
    Json listed(const std::string& id) {
        for (const auto& i : ok("get_treatment_items", Json{{"patientId", pid}}))
            if (i["id"] == id) return i;
        return nullptr;
    }
    // An invoice written by SQL, as billing or another computer would leave it.
    void invoice(const std::string& id, const std::string& status, const std::string& currency = "MXN",
                 int withdrawal = 0, int deleted = 0) {
        // The currency text "NULL" is written without quotes and so becomes an SQL NULL, while a
        // blank such as "  " is quoted and stored as it is. The report test needs both.
        sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, currency, withdrawal, "
            "is_deleted) VALUES ('" +
            id + "', 'N-" + id + "', '" + pid + "', '" + status + "', '2030-01-01', " +
            (currency == "NULL" ? currency : "'" + currency + "'") + ", " + std::to_string(withdrawal) + ", " +
            std::to_string(deleted) + ")");
    }
    // The link to the treatment item is reference_id together with the item type
    // 'dental_treatment'. The creation time is a parameter so that a test can decide which of two
    // lines is the earlier one.
    void line(const std::string& id, const std::string& invoice_id, const std::string& item_id, double total,
              const std::string& created = "2030-01-01 10:00:00") {
        sql("INSERT INTO invoice_items (id, invoice_id, description, total, item_type, reference_id, created_at) "
            "VALUES ('" +
            id + "', '" + invoice_id + "', 'Filling', " + std::to_string(total) + ", 'dental_treatment', '" + item_id +
            "', '" + created + "')");
    }
    void payment(const std::string& invoice_id) {
        sql("INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay-" + invoice_id + "', '" +
            invoice_id + "', 10, '2030-01-01')");
    }
    std::string pid;
};

TEST_F(Treatment, ProcedureUpsertOverwritesEveryField) {
    // No id is sent, so a row with a new id of 36 characters is created.
    Json p = upsert({{"name", "Crown"},
                     {"code", "D2740"},
                     {"category", "prosthetic"},
                     {"default_cost", 300},
                     {"default_duration_min", 60},
                     {"sort_order", 4}});
    EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
    // Comparing the dumped text also pins the order of the keys and the number types: the cost
    // sent as 300 returns as 300.0, and is_active, which was not sent, returns as 1.
    EXPECT_EQ(p.dump(),
              "{\"id\":\"" + p["id"].get<std::string>() +
                  "\",\"code\":\"D2740\",\"name\":\"Crown\",\"category\":\"prosthetic\",\"default_cost\":300.0,"
                  "\"default_duration_min\":60,\"is_active\":1,\"sort_order\":4}");
    // With an id the same row is written again. The boolean false is answered as the integer 0.
    EXPECT_EQ(upsert({{"id", p["id"]}, {"name", "Crown"}, {"is_active", false}})["is_active"], 0);
    // A null is_active counts as not sent and gives 1, even though the row held 0. The fields left
    // out are cleared, not kept: the code D2740 and the cost 300 become null and sort_order falls
    // from 4 to 0.
    Json bare = upsert({{"id", p["id"]}, {"name", "Crown"}, {"is_active", nullptr}});
    EXPECT_TRUE(bare["code"].is_null());
    EXPECT_TRUE(bare["category"].is_null());
    EXPECT_TRUE(bare["default_cost"].is_null());
    EXPECT_TRUE(bare["default_duration_min"].is_null());
    EXPECT_EQ(bare["is_active"], 1);
    EXPECT_EQ(bare["sort_order"], 0);
    EXPECT_EQ(sql_int("SELECT sync_version FROM dental_procedures"), 4);  // 1 + one recorded write per upsert
    // The command answers is_active as 0 or 1 but takes a boolean alone, so a client cannot send
    // back an answer unchanged.
    EXPECT_EQ(
        error("upsert_dental_procedure", Json{{"input", {{"name", "X"}, {"is_active", 1}}}}),
        "invalid args `input` for command `upsert_dental_procedure`: invalid type: integer `1`, expected a boolean");
}

TEST_F(Treatment, CatalogueListsLiveProceduresBySortOrderThenName) {
    // Two procedures may share the code A1, and an inactive one is still listed; it is the delete
    // that takes a procedure out of the catalogue.
    upsert({{"name", "apex"}, {"code", "A1"}});
    upsert({{"name", "Zirconia crown"}, {"code", "A1"}, {"is_active", false}});
    upsert({{"name", "Bleaching"}, {"sort_order", -1}});
    Json retired = upsert({{"name", "Amalgam"}});
    ok("delete_dental_procedure", Json{{"id", retired["id"]}});
    // Bleaching leads with sort order -1. The other two tie at 0 and are compared by name with
    // case respected, so the capital Z comes before the small a.
    EXPECT_EQ(procedure_names(), (std::vector<std::string>{"Bleaching", "Zirconia crown", "apex"}));

    // The upsert of a retired id changes it but does not bring it back.
    EXPECT_EQ(upsert({{"id", retired["id"]}, {"name", "Amalgam filling"}})["name"], "Amalgam filling");
    EXPECT_EQ(procedure_names().size(), 3u);
    EXPECT_EQ(error("delete_dental_procedure", Json{{"id", "never"}}), kNoRows);
}

TEST_F(Treatment, ItemsAreStoredAsSentAndListedInSequence) {
    // A patient is all an item needs. The status defaults to "planned" and the other fields
    // checked here stay null.
    Json bare = ok("add_treatment_item", Json{{"input", {{"patient_id", pid}}}});
    EXPECT_EQ(bare.size(), 11u);
    EXPECT_EQ(bare["status"], "planned");
    EXPECT_TRUE(bare["cost"].is_null());
    EXPECT_TRUE(bare["sequence"].is_null());
    EXPECT_TRUE(bare["invoice_item_id"].is_null());

    // An unknown patient is refused in words meant for the user, and the count below shows that no
    // row was left.
    EXPECT_EQ(error("add_treatment_item", Json{{"input", {{"patient_id", "nobody"}}}}),
              "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
              "and try again.");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_treatment_items"), 1);

    // There is no WHERE because the bare item is the one row so far. It gets the earliest creation
    // time but sequence 2, so the sequence has to outrank the time.
    sql("UPDATE dental_treatment_items SET sequence = 2, created_at = '2030-01-01 00:00:00'");
    const std::string first = item(pid, {{"sequence", 1}});
    const std::string tied = item(pid, {{"sequence", 1}});
    const std::string unsequenced = item(pid);
    sql("UPDATE dental_treatment_items SET created_at = '2030-01-02' WHERE id = '" + first + "'");
    sql("UPDATE dental_treatment_items SET created_at = '2030-01-03' WHERE id = '" + tied + "'");
    // An item without a sequence sorts before those that have one. The two with sequence 1 follow
    // by creation time, 2 January before 3 January, and the bare item with sequence 2 is last.
    EXPECT_EQ(item_ids(), (std::vector<std::string>{unsequenced, first, tied, bare["id"]}));
}

TEST_F(Treatment, ListingNamesRetiredProcedures) {
    Json proc = upsert({{"name", "Inlay"}, {"default_cost", 80.5}});
    const std::string with_proc = item(pid, {{"procedure_id", proc["id"]}, {"cost", 90}});
    const std::string without = item(pid);
    // The procedure is deleted after the item refers to it, and the item must keep showing its
    // name, now marked as retired.
    ok("delete_dental_procedure", Json{{"id", proc["id"]}});
    Json a = listed(with_proc);
    EXPECT_EQ(a.size(), 13u);
    EXPECT_EQ(a["procedure_name"], "Inlay");
    EXPECT_EQ(a["procedure_retired"], true);
    // The item's own cost of 90 is listed, not the procedure's default of 80.5, and it is a real
    // number even when sent as an integer.
    EXPECT_EQ(a["cost"].dump(), "90.0");
    EXPECT_TRUE(listed(without)["procedure_name"].is_null());
    EXPECT_EQ(listed(without)["procedure_retired"], false);
}

TEST_F(Treatment, AnyStatusTextIsStored) {
    const std::string id = item(pid);
    // There is no fixed list of statuses: "Completed" keeps its capital and "on hold" its space.
    // The report, however, counts exact lower-case names.
    for (const char* status : {"approved", "Completed", "on hold"}) {
        EXPECT_EQ(ok("update_treatment_item_status", Json{{"id", id}, {"status", status}}), nullptr);
        EXPECT_EQ(listed(id)["status"], status);
    }
    EXPECT_EQ(error("update_treatment_item_status", Json{{"id", "never"}, {"status", "approved"}}), kNoRows);
    ok("delete_treatment_item", Json{{"id", id}});
    EXPECT_TRUE(item_ids().empty());
    EXPECT_EQ(error("delete_treatment_item", Json{{"id", "never"}}), kNoRows);
}

TEST_F(Treatment, InvoiceLinkFollowsWhetherTheInvoiceStillCounts) {
    // The setup receives the id of a new item and gives it an invoice history; expected is the
    // line id the item should then show, or null when it may be billed again.
    struct Case {
        const char* name;
        std::function<void(const std::string& item)> setup;
        Json expected;
    };
    const Case cases[] = {
        {"open invoice",
         [&](const std::string& i) {
             invoice("a1", "sent");
             line("l-a1", "a1", i, 10);
         },
         "l-a1"},
        {"cancelled without payment",
         [&](const std::string& i) {
             invoice("a2", "cancelled");
             line("l-a2", "a2", i, 10);
         },
         nullptr},
        {"cancelled with payment",
         [&](const std::string& i) {
             invoice("a3", "cancelled");
             line("l-a3", "a3", i, 10);
             payment("a3");
         },
         "l-a3"},
        {"withdrawn",
         [&](const std::string& i) {
             invoice("a4", "sent", "MXN", 1);
             line("l-a4", "a4", i, 10);
         },
         nullptr},
        {"deleted invoice",
         [&](const std::string& i) {
             invoice("a5", "sent", "MXN", 0, 1);
             line("l-a5", "a5", i, 10);
         },
         nullptr},
        {"deleted line",
         [&](const std::string& i) {
             invoice("a6", "sent");
             line("l-a6", "a6", i, 10);
             sql("UPDATE invoice_items SET is_deleted = 1 WHERE id = 'l-a6'");
         },
         nullptr},
        {"line missing on this computer",
         [&](const std::string& i) {
             // No invoice_items row has this id, so nothing shows that the line was cancelled or
             // deleted, and the stored link is kept.
             sql("UPDATE dental_treatment_items SET invoice_item_id = 'l-elsewhere' WHERE id = '" + i + "'");
         },
         "l-elsewhere"},
        {"stored link to a line without reference",
         [&](const std::string& i) {
             invoice("a8", "sent");
             sql("INSERT INTO invoice_items (id, invoice_id, description, item_type) VALUES ('l-a8', 'a8', 'x', "
                 "'service')");
             // This line has no reference_id, so the link stored on the item is the one thing that
             // connects them.
             sql("UPDATE dental_treatment_items SET invoice_item_id = 'l-a8' WHERE id = '" + i + "'");
         },
         "l-a8"},
        {"two lines, the earlier wins",
         [&](const std::string& i) {
             invoice("a9", "sent");
             // The later line is inserted first, so insertion order cannot give the right answer
             // by chance. The two times are also written in different forms, one with T and Z and
             // one with a space.
             line("l-a9-late", "a9", i, 10, "2030-01-02T00:00:00Z");
             line("l-a9-early", "a9", i, 10, "2030-01-01 12:00:00");
         },
         "l-a9-early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = item(pid);
        c.setup(id);
        EXPECT_EQ(listed(id)["invoice_item_id"], c.expected);
        // Billing reads the same value through the exported reader.
        auto conn = pool().acquire();
        // Despite its name the clause is used as a column: it yields the line id or NULL. Its
        // argument must match the table alias in FROM, here ti.
        auto st = conn->prepare("SELECT ti.id, ti.tooth_fdi, ti.cost, " + dental::invoice_still_counts_clause("ti") +
                                " AS invoice_item_id, NULL AS proc_name, NULL AS proc_default_cost "
                                "FROM dental_treatment_items ti WHERE ti.id = ?");
        st.bind(1, id);
        ASSERT_TRUE(st.step());
        auto billable = dental::read_billable_treatment_item(st);
        EXPECT_EQ(billable.invoice_item_id ? Json(*billable.invoice_item_id) : Json(nullptr), c.expected);
    }
    // The alias becomes part of the SQL text, where it cannot be bound as a parameter, so text
    // like this throws before any statement is built.
    EXPECT_THROW(dental::invoice_still_counts_clause("t; DROP TABLE x"), std::invalid_argument);
}

TEST_F(Treatment, ReportCountsLiveItemsAndBillsPerCurrency) {
    Json empty = ok("get_dental_report");
    // With no items the acceptance rate is 0.0 and not the result of dividing by zero, and the
    // values are real numbers even when nothing was summed.
    EXPECT_EQ(empty.dump(),
              "{\"planned_count\":0,\"approved_count\":0,\"completed_count\":0,\"cancelled_count\":0,"
              "\"planned_value\":0.0,\"approved_value\":0.0,\"completed_value\":0.0,\"acceptance_rate\":0.0,"
              "\"billed_totals\":[]}");

    auto with_status = [&](const std::string& patient_id, const char* status, Json cost) {
        const std::string id = item(patient_id, {{"cost", cost}});
        ok("update_treatment_item_status", Json{{"id", id}, {"status", status}});
        return id;
    };
    with_status(pid, "planned", 100);
    with_status(pid, "approved", 50.5);
    with_status(pid, "completed", 20);
    // A completed item without a cost is counted but adds no value: the report shows 2 completed
    // with a value of 20.
    with_status(pid, "completed", nullptr);
    with_status(pid, "cancelled", 999);
    // The capital A keeps this item out of every count, so approved stays at 1 and 50.5.
    with_status(pid, "Approved", 7);
    const std::string deleted = with_status(pid, "planned", 1000);
    ok("delete_treatment_item", Json{{"id", deleted}});
    const std::string gone_patient = patient("Gone");
    // The items of a deleted patient leave the report although they were not deleted themselves,
    // so these 500 must not appear.
    with_status(gone_patient, "approved", 500);
    ok("delete_patient", Json{{"id", gone_patient}});

    invoice("eur", "sent", "EUR");
    invoice("usd", "paid", "USD");
    // The currency is trimmed and put in upper case before grouping, so "usd " joins "USD": 10 +
    // 5.25 = 15.25.
    invoice("usd2", "sent", "usd ");
    // A missing and a blank currency form one group under null: 3 + 4 = 7.
    invoice("none", "sent", "NULL");
    invoice("blank", "sent", "  ");
    invoice("void", "cancelled", "EUR");
    line("l1", "eur", deleted, 40);  // a deleted item's line still counts
    // No item has the id x. Billed totals come from the invoice lines and do not need the item to
    // exist.
    line("l2", "usd", "x", 10);
    line("l3", "usd2", "x", 5.25);
    line("l4", "none", "x", 3);
    line("l5", "blank", "x", 4);
    line("l6", "void", "x", 100);
    payment("void");  // a payment does not bring a cancelled invoice into revenue

    Json r = ok("get_dental_report");
    EXPECT_EQ(r["planned_count"], 1);
    EXPECT_EQ(r["approved_count"], 1);
    EXPECT_EQ(r["completed_count"], 2);
    EXPECT_EQ(r["cancelled_count"], 1);
    EXPECT_DOUBLE_EQ(r["planned_value"].get<double>(), 100);
    EXPECT_DOUBLE_EQ(r["approved_value"].get<double>(), 50.5);
    EXPECT_DOUBLE_EQ(r["completed_value"].get<double>(), 20);
    // Approved and completed items over those plus the planned one: (1 + 2) / (1 + 1 + 2) = 0.75.
    // Counting the cancelled item as well would give 0.6.
    EXPECT_DOUBLE_EQ(r["acceptance_rate"].get<double>(), 0.75);
    EXPECT_EQ(r["billed_totals"].dump(),
              "[{\"currency\":\"EUR\",\"amount\":40.0},{\"currency\":\"USD\",\"amount\":15.25},"
              "{\"currency\":null,\"amount\":7.0}]");
}

}  // namespace
}  // namespace talvenora::testing
