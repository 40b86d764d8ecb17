// Messages of every variant for the codec tests: one with every field given,
// one with every optional field absent and every defaulted field at its default.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire::testing {

std::vector<SyncMessage> full_samples();
std::vector<SyncMessage> sparse_samples();

// what() of the WireError that reading `text` throws, without the trailing
// " at line L column C"; "" when the text reads.
std::string read_error(std::string_view text);
// The same with the position kept.
std::string read_error_with_position(std::string_view text);

}  // namespace talvenora::lan::wire::testing
