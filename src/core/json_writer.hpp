// JSON text written straight from records and rows, without building a tree.
//
// The writer produces exactly the bytes dump_compact produces for the same
// values: no blanks, keys in the order they are written, the same string
// escapes (", \, \b, \f, \n, \r, \t, other control characters as \u00xx;
// text that is not well-formed UTF-8 has each bad sequence replaced by U+FFFD),
// and numbers in the same shortest round-trip form (a float keeps its ".0",
// a non-finite float is null). Large answers are written this way; small ones
// read best as a core::Json tree and stay so.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::core {

// A JSON document already written as text. A command may answer one; the
// bridge places it inside its answer object as it stands.
struct JsonText {
    std::string text;
};

class JsonWriter {
public:
    JsonWriter() = default;
    // Reserves room for about `bytes` of text.
    explicit JsonWriter(std::size_t bytes) { out_.reserve(bytes); }

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The key of the next value in the open object.
    JsonWriter& key(std::string_view name);

    JsonWriter& null();
    JsonWriter& boolean(bool v);
    JsonWriter& integer(std::int64_t v);
    JsonWriter& unsigned_integer(std::uint64_t v);
    JsonWriter& number(double v);
    JsonWriter& string(std::string_view v);
    // A tree, written as dump_compact writes it.
    JsonWriter& value(const Json& v);
    // Text that is already one JSON value.
    JsonWriter& raw(std::string_view json);
    // Bytes as an array of their values 0-255, the form file contents travel
    // in; written straight into the text, a file of 100 MiB in one pass.
    JsonWriter& byte_array(std::string_view bytes);

    JsonWriter& string(const std::string& v) { return string(std::string_view(v)); }
    JsonWriter& string(const char* v) { return string(std::string_view(v)); }
    // Absent values are written as null.
    JsonWriter& string(const std::optional<std::string>& v) { return v ? string(std::string_view(*v)) : null(); }
    template <class Int>
    JsonWriter& integer(const std::optional<Int>& v) {
        return v ? integer(static_cast<std::int64_t>(*v)) : null();
    }
    JsonWriter& number(const std::optional<double>& v) { return v ? number(*v) : null(); }
    JsonWriter& boolean(const std::optional<bool>& v) { return v ? boolean(*v) : null(); }

    const std::string& text() const { return out_; }
    JsonText take() { return JsonText{std::move(out_)}; }

private:
    void separate() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = false;
    }
    void write_tree(const Json& v);

    std::string out_;
    bool need_comma_ = false;
};

// How large the last answer of one kind (a whole list, say) was, so that the
// next one is written into a buffer reserved once, a little larger, instead
// of one that grows as it fills: growing a list of tens of megabytes copies
// it again at every doubling and touches twice its memory.
class AnswerSize {
public:
    // Bytes to reserve for the next answer: the last one's size and an eighth.
    std::size_t expected() const {
        const std::size_t last = last_.load(std::memory_order_relaxed);
        return last + last / 8;
    }
    void record(std::size_t bytes) { last_.store(bytes, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> last_{0};
};

// dump_compact's text of one string (with its quotes), appended to `out`.
void append_json_string(std::string& out, std::string_view v);

}  // namespace talvenora::core
