#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json_number.hpp"
#include "core/json_reader.hpp"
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

using Members = std::vector<Json::object_t::value_type>;

Members& members_of(Json& object) {
    return object.get_ref<Json::object_t&>();
}

// The keys of one open object, so that a repeated key is told in constant
// time however many keys come before it. A small object is searched member
// by member and costs nothing more; from kIndexedFrom members on, an
// open-addressed table (at most half full) holds each member's place beside
// its key's hash, so that a probe reads a member only when the hashes agree.
class KeyIndex {
public:
    // False when `members` holds `key` already; otherwise `key` is counted as
    // the member about to stand at members.size().
    bool add(std::string_view key, const Members& members) {
        if (members.size() < kIndexedFrom) {
            return std::none_of(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        }
        if (slots_.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) place(hash(members[i].first), i);
        }
        const std::uint32_t h = hash(key);
        for (std::size_t i = h & mask(); slots_[i].place != 0; i = (i + 1) & mask()) {
            if (slots_[i].hash == h && members[slots_[i].place - 1].first == key) return false;
        }
        place(h, members.size());
        return true;
    }

private:
    static constexpr std::size_t kIndexedFrom = 8;
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t place = 0;  // the member's index plus one; 0 for a free slot
    };
    static std::uint32_t hash(std::string_view key) {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    }
    std::size_t mask() const { return slots_.size() - 1; }
    void place(std::uint32_t h, std::size_t member) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t i = h & mask();
        while (slots_[i].place != 0) i = (i + 1) & mask();
        slots_[i] = Slot{h, static_cast<std::uint32_t>(member + 1)};
        ++used_;
    }
    void grow() {
        const std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(32, 2 * old.size()), Slot{});
        for (const Slot& s : old) {
            if (s.place == 0) continue;
            std::size_t i = s.hash & mask();
            while (slots_[i].place != 0) i = (i + 1) & mask();
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t used_ = 0;
};

// Builds the tree both readers give: keys in their order, a duplicate key
// noticed, nesting bounded, and arrays of bytes kept as byte runs.
class TreeBuilder {
public:
    Json result;

    void set_budget(std::size_t bytes) { budget_ = bytes; }
    // The tree grew past its budget; the reader stops at the next value.
    bool over_budget() const { return over_; }

protected:
    // Refused before the container is made, so that no deeper value is ever
    // built, copied or destroyed by recursion.
    bool too_deep() const { return frames_.size() >= kMaxJsonDepth; }
    void begin_container(bool array) {
        charge(kContainerCost);
        Json* p = put_container(array ? Json::array() : Json::object());
        frames_.push_back(Frame{p, array, {}, {}});
    }
    void end_object() { frames_.pop_back(); }
    void end_array() {
        Frame& f = frames_.back();
        if (f.collecting && f.bytes.size() >= kByteRunMin) {
            *f.node = Json::binary(std::move(f.bytes));
        } else {
            flush_bytes(f);
        }
        frames_.pop_back();
    }
    // False when the open object already holds the key.
    bool take_key(std::string& k) {
        charge(text_cost(k.size()) + kKeyIndexCost);
        Frame& f = frames_.back();
        if (!f.keys.add(k, members_of(*f.node))) return false;
        pending_key_ = std::move(k);
        return true;
    }
    // Only the reader's unsigned numbers are bytes: "-0" stays the signed zero it always was.
    void put_unsigned(std::uint64_t v) {
        if (!collect_byte(v)) put(Json(v));
    }
    void put(Json v) { put_container(std::move(v)); }

private:
    // An open array or object. An array collects its elements as bytes for as
    // long as every one is an integer from 0 to 255.
    struct Frame {
        Json* node;
        bool collecting;
        std::vector<std::uint8_t> bytes;
        KeyIndex keys;  // an object's keys
    };

    // What the tree is taken to cost, in bytes, beside the value nodes
    // themselves: a container's own allocation, a text's, and a key's share
    // of its object's key index (up to four slots of 8 bytes, and the
    // smaller table while it grows). Generous rather than exact.
    static constexpr std::size_t kContainerCost = 64;
    static constexpr std::size_t kKeyIndexCost = 64;
    static std::size_t text_cost(std::size_t length) { return length > 15 ? length + 32 : 0; }
    // A value's place in its container, which may reserve up to twice the room it uses.
    static constexpr std::size_t kArraySlotCost = 2 * sizeof(Json);
    static constexpr std::size_t kObjectSlotCost = 2 * sizeof(Json::object_t::value_type);

    void charge(std::size_t bytes) {
        spent_ = bytes > kUnboundedTree - spent_ ? kUnboundedTree : spent_ + bytes;
        if (spent_ > budget_) over_ = true;
    }

