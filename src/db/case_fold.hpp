// Unicode case folding for SQL: SQLite's own LIKE and lower() fold only the
// ASCII letters, so "MUÑOZ" would never find "Muñoz".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace talvenora::db {

// The text with every letter replaced by its simple Unicode case fold
// (one code point for one, so lengths in code points are kept). Accents are
// kept: "Á" folds to "á", never to "a". Bytes that are not valid UTF-8 pass
// through unchanged.
std::string fold_case(std::string_view text);

// The text as the patient search compares it: case folded as fold_case()
// does, with accents and other combining marks removed after canonical
// decomposition ("Ñ" and "ñ" both become "n", "Ü" becomes "u"), so a query
// typed with or without accents finds both spellings. Bytes that are not
// valid UTF-8 pass through unchanged.
std::string fold_for_search(std::string_view text);

// The ASCII digits of the text, in order ("(55) 6953-5953" gives
// "5569535953"), so that a phone typed as bare digits finds it.
std::string digits_of(std::string_view text);

// The set of single ASCII characters a searched text holds, as bits: one
// bit for each character of a fixed alphabet of 63 (the lower-case letters,
// the digits and the punctuation names, e-mails and phones are written
// with). search_letter_bit() is the bit of one character, 0 for a character
// outside the alphabet (upper-case letters, bytes of multi-byte characters,
// white space and control characters among them). A text holds a character
// of the alphabet exactly when its bit is in search_letters_of(text).
std::int64_t search_letter_bit(char c);
std::int64_t search_letters_of(std::string_view text);

// Registers the SQL function casefold(x) on the connection: NULL stays NULL,
// any other value is read as text and folded as fold_case() does; and
// searchfold(x) and digitsof(x), the same for fold_for_search() and
// digits_of(), and searchletters(x), NULL for NULL and otherwise
// search_letters_of() of the text. Called for every connection the database layer opens: the
// patient search's triggers use the last two.
void register_case_fold(sqlite3* db);

}  // namespace talvenora::db
