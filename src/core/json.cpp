#include "core/json.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace talvenora::core {
namespace {

// The reader's input: the text's characters, remembering how far the reader
// has read, so that a refusal can say where the offending key ends.
struct TrackedChars {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char** read_to = nullptr;

    reference operator*() const { return *at; }
    TrackedChars& operator++() {
        ++at;
        *read_to = at;
        return *this;
    }
    TrackedChars operator++(int) {
        TrackedChars before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedChars& other) const { return at == other.at; }
    bool operator!=(const TrackedChars& other) const { return at != other.at; }
};

// SAX handler that builds an ordered_json while refusing duplicate keys. When
// it meets a duplicate, the reader has just read that key's closing quote.
class StrictBuilder {
public:
    StrictBuilder(std::string_view text, const char* const* read_to) : text_(text), read_to_(read_to) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    // Only the reader's unsigned numbers are bytes: "-0" stays the signed zero it always was.
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return collect_byte(v) || put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) {
        // A string lifted out of the text before reading: the reader saw ""
        // and has just read its closing quote.
        if (next_lifted_ < lifted_.size() &&
            static_cast<std::size_t>(*read_to_ - text_.data()) == lifted_[next_lifted_].first) {
            return put(Json(std::string(lifted_[next_lifted_++].second)));
        }
        return put(Json(std::move(v)));
    }
    bool binary(Json::binary_t&) { return put(Json()); }

    bool start_object(std::size_t) {
        if (too_deep()) return false;
        Json* p = put_container(Json::object());
        frames_.push_back(Frame{p, false, {}});
        keys_.emplace_back();
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        Json* p = put_container(Json::array());
        frames_.push_back(Frame{p, true, {}});
        keys_.emplace_back();
        return true;
    }
    bool end_array() {
        Frame& f = frames_.back();
        if (f.collecting && f.bytes.size() >= kByteRunMin) {
            *f.node = Json::binary(std::move(f.bytes));
        } else {
            flush_bytes(f);
        }
        frames_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool key(std::string& k) {
        auto& seen = keys_.back();
        if (!seen.insert(k).second) {
            duplicate_ = k;
            has_duplicate_ = true;
            duplicate_end_ = static_cast<std::size_t>(*read_to_ - text_.data());
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_position_ = position;
        error_message_ = ex.what();
        return false;
    }

    // (offset just past the "" that stands for it in the text read, the
    // string's characters), in the order of the text.
    std::vector<std::pair<std::size_t, std::string_view>> lifted_;
    std::size_t next_lifted_ = 0;

    Json result;
    bool too_deep_ = false;
    std::string duplicate_;
    bool has_duplicate_ = false;     // the empty text is a key too
    std::size_t duplicate_end_ = 0;  // offset just past the duplicate key
    std::size_t error_position_ = 0;
    std::string error_message_;

private:
    // An open array or object. An array collects its elements as bytes for as
    // long as every one is an integer from 0 to 255.
    struct Frame {
        Json* node;
        bool collecting;
        std::vector<std::uint8_t> bytes;
    };

    bool collect_byte(std::uint64_t v) {
        if (frames_.empty() || !frames_.back().collecting || v > 255) return false;
        frames_.back().bytes.push_back(static_cast<std::uint8_t>(v));
        return true;
    }
    // The array's bytes become ordinary elements, and it collects no more.
    static void flush_bytes(Frame& f) {
        if (!f.collecting) return;
        auto& items = f.node->get_ref<Json::array_t&>();
        items.reserve(f.bytes.size() + 1);
        for (std::uint8_t b : f.bytes) items.emplace_back(static_cast<Json::number_unsigned_t>(b));
        f.bytes = {};
        f.collecting = false;
    }
    // Refused before the container is made, so that no deeper value is ever
    // built, copied or destroyed by recursion.
    bool too_deep() {
        if (frames_.size() < kMaxJsonDepth) return false;
        too_deep_ = true;
        return false;
    }
    bool put(Json v) {
        put_container(std::move(v));
        return true;
    }
    Json* put_container(Json v) {
        if (frames_.empty()) {
            result = std::move(v);
            return &result;
        }
        Frame& f = frames_.back();
        Json* top = f.node;
        if (top->is_array()) {
            flush_bytes(f);
            top->push_back(std::move(v));
            return &top->back();
        }
        // The key is new to this object: the reader refused a repeated one.
        auto placed = top->get_ref<Json::object_t&>().emplace(std::move(pending_key_), std::move(v));
        return &placed.first->second;
    }
    std::string_view text_;
    const char* const* read_to_;
    std::vector<Frame> frames_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
};

// Long string values that need no decoding (printable ASCII without
// escapes) are lifted out of the text before it is read, the reader seeing
// "" in their place: it reads a string character by character, which costs
// far more than one copy, and a file travels as one long base64 text.
constexpr std::size_t kLiftedLength = 4096;

struct LiftedText {
    std::string text;
    std::vector<std::pair<std::size_t, std::string_view>> strings;
};

// None when no string is long enough to lift, or the text ends inside a string.
std::optional<LiftedText> lift_long_strings(std::string_view text) {
    static constexpr auto special = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
        return t;
    }();
    LiftedText out;
    const std::size_t n = text.size();
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t open = text.find('"', i);
        if (open == std::string_view::npos) break;
        std::size_t j = open + 1;
        bool plain = true;
        while (j < n && text[j] != '"') {
            const auto c = static_cast<unsigned char>(text[j]);
            if (!special[c]) {
                ++j;
                continue;
            }
            plain = false;
            j += c == '\\' ? 2 : 1;
        }
        if (j >= n) return std::nullopt;
        std::size_t after = j + 1;
        while (after < n && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r'))
            ++after;
        const bool is_key = after < n && text[after] == ':';
        if (plain && !is_key && j - open - 1 >= kLiftedLength) {
            out.text.append(text.substr(copied, open - copied));
            out.text.append("\"\"");
            out.strings.emplace_back(out.text.size(), text.substr(open + 1, j - open - 1));
            copied = j + 1;
        }
        i = j + 1;
    }
    if (out.strings.empty()) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

// The offset just past the first bracket that opens a level deeper than
// kMaxJsonDepth; brackets inside strings do not count.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i + 1;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

// Line and column (1-based) of a byte offset, as JSON decoders report them.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return {line, col};
}

}  // namespace

