// The billing page's ledger read: one page of rows with the figures of all of
// them, computed by the core over a small ledger with two currencies, a
// visit billed twice, money held by cancelled invoices and a removed patient.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "billing/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class LedgerPage : public BillingFixture {
protected:
    void SetUp() override {
        BillingFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p2', 'Bruno', 'Díaz'), ('p3', 'Carla', "
            "'Gómez')");
        a = make("a", "p1", 100, "MXN", true);
        pay_with(a, 40, "cash");
        b = make("b", "p1", 50, "USD", true);
        pay_with(b, 50, "card");
        make("c", "p2", 30, "MXN", false);
        d = make("d", "p2", 70, "MXN", true);
        e = make("e", "p1", 70, "MXN", true);
        appointment("ap1");
        sql("UPDATE invoices SET appointment_id = 'ap1' WHERE id IN ('" + d + "', '" + e + "')");
        f = make("f", "p1", 20, "MXN", true);
        pay_with(f, 20, "cash");
        g = make("g", "p3", 60, "MXN", true);
        pay_with(g, 60, "transfer");
        // Overpaid by five (a credit), with no payment row behind it.
        make("h", "p2", 10, "MXN", true);
        sql("UPDATE invoices SET amount_paid = 15, status = 'paid' WHERE id = '" + ids["h"] + "'");
        sql("UPDATE invoices SET status = 'cancelled' WHERE id IN ('" + f + "', '" + g + "')");
        sql("UPDATE invoices SET issue_date = '2025-01-10' WHERE id = '" + a + "'");
        sql("UPDATE patients SET is_deleted = 1 WHERE id = 'p3'");
    }

    // An invoice of one line, created at a minute of its own (later letters later).
    std::string make(const std::string& tag, const std::string& patient, double price, const std::string& currency,
                     bool issued) {
        Json in = {
            {"patient_id", patient}, {"items", {line("Visit", 1, price)}}, {"tax_rate", 0}, {"currency", currency}};
        Json inv = ok("create_invoice", {{"input", in}});
        const std::string id = inv["id"].get<std::string>();
        if (issued) ok("finalize_invoice", {{"id", id}});
        sql("UPDATE invoices SET created_at = '2025-03-14T12:0" + std::to_string(tag[0] - 'a') + ":00Z' WHERE id = '" +
            id + "'");
        ids[tag] = id;
        numbers[id] = inv["invoice_number"].get<std::string>();
        return id;
    }
    void pay_with(const std::string& id, double amount, const std::string& method) {
        ok("add_payment", {{"input", {{"invoice_id", id}, {"amount", amount}, {"payment_method", method}}}});
    }
    std::vector<std::string> row_numbers(const Json& page) {
        std::vector<std::string> out;
        for (const auto& r : page["rows"]) out.push_back(r["invoice"]["invoice_number"].get<std::string>());
        return out;
    }
    std::string n(const std::string& tag) { return numbers[ids[tag]]; }
    static std::map<std::string, double> by_currency(const Json& list) {
        std::map<std::string, double> out;
        for (const auto& t : list) out[t["currency"].get<std::string>()] = t["amount"].get<double>();
        return out;
    }

    std::string a, b, d, e, f, g;
    std::map<std::string, std::string> ids, numbers;
};

