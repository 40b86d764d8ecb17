// Reading messages in one pass: Boost.JSON's event parser drives a small
// machine that fills the payload records straight from the field tables.
//
// Nothing recurses per level of nesting: open arrays and objects are frames
// on one stack, at most 127 deep. Only JSON-value fields become trees; the
// one exception is a frame whose "payload" stands before its "type", whose
// payload is held as a flat list of events and read once the type is known.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/json_number.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "lan/wire/fields.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {
namespace {

using detail::Field;
using detail::Kind;
using detail::Presence;
using detail::RecordDesc;

// begin() counts a level before it does anything else, so 127 open arrays and objects pass and the
// 128th gives "recursion limit exceeded". Levels inside skipped and held values count too.
constexpr std::size_t kMaxDepth = 127;
// The longest stretch of a received value copied into an error text.
constexpr std::size_t kEchoLimit = 64;

// Peer-chosen text as it may appear in an error text (and so in a log line):
// JSON string escapes, so that a line feed cannot start a forged line.
std::string escaped(std::string_view s) {
    // The writer puts a quote at both ends of the string it appends, and the substr drops those
    // two again, so that callers can choose their own quoting. An empty text gives two quotes, and
    // so an empty result.
    std::string out;
    core::append_json_string(out, s);
    return out.substr(1, out.size() - 2);
}

std::string variant_list() {
    // The result reads like "one of `A`, `B`", in index order, and closes the "unknown variant"
    // text.
    std::string out = "one of ";
    for (std::size_t i = 0; i < kVariantCount; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", variant_name(i));
    }
    return out;
}

// What the reader expected, for "invalid type" texts.
std::string expected_text(Kind kind, const RecordDesc* rec) {
    // `rec` is read for Kind::Record alone and must not be null there; callers pass null for the
    // other kinds. The kinds held as lists share one wording, and so do the maps.
    switch (kind) {
        case Kind::Text:
            return "a string";
        case Kind::I64:
            return "i64";
        case Kind::U64:
            return "u64";
        case Kind::U32:
            return "u32";
        case Kind::U8:
            return "u8";
        case Kind::Bool:
            return "a boolean";
        case Kind::Value:
            return "any value";
        case Kind::TextList:
        case Kind::ValueList:
        case Kind::RecordList:
            return "a sequence";
        case Kind::Record:
            return fmt::format("struct {}", rec->name);
        case Kind::StampMap:
        case Kind::CountMap:
        case Kind::TextMap:
            return "a map";
    }
    return "a value";
}

// Keeps a real number recognisable as one in an error text: a result of "1" becomes "1.0", while
// "1.5" or "1e30" stays as it is. The "n" in the search set matches both "nan" and "inf", which
// must not get a ".0" either.
std::string float_text(double v) {
    std::string s = core::shortest_decimal(v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Line and column (both from 1) of the character at `offset`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start + 1};
}

// A held event of a payload read before its type.
enum class Tok : std::uint8_t { ObjectBegin, ArrayBegin, End, Key, String, Int, Uint, Double, Bool, Null };
// Texts lie end to end in one arena and are named by offset and length, so a token owns no memory
// and stays valid when the arena grows. The members are ordered large to small to keep a token at
// 16 bytes.
struct Token {
    std::uint64_t bits;  // the number, or the text's offset in the arena
    std::uint32_t size;  // the text's length
    Tok tok;
    bool flag;  // Int: written with a minus sign; Bool: the value
};
// A held payload costs one token per event, so growth of the struct would be paid for each of
// them.
static_assert(sizeof(Token) == 16);

// Where the next value goes.
struct Expect {
    // `kind` is the sole record of what `storage` points to. The casts in place() and
    // reset_optional() rely on kind and presence matching the real type, and nothing checks that
    // at run time.
    Kind kind;
    Presence presence;
    // Null if no storage has been chosen yet; for an optional field this is the address of the
    // optional itself, so that null can reset it and a value can be made inside it.
    void* storage;  // std::optional<T>* for optional fields, else T*
    const RecordDesc* rec;
};

// The frame on top of the stack decides what the next key, value or closing bracket means. Skip,
// Hold and Value frames stand for a whole subtree: containers inside them push no further frames.
enum class Frame : std::uint8_t { Envelope, EnvelopeArray, RecordObject, RecordArray, List, Map, Skip, Hold, Value };

struct Open {
    Frame frame;
    Kind kind = Kind::Text;           // List / Map: what they hold
    const RecordDesc* rec = nullptr;  // RecordObject / RecordArray, record lists
    void* target = nullptr;           // the record or the container
    // One bit per field in table order, set by key() and tested by end(). A record read from an
    // object may therefore have at most 32 fields; a longer table needs a wider type here and
    // wider shifts in both places.
    std::uint32_t seen = 0;           // RecordObject: fields given so far
    // For objects -1 means that the last key named no field, so its value is skipped. For arrays
    // next() raises it as an element starts, so at the closing bracket it equals the number of
    // elements.
    std::int64_t current = -1;        // RecordObject: field of the next value; arrays: elements so far
    // The container that opened the frame is not counted. For [[1],{}] the outer bracket pushes
    // the frame with 0, each inner one raises it to 1 and lowers it again, and the last bracket
    // finds 0 and pops the frame.
    std::size_t nested = 0;           // Skip / Hold: open containers inside
};

// An object or array of a JSON value being built.
struct Build {
    // Arrays grow directly in `array`. Objects gather in `members` in the order they arrive and
    // become a Json object when they close, because sorting and dropping repeated names is done
    // once at the end.
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
};

// The answer of next(): Slot means that the Expect has been filled in and the caller must store
// there, while the others tell the caller what to do without it. Failed means that the error text
// is already set.
enum class Target : std::uint8_t { Top, Slot, Skip, Hold, Build, VariantName, Failed };

// The parser's callbacks collect split texts and pass whole values to string(), integer(), null()
// and their like, and brackets to begin() and end(). Each asks next() for a destination, which
// depends on the top frame, and then stores, builds, holds or rejects the value. A held payload
// goes through these same methods again from replay(), so both orders of "type" and "payload" obey
// the same rules. After a failure the reader is not fit for further events.
class Reader {
public:
    // Handler interface of boost::json::basic_parser.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    // Boost.JSON requires these four constants from a handler. The largest size_t switches its own
    // size limits off, so depth and the 32-bit length of held texts are what is limited here.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using Code = boost::json::error_code;
    using View = boost::json::string_view;