    bool collect_byte(std::uint64_t v) {
        if (frames_.empty() || !frames_.back().collecting || v > 255) return false;
        charge(2);  // the run's vector may reserve twice what it holds
        frames_.back().bytes.push_back(static_cast<std::uint8_t>(v));
        return true;
    }
    // The array's bytes become ordinary elements, and it collects no more.
    // Past the budget they are dropped instead: the reader is stopping.
    void flush_bytes(Frame& f) {
        if (!f.collecting) return;
        charge(f.bytes.size() * kArraySlotCost);
        if (over_) {
            f.bytes = {};
            f.collecting = false;
            return;
        }
        auto& items = f.node->get_ref<Json::array_t&>();
        items.reserve(f.bytes.size() + 1);
        for (std::uint8_t b : f.bytes) items.emplace_back(static_cast<Json::number_unsigned_t>(b));
        f.bytes = {};
        f.collecting = false;
    }
    Json* put_container(Json v) {
        if (v.is_string()) charge(sizeof(std::string) + 16 + text_cost(v.get_ref<const std::string&>().size()));
        if (frames_.empty()) {
            result = std::move(v);
            return &result;
        }
        Frame& f = frames_.back();
        Json* top = f.node;
        charge(top->is_array() ? kArraySlotCost : kObjectSlotCost);
        if (top->is_array()) {
            flush_bytes(f);
            top->push_back(std::move(v));
            return &top->back();
        }
        // The key is new to this object (the reader refused a repeated one),
        // so the member is appended without the object's own lookup, which
        // reads every key before it: an object of many keys stays linear.
        Members& members = members_of(*top);
        if (members.size() == members.capacity()) grow(members);
        members.emplace_back(std::move(pending_key_), std::move(v));
        return &members.back().second;
    }

    // Doubles the room of an object's members, moving each value over: the
    // vector's own growth would copy them, keys being const, so that a large
    // value read early would be copied again at each growth.
    static void grow(Members& members) {
        Members larger;
        larger.reserve(std::max<std::size_t>(4, 2 * members.capacity()));
        for (auto& m : members) larger.emplace_back(m.first, std::move(m.second));
        members.swap(larger);
    }

    std::vector<Frame> frames_;
    std::string pending_key_;
    std::size_t budget_ = kUnboundedTree;
    std::size_t spent_ = 0;
    bool over_ = false;
};

// nlohmann's SAX reader, which words every refusal. When it meets a duplicate
// key, it has just read that key's closing quote.
class StrictBuilder : public TreeBuilder {
public:
    StrictBuilder(std::string_view text, const char* const* read_to) : text_(text), read_to_(read_to) {}

    bool null() { return put_value(Json(nullptr)); }
    bool boolean(bool v) { return put_value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put_value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        put_unsigned(v);
        return !over_budget();
    }
    bool number_float(Json::number_float_t v, const std::string&) { return put_value(Json(v)); }
    bool string(std::string& v) { return put_value(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return put_value(Json()); }

    bool start_object(std::size_t) { return start(false); }
    bool end_object() {
        TreeBuilder::end_object();
        return true;
    }
    bool start_array(std::size_t) { return start(true); }
    bool end_array() {
        TreeBuilder::end_array();
        return !over_budget();
    }
    bool key(std::string& k) {
        if (take_key(k)) return !over_budget();
        duplicate_ = k;
        has_duplicate_ = true;
        duplicate_end_ = static_cast<std::size_t>(*read_to_ - text_.data());
        return false;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_position_ = position;
        // The library's text leads with its own tag, "[json.exception.<kind>.<id>] ",
        // made from the exception's id: what follows names the problem.
        error_message_ = ex.what();
        const std::string tag = "[json.exception.parse_error." + std::to_string(ex.id) + "] ";
        if (error_message_.starts_with(tag)) error_message_.erase(0, tag.size());
        return false;
    }

    bool too_deep_ = false;
    std::string duplicate_;
    bool has_duplicate_ = false;     // the empty text is a key too
    std::size_t duplicate_end_ = 0;  // offset just past the duplicate key
    std::size_t error_position_ = 0;
    std::string error_message_;

private:
    bool put_value(Json v) {
        put(std::move(v));
        return !over_budget();
    }
    bool start(bool array) {
        if (too_deep()) {
            too_deep_ = true;
            return false;
        }
        begin_container(array);
        return !over_budget();
    }
    std::string_view text_;
    const char* const* read_to_;
};

// Boost.JSON's SAX reader, several times faster on large inputs. It builds
// the same tree and gives up on anything the strict reader would refuse (or
// might read differently), so that the text is read again by StrictBuilder,
// which words the refusal exactly as it always has.
class FastBuilder : public TreeBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using Code = boost::json::error_code;
    using View = boost::json::string_view;

