/*
 * Builds and takes apart prefixed ids, prepares search text for LIKE, and reads an organization's
 * name out of a database file name. The id functions form a pair: one joins prefix, clock time and
 * uuid with dashes, the other finds the time again by position alone.
 */
#include "db/ids.hpp"

#include "core/text.hpp"
#include "db/hlc.hpp"

namespace talvenora::db {

std::string new_prefixed_id(std::string_view prefix) {
    std::string id(prefix);
    id += '-';
    id += hlc_now();
    id += '-';
    id += core::new_uuid();
    return id;
}

// The prefix must hold no dash, since the first one is taken as its end. The last 37 characters
// are a dash and the uuid: for "sk" and a 30-character time, h is 2, the id has 70 characters,
// tail is 33 and the time is substr(3, 30).
std::optional<std::string> prefixed_id_time(std::string_view id) {
    const std::size_t h = id.find('-');
    if (h == std::string_view::npos) return std::nullopt;
    // Keeps the subtraction below from wrapping around on a short text.
    if (id.size() < h + 38) return std::nullopt;
    const std::size_t tail = id.size() - 37;
    if (id[tail] != '-') return std::nullopt;
    if (tail <= h + 1) return std::nullopt;
    return std::string(id.substr(h + 1, tail - h - 1));
}

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

std::string bounded_search_text(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        // Reached at the first byte of character 101, so a text of exactly 100 characters comes
        // back whole.
        if (chars++ == kMaxSearchLength) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string sha256_hex(std::string_view text) {
    return core::sha256_hex(text);
}

std::optional<std::string> org_id_from_db_file_name(std::string_view file_name) {
    constexpr std::string_view kExt = ".db";
    if (file_name.size() <= kExt.size() || file_name.substr(file_name.size() - kExt.size()) != kExt)
        return std::nullopt;
    std::string_view stem = file_name.substr(0, file_name.size() - kExt.size());
    if (stem == "attachments") return std::nullopt;
    return std::string(stem);
}

}  // namespace talvenora::db
