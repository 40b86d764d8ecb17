// Figures past the largest the system keeps are refused, naming the field,
// before anything is written: invoices, payments, stock movements, lots,
// purchase orders, service prices and materials, through the real dispatcher.
#include <gtest/gtest.h>

#include "billing/fixture.hpp"
#include "billing/ledger.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Sends oversized figures through the commands and compares both the refusal text and a one-line
// snapshot of the tables with what they should be. SetUp seeds the rows that edits, movements and
// payments need, and their ids stay in the fixture's fields for the tests to use. The first test
// holds one snapshot against the state after each refused call, the second uses figures exactly at
// the limits and then steps one past them, and the third tries one payment key on two invoices.
// Amounts are held to 1e12 and quantities to 1e9.
class Bounds : public BillingFixture {
protected:
    // The base SetUp has to come first, because the commands below need its database and its
    // patient p1. The lot comes after lot_item_ because it is created with that item's id.
    void SetUp() override {
        BillingFixture::SetUp();
        // The 5 in stock lets a movement of 1e9, itself within the limit, fail on its result: 5 +
        // 1000000000 = 1000000005.
        item_ = ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 5}}}})["id"];
        lot_item_ = ok("create_inventory_item", {{"input", {{"name", "Resin"}, {"quantity_in_stock", 0}}}})["id"];
        lot_ = ok("create_inventory_lot",
                  {{"input", {{"item_id", lot_item_}, {"lot_number", "L1"}, {"quantity", 0}}}})["id"];
        service_ = ok("create_service", {{"input", {{"name", "Cleaning"}, {"base_price", 40}}}})["id"];
        // 6e11 fits under the 1e12 subtotal limit once but not twice, so adding a second such line
        // must be refused at 1200000000000.
        invoice_ = invoice({line("Crown", 1, 6e11)});
    }
    // Everything a refused call could have written.
    std::string written() {
        // In SQL, joining text with a NULL gives NULL, and group_concat over no rows is NULL. The
        // item, lot, service and invoice seeded by SetUp therefore have to exist, or the whole
        // snapshot would lose its value. Counts reveal added rows, while the joined quantities,
        // prices and invoice totals reveal edits to existing ones.
        return sql_text(
            "SELECT (SELECT COUNT(*) FROM invoices) || '/' || (SELECT COUNT(*) FROM invoice_items) || '/' || "
            "(SELECT COUNT(*) FROM payments) || '/' || (SELECT group_concat(quantity_in_stock) FROM inventory_items) "
            "|| '/' || (SELECT COUNT(*) FROM inventory_transactions) || '/' || (SELECT group_concat(quantity) FROM "
            "inventory_lots) || '/' || (SELECT COUNT(*) FROM inventory_items) || '/' || (SELECT COUNT(*) FROM "
            "purchase_orders) || '/' || (SELECT group_concat(base_price) FROM services) || '/' || (SELECT COUNT(*) "
            "FROM services) || '/' || (SELECT COUNT(*) FROM service_materials) || '/' || (SELECT subtotal || ':' || "
            "total FROM invoices WHERE id = '" +
            invoice_ + "')");
    }
    // Builds an order of a single line for item_, so that only the quantity and the cost vary
    // between cases.
    Json po(double quantity, double unit_cost) {
        return {{"input", {{"lines", {{{"item_id", item_}, {"quantity", quantity}, {"unit_cost", unit_cost}}}}}}};
    }

    // Googletest builds a fresh fixture object for each test, so these ids belong to the rows of
    // the running test alone.
    std::string item_, lot_item_, lot_, service_, invoice_;
};

