#include "db/case_fold.hpp"

#include <sqlcipher/sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

namespace unicode = core::unicode;

std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::int32_t c = unicode::next_code_point(text, i);
        if (c == unicode::kIllFormed) {
            // Not UTF-8: keep the bytes as they were.
            out.append(text.substr(start, i - start));
            continue;
        }
        unicode::append_utf8(out, unicode::simple_case_fold(c));
    }
    return out;
}

namespace {

// Appends one code point folded for search: its canonical decomposition
// without the combining marks, each remaining code point case folded.
void append_search_folded(std::string& out, std::int32_t c) {
    std::array<std::int32_t, unicode::kMaxDecomposition> parts{};
    const std::size_t length = unicode::canonical_decomposition(c, parts);
    if (length == 0) {
        if (!unicode::is_nonspacing_mark(c)) unicode::append_utf8(out, unicode::simple_case_fold(c));
        return;
    }
    for (std::size_t k = 0; k < length; ++k) {
        if (unicode::is_nonspacing_mark(parts[k])) continue;
        unicode::append_utf8(out, unicode::simple_case_fold(parts[k]));
    }
}

}  // namespace

std::string fold_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {  // ASCII: lowering A-Z is the whole fold
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b));
            ++i;
            continue;
        }
        const std::size_t start = i;
        const std::int32_t c = unicode::next_code_point(text, i);
        if (c == unicode::kIllFormed) {
            out.append(text.substr(start, i - start));
            continue;
        }
        append_search_folded(out, c);
    }
    return out;
}

std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

namespace {

// The alphabet of search_letters_of(), one bit per character by position.
constexpr std::string_view kSearchAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789@.-_'%\\+()/,#&:;!?\"*=<>$~";
static_assert(kSearchAlphabet.size() <= 63, "the letters must fit a non-negative 64-bit integer");

constexpr std::array<std::int64_t, 256> search_letter_bits() {
    std::array<std::int64_t, 256> bits{};
    for (std::size_t i = 0; i < kSearchAlphabet.size(); ++i)
        bits[static_cast<unsigned char>(kSearchAlphabet[i])] = std::int64_t{1} << i;
    return bits;
}
constexpr std::array<std::int64_t, 256> kSearchLetterBits = search_letter_bits();

}  // namespace

std::int64_t search_letter_bit(char c) {
    return kSearchLetterBits[static_cast<unsigned char>(c)];
}

std::int64_t search_letters_of(std::string_view text) {
    std::int64_t bits = 0;
    for (char c : text) bits |= kSearchLetterBits[static_cast<unsigned char>(c)];
    return bits;
}

namespace {

// The function's argument read as text; nothing when it is NULL (the result
// is then NULL) or could not be read (the result is then an out-of-memory
// error), the result already set either way.
std::optional<std::string_view> text_argument(sqlite3_context* context, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) {
        sqlite3_result_error_nomem(context);
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
}

void searchletters_sql(sqlite3_context* context, int, sqlite3_value** argv) {
    if (auto text = text_argument(context, argv)) sqlite3_result_int64(context, search_letters_of(*text));
}

// f(x) for a text function: NULL stays NULL, any other value is read as text.
template <std::string (*F)(std::string_view)>
void text_function_sql(sqlite3_context* context, int, sqlite3_value** argv) {
    auto text = text_argument(context, argv);
    if (!text) return;
    const std::string result = F(*text);
    sqlite3_result_text64(context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void casefold_sql(sqlite3_context* context, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const std::string_view view(text, static_cast<std::size_t>(bytes));
    // Most searched texts (e-mail addresses, phones, id numbers, plain
    // names) are ASCII: folding them is lowering A-Z, and a text with no
    // capital letter is its own folded form. A search scans every patient's
    // texts, so these skip the Unicode road and its copies.
    bool ascii = true, upper = false;
    for (unsigned char c : view) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    if (ascii && !upper && type == SQLITE_TEXT) {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    if (ascii) {
        std::string lowered(view);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    std::string folded = fold_case(view);
    sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void register_case_fold(sqlite3* db) {
    int rc = sqlite3_create_function_v2(db, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, casefold_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db), rc);
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    rc = sqlite3_create_function_v2(db, "searchfold", 1, flags, nullptr, text_function_sql<fold_for_search>, nullptr,
                                    nullptr, nullptr);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db), rc);
    rc = sqlite3_create_function_v2(db, "digitsof", 1, flags, nullptr, text_function_sql<digits_of>, nullptr, nullptr,
                                    nullptr);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db), rc);
    rc = sqlite3_create_function_v2(db, "searchletters", 1, flags, nullptr, searchletters_sql, nullptr, nullptr,
                                    nullptr);
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db), rc);
}

}  // namespace talvenora::db