    // A reader of a whole message, or (root given) of one value of that kind.
    explicit Reader(const Expect* root) {
        // The Expect is copied, but its storage pointer still leads to the caller's object, which
        // must outlive the parse.
        if (root) root_ = *root;
        message_mode_ = root == nullptr;
        // Frames are pushed after the depth check in begin(), so there are at most 127 of them and
        // this one allocation is enough for the whole parse.
        open_.reserve(kMaxDepth + 1);
    }

    bool on_document_begin(Code&) { return true; }
    bool on_document_end(Code&) { return true; }
    bool on_object_begin(Code& ec) { return ok(begin(false), ec); }
    bool on_object_end(std::size_t, Code& ec) { return ok(end(), ec); }
    bool on_array_begin(Code& ec) { return ok(begin(true), ec); }
    bool on_array_end(std::size_t, Code& ec) { return ok(end(), ec); }
    // The parser may deliver a key in pieces, for example around an escape. The earlier pieces
    // arrive here and the last one in on_key().
    bool on_key_part(View part, std::size_t, Code&) {
        key_buf_.append(part.data(), part.size());
        return true;
    }
    bool on_key(View part, std::size_t, Code& ec) {
        // With nothing buffered this piece is the whole key and is used straight from the input
        // without a copy. The view is valid during this call only, so whoever keeps the key must
        // copy it.
        if (key_buf_.empty()) return ok(key({part.data(), part.size()}), ec);
        key_buf_.append(part.data(), part.size());
        const bool good = key(key_buf_);
        // Cleared after use, since `key` received a view into this buffer; leftover text would
        // also become the start of the next key.
        key_buf_.clear();
        return ok(good, ec);
    }
    bool on_string_part(View part, std::size_t, Code&) {
        string_buf_.append(part.data(), part.size());
        return true;
    }
    bool on_string(View part, std::size_t, Code& ec) {
        // Same scheme as on_key(). A string naming the variant can start replay() from inside
        // string(); that calls key() and string() directly and so leaves these buffers alone.
        if (string_buf_.empty()) return ok(string({part.data(), part.size()}), ec);
        string_buf_.append(part.data(), part.size());
        const bool good = string(string_buf_);
        string_buf_.clear();
        return ok(good, ec);
    }
    bool on_number_part(View part, Code&) {
        number_buf_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t v, View part, Code& ec) {
        // The value alone cannot tell "-0" from "0", so the sign is taken from the written text,
        // which may be split between the buffer and the last piece.
        const bool minus = core::written_with_minus(v, number_buf_, part);
        number_buf_.clear();
        return ok(integer(v, minus), ec);
    }
    bool on_uint64(std::uint64_t v, View, Code& ec) {
        // The text is not needed here, but parts gathered for this number must go, or they would
        // become the start of the next one.
        number_buf_.clear();
        return ok(unsigned_integer(v), ec);
    }
    // Read again from its text with the correctly rounded reader.
    bool on_double(double, View part, Code& ec) {
        number_buf_.append(part.data(), part.size());
        const std::optional<double> v = core::read_real(number_buf_);
        // Asked before floating() runs, because next() uses up the state that skipping() looks at.
        // An unreadable number under an unknown name thus does not fail the message.
        if (!v && skipping()) {
            // Well-formed JSON all the same; a skipped member's value is not kept.
            number_buf_.clear();
            return ok(floating(0.0), ec);
        }
        if (!v) {
            // The echo is cut to 64 bytes before escaping, so a very long number cannot fill the
            // log.
            fail(fmt::format("invalid number `{}`: out of range", escaped(number_buf_.substr(0, kEchoLimit))));
            number_buf_.clear();
            return ok(false, ec);
        }
        number_buf_.clear();
        return ok(floating(*v), ec);
    }
    bool on_bool(bool v, Code& ec) { return ok(boolean(v), ec); }
    bool on_null(Code& ec) { return ok(null(), ec); }
    bool on_comment_part(View, Code& ec) { return ok(false, ec); }
    bool on_comment(View, Code& ec) { return ok(false, ec); }

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    SyncMessage& message() { return message_; }

private:
    static bool ok(bool good, Code& ec) {
        // The code only makes the parser stop. The text for the caller is in error_, and read()
        // prefers it to the message of this code.
        if (!good) ec = boost::json::error::exception;
        return good;
    }
    bool fail(std::string text) {
        // The first error wins, as it is the closest to the cause. Returning false lets callers
        // write "return fail(...)" and pass the refusal up to ok().
        if (error_.empty()) error_ = std::move(text);
        return false;
    }
    bool invalid_type(const std::string& found, const std::string& expected) {
        return fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }
    bool invalid_value(const std::string& found, const std::string& expected) {
        return fail(fmt::format("invalid value: {}, expected {}", found, expected));
    }
    bool invalid_length(std::size_t n, const RecordDesc& rec) {
        // The text names the full field count even where min_elements allows fewer. A record of
        // one field given 2 elements reads "invalid length 2, expected struct X with 1 element".
        const std::size_t full = rec.fields.size();
        return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", n, rec.name, full,
                                full == 1 ? "" : "s"));
    }
    static std::string found_string(std::string_view s) {
        // The limit counts bytes before escaping, so the quoted text can come out longer than 64.
        // The dots appear only when something was cut.
        if (s.size() <= kEchoLimit) return fmt::format("string \"{}\"", escaped(s));
        return fmt::format("string \"{}...\"", escaped(s.substr(0, kEchoLimit)));
    }

    // ---- where the next value goes ------------------------------------------

    // Whether the next value is skipped (a member no record names).
    bool skipping() const {
        // Looks without changing anything, unlike next(), so it may be called before the value is
        // handed on. It must agree with the cases in which next() answers Skip.
        if (open_.empty()) return false;
        const Open& o = open_.back();
        if (o.frame == Frame::Skip) return true;
        if (o.frame == Frame::RecordObject) return o.current < 0;
        if (o.frame == Frame::Envelope) return pending_ == Pending::Skip;
        return false;
    }

    Expect payload_expect() {
        // Valid only once variant() has set variant_ and made the matching payload in message_;
        // before that there is no record to point into.
        const RecordDesc& rec = detail::payload_record(variant_);
        return Expect{Kind::Record, Presence::Required, detail::payload_of(message_), &rec};
    }

    // Finds the destination of one value and moves the state past it: pending_ is used up, array
    // counters rise, lists gain an element and map entries are made or reset. It must therefore be
    // called exactly once per value, by the method that handles that value.
    Target next(Expect& e) {
        if (open_.empty()) {
            if (message_mode_) return Target::Top;
            e = root_;
            return Target::Slot;
        }
        Open& o = open_.back();
        switch (o.frame) {
            case Frame::Skip:
                return Target::Skip;
            case Frame::Hold:
                return Target::Hold;
            case Frame::Value:
                return Target::Build;
            case Frame::Envelope: {
                const Pending p = pending_;
                // Used up here, so that a later value cannot be taken for the answer to an old
                // key.
                pending_ = Pending::None;
                if (p == Pending::Type) return Target::VariantName;
                // Tested before the variant, so an unknown member that stands ahead of "type" is
                // dropped instead of being held as if it were the payload.
                if (p == Pending::Skip) return Target::Skip;
                // The payload came first. Its events are stored until variant() knows which record
                // they belong to.
                if (variant_ == kNoVariant) return Target::Hold;
                e = payload_expect();
                return Target::Slot;
            }
            case Frame::EnvelopeArray: {
                const std::int64_t i = o.current++;
                // The array form is [type, payload]. A bad type ends the parse, so the variant is
                // known by the time element 1 arrives and the payload never has to be held here.
                if (i == 0) return Target::VariantName;
                if (i == 1) {
                    e = payload_expect();
                    return Target::Slot;
                }
                // The index counts from 0 and the length from 1: a third element has i == 2 and is
                // reported as length 3.
                fail(fmt::format("invalid length {}, expected adjacently tagged enum SyncMessage", i + 1));
                return Target::Failed;
            }
            case Frame::RecordObject: {
                // key() found no field of that name, so the value is read over, whatever its type.
                if (o.current < 0) return Target::Skip;
                const Field& f = o.rec->fields[static_cast<std::size_t>(o.current)];
                e = Expect{f.kind, f.presence, f.at(o.target), f.record};
                return Target::Slot;
            }
            case Frame::RecordArray: {
                // Position picks the field here: element 0 goes to fields[0] and so on. The index
                // is checked after the raise, so the first surplus element fails at once instead
                // of at the closing bracket.
                const auto i = static_cast<std::size_t>(o.current++);
                if (i >= o.rec->fields.size()) {
                    invalid_length(i + 1, *o.rec);
                    return Target::Failed;
                }
                const Field& f = o.rec->fields[i];
                e = Expect{f.kind, f.presence, f.at(o.target), f.record};
                return Target::Slot;
            }
            case Frame::List: {
                // List elements are plain values, not optionals, so a null is refused unless the
                // list holds JSON values.
                e.presence = Presence::Required;
                e.rec = o.rec;
                if (o.kind == Kind::TextList) {
                    e.kind = Kind::Text;
                    // The element is made first and filled through its address. That address holds
                    // until the next element is added, which cannot happen before this one, with
                    // everything nested in it, is complete.
                    e.storage = &static_cast<std::vector<std::string>*>(o.target)->emplace_back();
                } else if (o.kind == Kind::ValueList) {
                    e.kind = Kind::Value;
                    e.storage = &static_cast<std::vector<Json>*>(o.target)->emplace_back();
                } else {
                    e.kind = Kind::Record;
                    e.storage = o.rec->push_back(o.target);
                }
                return Target::Slot;
            }
            case Frame::Map: {
                // map_key_ is used up right here, as the value begins, so one buffer serves the
                // whole reader even if the value is itself an object.
                e.presence = Presence::Required;
                e.rec = o.rec;
                // A repeated name starts over: the last value wins.
                if (o.kind == Kind::StampMap) {
                    auto& m = *static_cast<FieldTimestamps*>(o.target);
                    auto& slot = m[map_key_];
                    // Without the reset, fields given under the first use of a name and left out
                    // in the second would survive. For {"a":1,"a":2} in a count map the entry is
                    // likewise set to 0 and then to 2.
                    slot = FieldTimestamp{};
                    e.kind = Kind::Record;
                    e.storage = &slot;
                } else if (o.kind == Kind::CountMap) {
                    auto& slot = (*static_cast<EntityCounts*>(o.target))[map_key_];
                    slot = 0;
                    e.kind = Kind::U64;
                    e.storage = &slot;
                } else {
                    auto& slot = (*static_cast<std::map<std::string, std::string>*>(o.target))[map_key_];
                    slot.clear();
                    e.kind = Kind::Text;
                    e.storage = &slot;
                }
                return Target::Slot;
            }
        }
        return Target::Failed;
    }

    // The storage of a present value: an optional field gets its value made.
    template <class T>
    static T& place(const Expect& e) {
        // T must be the exact type behind e.kind. For an optional field emplace() discards an
        // earlier value and makes a new one.
        if (detail::is_optional(e.presence)) return static_cast<std::optional<T>*>(e.storage)->emplace();
        return *static_cast<T*>(e.storage);
    }

    // ---- events -------------------------------------------------------------

    bool string(std::string_view s) {
        Expect e{};
        // Target::Top means that the message itself is a bare string; only an object or an array
        // can be a message.
        switch (next(e)) {
            case Target::Top:
                return invalid_type(found_string(s), "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                // The text is copied into the arena, since the view does not outlive the callback.
                return hold_text(Tok::String, s);
            case Target::Build:
                return put(Json(std::string(s)));
            case Target::VariantName:
                return variant(s);
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        // Text goes to string and JSON-value fields alone. A number written in quotes, such as "5"
        // for a u32, is an invalid type and is not converted.
        if (e.kind == Kind::Text) {
            place<std::string>(e).assign(s.data(), s.size());
            return true;
        }
        if (e.kind == Kind::Value) {
            place<Json>(e) = Json(std::string(s));
            return true;
        }
        return invalid_type(found_string(s), expected_text(e.kind, e.rec));
    }

    bool integer(std::int64_t v, bool minus) {
        // Numbers without a minus sign share one path whether the parser reported them as signed
        // or unsigned. Past this line v is negative or is the zero written as "-0".
        if (!minus) return unsigned_integer(static_cast<std::uint64_t>(v));
        Expect e{};
        const std::string found = fmt::format("integer `{}`", v);
        switch (next(e)) {
            case Target::Top:
                return invalid_type(found, "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                // The cast to unsigned keeps the bit pattern and replay() casts it back, so
                // negative numbers survive. The flag carries the minus sign, which "-0" would
                // otherwise lose.
                return hold(Tok::Int, static_cast<std::uint64_t>(v), true);
            case Target::Build:
                return put(Json(v));
            case Target::VariantName:
                return invalid_type(found, "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        switch (e.kind) {
            case Kind::I64:
                place<std::int64_t>(e) = v;
                return true;
            case Kind::Value:
                place<Json>(e) = Json(v);
                return true;
            case Kind::U64:
            case Kind::U32:
            case Kind::U8:
                // "-0" is the integer 0.
                if (v == 0) {
                    if (e.kind == Kind::U64) place<std::uint64_t>(e) = 0;
                    if (e.kind == Kind::U32) place<std::uint32_t>(e) = 0;
                    if (e.kind == Kind::U8) place<std::uint8_t>(e) = 0;
                    return true;
                }
                // A negative number is the right type with a wrong value: -1 for a u8 reads
                // "invalid value: integer `-1`, expected u8".
                return invalid_value(found, expected_text(e.kind, e.rec));
            default:
                return invalid_type(found, expected_text(e.kind, e.rec));
        }
    }

    bool unsigned_integer(std::uint64_t v) {
        Expect e{};
        // Formatted on demand, so that a number which is accepted costs no string.
        const auto found = [v] { return fmt::format("integer `{}`", v); };
        switch (next(e)) {
            case Target::Top:
                return invalid_type(found(), "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                return hold(Tok::Uint, v, false);
            case Target::Build:
                return put(Json(v));
            case Target::VariantName:
                return invalid_type(found(), "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        switch (e.kind) {
            case Kind::I64:
                // Compared as unsigned, because the cast below would turn 9223372036854775808 into
                // a negative number.
                if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return invalid_value(found(), "i64");
                }
                place<std::int64_t>(e) = static_cast<std::int64_t>(v);
                return true;
            case Kind::U64:
                place<std::uint64_t>(e) = v;
                return true;
            case Kind::U32:
                if (v > std::numeric_limits<std::uint32_t>::max()) return invalid_value(found(), "u32");
                place<std::uint32_t>(e) = static_cast<std::uint32_t>(v);
                return true;
            case Kind::U8:
                // 255 is stored; 256 gives "invalid value: integer `256`, expected u8" instead of
                // wrapping to 0.
                if (v > std::numeric_limits<std::uint8_t>::max()) return invalid_value(found(), "u8");
                place<std::uint8_t>(e) = static_cast<std::uint8_t>(v);
                return true;
            case Kind::Value:
                place<Json>(e) = Json(v);
                return true;
            default:
                return invalid_type(found(), expected_text(e.kind, e.rec));
        }
    }

    bool floating(double v) {
        Expect e{};
        const auto found = [v] { return fmt::format("floating point `{}`", float_text(v)); };
        switch (next(e)) {
            case Target::Top:
                return invalid_type(found(), "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                // The bits are stored unchanged, so the held number comes back exactly.
                return hold(Tok::Double, std::bit_cast<std::uint64_t>(v), false);
            case Target::Build:
                return put(Json(v));
            case Target::VariantName:
                return invalid_type(found(), "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        // No integer field accepts a real number, even a whole one: 1.0 for an i64 reads "invalid
        // type: floating point `1.0`, expected i64".
        if (e.kind == Kind::Value) {
            place<Json>(e) = Json(v);
            return true;
        }
        return invalid_type(found(), expected_text(e.kind, e.rec));
    }

    bool boolean(bool v) {
        Expect e{};
        const std::string found = fmt::format("boolean `{}`", v ? "true" : "false");
        switch (next(e)) {
            case Target::Top:
                return invalid_type(found, "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                // The value travels in the flag; the bits are unused for this token.
                return hold(Tok::Bool, 0, v);
            case Target::Build:
                return put(Json(v));
            case Target::VariantName:
                return invalid_type(found, "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        if (e.kind == Kind::Bool) {
            place<bool>(e) = v;
            return true;
        }
        if (e.kind == Kind::Value) {
            place<Json>(e) = Json(v);
            return true;
        }
        return invalid_type(found, expected_text(e.kind, e.rec));
    }

    bool null() {
        Expect e{};
        switch (next(e)) {
            case Target::Top:
                return invalid_type("null", "adjacently tagged enum SyncMessage");
            case Target::Skip:
                return true;
            case Target::Hold:
                return hold(Tok::Null, 0, false);
            case Target::Build:
                return put(Json(nullptr));
            case Target::VariantName:
                return invalid_type("null", "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        // Tested before the JSON-value case, so null for an optional JSON value leaves the field
        // empty, while a required one stores a JSON null.
        if (detail::is_optional(e.presence)) {
            reset_optional(e);
            return true;
        }
        if (e.kind == Kind::Value) {
            *static_cast<Json*>(e.storage) = Json(nullptr);
            return true;
        }
        return invalid_type("null", expected_text(e.kind, e.rec));
    }

    static void reset_optional(const Expect& e) {
        // The optional has to be reset through its exact type. Kinds that fall to the default are
        // left untouched, so a field table that makes another kind optional needs a case here as
        // well.
        switch (e.kind) {
            case Kind::Text:
                static_cast<std::optional<std::string>*>(e.storage)->reset();
                return;
            case Kind::I64:
                static_cast<std::optional<std::int64_t>*>(e.storage)->reset();
                return;
            case Kind::Value:
                static_cast<std::optional<Json>*>(e.storage)->reset();
                return;
            case Kind::TextList:
                static_cast<std::optional<std::vector<std::string>>*>(e.storage)->reset();
                return;
            case Kind::Record:
                // The record's C++ type is known only to its descriptor, which therefore does the
                // reset itself.
                e.rec->reset_optional(e.storage);
                return;
            default:
                return;
        }
    }

    bool begin(bool array) {
        // Raised ahead of every branch so that it pairs with the one decrement in end(). A held
        // payload is counted while it is stored and again, from the same level, while it is
        // replayed.
        if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
        // Inside a skipped, held or JSON value a container needs no new frame, just a count or a
        // new Build, so these cases are settled before next() is asked.
        if (!open_.empty()) {
            Open& top = open_.back();
            if (top.frame == Frame::Skip) {
                ++top.nested;
                return true;
            }
            if (top.frame == Frame::Hold) {
                ++top.nested;
                return hold(array ? Tok::ArrayBegin : Tok::ObjectBegin, 0, false);
            }
            if (top.frame == Frame::Value) {
                start_build(!array);
                return true;
            }
        }
        Expect e{};
        const char* found = array ? "sequence" : "map";
        switch (next(e)) {
            case Target::Top:
                open_.push_back(Open{array ? Frame::EnvelopeArray : Frame::Envelope});
                // The counter starts at 0 for the array form, because the default -1 means "no
                // field" and would shift the elements by one.
                if (array) open_.back().current = 0;
                return true;
            case Target::Skip:
                open_.push_back(Open{Frame::Skip});
                return true;
            case Target::Hold:
                // The frame's own opening bracket is stored as a token too, so that replay() sees
                // the payload complete from its first bracket to its last.
                open_.push_back(Open{Frame::Hold});
                return hold(array ? Tok::ArrayBegin : Tok::ObjectBegin, 0, false);
            case Target::Build:
                return false;  // handled above
            case Target::VariantName:
                return invalid_type(found, "variant identifier");
            case Target::Failed:
                return false;
            case Target::Slot:
                break;
        }
        switch (e.kind) {
            case Kind::Record: {
                // An optional record is made here, before its members are known, so an empty
                // object still counts as present. Its required fields are checked in end().
                void* record = detail::is_optional(e.presence) ? e.rec->emplace_optional(e.storage) : e.storage;
                Open o{array ? Frame::RecordArray : Frame::RecordObject};
                o.rec = e.rec;
                o.target = record;
                // A record may come as an object, with fields found by name, or as an array, with
                // fields found by position. The starting value fits the way next() reads `current`
                // in each form.
                o.current = array ? 0 : -1;
                open_.push_back(o);
                return true;
            }
            case Kind::TextList:
            case Kind::ValueList:
            case Kind::RecordList: {
                // An object where a list belongs leaves the switch and ends as an invalid type;
                // the maps below refuse arrays in the same way.
                if (!array) break;
                Open o{Frame::List};
                o.kind = e.kind;
                o.rec = e.rec;
                if (e.kind == Kind::TextList) {
                    // Text lists go through place() and may be optional. The other lists and the
                    // maps cast the storage directly, so their fields must hold the container
                    // itself.
                    auto& list = place<std::vector<std::string>>(e);
                    list.clear();
                    o.target = &list;
                } else if (e.kind == Kind::ValueList) {
                    auto* list = static_cast<std::vector<Json>*>(e.storage);
                    list->clear();
                    o.target = list;
                } else {
                    o.target = e.storage;
                }
                open_.push_back(o);
                return true;
            }
            case Kind::StampMap:
            case Kind::CountMap:
            case Kind::TextMap: {
                if (array) break;
                Open o{Frame::Map};
                o.kind = e.kind;
                o.target = e.storage;
                // Entries of a stamp map are records and need a descriptor, which next() hands on
                // through the frame. Counts and texts need none.
                o.rec = e.kind == Kind::StampMap ? &detail::field_timestamp_record() : nullptr;
                open_.push_back(o);
                return true;
            }
            case Kind::Value:
                // Kept aside because the value is stored only when its outermost container closes.
                // One pointer is enough, since everything nested in the value goes to builds_ and
                // cannot start a second one.
                value_target_ = &place<Json>(e);
                open_.push_back(Open{Frame::Value});
                start_build(!array);
                return true;
            default:
                break;
        }
        return invalid_type(found, expected_text(e.kind, e.rec));
    }

    bool end() {
        // Undoes the raise in begin(); each closing bracket belongs to one call of it.
        --depth_;
        Open& o = open_.back();
        switch (o.frame) {
            case Frame::Skip:
                // Zero means that this bracket closes the container which opened the frame. `o`
                // must not be used after the pop, as it refers to the frame just removed.
                if (o.nested > 0) {
                    --o.nested;
                } else {
                    open_.pop_back();
                }
                return true;
            case Frame::Hold:
                if (o.nested > 0) {
                    --o.nested;
                } else {
                    open_.pop_back();
                }
                // One end token serves arrays and objects: the nesting says which closes.
                return hold(Tok::End, 0, false);
            case Frame::Value:
                return finish_build();
            case Frame::RecordObject: {
                const RecordDesc& rec = *o.rec;
                for (std::size_t i = 0; i < rec.fields.size(); ++i) {
                    // Reports the first required field, in table order, that no key named. Fields
                    // with another presence may be missing and keep what the record was made with.
                    if (rec.fields[i].presence == Presence::Required && !(o.seen & (1u << i))) {
                        return fail(fmt::format("missing field `{}`", escaped(rec.fields[i].name)));
                    }
                }
                open_.pop_back();
                return true;
            }
            case Frame::RecordArray: {
                const auto n = static_cast<std::size_t>(o.current);
                // Trailing fields may be left out down to min_elements; those not given keep their
                // initial values. Too many elements were already refused in next().
                if (n < o.rec->min_elements) return invalid_length(n, *o.rec);
                open_.pop_back();
                return true;
            }
            case Frame::List:
            case Frame::Map:
                open_.pop_back();
                return true;
            case Frame::Envelope:
                // This is also where a message with a held payload but no "type" fails, and its
                // tokens are never read.
                if (variant_ == kNoVariant) return fail("missing field `type`");
                if (!payload_seen_) return fail("missing field `payload`");
                open_.pop_back();
                return true;
            case Frame::EnvelopeArray:
                // Catches [] as length 0 and a lone type as length 1. More than two elements were
                // refused when the third began.
                if (o.current < 2) {
                    return fail(
                        fmt::format("invalid length {}, expected adjacently tagged enum SyncMessage", o.current));
                }
                open_.pop_back();
                return true;
        }
        return false;
    }

    bool key(std::string_view k) {
        // Keys occur only inside objects, so a frame is open whenever this runs.
        Open& o = open_.back();
        switch (o.frame) {
            case Frame::Skip:
                return true;
            case Frame::Hold:
                return hold_text(Tok::Key, k);
            case Frame::Value:
                // The top Build is the innermost open object; put() joins this name to the value
                // that follows.
                builds_[build_top_ - 1].key.assign(k.data(), k.size());
                return true;
            case Frame::Map:
                map_key_.assign(k.data(), k.size());
                return true;
            case Frame::RecordObject: {
                const auto& fields = o.rec->fields;
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (fields[i].name != k) continue;
                    // Repeated names are refused for known fields, whereas map entries and JSON
                    // values keep the last one. Unknown names may repeat, as their values are
                    // dropped anyway.
                    if (o.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", escaped(k)));
                    o.seen |= 1u << i;
                    o.current = static_cast<std::int64_t>(i);
                    return true;
                }
                // Overwrites the index left by the previous key; otherwise the unknown member's
                // value would land in the previous field.
                o.current = -1;
                return true;
            }
            case Frame::Envelope:
                if (k == "type") {
                    // Marked when the key is read, not when the value is, so the second "type"
                    // fails before its value is looked at.
                    if (variant_ != kNoVariant || type_seen_) return fail("duplicate field `type`");
                    type_seen_ = true;
                    pending_ = Pending::Type;
                } else if (k == "payload") {
                    if (payload_seen_) return fail("duplicate field `payload`");
                    payload_seen_ = true;
                    pending_ = Pending::Payload;
                } else {
                    pending_ = Pending::Skip;
                }
                return true;
            default:
                return false;
        }
    }

    bool variant(std::string_view name) {
        for (std::size_t i = 0; i < kVariantCount; ++i) {
            if (variant_name(i) != name) continue;
            variant_ = i;
            // The payload object must exist before the next value arrives or replay() starts,
            // because payload_expect() takes its address.
            detail::emplace_variant(message_, i);
            // Tokens are present only if the payload stood first, and even a bare number or null
            // leaves one. With "type" first there is nothing to replay and the payload is read
            // directly as it comes.
            return held_.empty() ? true : replay();
        }
        return fail(fmt::format("unknown variant `{}`, expected {}", escaped(name), variant_list()));
    }

    // ---- JSON values --------------------------------------------------------

    void start_build(bool object) {
        // Entries above build_top_ are finished ones kept for reuse, so that later containers can
        // use their memory again. The reference is taken after the possible growth, which may move
        // the entries.
        if (build_top_ == builds_.size()) builds_.emplace_back();
        Build& b = builds_[build_top_++];
        b.object = object;
        b.members.clear();
        b.array = object ? Json() : Json::array();
    }

    bool put(Json v) {
        Build& b = builds_[build_top_ - 1];
        if (b.object) {
            // The key is moved out, which is fine because another member cannot arrive without
            // key() assigning a new name first.
            b.members.emplace_back(std::move(b.key), std::move(v));
        } else {
            b.array.get_ref<Json::array_t&>().push_back(std::move(v));
        }
        return true;
    }

    // Members sorted by name, a repeated name keeping its last value.
    static Json make_object(std::vector<std::pair<std::string, Json>>& members) {
        const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
        // Names that already rise strictly can hold no repeats, so the sort is skipped. Two equal
        // neighbours also count as unsorted here.
        const bool strictly_sorted =
            std::adjacent_find(members.begin(), members.end(),
                               [](const auto& a, const auto& b) { return !(a.first < b.first); }) == members.end();
        // Has to be stable: equal names keep the order in which they arrived, so the last of a run
        // is the latest value. The members b=1, a=2, b=3 become a=2, b=1, b=3, and the loop below
        // keeps a=2 and b=3.
        if (!strictly_sorted) std::stable_sort(members.begin(), members.end(), by_name);
        Json object(Json::value_t::object);
        auto& out = object.get_ref<Json::object_t&>();
        out.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Compares with the following member, not the one before, because names already passed
            // on have been moved from.
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
            out.emplace_back(std::move(members[i].first), std::move(members[i].second));
        }
        members.clear();
        return object;
    }

    bool finish_build() {
        // The count drops first, so put() below finds the parent container on top while `b` still
        // refers to the finished one.
        Build& b = builds_[--build_top_];
        Json done = b.object ? make_object(b.members) : std::move(b.array);
        // An enclosing container is still open, so the finished one becomes its next element or
        // member and the Value frame stays.
        if (build_top_ > 0) return put(std::move(done));
        *value_target_ = std::move(done);
        value_target_ = nullptr;
        open_.pop_back();
        return true;
    }

    // ---- a payload held until its type is known -----------------------------

    bool hold(Tok t, std::uint64_t bits, bool flag) {
        held_.push_back(Token{bits, 0, t, flag});
        return true;
    }
    bool hold_text(Tok t, std::string_view s) {
        // A token keeps the length in 32 bits, so a longer text is refused instead of being cut.
        if (s.size() > std::numeric_limits<std::uint32_t>::max()) return fail("a text in the message is too long");
        // The offset is the arena's size before the append, which is where this text will begin.
        held_.push_back(Token{arena_.size(), static_cast<std::uint32_t>(s.size()), t, false});
        arena_.append(s.data(), s.size());
        return true;
    }

    // Reads the held payload as the variant's record, event by event.
    bool replay() {
        // The tokens and texts move to locals because the methods called below work on the
        // reader's own members; the string views handed out point into the local arena, which
        // lives until the end. With variant_ set, next() no longer answers Hold, so nothing is
        // stored a second time.
        std::vector<Token> tokens = std::move(held_);
        std::string arena = std::move(arena_);
        held_.clear();
        arena_.clear();
        // Puts the envelope back in the state it has right after a "payload" key, so the first
        // token gets the payload record as its slot.
        pending_ = Pending::Payload;
        // For {"payload":{"n":1},"type":"X"} the tokens are ObjectBegin, Key n, Uint 1 and End,
        // and they run through begin(), key(), unsigned_integer() and end() like live input. An
        // error found here is reported at the place the parser has reached, which is the type
        // name, not at the payload.
        for (const Token& t : tokens) {
            bool good = true;
            switch (t.tok) {
                case Tok::ObjectBegin:
                    good = begin(false);
                    break;
                case Tok::ArrayBegin:
                    good = begin(true);
                    break;
                case Tok::End:
                    good = end();
                    break;
                case Tok::Key:
                    good = key(std::string_view(arena).substr(t.bits, t.size));
                    break;
                case Tok::String:
                    good = string(std::string_view(arena).substr(t.bits, t.size));
                    break;
                case Tok::Int:
                    good = integer(static_cast<std::int64_t>(t.bits), t.flag);
                    break;
                case Tok::Uint:
                    good = unsigned_integer(t.bits);
                    break;
                case Tok::Double:
                    good = floating(std::bit_cast<double>(t.bits));
                    break;
                case Tok::Bool:
                    good = boolean(t.flag);
                    break;
                case Tok::Null:
                    good = null();
                    break;
            }
            if (!good) return false;
        }
        return true;
    }

    enum class Pending : std::uint8_t { None, Type, Payload, Skip };
    // The largest size_t cannot be a real index, since variant() assigns only values below
    // kVariantCount.
    static constexpr std::size_t kNoVariant = std::size_t(-1);

    bool message_mode_ = true;
    Expect root_{};
    SyncMessage message_;
    std::size_t variant_ = kNoVariant;
    bool type_seen_ = false;
    bool payload_seen_ = false;
    Pending pending_ = Pending::None;

    // Empty before the first bracket and again after the last, which is how next() knows that a
    // value is the root.
    std::vector<Open> open_;
    std::size_t depth_ = 0;
    std::string error_;
    std::string key_buf_, string_buf_, number_buf_;
    std::string map_key_;

    // Entries below build_top_ are the open containers, outermost first; the vector itself does
    // not shrink during a parse.
    std::vector<Build> builds_;
    std::size_t build_top_ = 0;
    Json* value_target_ = nullptr;

    std::vector<Token> held_;
    std::string arena_;
};

bool json_space(char c) {
    // These four are the whitespace characters of the JSON grammar; std::isspace would let others
    // through and depends on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string at_position(std::string_view text, std::size_t offset) {
    auto [line, column] = line_column(text, offset);
    return fmt::format(" at line {} column {}", line, column);
}

// Runs one parse over the complete text and calls `done` after the whole input has been accepted.
// The reader lives inside the local parser, so `done` must return a value and not a reference into
// it.
template <class Done>
auto read(std::string_view text, const Expect* root, Done done) {
    boost::json::parse_options options;
    // Set higher than the reader's limit, at 143, so that the reader refuses level 128 first and
    // its own error text is the one reported.
    options.max_depth = kMaxDepth + 16;  // the reader counts the levels itself
    boost::json::basic_parser<Reader> parser(options, root);
    boost::json::error_code ec;
    // The false says that no more input follows, so a text that stops halfway is an error rather
    // than a wait for the rest.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    Reader& r = parser.handler();
    if (ec || !parser.done()) {
        // The reader's own text comes first; when it has none, the parser itself found the JSON
        // malformed and its message is used.
        std::string what = r.failed() ? r.error() : ec ? ec.message() : std::string("incomplete JSON");
        throw WireError(what + at_position(text, used));
    }
    // The parser may stop after the first complete value, so the rest is checked here: "{} x"
    // fails at the x, while a closing line feed is accepted.
    for (std::size_t i = used; i < text.size(); ++i) {
        if (!json_space(text[i])) throw WireError("trailing characters" + at_position(text, i));
    }
    return done(r);
}

}  // namespace

SyncMessage parse_sync_message(std::string_view text) {
    // A null root selects the message mode. The message is moved into the return value before the
    // parser is destroyed.
    return read(text, nullptr, [](Reader& r) { return std::move(r.message()); });
}

EntityCounts parse_count_map(std::string_view json_text) {
    EntityCounts counts;
    // The reader writes straight into `counts` through this pointer. If it fails, read() throws
    // and the half-filled map is dropped with the stack. No descriptor is needed, as the entries
    // are plain numbers.
    const Expect root{Kind::CountMap, Presence::Required, &counts, nullptr};
    read(json_text, &root, [](Reader&) { return 0; });
    return counts;
}

EntityCounts parse_count_map(const Json& value) {
    // Going through text again gives a parsed value the same checks and error texts. Positions in
    // such errors refer to this compact text, not to the source the value came from.
    const std::string text = core::dump_compact(value);
    return parse_count_map(std::string_view(text));
}

FieldTimestamps parse_field_timestamp(std::string_view json_text) {
    FieldTimestamps stamps;
    // The null descriptor is fine for a stamp map too: begin() supplies the one for its entries by
    // itself.
    const Expect root{Kind::StampMap, Presence::Required, &stamps, nullptr};
    read(json_text, &root, [](Reader&) { return 0; });
    return stamps;
}

FieldTimestamps parse_field_timestamp(const Json& value) {
    const std::string text = core::dump_compact(value);
    // The explicit view selects the overload that reads text. `text` stays alive until that call
    // returns, and the result holds no views into it.
    return parse_field_timestamp(std::string_view(text));
}

}  // namespace talvenora::lan::wire
