/*
 * Converts the branding record and its card colours to and from JSON, and names the line and
 * column of a fault when the input was text. Text goes through Parser into a tree of Node values
 * that remember their end offsets; a ready Json value becomes the same tree without offsets. Both
 * then pass through the same decoders, read_branding and read_cards, which accept an object by key
 * or an array by position. Faults leave as BrandingError through Where, which adds the position if
 * there is one. Because text is parsed completely before decoding starts, a syntax fault late in
 * the text is reported ahead of a wrong type near its beginning.
 */
#include "branding/branding_record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace talvenora::branding {

using core::Json;

// The order is part of the format: an index here is the element's place when the record comes as
// an array, and it selects the member in read_field. Inserting a name in the middle shifts the
// cases 0, 3, 18 and 22 there, the pointer table below them, and the required-field checks in
// read_branding.
const char* const kBrandingFields[31] = {"practice_name",
                                         "tagline",
                                         "logo_path",
                                         "primary_color",
                                         "secondary_color",
                                         "accent_color",
                                         "contact_email",
                                         "contact_phone",
                                         "address",
                                         "city",
                                         "state",
                                         "postal_code",
                                         "country",
                                         "phone",
                                         "email",
                                         "website",
                                         "tax_id",
                                         "invoice_footer",
                                         "default_tax_rate",
                                         "default_tax_name",
                                         "default_patient_id_type",
                                         "default_currency",
                                         "card_colors",
                                         "text_color_mode",
                                         "text_color",
                                         "tax_base",
                                         "tax_rounding",
                                         "regimen_fiscal",
                                         "fiscal_name",
                                         "acquisition_folder",
                                         "invoice_thank_you"};

namespace {

// Marks a node that did not come from text; Where then leaves the position out of the message.
constexpr std::size_t kNoPosition = std::string::npos;

// ---- a JSON tree that remembers where each part ended in the text ------------

struct Node {
    // For an object, keys[k] belongs to items[k], so the two vectors must grow together. Repeated
    // keys are all kept, which lets the decoders refuse a duplicate and point at it.
    enum Kind { Scalar, Array, Object } kind = Scalar;
    Json scalar;                                            // for Scalar
    std::vector<std::pair<std::string, std::size_t>> keys;  // for Object: key and offset of its closing quote
    std::vector<Node> items;                                // Object values / Array elements
    std::size_t end = kNoPosition;                          // offset of the value's last character
};

// Rebuilds a ready Json value as nodes, recursively, so that the decoders need only one input
// shape. Every offset stays kNoPosition.
Node from_value(const Json& v) {
    Node n;
    if (v.is_object()) {
        n.kind = Node::Object;
        for (auto it = v.begin(); it != v.end(); ++it) {
            n.keys.emplace_back(it.key(), kNoPosition);
            n.items.push_back(from_value(it.value()));
        }
    } else if (v.is_array()) {
        n.kind = Node::Array;
        for (const auto& e : v) n.items.push_back(from_value(e));
    } else {
        n.scalar = v;
    }
    return n;
}

// Position-aware fault: the reason, and where in the text it was found.
struct Fault {
    // Not derived from std::exception, so a handler for that type does not catch it; parse_text
    // turns it into a BrandingError.
    std::string reason;
    std::size_t at;
};

// Recursive descent over the text with one cursor, i_. Each reading method starts with the cursor
// on the first character of its part and leaves it just past the last one, so i_ - 1 is the end of
// whatever was just read.
class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    Node document() {
        skip_ws();
        Node n = value(0);
        skip_ws();
        // Only whitespace may follow the value: for "{} x" the fault is at offset 3, the x.
        if (i_ < t_.size()) throw Fault{"trailing characters", i_};
        return n;
    }

private:
    [[noreturn]] void fail(const char* what) const { throw Fault{what, i_ < t_.size() ? i_ : eof_pos()}; }
    std::size_t eof_pos() const { return t_.empty() ? 0 : t_.size() - 1; }
    [[noreturn]] void eof(const char* what) const { throw Fault{what, eof_pos()}; }

