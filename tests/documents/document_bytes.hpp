// Bytes as the interface sends and receives them: a JSON array of numbers.
#pragma once
#include <string>

#include "core/json.hpp"

namespace talvenora::testing {

inline core::Json byte_array(const std::string& s) {
    core::Json a = core::Json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
}

inline std::string from_array(const core::Json& a) {
    std::string s;
    for (const auto& e : a) s.push_back(static_cast<char>(e.get<int>()));
    return s;
}

}  // namespace talvenora::testing
