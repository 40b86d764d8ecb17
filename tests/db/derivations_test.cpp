// The derivations the schema steps call: reserved quantities, planned
// quantities from their provenance, invoice money and withdrawal.
#include "billing/derivation.hpp"
#include "billing/money.hpp"
#include "db_fixture.hpp"
#include "inventory/reservations.hpp"
#include "visits/planned_quantity.hpp"

using namespace talvenora;
using namespace talvenora::db;
using namespace talvenora::db::testing;

namespace {

class DerivationTest : public DbTest {
protected:
    std::shared_ptr<Pool> pool;
    void SetUp() override {
        // Opens the database through the full opening routine rather than raw_pool, because the
        // tests need the finished tables. The rows added next are the patient and items that the
        // tests' own rows refer to.
        pool = open_database(std::nullopt, states, nullptr);
        pool->execute(R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
INSERT INTO inventory_items (id, name) VALUES ('i1', 'Gloves'), ('i2', 'Gauze');
)");
    }
    // Gives the first column of the first row, or -1 when there is no row, a value no test here
    // expects, so a missing row fails the comparison. It takes its own connection from the pool
    // while the test still holds another.
    double real(const std::string& sql) {
        auto c = pool->acquire();
        auto st = c->prepare(sql);
        return st.step() ? st.real(0) : -1;
    }
};

}  // namespace

// The reserve is summed per appointment as planned minus used, with a floor of zero for each. For
// i1 only a1 is scheduled, giving 5 - 2 = 3. For i2, a4 gives 2 - 6, held at 0, and a5 gives 4, so
// the total is 4; without the floor per appointment it would be 0.
TEST_F(DerivationTest, ReservedQuantityCountsOnlyOpenAppointments) {
    pool->execute(R"(
INSERT INTO appointments (id, patient_id, date, start_time, end_time, status) VALUES
    ('a1', 'p1', '2024-05-01', '09:00', '10:00', 'scheduled'),
    ('a2', 'p1', '2024-05-01', '09:00', '10:00', 'cancelled'),
    ('a3', 'p1', '2024-05-01', '09:00', '10:00', 'completed'),
    ('a4', 'p1', '2024-05-01', '09:00', '10:00', 'scheduled'),
    ('a5', 'p1', '2024-05-01', '09:00', '10:00', 'scheduled');
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES
    ('m1', 'a1', 'i1', 5), ('m2', 'a2', 'i1', 10), ('m3', 'a3', 'i1', 4),
    ('m4', 'a4', 'i2', 2), ('m5', 'a5', 'i2', 4);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used) VALUES
    ('u1', 'a1', 'i1', 2), ('u4', 'a4', 'i2', 6);
)");
    auto c = pool->acquire();
    inventory::recompute_reserved_quantity(*c, "i1");
    inventory::recompute_reserved_quantity(*c, "i2");
    EXPECT_DOUBLE_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'"), 3);  // 5 - 2
    EXPECT_DOUBLE_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i2'"),
                     4);  // a4 used more than planned
    // Every plan is now deleted, but the use of 2 on a1 remains. The result must be 0, not -2.
    c->execute("UPDATE appointment_materials_planned SET is_deleted = 1");
    inventory::recompute_reserved_quantity(*c, "i1");
    EXPECT_DOUBLE_EQ(real("SELECT reserved_quantity FROM inventory_items WHERE id = 'i1'"), 0);
}

