/*
 * Carries money from doubles to cents and back. On the exact route a double is split into an
 * integer mantissa and a number of decimals, multiplied up in 128-bit integers and divided once at
 * the end, so rounding happens in one place. When that route yields nothing, the callers fall back
 * to floating point with the same rounding mode and a saturating conversion. Invoice totals
 * without a rounding text use a plain floating-point formula instead. Around this core stand
 * checks and texts for amounts and currency codes, and two helpers for the database side. No state
 * is kept between calls.
 */
#include "billing/money.hpp"

#include <sqlcipher/sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/bounds.hpp"
#include "core/refusals.hpp"
#include "db/sqlite.hpp"

namespace talvenora::billing {

namespace {

using i128 = __int128;

// Gives none as soon as the product leaves 128 bits: 10^38 still fits, 10^39 does not. A huge e
// therefore stops at the 39th multiplication instead of looping on.
std::optional<i128> pow10(std::int64_t e) {
    if (e < 0) return std::nullopt;
    i128 v = 1;
    for (std::int64_t i = 0; i < e; ++i) {
        if (__builtin_mul_overflow(v, static_cast<i128>(10), &v)) return std::nullopt;
    }
    return v;
}

std::int64_t saturate(double v) {
    // NaN has to be caught first: it fails both comparisons below, and converting it to an integer
    // is undefined.
    if (std::isnan(v)) return 0;
    // As a double this literal is 2^63, one more than the largest int64, so the comparison must
    // include equality; the cast at the end would be out of range for that value.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

bool fits_i64(i128 v) {
    return v >= static_cast<i128>(std::numeric_limits<std::int64_t>::min()) &&
           v <= static_cast<i128>(std::numeric_limits<std::int64_t>::max());
}

// The floating-point fall-back shared by the operations: snap to the nearest
// whole within one millionth, else round by mode.
double round_by_mode(double y, TaxRounding mode) {
    const double r = std::round(y);
    // The snap keeps binary noise from costing a cent: 1999.0000000000002 in Up mode gives 1999,
    // where ceil alone would give 2000.
    if (std::fabs(y - r) <= 0.000001) return r;
    switch (mode) {
        case TaxRounding::Up:
            return std::ceil(y);
        case TaxRounding::Down:
            return std::floor(y);
        case TaxRounding::Nearest:
            return r;
    }
    return r;
}

}  // namespace

TaxRounding parse_tax_rounding(const std::optional<std::string>& text) {
    if (text && *text == "up") return TaxRounding::Up;
    if (text && *text == "down") return TaxRounding::Down;
    return TaxRounding::Nearest;
}

std::optional<std::pair<i128, int>> float_decimal_parts(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (res.ec != std::errc()) return std::nullopt;
    std::string text(buf, res.ptr);
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.erase(0, 1);
    }
    std::string digits;
    int decimals = 0;
    if (auto dot = text.find('.'); dot != std::string::npos) {
        digits = text.substr(0, dot) + text.substr(dot + 1);
        decimals = static_cast<int>(text.size() - dot - 1);
    } else {
        digits = text;
    }
    // At most 36 digits keep the mantissa below 10^36, so the loop below cannot overflow 128 bits.
    // Leading zeros count toward the limit: 0.1 arrives here as the digits "01", which make
    // mantissa 1 with 1 decimal.
    if (digits.size() > 36) return std::nullopt;
    i128 m = 0;
    for (char c : digits) m = m * 10 + (c - '0');
    return std::make_pair(negative ? -m : m, decimals);
}

std::optional<i128> divide_rounded(i128 n, i128 d, TaxRounding mode) {
    i128 q = n / d;
    i128 r = n - q * d;
    // Integer division truncates toward zero, so a negative n leaves a negative remainder. This
    // step turns the pair into a floor and a remainder from 0 to d - 1: for -7 / 10, q 0 and r -7
    // become q -1 and r 3. The rounding below relies on that.
    if (r < 0) {
        q -= 1;
        r += d;
    }
    if (r == 0) return q;
    i128 scaled;
    if (__builtin_mul_overflow(r, static_cast<i128>(1000000), &scaled)) return std::nullopt;
    // This is r / d <= 1 / 1000000 without fractions. With d = 10000000 and r = 1 the result is q
    // even in Up mode; with d below 1000000 no remainder is small enough to snap.
    if (scaled <= d) return q;
    if (__builtin_mul_overflow(d - r, static_cast<i128>(1000000), &scaled)) return std::nullopt;
    if (scaled <= d) return q + 1;
    switch (mode) {
        case TaxRounding::Up:
            return q + 1;
        case TaxRounding::Down:
            return q;
        case TaxRounding::Nearest:
            if (2 * r > d) return q + 1;
            if (2 * r < d) return q;
            // An exact half goes away from zero. For 5 / 10, q is 0 and the result 1; for -5 / 10,
            // q is already -1 after the floor step and stays.
            return n >= 0 ? q + 1 : q;
    }
    return q;
}

// Multiplies by the factor and by 100 before the single division, so nothing is rounded on the
// way. For 19.995 with factor 1 and scale 0 the parts are (19995, 3), the product is 1999500 and
// the divisor 1000; Up gives 2000 cents and Down 1999.
std::optional<std::int64_t> decimal_to_cents(double x, i128 factor, std::int32_t scale, TaxRounding mode) {
    auto parts = float_decimal_parts(x);
    if (!parts) return std::nullopt;
    i128 p;
    if (__builtin_mul_overflow(parts->first, factor, &p)) return std::nullopt;
    if (__builtin_mul_overflow(p, static_cast<i128>(100), &p)) return std::nullopt;
    std::int32_t e;
    if (__builtin_add_overflow(static_cast<std::int32_t>(parts->second), scale, &e)) return std::nullopt;
    auto divisor = pow10(e);
    if (!divisor) return std::nullopt;
    auto c = divide_rounded(p, *divisor, mode);
    if (!c || !fits_i64(*c)) return std::nullopt;
    return static_cast<std::int64_t>(*c);
}

std::int64_t amount_to_cents(double x, TaxRounding mode) {
    if (auto c = decimal_to_cents(x, 1, 0, mode)) return *c;
    const double y = x * 100;
    // NaN, infinity and a product that overflows to infinity count as 0 cents, while a finite
    // product beyond int64 is held at its limit by saturate.
    if (!std::isfinite(y)) return 0;
    return saturate(round_by_mode(y, mode));
}

std::pair<double, double> compute_invoice_totals(double subtotal, double rate, double discount,
                                                 const std::optional<std::string>& tax_base,
                                                 const std::optional<std::string>& tax_rounding) {
    const bool post = tax_base && *tax_base == "post_discount";
    // Absence of the rounding text, not its content, selects the floating-point formula. An
    // unknown text takes the whole-cent path below with nearest rounding.
    if (!tax_rounding) {
        double taxable = subtotal;
        if (post) {
            const double diff = subtotal - discount;
            // std::max would return a NaN given as its first argument, so NaN is replaced by 0
            // before it.
            taxable = std::isnan(diff) ? 0 : std::max(diff, 0.0);
        }
        const double tax = std::round(((rate / 100) * taxable) * 100) / 100;
        const double total = std::round(std::max((subtotal + tax) - discount, 0.0) * 100) / 100;
        return {tax, total};
    }
    const TaxRounding mode = parse_tax_rounding(tax_rounding);
    // Subtotal and discount are brought to cents in opposite directions: 10.001 becomes 1001
    // cents, a discount of 5.009 becomes 500.
    const std::int64_t s = amount_to_cents(subtotal, TaxRounding::Up);
    std::int64_t d = amount_to_cents(discount, TaxRounding::Down);
    if (d < 1) d = 0;
    const std::int64_t b = post ? std::max<std::int64_t>(s - d, 0) : s;
    std::optional<std::int64_t> t;
    // The rate is a percentage, hence the 2 added to its decimals. For b = 9000 and rate 16 the
    // parts are (16, 0), the product is 144000 and the divisor 100, so the tax is 1440 cents. With
    // s = 10000 and d = 1000 the total is 10440 cents, or 104.40.
    if (auto parts = float_decimal_parts(rate)) {
        i128 product;
        std::int32_t e;
        if (!__builtin_mul_overflow(static_cast<i128>(b), parts->first, &product) &&
            !__builtin_add_overflow(static_cast<std::int32_t>(parts->second), 2, &e)) {
            if (auto divisor = pow10(e)) {
                if (auto q = divide_rounded(product, *divisor, mode); q && fits_i64(*q))
                    t = static_cast<std::int64_t>(*q);
            }
        }
    }
    // Reached when the exact route gave nothing, for instance for a rate that is not finite, which
    // then ends as a tax of 0.
    if (!t) {
        const double y = (rate * static_cast<double>(b)) / 100;
        t = std::isfinite(y) ? saturate(round_by_mode(y, mode)) : 0;
    }
    const double tax = static_cast<double>(*t) / 100;
    const double total = static_cast<double>(std::max<std::int64_t>(s + *t - d, 0)) / 100;
    return {tax, total};
}

double effective_tax_rate(std::optional<double> rate, std::optional<double> tax_amount, double subtotal,
                          double discount, const std::optional<std::string>& tax_base) {
    const double taxable = (tax_base && *tax_base == "post_discount") ? std::max(subtotal - discount, 0.0) : subtotal;
    // A stored rate of 0 does not end the search: with a tax amount of 16 on a taxable base of 100
    // the result is 16. A NaN rate is handed back as it is.
    if (rate && (*rate != 0 || std::isnan(*rate))) return *rate;
    const double a = tax_amount.value_or(0.0);
    if (a > 0 && taxable > 0) return (a / taxable) * 100;
    return 0;
}

std::pair<double, double> invoice_totals_for_subtotal(const InvoiceFigures& invoice, double new_subtotal) {
    const double d = invoice.discount_amount.value_or(0.0);
    auto clamp_discount = [&](double subtotal) {
        double v = std::isnan(subtotal) ? d : std::min(d, subtotal);
        // Written so that a negative or NaN discount falls to 0.
        return v > 0 ? v : 0.0;
    };
    const double d_old = clamp_discount(invoice.subtotal);
    // The rate comes from the old subtotal and the discount capped by it, before the new subtotal
    // plays any part; the stored tax amount belongs to the old base. The cap is then applied
    // afresh: a discount of 50 counts as 40 on an old subtotal of 40 and as 50 on a new one of
    // 200.
    const double rate =
        effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.subtotal, d_old, invoice.tax_base);
    const double d_new = clamp_discount(new_subtotal);
    return compute_invoice_totals(new_subtotal, rate, d_new, invoice.tax_base, invoice.tax_rounding);
}

