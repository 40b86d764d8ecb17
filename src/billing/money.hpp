// Money arithmetic of invoices: exact whole cents with an explicit rounding
// mode, and the tax and total of an invoice.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace talvenora::billing