    void skip_ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }

    Node value(int depth) {
        // Bounds the recursion so that deeply nested text cannot exhaust the stack. The outermost
        // value has depth 0, so 129 nested arrays are read and the 130th is refused.
        if (depth > 128) fail("recursion limit exceeded");
        if (i_ >= t_.size()) eof("EOF while parsing a value");
        char c = t_[i_];
        // Containers return directly because they set their own end; the scalars below share the
        // assignment after the chain.
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        Node n;
        if (c == '"') {
            n.scalar = string_literal();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            n.scalar = number();
        } else if (literal("true")) {
            n.scalar = true;
        } else if (literal("false")) {
            n.scalar = false;
        } else if (literal("null")) {
            n.scalar = nullptr;
        } else {
            fail("expected value");
        }
        // The cursor is already past the scalar: for true at offset 4 it stands at 8, and end
        // becomes 7.
        n.end = i_ - 1;
        return n;
    }

    // Moves the cursor only on a match, so the words can be tried one after another. What follows
    // the word is not looked at: in "truex" the x is left for the caller to refuse.
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    Node object(int depth) {
        Node n;
        n.kind = Node::Object;
        ++i_;  // '{'
        skip_ws();
        // The empty object is settled before the loop, because inside it a key is required. That
        // is also why a comma before the closing brace is refused with "key must be a string".
        if (i_ < t_.size() && t_[i_] == '}') {
            n.end = i_++;
            return n;
        }
        for (;;) {
            skip_ws();
            if (i_ >= t_.size()) eof("EOF while parsing an object");
            if (t_[i_] != '"') fail("key must be a string");
            std::string key = string_literal();
            // The cursor has just passed the key, so i_ - 1 is its closing quote, the place a
            // duplicate is reported at.
            n.keys.emplace_back(std::move(key), i_ - 1);
            skip_ws();
            if (i_ >= t_.size()) eof("EOF while parsing an object");
            if (t_[i_] != ':') fail("expected `:`");
            ++i_;
            skip_ws();
            n.items.push_back(value(depth + 1));
            skip_ws();
            if (i_ >= t_.size()) eof("EOF while parsing an object");
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                n.end = i_++;
                return n;
            }
            fail("expected `,` or `}`");
        }
    }

    Node array(int depth) {
        Node n;
        n.kind = Node::Array;
        ++i_;  // '['
        skip_ws();
        // As with objects, an empty array is accepted only here; in "[1,]" the bracket after the
        // comma reaches value and fails with "expected value".
        if (i_ < t_.size() && t_[i_] == ']') {
            n.end = i_++;
            return n;
        }
        for (;;) {
            skip_ws();
            // Text that ends right after "[" or a comma is reported by value as "EOF while parsing
            // a value"; the list message below is for text that ends after an element.
            n.items.push_back(value(depth + 1));
            skip_ws();
            if (i_ >= t_.size()) eof("EOF while parsing a list");
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == ']') {
                n.end = i_++;
                return n;
            }
            fail("expected `,` or `]`");
        }
    }

    unsigned hex4() {
        // Checked once for all four digits, so the loop can read without testing the end. Fewer
        // than four characters left counts as the end of the text, even if one of them is no hex
        // digit.
        if (i_ + 4 > t_.size()) eof("EOF while parsing a string");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else {
                // Steps back onto the offending character, so the fault points at it and not at
                // the one after.
                --i_;
                fail("invalid escape");
            }
        }
        return v;
    }

    // Expects the cursor on the opening quote and returns the decoded text without quotes.
    std::string string_literal() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= t_.size()) eof("EOF while parsing a string");
            // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 text would be
            // negative and fall under the 0x20 test for control characters.
            unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= t_.size()) eof("EOF while parsing a string");
            char e = t_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    // A low surrogate is valid only as the second half of a pair, which is
                    // consumed further down, so meeting one first is a fault.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (t_.substr(i_, 2) != "\\u") fail("unexpected end of hex escape");
                        i_ += 2;
                        unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    core::append_utf8(out, cp);
                    break;
                }
                default:
                    // The escape letter was already consumed; stepping back puts the fault on it.
                    --i_;
                    fail("invalid escape");
            }
        }
    }

    // Walks the JSON number grammar by hand to find where the number ends and to place faults,
    // then leaves the conversion to the JSON library.
    Json number() {
        std::size_t start = i_;
        auto digit = [&] { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; };
        if (t_[i_] == '-') ++i_;
        if (!digit()) fail("invalid number");
        // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is refused
        // by whoever reads on.
        if (t_[i_] == '0') {
            ++i_;
        } else {
            while (digit()) ++i_;
        }
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digit()) fail("invalid number");
            while (digit()) ++i_;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digit()) fail("invalid number");
            while (digit()) ++i_;
        }
        // A number too large for a double is a fault of the text like any
        // other, never an exception of the JSON library.
        try {
            return Json::parse(t_.substr(start, i_ - start));
        } catch (const std::exception&) {
            // For 1e999 the position is the last digit, as the cursor is already past the number.
            throw Fault{"number out of range", i_ - 1};
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// ---- decoding -------------------------------------------------------------

// Where the decoded text came from, to turn a fault position into "line L column C".
class Where {
public:
    // Keeps only a view, so the text must outlive this object. With has_text false the text is
    // ignored and messages carry the bare reason.
    explicit Where(std::string_view text, bool has_text) : text_(text), has_text_(has_text) {}

    [[noreturn]] void fail(const std::string& reason, std::size_t at) const {
        if (!has_text_ || at == kNoPosition) throw BrandingError(reason);
        throw BrandingError(fmt::format("{} at {}", reason, line_column(at)));
    }

    std::string line_column(std::size_t at) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at && k < text_.size(); ++k) {
            if (text_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return fmt::format("line {} column {}", line, at - line_start + 1);
    }

private:
    std::string_view text_;
    bool has_text_;
};

// Names what was found for the "invalid type" message; containers have no scalar to describe, so
// they are handled first.
std::string describe(const Node& n) {
    if (n.kind == Node::Object) return "map";
    if (n.kind == Node::Array) return "sequence";
    return core::describe_value(n.scalar);
}

[[noreturn]] void wrong_type(const Where& w, const Node& n, const char* expected) {
    // The position is the end of the value, not its start: a 12 at offsets 5 and 6 is reported at
    // offset 6.
    w.fail(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.end);
}

std::string read_text(const Where& w, const Node& n) {
    if (n.kind != Node::Scalar || !n.scalar.is_string()) wrong_type(w, n, "a string");
    return n.scalar.get<std::string>();
}

// Only null means no value. An empty string is kept as an empty string, and a number is still
// refused.
OptText read_opt_text(const Where& w, const Node& n) {
    if (n.kind == Node::Scalar && n.scalar.is_null()) return std::nullopt;
    return read_text(w, n);
}

std::optional<double> read_rate(const Where& w, const Node& n) {
    if (n.kind == Node::Scalar && n.scalar.is_null()) return std::nullopt;
    // Integers count as numbers too, so a rate written as 16 is read as 16.0, while "16" in quotes
    // is refused.
    if (n.kind != Node::Scalar || !n.scalar.is_number()) wrong_type(w, n, "f64");
    return n.scalar.get<double>();
}

// Must stay in step with the slots in card_slot; the order is also the element order when the
// colours come as an array.
const char* const kCardKeys[6] = {"patients", "today", "week", "completed", "revenue", "profit"};

std::string* card_slot(CardColors& c, std::size_t i) {
    std::string* slots[6] = {&c.patients, &c.today, &c.week, &c.completed, &c.revenue, &c.profit};
    return slots[i];
}

// Reads all six colours or throws; unlike the whole branding record, a missing colour is not
// filled from the defaults.
CardColors read_cards(const Where& w, const Node& n) {
    CardColors c;
    if (n.kind == Node::Object) {
        bool seen[6] = {};
        for (std::size_t k = 0; k < n.keys.size(); ++k) {
            for (std::size_t f = 0; f < 6; ++f) {
                // A key that matches none of the six names falls through the loop and is ignored.
                if (n.keys[k].first != kCardKeys[f]) continue;
                // Tested before the value is read, so a second "today" is refused as a duplicate
                // even if its value also has the wrong type.
                if (seen[f]) w.fail(fmt::format("duplicate field `{}`", kCardKeys[f]), n.keys[k].second);
                seen[f] = true;
                *card_slot(c, f) = read_text(w, n.items[k]);
            }
        }
        for (std::size_t f = 0; f < 6; ++f) {
            // Runs after all keys are read, since they may come in any order. The first absent
            // name in kCardKeys order is reported, at the closing brace.
            if (!seen[f]) w.fail(fmt::format("missing field `{}`", kCardKeys[f]), n.end);
        }
        return c;
    }
    if (n.kind == Node::Array) {
        for (std::size_t f = 0; f < 6; ++f) {
            // The elements present are read first, so in a list of four a wrong type is reported
            // before the missing fifth element.
            if (f >= n.items.size()) {
                w.fail(fmt::format("invalid length {}, expected struct CardColors with 6 elements", n.items.size()),
                       n.end);
            }
            *card_slot(c, f) = read_text(w, n.items[f]);
        }
        if (n.items.size() > 6) {
            w.fail(fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.end);
        }
        return c;
    }
    wrong_type(w, n, "struct CardColors");
}

// Reads field `index` of the record from `n` into `b`.
void read_field(const Where& w, Branding& b, std::size_t index, const Node& n) {
    switch (index) {
        case 0:
            b.practice_name = read_text(w, n);
            return;
        case 3:
            b.primary_color = read_text(w, n);
            return;
        case 18:
            b.default_tax_rate = read_rate(w, n);
            return;
        case 22:
            b.card_colors = read_cards(w, n);
            return;
        default:
            break;
    }
    // The null entries are indexes 0, 3, 18 and 22, which the switch has already handled and
    // returned from. A new member that is not optional text needs both a case above and a null
    // here; index must be below 31.
    OptText* opt[31] = {nullptr,
                        &b.tagline,
                        &b.logo_path,
                        nullptr,
                        &b.secondary_color,
                        &b.accent_color,
                        &b.contact_email,
                        &b.contact_phone,
                        &b.address,
                        &b.city,
                        &b.state,
                        &b.postal_code,
                        &b.country,
                        &b.phone,
                        &b.email,
                        &b.website,
                        &b.tax_id,
                        &b.invoice_footer,
                        nullptr,
                        &b.default_tax_name,
                        &b.default_patient_id_type,
                        &b.default_currency,
                        nullptr,
                        &b.text_color_mode,
                        &b.text_color,
                        &b.tax_base,
                        &b.tax_rounding,
                        &b.regimen_fiscal,
                        &b.fiscal_name,
                        &b.acquisition_folder,
                        &b.invoice_thank_you};
    *opt[index] = read_opt_text(w, n);
}

Branding read_branding(const Where& w, const Node& n) {
    // Starting from the defaults means an absent key keeps its default value, whereas an explicit
    // null clears an optional field. A null for card_colors, practice_name or primary_color is
    // refused as a wrong type.
    Branding b = default_branding();
    if (n.kind == Node::Object) {
        bool seen[31] = {};
        for (std::size_t k = 0; k < n.keys.size(); ++k) {
            for (std::size_t f = 0; f < 31; ++f) {
                // Unknown keys are skipped without an error, even when they repeat.
                if (n.keys[k].first != kBrandingFields[f]) continue;
                if (seen[f]) w.fail(fmt::format("duplicate field `{}`", kBrandingFields[f]), n.keys[k].second);
                seen[f] = true;
                read_field(w, b, f, n.items[k]);
            }
        }
        if (!seen[0]) w.fail("missing field `practice_name`", n.end);
        if (!seen[3]) w.fail("missing field `primary_color`", n.end);
        return b;
    }
    if (n.kind == Node::Array) {
        // Reads at most 31 elements, so the index never leaves the field table; the length is
        // judged afterwards, and a wrong type among those elements is reported first.
        for (std::size_t f = 0; f < n.items.size() && f < 31; ++f) read_field(w, b, f, n.items[f]);
        if (n.items.size() > 31) {
            w.fail(fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.end);
        }
        if (n.items.size() < 1) w.fail("invalid length 0, expected struct Branding with 31 elements", n.end);
        // The required primary_color has index 3, so four elements are the least accepted and the
        // rest keep their defaults. The empty list must be tested before this, or it would get
        // this message too.
        if (n.items.size() < 4) w.fail("invalid length 3, expected struct Branding with 31 elements", n.end);
        return b;
    }
    wrong_type(w, n, "struct Branding");
}

Node parse_text(std::string_view text, const Where& w) {
    try {
        return Parser(text).document();
    } catch (const Fault& f) {
        // Where::fail never returns, so this function either yields a complete tree or throws
        // BrandingError.
        w.fail(f.reason, f.at);
    }
}

Json opt_json(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json cards_json(const CardColors& c) {
    Json j = Json::object();
    // card_slot hands out non-const pointers, hence the cast; the colour is only read through it.
    for (std::size_t f = 0; f < 6; ++f) j[kCardKeys[f]] = *card_slot(const_cast<CardColors&>(c), f);
    return j;
}

}  // namespace

// Used both for a fresh record and when stored colours are absent or unreadable.
CardColors default_card_colors() {
    return CardColors{"#3b82f6", "#22c55e", "#a855f7", "#6b7280", "#10b981", "#10b981"};
}

// Only the card colours are set here; the other members keep whatever their declaration gives
// them.
Branding default_branding() {
    Branding b;
    b.card_colors = default_card_colors();
    return b;
}

// Writes all 31 keys in the order of kBrandingFields, with null for an empty optional, which the
// decoders read back as no value.
Json branding_to_json_value(const Branding& b) {
    Json j = Json::object();
    j["practice_name"] = b.practice_name;
    j["tagline"] = opt_json(b.tagline);
    j["logo_path"] = opt_json(b.logo_path);
    j["primary_color"] = b.primary_color;
    j["secondary_color"] = opt_json(b.secondary_color);
    j["accent_color"] = opt_json(b.accent_color);
    j["contact_email"] = opt_json(b.contact_email);
    j["contact_phone"] = opt_json(b.contact_phone);
    j["address"] = opt_json(b.address);
    j["city"] = opt_json(b.city);
    j["state"] = opt_json(b.state);
    j["postal_code"] = opt_json(b.postal_code);
    j["country"] = opt_json(b.country);
    j["phone"] = opt_json(b.phone);
    j["email"] = opt_json(b.email);
    j["website"] = opt_json(b.website);
    j["tax_id"] = opt_json(b.tax_id);
    j["invoice_footer"] = opt_json(b.invoice_footer);
    // JSON has no form for infinity or NaN, so such a rate is written as null and reads back as no
    // rate.
    j["default_tax_rate"] =
        (b.default_tax_rate && std::isfinite(*b.default_tax_rate)) ? Json(*b.default_tax_rate) : Json(nullptr);
    j["default_tax_name"] = opt_json(b.default_tax_name);
    j["default_patient_id_type"] = opt_json(b.default_patient_id_type);
    j["default_currency"] = opt_json(b.default_currency);
    j["card_colors"] = cards_json(b.card_colors);
    j["text_color_mode"] = opt_json(b.text_color_mode);
    j["text_color"] = opt_json(b.text_color);
    j["tax_base"] = opt_json(b.tax_base);
    j["tax_rounding"] = opt_json(b.tax_rounding);
    j["regimen_fiscal"] = opt_json(b.regimen_fiscal);
    j["fiscal_name"] = opt_json(b.fiscal_name);
    j["acquisition_folder"] = opt_json(b.acquisition_folder);
    j["invoice_thank_you"] = opt_json(b.invoice_thank_you);
    return j;
}

Branding branding_from_json_value(const Json& v) {
    // There is no text to point into, so a fault gives just its reason, such as "missing field
    // `practice_name`".
    Where w("", false);
    return read_branding(w, from_value(v));
}

Branding branding_from_json_text(std::string_view text) {
    Where w(text, true);
    // The same Where serves both steps, so syntax faults and wrong types get their position from
    // the same text.
    return read_branding(w, parse_text(text, w));
}

std::string card_colors_to_json_text(const CardColors& c) {
    return core::dump_compact(cards_json(c));
}

CardColors card_colors_from_json_text(std::string_view text) {
    Where w(text, true);
    return read_cards(w, parse_text(text, w));
}

CardColors card_colors_from_json_value(const Json& v) {
    Where w("", false);
    return read_cards(w, from_value(v));
}

// Never lets a BrandingError out: colours that cannot be read are logged and replaced as a whole
// set, so one missing colour discards the other five as well. No stored text and empty text give
// the defaults without a log entry.
CardColors card_colors_from_stored_text(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return default_card_colors();
    try {
        return card_colors_from_json_text(*stored);
    } catch (const BrandingError& e) {
        core::log_error("branding: card_colors JSON parse failed ({}); using defaults", e.what());
        return default_card_colors();
    }
}

}  // namespace talvenora::branding