// The planned quantity is the sum of the sources that are live and whose service line is shown.
// The call returns the item id when it changed the stored quantity, and nullopt when nothing had
// to change.
TEST_F(DerivationTest, PlannedQuantityFollowsVisibleProvenance) {
    pool->execute(R"(
INSERT INTO services (id, name) VALUES ('s1', 'Cleaning');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a1', 'p1', '2024-05-01', '09:00', '10:00');
INSERT INTO appointment_services (id, appointment_id, service_id) VALUES ('plain', 'a1', 's1'), ('sk-2', 'a1', 's1');
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl1', 'a1', 'i1', 1), ('pl2', 'a1', 'i1', 9);
INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, is_deleted) VALUES
    ('x1', 'a1', 'pl1', 'i1', 'manual', 'pl1', 2, 0),
    ('x2', 'a1', 'pl1', 'i1', 'service', 'plain', 3, 0),
    ('x3', 'a1', 'pl1', 'i1', 'service', 'sk-2', 10, 0),
    ('x4', 'a1', 'pl1', 'i1', 'manual', 'gone', 50, 1);
)");
    auto c = pool->acquire();
    // The creation-key line sk-2 is set aside behind its plain twin, so its
    // share does not count; the deleted row neither.
    EXPECT_EQ(visits::rederive_planned_quantity(*c, "pl1"), std::optional<std::string>("i1"));
    // Manual 2 plus service 3 replaces the stored 1; the 10 from sk-2 and the deleted 50 stay out.
    EXPECT_DOUBLE_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl1'"), 5);
    EXPECT_EQ(visits::rederive_planned_quantity(*c, "pl1"), std::nullopt);  // already in line
    // Once the plain twin is deleted, the creation-key line is shown and counts.
    c->execute("UPDATE appointment_services SET is_deleted = 1 WHERE id = 'plain'");
    EXPECT_EQ(visits::rederive_planned_quantity(*c, "pl1"), std::optional<std::string>("i1"));
    // The manual 2 stays, the 3 of the deleted plain line drops out and the 10 of sk-2 comes in,
    // so 5 becomes 2 + 10 = 12 plus nothing else only if x2 were excluded; the expected 15 shows
    // that its 3 still counts.
    EXPECT_DOUBLE_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl1'"), 15);
    // A plan without live provenance keeps its quantity.
    EXPECT_EQ(visits::rederive_planned_quantity(*c, "pl2"), std::nullopt);
    // No source row points to pl2, and that must not be read as a sum of zero.
    EXPECT_DOUBLE_EQ(real("SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl2'"), 9);
}

TEST(Money, CentsAndTotals) {
    using namespace billing;
    // 12.345 is 1234.5 cents, so the two directions part by one cent.
    EXPECT_EQ(amount_to_cents(12.345, TaxRounding::Down), 1234);
    EXPECT_EQ(amount_to_cents(12.345, TaxRounding::Up), 1235);
    EXPECT_EQ(amount_to_cents(-0.0, TaxRounding::Up), 0);
    // The pair is the digits and the number of decimal places: 1 and 7 for 0.0000001. A value such
    // as 1e40 does not fit in the 128-bit integer and gives nullopt.
    EXPECT_EQ(float_decimal_parts(0.0000001), (std::optional<std::pair<__int128, int>>({1, 7})));
    EXPECT_FALSE(float_decimal_parts(1e40));
    struct Case {
        // The rate is a percentage, while the discount is an amount of money: 50 less 80 ends at a
        // total of 0, not 10.
        double subtotal, rate, discount;
        std::optional<std::string> base, rounding;
        double tax, total;
    };
    // Tax is taken on the full subtotal unless the base is post_discount: (100 - 10) at 16% is
    // 14.4, for a total of 104.4. For 3.33 at 7.5% the tax is 0.24975, so up and nearest give 0.25
    // and down gives 0.24. The half cent of 0.10 at 5% goes up under nearest.
    const Case cases[] = {
        {100, 16, 0, std::nullopt, "nearest", 16, 116},
        {100, 16, 10, std::nullopt, "nearest", 16, 106},
        {100, 16, 10, "post_discount", "nearest", 14.4, 104.4},
        {3.33, 7.5, 0, std::nullopt, "up", 0.25, 3.58},
        {3.33, 7.5, 0, std::nullopt, "nearest", 0.25, 3.58},
        {3.33, 7.5, 0, std::nullopt, "down", 0.24, 3.57},
        {0.10, 5, 0, std::nullopt, "nearest", 0.01, 0.11},
        {0.10, 5, 0, std::nullopt, "down", 0, 0.10},
        {50, 0, 80, std::nullopt, "nearest", 0, 0},
        {19.99, 16, 0, std::nullopt, std::nullopt, 3.2, 23.19},
        {100, 16, 0, std::nullopt, "NEAREST", 16, 116},
    };
    for (const auto& c : cases) {
        auto [tax, total] = compute_invoice_totals(c.subtotal, c.rate, c.discount, c.base, c.rounding);
        EXPECT_DOUBLE_EQ(tax, c.tax) << c.subtotal << " " << c.rate << " " << c.rounding.value_or("none");
        EXPECT_DOUBLE_EQ(total, c.total) << c.subtotal << " " << c.rate << " " << c.rounding.value_or("none");
    }
    EXPECT_DOUBLE_EQ(effective_tax_rate(0.0, 16.0, 100, 0, std::nullopt), 16);
    // A stored rate of zero is worked out again from the tax amount over the taxed base: 16 / (100
    // - 20) is 20%. A stored rate other than zero, like the 8 below, wins over the amount.
    EXPECT_DOUBLE_EQ(effective_tax_rate(0.0, 16.0, 100, 20, std::string("post_discount")), 20);
    EXPECT_DOUBLE_EQ(effective_tax_rate(std::nullopt, std::nullopt, 100, 0, std::nullopt), 0);
    EXPECT_DOUBLE_EQ(effective_tax_rate(8.0, 99.0, 100, 0, std::nullopt), 8);
}

