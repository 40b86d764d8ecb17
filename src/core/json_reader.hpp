// The two readers behind parse_strict, apart, so that tests can hold them to
// the same results. Callers use parse_strict.
#pragma once
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::core {

// Boost.JSON's reader: the value parse_strict gives, or none for any text it
// refuses or might read otherwise (parse_strict then reads it with
// parse_worded, which says why).
std::optional<Json> parse_fast(std::string_view text);
// nlohmann's reader: slower, and words every refusal.
Json parse_worded(std::string_view text);

}  // namespace talvenora::core
