// Money arithmetic of invoices: exact whole cents with an explicit rounding
// mode, and the tax and total of an invoice.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace talvenora::billing {

enum class TaxRounding { Up, Down, Nearest };

// Exactly "up" or "down"; anything else (absent included) is nearest.
TaxRounding parse_tax_rounding(const std::optional<std::string>& text);

// x as mantissa / 10^decimals exactly as its shortest decimal text reads
// (0.1 -> (1, 1), 150 -> (150, 0)); none when x is not finite or the text
// has more than 36 digits.
std::optional<std::pair<__int128, int>> float_decimal_parts(double x);

// n / d (d a positive power of ten) rounded by mode, snapping to the nearer
// whole when within one millionth of d; none on overflow.
std::optional<__int128> divide_rounded(__int128 n, __int128 d, TaxRounding mode);

// x * factor / 10^scale in cents; none when the exact route overflows.
std::optional<std::int64_t> decimal_to_cents(double x, __int128 factor, std::int32_t scale, TaxRounding mode);

// x in cents rounded up or down (exact route, then floating point).
std::int64_t amount_to_cents(double x, TaxRounding mode);

// (tax amount, total) of a subtotal, rate, discount, tax base text and
// rounding text; a discount lowers the taxable amount only for
// "post_discount", and the total is never negative.
std::pair<double, double> compute_invoice_totals(double subtotal, double rate, double discount,
                                                 const std::optional<std::string>& tax_base,
                                                 const std::optional<std::string>& tax_rounding);

// The stored rate when given and not 0; otherwise tax amount / taxable base *
// 100 when both are above 0; otherwise 0.
double effective_tax_rate(std::optional<double> rate, std::optional<double> tax_amount, double subtotal,
                          double discount, const std::optional<std::string>& tax_base);

// The stored figures of an invoice that its totals depend on.
struct InvoiceFigures {
    double subtotal = 0;
    std::optional<double> tax_rate;
    std::optional<double> tax_amount;
    std::optional<double> discount_amount;
    std::optional<std::string> tax_base;
    std::optional<std::string> tax_rounding;
};

// (tax amount, total) of a stored invoice given a new subtotal.
std::pair<double, double> invoice_totals_for_subtotal(const InvoiceFigures& invoice, double new_subtotal);

// x * 100 rounded half away from zero, / 100.
double round_cents(double x);

// The shortest decimal text that reads back to x, never with an exponent:
// 0.1, 150, 0.0000001, "-0", "NaN", "inf", "-inf". This is how amounts appear
// in refusal texts.
std::string decimal_text(double x);
// x with exactly two decimals, rounded to the nearest hundredth ("25.00").
std::string two_decimals(double x);

// The amount of one line: quantity * unit price exactly as both decimal texts
// read, rounded up to the cent (one-millionth snapping), as a double.
double line_total(double quantity, double unit_price);

// None when both are finite and not negative (negative zero passes), the
// quantity within core::kMaxQuantity and the unit price and their product
// within core::kMaxAmount; otherwise the refusal, the quantity checked first.
std::optional<core::CommandError> validate_item_amounts(double quantity, double unit_price);

// Trimmed, ASCII letters upper-cased, kept only when exactly three A-Z bytes.
std::optional<std::string> normalize_currency_code(const std::optional<std::string>& code);

// None for a payment amount that is above 0, within core::kMaxAmount, with
// at most two decimals; otherwise the refusal.
std::optional<core::CommandError> payment_amount_error(double amount);
// (total - amount paid) rounded to cents.
double balance_due(double total, std::optional<double> amount_paid);
// None when `amount` is at most the balance due + 0.005; otherwise the refusal.
std::optional<core::CommandError> payment_balance_error(double amount, double balance);

// The discount of an invoice input cut down to the cent (not finite: 0).
double cut_discount(double discount);

// The SQL condition (preceded by a line feed) under which the invoice under
// `alias` still bills what it names: not deleted, and either live (withdrawal
// 0, not 'cancelled') or holding a live payment.
std::string invoice_counts_predicate(const std::string& alias);

// Whether a failure is the database's unique-constraint refusal.
bool is_unique_violation(const std::exception& e);

}  // namespace talvenora::billing
