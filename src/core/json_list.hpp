// Lists of records as JSON arrays.
#pragma once
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace talvenora::core {

// A list of records as a JSON array, each written by its own to_json (found
// in the record's namespace).
template <class T>
Json list_json(const std::vector<T>& items) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(items.size());
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// The same array as text, byte for byte dump_compact(list_json(items)),
// without the tree of the whole list: a record that can write itself
// (write_json(JsonWriter&, const T&) in its namespace) is written field by
// field, any other through its to_json one record at a time.
template <class T>
JsonText list_text(const std::vector<T>& items) {
    JsonWriter w;
    w.begin_array();
    for (const auto& item : items) {
        if constexpr (requires { write_json(w, item); }) {
            write_json(w, item);
        } else {
            w.value(to_json(item));
        }
    }
    w.end_array();
    return w.take();
}

}  // namespace talvenora::core
