// Lists of records as JSON arrays.
#pragma once
#include <vector>

#include "core/json.hpp"

namespace talvenora::core {

// A list of records as a JSON array, each written by its own to_json (found
// in the record's namespace).
template <class T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace talvenora::core
