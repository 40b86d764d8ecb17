// Bytes as the interface sends and receives them: a JSON array of numbers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::testing {

inline core::Json byte_array(const std::string& s) {
    core::Json a = core::Json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
}

inline std::string from_array(const core::Json& a) {
    if (a.is_binary()) return std::string(a.get_binary().begin(), a.get_binary().end());
    std::string s;
    for (const auto& e : a) s.push_back(static_cast<char>(e.get<int>()));
    return s;
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace talvenora::testing