// Works in binary, unlike the exact route: 1.005 * 100 is slightly below 100.5 and gives 1.00,
// where decimal_to_cents in Nearest mode gives 101 cents.
double round_cents(double x) {
    return std::round(x * 100) / 100;
}

std::string decimal_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string two_decimals(double x) {
    if (!std::isfinite(x)) return decimal_text(x);
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", round_cents(x));
    return buf;
}

double line_total(double quantity, double unit_price) {
    std::int64_t cents = 0;
    std::optional<std::int64_t> exact;
    if (auto q = float_decimal_parts(quantity))
        exact = decimal_to_cents(unit_price, q->first, q->second, TaxRounding::Up);
    if (exact) {
        cents = *exact;
    } else {
        const double y = (quantity * unit_price) * 100;
        cents = std::isfinite(y) ? saturate(round_by_mode(y, TaxRounding::Up)) : 0;
    }
    return static_cast<double>(cents) / 100;
}

std::optional<core::CommandError> validate_item_amounts(double quantity, double unit_price) {
    auto bad = [](double v) { return !std::isfinite(v) || v < 0; };
    if (bad(quantity)) return core::refusal("ITEM_QUANTITY_MUST_FINITE_NON", {decimal_text(quantity)});
    if (bad(unit_price)) return core::refusal("ITEM_UNIT_PRICE_MUST_FINITE", {decimal_text(unit_price)});
    if (auto e = core::bound_refusal("Item quantity", quantity, core::kMaxQuantity)) return *e;
    if (auto e = core::bound_refusal("Item unit price", unit_price, core::kMaxAmount)) return *e;
    // The line's amount is bounded too, so that no sum of lines overflows in cents.
    if (auto e = core::bound_refusal("Item amount", quantity * unit_price, core::kMaxAmount)) return *e;
    return std::nullopt;
}

