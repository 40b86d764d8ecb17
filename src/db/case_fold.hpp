// Unicode case folding for SQL: SQLite's own LIKE and lower() fold only the
// ASCII letters, so "MUÑOZ" would never find "Muñoz".
#pragma once
#include <string>
#include <string_view>

struct sqlite3;

namespace talvenora::db {

// The text with every letter replaced by its simple Unicode case fold
// (one code point for one, so lengths in code points are kept). Accents are
// kept: "Á" folds to "á", never to "a". Bytes that are not valid UTF-8 pass
// through unchanged.
std::string fold_case(std::string_view text);

// Registers the SQL function casefold(x) on the connection: NULL stays NULL,
// any other value is read as text and folded as fold_case() does. Called for
// every connection the database layer opens.
void register_case_fold(sqlite3* db);

}  // namespace talvenora::db