// Some cases break a limit only in combination: a quantity of 1e6 and a price of 1e7 are each
// allowed, but their product of 1e13 is not. The negative order figures get a different message
// from the oversized ones.
TEST_F(Bounds, FiguresPastTheLimitsAreRefusedByNameAndNothingIsWritten) {
    // Counted in cents this price is 9.3e18, more than the roughly 9.22e18 a signed 64-bit integer
    // can hold, so the check has to work on the figure before any such conversion.
    const Json big_line = Json::array({line("Implant", 1, 9.3e16)});
    // The refusal is compared whole, which pins the field's name, the limit and the printed
    // figure. For -1e308 the text is a 1 and 308 zeros: the nearest double is not exactly that
    // number, so the message pads the short decimal form instead of printing the binary value's
    // digits.
    struct Case {
        const char* what;
        const char* command;
        Json args;
        std::string refusal;
    } cases[] = {
        {"invoice unit price",
         "create_invoice",
         {{"input", {{"patient_id", "p1"}, {"items", big_line}, {"tax_rate", 16}}}},
         "Item unit price must be at most 1000000000000 (got 93000000000000000)."},
        {"invoice quantity",
         "create_invoice",
         {{"input", {{"patient_id", "p1"}, {"items", {line("Gloves", 2e9, 1)}}}}},
         "Item quantity must be at most 1000000000 (got 2000000000)."},
        {"invoice line amount",
         "create_invoice",
         {{"input", {{"patient_id", "p1"}, {"items", {line("Gloves", 1e6, 1e7)}}}}},
         "Item amount must be at most 1000000000000 (got 10000000000000)."},
        {"invoice subtotal",
         "create_invoice",
         {{"input", {{"patient_id", "p1"}, {"items", {line("A", 1, 6e11), line("B", 1, 6e11)}}}}},
         "Invoice subtotal must be at most 1000000000000 (got 1200000000000)."},
        {"invoice discount",
         "create_invoice",
         {{"input", {{"patient_id", "p1"}, {"items", {line("A", 1, 10)}}, {"discount_amount", 1e20}}}},
         "Discount must be at most 1000000000000 (got 100000000000000000000)."},
        {"a line added past the invoice's limit",
         "add_invoice_item",
         {{"invoiceId", invoice_}, {"input", {{"description", "B"}, {"quantity", 1}, {"unit_price", 6e11}}}},
         "Invoice subtotal must be at most 1000000000000 (got 1200000000000)."},
        {"payment",
         "add_payment",
         {{"input", {{"invoice_id", invoice_}, {"amount", 1e13}, {"payment_method", "cash"}}}},
         "Payment amount must be at most 1000000000000 (got 10000000000000)."},
        {"stock movement",
         "adjust_stock",
         {{"input", {{"item_id", item_}, {"transaction_type", "add"}, {"quantity", 1e20}}}},
         "Quantity must be at most 1000000000 (got 100000000000000000000)."},
        {"stock a movement would reach",
         "adjust_stock",
         {{"input", {{"item_id", item_}, {"transaction_type", "add"}, {"quantity", 1e9}}}},
         "Resulting stock must be at most 1000000000 (got 1000000005)."},
        {"new item's stock",
         "create_inventory_item",
         {{"input", {{"name", "X"}, {"quantity_in_stock", 1e10}}}},
         "Initial quantity must be at most 1000000000 (got 10000000000)."},
        {"new item's cost",
         "create_inventory_item",
         {{"input", {{"name", "X"}, {"cost_per_unit", 1e15}}}},
         "Cost per unit must be at most 1000000000000 (got 1000000000000000)."},
        {"new lot",
         "create_inventory_lot",
         {{"input", {{"item_id", lot_item_}, {"lot_number", "L2"}, {"quantity", 1e10}}}},
         "Lot quantity must be at most 1000000000 (got 10000000000)."},
        {"lot edit",
         "update_inventory_lot",
         {{"id", lot_}, {"input", {{"quantity", 1e10}}}},
         "Lot quantity must be at most 1000000000 (got 10000000000)."},
        {"negative order quantity", "create_purchase_order", po(-3, 1),
         "Quantity ordered must be a finite, non-negative number (got -3)."},
        {"negative order cost", "create_purchase_order", po(3, -1e308),
         "Unit cost must be a finite, non-negative number (got -1" + std::string(308, '0') + ")."},
        {"order quantity", "create_purchase_order", po(2e9, 1),
         "Quantity ordered must be at most 1000000000 (got 2000000000)."},
        {"order line amount", "create_purchase_order", po(1e6, 1e7),
         "Order line amount must be at most 1000000000000 (got 10000000000000)."},
        {"service price",
         "create_service",
         {{"input", {{"name", "Gold"}, {"base_price", 1e13}}}},
         "Base price must be at most 1000000000000 (got 10000000000000)."},
        {"service price edit",
         "update_service",
         {{"id", service_}, {"input", {{"base_price", 1e13}}}},
         "Base price must be at most 1000000000000 (got 10000000000000)."},
        {"service material",
         "add_service_material",
         {{"input", {{"service_id", service_}, {"item_id", item_}, {"quantity_needed", 1e10}}}},
         "Quantity needed must be at most 1000000000 (got 10000000000)."},
    };
    // Taken once, since no case may change anything. If one does write, the comparisons after it
    // can fail as well, so the first failure reported points to the cause.
    const std::string before = written();
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args), c.refusal) << c.what;
        EXPECT_EQ(written(), before) << c.what << " wrote something";
    }
}