    bool on_document_begin(Code&) { return true; }
    bool on_document_end(Code&) { return true; }
    bool on_object_begin(Code& ec) { return start(false, ec); }
    bool on_object_end(std::size_t, Code&) {
        end_object();
        return true;
    }
    bool on_array_begin(Code& ec) { return start(true, ec); }
    bool on_array_end(std::size_t, Code& ec) {
        end_array();
        return checked(ec);
    }
    bool on_key_part(View part, std::size_t, Code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(View part, std::size_t, Code& ec) {
        text_.append(part.data(), part.size());
        const bool fresh = take_key(text_);
        text_.clear();
        return fresh ? checked(ec) : give_up(ec);
    }
    bool on_string_part(View part, std::size_t, Code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(View part, std::size_t, Code& ec) {
        text_.append(part.data(), part.size());
        put(Json(std::move(text_)));
        text_.clear();
        return checked(ec);
    }
    bool on_number_part(View part, Code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    // Boost gives a non-negative integer as int64 when it fits; the strict
    // reader has it unsigned unless it was written with a sign ("-0").
    bool on_int64(std::int64_t v, View part, Code& ec) {
        const bool signed_text = written_with_minus(v, number_, part);
        number_.clear();
        if (signed_text) {
            put(Json(v));
        } else {
            put_unsigned(static_cast<std::uint64_t>(v));
        }
        return checked(ec);
    }
    bool on_uint64(std::uint64_t v, View, Code& ec) {
        number_.clear();
        put_unsigned(v);
        return checked(ec);
    }
    // Read again from its text with the correctly rounded reader the strict
    // reader's strtod matches; one out of range is left to the strict reader.
    bool on_double(double, View part, Code& ec) {
        number_.append(part.data(), part.size());
        const std::optional<double> v = read_real(number_);
        number_.clear();
        if (!v) return give_up(ec);
        put(Json(*v));
        return checked(ec);
    }
    bool on_bool(bool v, Code& ec) {
        put(Json(v));
        return checked(ec);
    }
    bool on_null(Code& ec) {
        put(Json(nullptr));
        return checked(ec);
    }
    bool on_comment_part(View, Code& ec) { return give_up(ec); }
    bool on_comment(View, Code& ec) { return give_up(ec); }

private:
    bool start(bool array, Code& ec) {
        if (too_deep()) return give_up(ec);
        begin_container(array);
        return checked(ec);
    }
    bool checked(Code& ec) { return !over_budget() || give_up(ec); }
    static bool give_up(Code& ec) {
        ec = boost::json::error::exception;
        return false;
    }
    std::string text_;
    std::string number_;
};

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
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

std::optional<Json> parse_fast(std::string_view text, std::size_t max_tree_bytes, bool* over_budget) {
    boost::json::parse_options options;
    options.max_depth = kMaxJsonDepth + 1;  // the builder counts the levels itself
    boost::json::basic_parser<FastBuilder> parser(options);
    parser.handler().set_budget(max_tree_bytes);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (over_budget) *over_budget = parser.handler().over_budget();
    if (ec || !parser.done()) return std::nullopt;
    for (std::size_t i = used; i < text.size(); ++i) {
        if (!json_space(text[i])) return std::nullopt;
    }
    return std::move(parser.handler().result);
}

namespace {

JsonError too_costly() {
    return JsonError("it holds more values than the reader may hold for a text of this size");
}

}  // namespace

Json parse_strict(std::string_view text) {
    return parse_strict(text, kUnboundedTree);
}

Json parse_strict(std::string_view text, std::size_t max_tree_bytes) {
    bool over = false;
    if (auto fast = parse_fast(text, max_tree_bytes, &over)) return std::move(*fast);
    // Read no further: the second reader would only build the same tree again.
    if (over) throw too_costly();
    return parse_worded(text, max_tree_bytes);
}

Json parse_worded(std::string_view text, std::size_t max_tree_bytes) {
    const char* read_to = text.data();
    StrictBuilder builder(text, &read_to);
    builder.set_budget(max_tree_bytes);
    TrackedChars first{text.data(), &read_to};
    TrackedChars last{text.data() + text.size(), &read_to};
    bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
    if (builder.over_budget()) throw too_costly();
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
        throw JsonError(fmt::format("{} (line {} column {})", builder.error_message_, line, col));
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
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            std::string s = shortest_decimal(v.get<double>());
            if (s.find_first_of(".eE") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
        case Json::value_t::binary:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace talvenora::core