std::optional<std::string> normalize_currency_code(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    const std::string ws = " \t\n\r\f\v";
    const auto first = code->find_first_not_of(ws);
    if (first == std::string::npos) return std::nullopt;
    std::string t = code->substr(first, code->find_last_not_of(ws) - first + 1);
    if (t.size() != 3) return std::nullopt;
    for (char& c : t) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Tested after upper-casing and byte by byte, so a single three-byte UTF-8 character
        // passes the length check but is turned away here.
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    return t;
}

std::optional<core::CommandError> payment_amount_error(double amount) {
    // NaN is let past this check on purpose of the condition; at the latest it is refused below,
    // where it has no decimal parts.
    if (!(amount > 0) && !std::isnan(amount)) return core::refusal("PAYMENT_AMOUNT_MUST_GREATER_THAN");
    if (auto e = core::bound_refusal("Payment amount", amount, core::kMaxAmount)) return *e;
    auto parts = float_decimal_parts(amount);
    // Decimals are counted on the shortest text, so 10.10 has one and passes, while
    // 0.30000000000000004, the sum of 0.1 and 0.2, is refused.
    if (!parts || parts->second > 2) return core::refusal("PAYMENT_AMOUNT_CAN_MOST_TWO", {decimal_text(amount)});
    return std::nullopt;
}