TEST_F(Bounds, FiguresAtTheLimitsAreKeptExactly) {
    // The largest amount in one line, at 16 % tax: the cents neither wrap nor clamp.
    Json inv = ok("create_invoice",
                  {{"input", {{"patient_id", "p1"}, {"items", {line("Surgery", 1, 1e12)}}, {"tax_rate", 16}}}});
    EXPECT_EQ(inv["subtotal"], 1e12);
    EXPECT_EQ(inv["tax_amount"], 1.6e11);
    EXPECT_EQ(inv["total"], 1.16e12);
    ok("finalize_invoice", {{"id", inv["id"]}});
    // Reads the invoice again after finalizing, so the large total is checked as stored and not
    // just as first answered.
    EXPECT_EQ(ok("get_invoice", {{"id", inv["id"]}})["invoice"]["total"], 1.16e12);

    // Stock up to the largest quantity, and no further.
    ok("adjust_stock", {{"input", {{"item_id", item_}, {"transaction_type", "add"}, {"quantity", 1e9 - 5}}}});
    EXPECT_EQ(ok("get_inventory_item", {{"id", item_}})["quantity_in_stock"], 1e9);
    // The movement of 1 is small; it is the sum with the full stock, 1000000001, that is refused.
    EXPECT_EQ(error("adjust_stock", {{"input", {{"item_id", item_}, {"transaction_type", "add"}, {"quantity", 1}}}}),
              "Resulting stock must be at most 1000000000 (got 1000000001).");

    // An order at the limits is kept; receiving it past the largest stock is refused whole.
    Json order = ok("create_purchase_order", po(1, 1e12));
    // Relies on the stock having been filled to 1e9 above. The order passed when it was created
    // because 1 × 1e12 is exactly the largest line amount; receiving its single unit is what goes
    // too far.
    EXPECT_EQ(error("receive_purchase_order", {{"id", order["id"]}}),
              "Resulting stock must be at most 1000000000 (got 1000000001).");
    EXPECT_EQ(ok("get_inventory_item", {{"id", item_}})["quantity_in_stock"], 1e9);
}

TEST_F(Bounds, APaymentKeyOfAnotherInvoiceIsRefusedInWords) {
    const std::string first = invoice({line("Fee", 1, 100)});
    // Both invoices are for 100, so a payment of 10 fits either one and the reused key is the only
    // conflict.
    const std::string second = invoice({line("Fee", 1, 100)});
    const Json paid = pay(first, 10, "key-1");
    // The same invoice answers its own payment again; another invoice is told why not.
    EXPECT_EQ(pay(first, 10, "key-1")["id"], paid["id"]);
    // Written out in full because pay() goes through ok(), while this call has to return its
    // refusal.
    EXPECT_EQ(
        error("add_payment",
              {{"input",
                {{"invoice_id", second}, {"amount", 10}, {"payment_method", "cash"}, {"idempotency_key", "key-1"}}}}),
        billing::kPaymentKeyUsedElsewhere);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM payments WHERE invoice_id = '" + second + "'"), 0);
}

}  // namespace
}  // namespace talvenora::testing
