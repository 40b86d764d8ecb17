/*
 * Tests a named figure against a limit that applies equally above and below zero, and spells
 * numbers as plain decimals for the refusal text. The throwing checks only choose the limit;
 * callers that want the refusal as a value use bound_refusal itself.
 */
#include "core/bounds.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "core/error.hpp"
#include "core/refusals.hpp"

namespace talvenora::core {

std::string plain_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest digits that read back to the value, written out in full:
    // 1e308 is a one and 308 zeros, not the double's exact expansion.
    char buf[64];
    // Without a precision, to_chars writes the shortest form that reads back exactly, at most 24
    // characters for a double, so the buffer cannot run out.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string text(buf, res.ptr);
    const auto e = text.find('e');
    std::string sign, digits;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] == '-')
            sign = "-";
        else if (text[i] != '.')
            digits += text[i];
    }
    // 1234.5 is "1.2345e+03": digits 12345, point 4, giving "1234.5". 0.0015 has digits 15 and
    // point -2, giving "0.0015". 1e12 has one digit and point 13, so twelve zeros follow.
    const long point = 1 + std::stol(text.substr(e + 1));  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

std::optional<CommandError> bound_refusal(std::string_view field, double value, double bound) {
    const std::string name(field);
    // Finiteness comes first because NaN fails both comparisons below and would pass as within
    // bounds. The bound itself is accepted.
    if (!std::isfinite(value)) return refusal("MUST_FINITE_NUMBER_GOT", {name, plain_number(value)});
    if (value > bound) return refusal("MUST_MOST_GOT", {name, plain_number(bound), plain_number(value)});
    if (value < -bound) return refusal("MUST_LEAST_GOT", {name, plain_number(-bound), plain_number(value)});
    return std::nullopt;
}

void check_amount(std::string_view field, double value) {
    if (auto e = bound_refusal(field, value, kMaxAmount)) throw *e;
}

void check_quantity(std::string_view field, double value) {
    if (auto e = bound_refusal(field, value, kMaxQuantity)) throw *e;
}

}  // namespace talvenora::core