double balance_due(double total, std::optional<double> amount_paid) {
    return round_cents(total - amount_paid.value_or(0.0));
}

std::optional<core::CommandError> payment_balance_error(double amount, double balance) {
    // Half a cent of tolerance absorbs floating-point noise, while a payment one whole cent above
    // a balance in cents is still refused.
    if (amount > balance + 0.005)
        return core::refusal("PAYMENT_AMOUNT_EXCEEDS_BALANCE_DUE", {two_decimals(amount), two_decimals(balance)});
    return std::nullopt;
}

double cut_discount(double discount) {
    return static_cast<double>(amount_to_cents(discount, TaxRounding::Down)) / 100;
}

// The alias is spliced into the SQL as it stands, so it must be an identifier chosen in code, and
// not bw_p, which the inner query uses itself. A NULL deletion or withdrawal mark reads as 0. A
// cancelled invoice with a payment that is not deleted still counts.
std::string invoice_counts_predicate(const std::string& a) {
    return "\n(COALESCE(" + a + ".is_deleted, 0) = 0 AND ((COALESCE(" + a + ".withdrawal, 0) = 0 AND " + a +
           ".status <> 'cancelled') OR EXISTS (SELECT 1 FROM payments bw_p WHERE bw_p.invoice_id = " + a +
           ".id AND COALESCE(bw_p.is_deleted, 0) = 0)))";
}

bool is_unique_violation(const std::exception& e) {
    const auto* db = dynamic_cast<const db::DbError*>(&e);
    if (!db) return false;
    // These are SQLite's extended result codes; a clash on a primary key has a code of its own, so
    // both are compared.
    return db->code() == SQLITE_CONSTRAINT_UNIQUE || db->code() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace talvenora::billing
