// The two readers behind parse_strict, apart, so that tests can hold them to
// the same results. Callers use parse_strict.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::core {

// parse_strict with a bound on the memory the tree may take, as counted while
// it is read (values, keys, texts and the room their containers reserve): a
// document past it is refused ("it holds more values than the reader may hold
// for a text of this size") before the tree grows further. Readers of text
// from outside set it from the text's size, so that no text costs more than
// a small multiple of itself.
inline constexpr std::size_t kUnboundedTree = static_cast<std::size_t>(-1);
Json parse_strict(std::string_view text, std::size_t max_tree_bytes);

// Boost.JSON's reader: the value parse_strict gives, or none for any text it
// refuses or might read otherwise (parse_strict then reads it with
// parse_worded, which says why).
// Past `max_tree_bytes` it gives up and sets `*over_budget`.
std::optional<Json> parse_fast(std::string_view text, std::size_t max_tree_bytes = kUnboundedTree,
                               bool* over_budget = nullptr);
// nlohmann's reader: slower, and words every refusal.
Json parse_worded(std::string_view text, std::size_t max_tree_bytes = kUnboundedTree);

}  // namespace talvenora::core