Json parse_strict(std::string_view text) {
    if (auto lifted = lift_long_strings(text)) {
        const std::string_view short_text = lifted->text;
        const char* read_to = short_text.data();
        StrictBuilder builder(short_text, &read_to);
        builder.lifted_ = std::move(lifted->strings);
        TrackedChars first{short_text.data(), &read_to};
        TrackedChars last{short_text.data() + short_text.size(), &read_to};
        const bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
        // A refusal is read again from the whole text, so that it names the
        // place in the text as sent.
        if (ok && !builder.too_deep_ && !builder.has_duplicate_ && builder.next_lifted_ == builder.lifted_.size())
            return std::move(builder.result);
    }
    const char* read_to = text.data();
    StrictBuilder builder(text, &read_to);
    TrackedChars first{text.data(), &read_to};
    TrackedChars last{text.data() + text.size(), &read_to};
    bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (builder.too_deep_) {
        auto [line, col] = line_column(text, too_deep_offset(text));
        throw JsonError(fmt::format("nesting deeper than {} levels at line {} column {}", kMaxJsonDepth, line, col));
    }
    if (builder.has_duplicate_) {
        auto [line, col] = line_column(text, builder.duplicate_end_);
        throw JsonError(fmt::format("duplicate field `{}` at line {} column {}", builder.duplicate_, line, col));
    }
    if (!ok) {
        auto [line, col] = line_column(text, builder.error_position_ ? builder.error_position_ - 1 : 0);
        std::string msg = builder.error_message_;
        // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ...";
        // keep the part after the last ": " that names the problem.
        auto pos = msg.find("parse error");
        if (pos != std::string::npos) msg = msg.substr(pos);
        throw JsonError(fmt::format("{} (line {} column {})", msg, line, col));
    }
    return std::move(builder.result);
}

std::string dump_compact(const Json& value) {
    JsonWriter w;
    w.value(value);
    return w.take().text;
}

std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string s = shortest_decimal(v.get<double>());
            if (s.find_first_of(".eE") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array:
        case Json::value_t::binary: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace talvenora::core
