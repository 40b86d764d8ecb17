// Numbers as Boost.JSON's parser hands them over, in pieces, read the way the
// strict reader reads them; shared by the readers built on its handler.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvenora::core {

// Whether an integer Boost gives as int64 was written with a sign ("-0"
// included): `held` is the text gathered from earlier parts, `part` the last.
// The strict reader has a non-negative integer unsigned unless it was.
inline bool written_with_minus(std::int64_t v, std::string_view held, std::string_view part) {
    return v < 0 || (held.empty() ? part.starts_with('-') : held.front() == '-');
}

// A real's whole text read again with the correctly rounded reader the strict
// reader's strtod matches; nothing when it is out of range.
inline std::optional<double> read_real(std::string_view text) {
    double v = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace talvenora::core
