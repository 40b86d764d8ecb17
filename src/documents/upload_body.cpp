#include "documents/upload_body.hpp"

#include <cstddef>

#include "core/json_reader.hpp"

namespace talvenora::documents {

namespace {

// A forward reader that only locates: it never decides whether the text is
// valid JSON (the strict parser does that afterwards), and gives up, leaving
// the text to the parser, on anything it does not expect.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}
    std::size_t pos = 0;

    void space() {
        while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\n' || t_[pos] == '\r' || t_[pos] == '\t')) ++pos;
    }
    bool at(char c) {
        space();
        return pos < t_.size() && t_[pos] == c;
    }
    bool eat(char c) {
        if (!at(c)) return false;
        ++pos;
        return true;
    }
    // A string's raw text between its quotes (escapes left as written).
    std::optional<std::string_view> string() {
        if (!eat('"')) return std::nullopt;
        const std::size_t start = pos;
        while (pos < t_.size() && t_[pos] != '"') pos += t_[pos] == '\\' ? 2 : 1;
        if (pos >= t_.size()) return std::nullopt;
        return t_.substr(start, pos++ - start);
    }
    // Passes over one value of any kind.
    bool value(int depth = 0) {
        if (depth > 64) return false;
        space();
        if (pos >= t_.size()) return false;
        const char c = t_[pos];
        if (c == '"') return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos;
            if (eat(close)) return true;
            do {
                if (c == '{' && (!string() || !eat(':'))) return false;
                if (!value(depth + 1)) return false;
            } while (eat(','));
            return eat(close);
        }
        const std::size_t start = pos;
        while (pos < t_.size() && t_[pos] != ',' && t_[pos] != '}' && t_[pos] != ']' && t_[pos] != ' ' &&
               t_[pos] != '\n' && t_[pos] != '\r' && t_[pos] != '\t')
            ++pos;
        return pos > start;
    }
    // An array of JSON integers 0-255 (no sign, fraction, exponent or
    // leading zero) read into bytes; none for anything else.
    std::optional<std::string> byte_array() {
        if (!eat('[')) return std::nullopt;
        std::string out;
        out.reserve((t_.size() - pos) / 4);
        if (eat(']')) return out;
        do {
            space();
            const std::size_t start = pos;
            unsigned value = 0;
            while (pos < t_.size() && t_[pos] >= '0' && t_[pos] <= '9' && pos - start < 4)
                value = value * 10 + static_cast<unsigned>(t_[pos++] - '0');
            const std::size_t digits = pos - start;
            if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && t_[start] == '0')) return std::nullopt;
            out.push_back(static_cast<char>(value));
        } while (eat(','));
        if (!eat(']')) return std::nullopt;
        return out;
    }

private:
    std::string_view t_;
};

struct Found {
    std::size_t begin = 0, end = 0;
    std::string bytes;
};

// The place and bytes of input.file_data, when it is a plain byte array.
std::optional<Found> find_file_data(std::string_view text) {
    Scanner s(text);
    if (!s.eat('{') || s.at('}')) return std::nullopt;
    do {
        auto key = s.string();
        if (!key || !s.eat(':')) return std::nullopt;
        if (*key != "input" || !s.at('{')) {
            if (!s.value()) return std::nullopt;
            continue;
        }
        s.eat('{');
        if (s.at('}')) return std::nullopt;
        do {
            auto inner = s.string();
            if (!inner || !s.eat(':')) return std::nullopt;
            if (*inner == "file_data" && s.at('[')) {
                Found f;
                f.begin = s.pos;
                auto bytes = s.byte_array();
                if (!bytes) return std::nullopt;
                f.end = s.pos;
                f.bytes = std::move(*bytes);
                return f;
            }
            if (!s.value()) return std::nullopt;
        } while (s.eat(','));
        return std::nullopt;
    } while (s.eat(','));
    return std::nullopt;
}

}  // namespace

std::size_t upload_tree_budget(std::size_t text_bytes) {
    constexpr std::size_t kRoom = std::size_t{64} * 1024;  // the small arguments beside a file
    return text_bytes / 2 + kRoom;
}

core::Json read_upload_arguments(std::string_view text, std::optional<std::string>& bytes, std::size_t max_tree_bytes) {
    bytes.reset();
    auto found = find_file_data(text);
    if (!found) return core::parse_strict(text, max_tree_bytes);
    // The rest of the text, with an empty array where the bytes were, is read
    // by the strict parser: every rule of the ordinary road still holds.
    std::string rest;
    rest.reserve(text.size() - (found->end - found->begin) + 2);
    rest.append(text.substr(0, found->begin)).append("[]").append(text.substr(found->end));
    core::Json args = core::parse_strict(rest, max_tree_bytes);
    bytes = std::move(found->bytes);
    return args;
}

}  // namespace talvenora::documents
