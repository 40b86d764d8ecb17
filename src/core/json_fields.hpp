// Records that list their fields once and are written either as a tree or as
// text.
//
// A record's fields are given by one function template over the output,
//
//     template <class Out> void invoice_fields(Out& out, const Invoice& i) {
//         out("id", i.id)("notes", i.notes)("total", i.total);
//     }
//
// called with a TreeFields to build a core::Json object, or with a TextFields
// to write the same object into a JsonWriter. Both give the same value for
// each kind: text (an absent optional is null), integers, booleans, and
// floats, where a float that is not finite is null. So the text written is
// byte for byte dump_compact of the tree.
#pragma once
#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace talvenora::core {

namespace fields_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace fields_detail

// Builds an object by appending members in the order they are given, without
// looking keys up (a record's keys are distinct): lists of tens of thousands
// of records stay linear.
class TreeFields {
public:
    explicit TreeFields(std::size_t expected = 0) { members().reserve(expected); }

    template <class V>
    TreeFields& operator()(std::string_view key, const V& v) {
        members().emplace_back(std::string(key), tree_value(v));
        return *this;
    }
    // A member that is already a tree.
    TreeFields& operator()(std::string_view key, Json v) {
        members().emplace_back(std::string(key), std::move(v));
        return *this;
    }
    Json done() { return Json(std::move(object_)); }

    template <class V>
    static Json tree_value(const V& v) {
        if constexpr (fields_detail::is_optional<V>) {
            return v ? tree_value(*v) : Json(nullptr);
        } else if constexpr (std::same_as<V, bool>) {
            return Json(v);
        } else if constexpr (std::signed_integral<V>) {
            return Json(static_cast<std::int64_t>(v));
        } else if constexpr (std::unsigned_integral<V>) {
            return Json(static_cast<std::uint64_t>(v));
        } else if constexpr (std::floating_point<V>) {
            return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr);
        } else if constexpr (std::same_as<V, std::nullptr_t>) {
            return Json(nullptr);
        } else {
            static_assert(std::convertible_to<const V&, std::string_view>, "a field is text, a number or a boolean");
            return Json(std::string(std::string_view(v)));
        }
    }

private:
    std::vector<std::pair<const std::string, Json>>& members() { return object_; }
    Json::object_t object_;
};

// Writes the members into the object the writer has open.
class TextFields {
public:
    explicit TextFields(JsonWriter& w) : w_(w) {}

    template <class V>
    TextFields& operator()(std::string_view key, const V& v) {
        w_.key(key);
        write_value(w_, v);
        return *this;
    }
    TextFields& operator()(std::string_view key, const Json& v) {
        w_.key(key).value(v);
        return *this;
    }

    template <class V>
    static void write_value(JsonWriter& w, const V& v) {
        if constexpr (fields_detail::is_optional<V>) {
            if (v) {
                write_value(w, *v);
            } else {
                w.null();
            }
        } else if constexpr (std::same_as<V, bool>) {
            w.boolean(v);
        } else if constexpr (std::signed_integral<V>) {
            w.integer(static_cast<std::int64_t>(v));
        } else if constexpr (std::unsigned_integral<V>) {
            w.unsigned_integer(static_cast<std::uint64_t>(v));
        } else if constexpr (std::floating_point<V>) {
            w.number(static_cast<double>(v));  // not finite: null
        } else if constexpr (std::same_as<V, std::nullptr_t>) {
            w.null();
        } else {
            static_assert(std::convertible_to<const V&, std::string_view>, "a field is text, a number or a boolean");
            w.string(std::string_view(v));
        }
    }

private:
    JsonWriter& w_;
};

// The object `fill(out)` describes, as a tree.
template <class Fill>
Json fields_tree(Fill&& fill, std::size_t expected = 0) {
    TreeFields out(expected);
    fill(out);
    return out.done();
}

// The same object written into `w`.
template <class Fill>
void write_fields(JsonWriter& w, Fill&& fill) {
    w.begin_object();
    TextFields out(w);
    fill(out);
    w.end_object();
}

}  // namespace talvenora::core
