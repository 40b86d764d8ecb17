#include "core/bounds.hpp"

#include <charconv>
#include <cmath>

#include "core/error.hpp"

namespace talvenora::core {

std::string plain_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::optional<std::string> bound_error(std::string_view field, double value, double bound) {
    const std::string name(field);
    if (!std::isfinite(value)) return name + " must be a finite number (got " + plain_number(value) + ").";
    if (value > bound) return name + " must be at most " + plain_number(bound) + " (got " + plain_number(value) + ").";
    if (value < -bound)
        return name + " must be at least " + plain_number(-bound) + " (got " + plain_number(value) + ").";
    return std::nullopt;
}

void check_amount(std::string_view field, double value) {
    if (auto e = bound_error(field, value, kMaxAmount)) throw CommandError(*e);
}

void check_quantity(std::string_view field, double value) {
    if (auto e = bound_error(field, value, kMaxQuantity)) throw CommandError(*e);
}

}  // namespace talvenora::core