TEST_F(DerivationTest, WithdrawalFollowsLivePayments) {
    pool->execute(R"(
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, withdrawal, is_deleted) VALUES
    ('v1', 'N1', 'p1', 'paid', '2024-01-01', 2, 1),
    ('v2', 'N2', 'p1', 'draft', '2024-01-01', 2, 0),
    ('v3', 'N3', 'p1', 'sent', '2024-01-01', 1, 0),
    ('v4', 'N4', 'p1', 'sent', '2024-01-01', 0, 0);
INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay', 'v1', 5, '2024-01-02');
)");
    auto c = pool->acquire();
    // The result is the new deleted flag when it flips, otherwise nullopt. v1 has a live payment,
    // so it comes back as cancelled instead of staying deleted; v2 has none and is deleted.
    EXPECT_EQ(billing::derive_invoice_withdrawal(*c, "v1"), std::optional<bool>(false));  // revived
    EXPECT_EQ(billing::derive_invoice_withdrawal(*c, "v2"), std::optional<bool>(true));   // deleted
    EXPECT_EQ(billing::derive_invoice_withdrawal(*c, "v3"), std::nullopt);
    EXPECT_EQ(billing::derive_invoice_withdrawal(*c, "v4"), std::nullopt);
    auto st = c->prepare("SELECT id, status, is_deleted FROM invoices ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2));
    // v3 returned nullopt above and yet went from sent to cancelled, so nullopt does not mean that
    // the row was left alone.
    EXPECT_EQ(rows, (std::vector<std::string>{"v1|cancelled|0", "v2|cancelled|1", "v3|cancelled|0", "v4|sent|0"}));
}

TEST_F(DerivationTest, DerivationFailuresSayWhichInvoiceAndStep) {
    pool->execute(R"(
INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, withdrawal, is_deleted) VALUES
    ('v1', 'N1', 'p1', 'sent', '2024-01-01', 2, 0);
)");
    auto c = pool->acquire();
    // Compares the beginning only, so text that follows the expected part does not matter, and
    // prints the whole error on failure.
    auto starts_with = [](const std::string& text, const std::string& prefix) {
        return ::testing::AssertionResult(text.rfind(prefix, 0) == 0) << "error: " << text;
    };
    auto error_of = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const DbError& e) {
            return e.what();
        }
        // Matches none of the expected beginnings, so a call that does not throw fails its check
        // too.
        return "no error";
    };
    // Without its payments the withdrawal cannot tell whether the invoice stays live.
    c->execute("ALTER TABLE payments RENAME TO payments_gone");
    EXPECT_TRUE(starts_with(error_of([&] { billing::derive_invoice_withdrawal(*c, "v1"); }),
                            "deriving whether deleted invoice v1 stays live: no such table"));
    // The payments table is put back so that the next failure can come only from the table dropped
    // below.
    c->execute("ALTER TABLE payments_gone RENAME TO payments");
    c->execute("DROP TABLE legacy_invoice_rows");
    EXPECT_TRUE(starts_with(error_of([&] { billing::judge_old_invoices(*c); }),
                            "reading the old invoices to judge: no such table: legacy_invoice_rows"));
    // The table exists again, so reading succeeds, and the trigger aborts the first insert. This
    // moves the failure from the reading step to the writing step, where the message must name v1.
    c->execute(R"(CREATE TABLE legacy_invoice_rows (invoice_id TEXT PRIMARY KEY, lines_complete INTEGER NOT NULL,
                                       payments_complete INTEGER NOT NULL);
CREATE TRIGGER refuse_verdicts BEFORE INSERT ON legacy_invoice_rows BEGIN SELECT RAISE(ABORT, 'verdicts refused'); END;)");
    EXPECT_TRUE(starts_with(error_of([&] { billing::judge_old_invoices(*c); }),
                            "keeping the row coverage of invoice v1: verdicts refused"));
}