TEST_F(LedgerPage, CardsTotalsAndWarningsCoverEveryRowWhateverThePageShows) {
    Json page = ok("get_invoice_ledger", {{"limit", 2}});
    EXPECT_EQ(page["counts"], Json({{"total", 7}, {"drafts", 1}, {"pending", 3}, {"paid", 2}, {"cancelled", 1}}));
    EXPECT_EQ(page["matching"], 7);
    // Newest first, two of them; each row is what get_invoice answers for it.
    EXPECT_EQ(row_numbers(page), (std::vector<std::string>{n("h"), n("f")}));
    EXPECT_EQ(page["rows"][1], ok("get_invoice", {{"id", f}}));
    const Json& all = page["all"];
    using Totals = std::map<std::string, double>;
    EXPECT_EQ(by_currency(all["billed"]), (Totals{{"MXN", 280}, {"USD", 50}}));
    // The removed patient's payment counts only here; the cancelled one's too.
    EXPECT_EQ(by_currency(all["collected"]), (Totals{{"MXN", 120}, {"USD", 50}}));
    EXPECT_EQ(by_currency(all["outstanding"]), (Totals{{"MXN", 230}, {"USD", 0}}));
    EXPECT_EQ(by_currency(all["credit"]), (Totals{{"MXN", 5}, {"USD", 0}}));
    EXPECT_EQ(page["duplicates"], Json::array({Json::array({n("e"), n("d")})}));
    EXPECT_EQ(page["cancelled_with_money"], Json::array({n("f")}));
    EXPECT_EQ(page["removed_cancelled_with_money"],
              Json::array({{{"invoice_number", n("g")}, {"patient_name", "Carla Gómez"}}}));
    EXPECT_EQ(page["methods"], Json::array({"card", "cash"}));
    // The next page goes on where the first stopped; past the end is empty.
    EXPECT_EQ(row_numbers(ok("get_invoice_ledger", {{"limit", 5}, {"offset", 2}})),
              (std::vector<std::string>{n("e"), n("d"), n("c"), n("b"), n("a")}));
    EXPECT_EQ(ok("get_invoice_ledger", {{"limit", 5}, {"offset", 7}})["rows"], Json::array());
    EXPECT_EQ(error("get_invoice_ledger", {{"limit", -1}}), "The page's limit and offset must not be negative.");
}

TEST_F(LedgerPage, FiltersKeepTheRowsAndTheirTotals) {
    struct Case {
        Json args;
        std::vector<std::string> tags;
    };
    const std::vector<Case> cases = {
        {{{"search", " DÍAZ "}}, {"h", "d", "c"}},
        {{{"search", n("b").substr(n("b").size() - 4)}}, {"b"}},
        {{{"search", "%"}}, {}},
        {{{"status", "paid"}}, {"h", "b"}},
        {{{"status", "all"}}, {"h", "f", "e", "d", "c", "b", "a"}},
        {{{"method", "card"}}, {"b"}},
        {{{"dateTo", "2025-01-31"}}, {"a"}},
        {{{"dateFrom", "2025-02-01"}, {"patientId", "p1"}}, {"f", "e", "b"}},
    };
    for (const auto& c : cases) {
        Json args = c.args;
        args["limit"] = 25;
        Json page = ok("get_invoice_ledger", args);
        std::vector<std::string> want;
        for (const auto& t : c.tags) want.push_back(n(t));
        EXPECT_EQ(row_numbers(page), want) << c.args.dump();
        EXPECT_EQ(page["matching"], c.tags.size()) << c.args.dump();
        EXPECT_EQ(page["counts"]["total"], 7) << c.args.dump();
    }
    // The shown totals follow the filter: Bruno's three invoices.
    Json shown = ok("get_invoice_ledger", {{"limit", 1}, {"search", "bruno"}})["shown"];
    using Totals = std::map<std::string, double>;
    EXPECT_EQ(by_currency(shown["billed"]), (Totals{{"MXN", 110}}));
    EXPECT_EQ(by_currency(shown["collected"]), (Totals{{"MXN", 0}}));
    EXPECT_EQ(by_currency(shown["outstanding"]), (Totals{{"MXN", 100}}));
    EXPECT_EQ(by_currency(shown["credit"]), (Totals{{"MXN", 5}}));
    // A removed patient's invoice found by the filter counts in Collected only.
    shown = ok("get_invoice_ledger", {{"limit", 1}, {"search", "carla"}})["shown"];
    EXPECT_EQ(by_currency(shown["collected"]), (Totals{{"MXN", 60}}));
    EXPECT_EQ(shown["billed"], Json::array());
}

}  // namespace
}  // namespace talvenora::testing
