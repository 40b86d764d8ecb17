/*
 * Appends compact JSON to one string, either call by call through JsonWriter or from a whole Json
 * tree through value. The calls share out_ and need_comma_: those that start a key or a value run
 * separate first, and those that complete a value set need_comma_ for the sibling that may follow.
 * Both routes end in the same helpers for strings, integers, floats and byte arrays, so they give
 * the same text. The caller must pair every begin with its end and put a key before each member's
 * value, since the calls here do not check the order.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/byte_road.hpp"
#include "core/text.hpp"

namespace talvenora::core {
namespace {

// Length of the well-formed UTF-8 sequence starting at `p` (lead byte 0x80 or
// above), or 0 when the bytes there are not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    // The bounds test comes before the read, so a sequence cut off by the end of the text counts
    // as malformed.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. The
    // narrowed second-byte ranges below do the same for 0xE0 and 0xF0, keep surrogates out for
    // 0xED, and stop 0xF4 at U+10FFFF. For example, E2 82 AC takes the 0xE1 to 0xEC case and gives
    // 3, while ED A0 80 gives 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
}

template <class Int>
void append_integer(std::string& out, Int v) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_double(std::string& out, double v) {
    // JSON has no form for infinity or NaN, and the conversion below requires a finite value.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The tree writer's own shortest form, so that both write the same digits.
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

}  // namespace

// Plain stretches are copied in one append, not byte by byte: i scans ahead while copied marks
// where the pending stretch starts. For the three bytes a"b, the quote at index 1 flushes a,
// appends the escape and sets copied to 2; the append after the loop then adds b.
void append_json_string(std::string& out, std::string_view v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t n = v.size();
    // The point to roll back to if malformed UTF-8 turns up partway, when the opening quote and
    // everything copied so far must go, because dump writes the whole string with its own quotes.
    const std::size_t start = out.size();
    out.push_back('"');
    std::size_t copied = 0;  // bytes of `v` already in `out`
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
        } else if (c >= 0x80) {
            std::size_t len = utf8_sequence(p + i, n - i);
            if (len == 0) {
                // Text that is not UTF-8 is rare; the tree writer's own
                // replacement rules decide what it becomes.
                out.resize(start);
                out += Json(std::string(v)).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
            i += len;
        } else {
            out.append(v.data() + copied, i - copied);
            append_escape(out, c);
            copied = ++i;
        }
    }
    out.append(v.data() + copied, n - copied);
    out.push_back('"');
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_.push_back('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_.push_back('}');
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_.push_back('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

// Unlike the value calls, this does not set need_comma_, because the member's value has to follow
// the colon directly.
JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_.push_back(':');
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
    separate();
    append_integer(out_, v);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t v) {
    separate();
    append_integer(out_, v);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    separate();
    append_double(out_, v);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
    separate();
    append_json_string(out_, v);
    need_comma_ = true;
    return *this;
}

// The text goes in unchecked, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    need_comma_ = true;
    return *this;
}

namespace {

// The decimal text of every byte value, so that writing a byte is a copy.
struct ByteDigits {
    // The digits have no terminator; only the first length[v] characters of a row count.
    char text[256][3];
    unsigned char length[256];
    constexpr ByteDigits() : text{}, length{} {
        for (unsigned v = 0; v < 256; ++v) {
            // For 207 the three digits come from 207 / 100 = 2, 20 % 10 = 0 and 207 % 10 = 7.
            if (v >= 100) {
                text[v][0] = static_cast<char>('0' + v / 100);
                text[v][1] = static_cast<char>('0' + v / 10 % 10);
                text[v][2] = static_cast<char>('0' + v % 10);
                length[v] = 3;
            } else if (v >= 10) {
                text[v][0] = static_cast<char>('0' + v / 10);
                text[v][1] = static_cast<char>('0' + v % 10);
                length[v] = 2;
            } else {
                text[v][0] = static_cast<char>('0' + v);
                length[v] = 1;
            }
        }
    }
};
constexpr ByteDigits kByteDigits;

}  // namespace

namespace {

// "[b0,b1,...]" appended to `out`, each byte's digits from the table.
void append_byte_array(std::string& out, const unsigned char* bytes, std::size_t size) {
    const std::size_t start = out.size();
    // At most three digits and a comma per byte, and the brackets.
    out.resize(start + size * 4 + 2);
    // Taken only after the resize, which may move the buffer.
    char* p = out.data() + start;
    *p++ = '[';
    for (std::size_t i = 0; i < size; ++i) {
        if (i) *p++ = ',';
        const unsigned char n = kByteDigits.length[bytes[i]];
        std::memcpy(p, kByteDigits.text[bytes[i]], n);
        p += n;
    }
    *p++ = ']';
    // Cuts off the unused room: bytes 7 and 255 reserve 10 characters but [7,255] fills 7. An
    // empty input leaves just the brackets.
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

JsonWriter& JsonWriter::byte_array(std::string_view bytes) {
    separate();
    append_byte_array(out_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    need_comma_ = true;
    return *this;
}

// Runs separate once for the whole tree; inside it, write_tree places the commas itself and leaves
// need_comma_ alone.
JsonWriter& JsonWriter::value(const Json& v) {
    separate();
    write_tree(v);
    need_comma_ = true;
    return *this;
}

// Calls itself for each nested value, so stack use grows with the depth of the tree.
void JsonWriter::write_tree(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out_.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out_.push_back(',');
                first = false;
                append_json_string(out_, it.key());
                out_.push_back(':');
                write_tree(it.value());
            }
            out_.push_back('}');
            return;
        }
        case Json::value_t::array: {
            out_.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out_.push_back(',');
                first = false;
                write_tree(e);
            }
            out_.push_back(']');
            return;
        }
        case Json::value_t::binary: {
            // A byte run read from an input array is written back as that
            // array; a command's file bytes as the form they were given.
            const auto& bytes = v.get_binary();
            // Base64 text holds no character that needs escaping, so it goes between the quotes
            // directly. A binary value with another subtype, or none, is written as an array of
            // numbers.
            if (bytes.has_subtype() && bytes.subtype() == kBase64Subtype) {
                out_.push_back('"');
                out_ += base64_encode(bytes.data(), bytes.size());
                out_.push_back('"');
                return;
            }
            append_byte_array(out_, bytes.data(), bytes.size());
            return;
        }
        case Json::value_t::string:
            append_json_string(out_, v.get_ref<const std::string&>());
            return;
        case Json::value_t::number_float:
            append_double(out_, v.get<double>());
            return;
        case Json::value_t::number_integer:
            append_integer(out_, v.get<std::int64_t>());
            return;
        // Kept apart from the signed case because values above the int64 maximum would otherwise
        // come out negative.
        case Json::value_t::number_unsigned:
            append_integer(out_, v.get<std::uint64_t>());
            return;
        case Json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            return;
        default:
            out_ += "null";
            return;
    }
}

}  // namespace talvenora::core
