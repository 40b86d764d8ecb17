// The largest figures the system keeps. They lie far beyond what any practice
// records, and low enough that every sum of them, in whole cents, fits a
// 64-bit integer and a double still holds it to the cent. A figure past them
// is refused, naming its field, before anything is written.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace talvenora::core {

// Amounts of money in the currency: prices, costs, payments, discounts and
// the totals derived from them.
inline constexpr double kMaxAmount = 1e12;
// Quantities: of a line, a movement, a lot, an order, and the stock they make.
inline constexpr double kMaxQuantity = 1e9;

// None when `value` is finite and within ±`bound`; otherwise the refusal, with
// its code: "<field> must be a finite number (got inf).", "<field> must be at
// most <bound> (got <value>)." or "<field> must be at least -<bound> (got
// <value>).".
std::optional<CommandError> bound_refusal(std::string_view field, double value, double bound);

// bound_refusal with kMaxAmount / kMaxQuantity, thrown.
void check_amount(std::string_view field, double value);
void check_quantity(std::string_view field, double value);

// A number as plain decimal text, never with an exponent ("1000000000000",
// "0.5", "inf").
std::string plain_number(double value);

}  // namespace talvenora::core
