// The money arithmetic against the case file the interface also runs.
#include "billing/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/json.hpp"

namespace talvenora::billing {
namespace {

// Runs the money functions over cases read from a JSON file, and over a few written here for
// values such as NaN and infinity. The file is read and parsed once, on first use, and the tests
// then share the result through vectors(). Each list in it is looped over by one test, which
// prints the failing case beside its message in most loops. Amounts are compared as exact doubles,
// with no tolerance.
const core::Json& vectors() {
    static const core::Json v = [] {
        std::ifstream in(TALVENORA_MONEY_VECTORS);
        std::stringstream ss;
        ss << in.rdbuf();
        return core::Json::parse(ss.str());
    }();
    return v;
}

// Turns a JSON null into an absent value, both for optional arguments and for cases that expect no
// refusal.
std::optional<std::string> opt_text(const core::Json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// The text of a refusal the validators return, none when they let it pass.
std::optional<std::string> refusal_text(const std::optional<core::CommandError>& e) {
    return e ? std::optional<std::string>(e->what()) : std::nullopt;
}

TEST(Money, LineTotalsRoundUpToTheCentWithMillionthSnapping) {
    // Stops at an empty list, which the loop would otherwise pass without checking anything.
    ASSERT_FALSE(vectors()["line_total"].empty());
    for (const auto& c : vectors()["line_total"]) {
        EXPECT_EQ(line_total(c["quantity"], c["unit_price"]), c["total"].get<double>()) << c.dump();
    }
}

TEST(Money, AmountToCentsFollowsTheMode) {
    for (const auto& c : vectors()["amount_to_cents"]) {
        const TaxRounding mode = parse_tax_rounding(c["mode"].get<std::string>());
        EXPECT_EQ(amount_to_cents(c["amount"], mode), c["cents"].get<std::int64_t>()) << c.dump();
    }
}

TEST(Money, InvoiceTotalsFollowRateBaseDiscountAndRounding) {
    for (const auto& c : vectors()["invoice_totals"]) {
        // A null base or rounding in a case reaches the function as absent, not as an empty text.
        const auto [tax, total] = compute_invoice_totals(c["subtotal"], c["rate"], c["discount"],
                                                         opt_text(c["tax_base"]), opt_text(c["tax_rounding"]));
        EXPECT_EQ(tax, c["tax"].get<double>()) << c.dump();
        EXPECT_EQ(total, c["total"].get<double>()) << c.dump();
    }
}

TEST(Money, DiscountIsCutDownToTheCent) {
    for (const auto& c : vectors()["discount"]) {
        EXPECT_EQ(cut_discount(c["discount"]), c["cut"].get<double>()) << c.dump();
        // The sign of the result carries the verdict: a discount is accepted when its cut value is
        // zero or more.
        EXPECT_EQ(cut_discount(c["discount"]) >= 0, c["accepted"].get<bool>()) << c.dump();
        if (c.contains("message")) {
            // The wording is put together here around decimal_text, so this checks the number
            // shown in the message.
            EXPECT_EQ("Discount must be zero or positive (got " + decimal_text(cut_discount(c["discount"])) + ").",
                      c["message"].get<std::string>());
        }
    }
}

TEST(Money, PaymentsHaveTwoDecimalsAndStayWithinTheBalance) {
    for (const auto& c : vectors()["payment"]) {
        auto err = payment_amount_error(c["amount"]);
        // The balance is compared only when the amount itself passes, so an amount wrong in both
        // ways gives the first message.
        if (!err) err = payment_balance_error(c["amount"], c["balance"]);
        EXPECT_EQ(refusal_text(err), opt_text(c["message"])) << c.dump();
    }
}

TEST(Money, DecimalTextIsShortestWithoutExponent) {
    for (const auto& c : vectors()["decimal_text"]) EXPECT_EQ(decimal_text(c["value"]), c["text"].get<std::string>());
    EXPECT_EQ(decimal_text(std::nan("")), "NaN");
    EXPECT_EQ(decimal_text(-INFINITY), "-inf");
    EXPECT_EQ(two_decimals(25), "25.00");
}

TEST(Money, ItemAmountsAndCurrencyCodes) {
    // Negative zero equals zero, so it passes the non-negative rule.
    EXPECT_EQ(refusal_text(validate_item_amounts(-0.0, 1)), std::nullopt);
    EXPECT_EQ(refusal_text(validate_item_amounts(1, std::nan(""))),
              "Item unit price must be a finite, non-negative number (got NaN).");
    // With both values wrong, the quantity is the one reported.
    EXPECT_EQ(refusal_text(validate_item_amounts(-1, -1)),
              "Item quantity must be a finite, non-negative number (got -1).");
    EXPECT_EQ(normalize_currency_code(std::string(" mxn ")), "MXN");
    // The last entry looks like three letters but is four bytes, the first two of them outside
    // ASCII.
    for (const char* bad : {"US", "USDX", "", "US$", "\xC3\xA9UR"})
        EXPECT_EQ(normalize_currency_code(std::string(bad)), std::nullopt) << bad;
    EXPECT_EQ(normalize_currency_code(std::nullopt), std::nullopt);
}

TEST(Money, EffectiveRateAndDecimalParts) {
    // A stored rate of 0 beside a tax of 16 on 100 gives way to the inferred 16. On the
    // post_discount base the next case divides by 100 - 20, so 16 / 80 gives 20.
    EXPECT_EQ(effective_tax_rate(0.0, 16.0, 100, 0, std::nullopt), 16);
    EXPECT_EQ(effective_tax_rate(0.0, 16.0, 100, 20, std::string("post_discount")), 20);
    EXPECT_EQ(effective_tax_rate(std::nullopt, std::nullopt, 100, 0, std::nullopt), 0);
    // A rate above zero stands, even though 50 on 100 would infer 50.
    EXPECT_EQ(effective_tax_rate(8.0, 50.0, 100, 0, std::nullopt), 8);
    auto p = float_decimal_parts(0.0000001);
    ASSERT_TRUE(p);
    // The parts are digits and decimal places: 1 with 7 places is 0.0000001.
    EXPECT_TRUE(p->first == 1 && p->second == 7);
    EXPECT_FALSE(float_decimal_parts(1e40));
}

}  // namespace
}  // namespace talvenora::billing
