// A trigram index that narrows the patient search.
//
// The search matches substrings anywhere in seven columns (LIKE '%q%'), which
// no ordinary index serves: over 100,000 patients every keystroke read every
// row. The trigram table "patients_search" holds, per patient, the searched
// texts joined together; a query of three characters or more first finds the
// patients whose texts contain all of its trigrams (letters folded at least
// as widely as LIKE folds them), and the search's own conditions then decide
// on those alone. The index can only add candidates, never lose one, so the
// results are exactly those of the plain scan.
//
// Triggers on `patients` keep the index current for every writer (commands,
// received changes, sample data). It is built on first use in a database
// that lacks it; `patients_search_keys` maps patient ids to index rows, since
// the patients table's implicit rowids may change on VACUUM.
#pragma once
#include <cstddef>
#include <string>

#include "db/pool.hpp"

namespace talvenora::patients {

// True when the index is in place (building it when missing); false when it
// cannot be built, in which case callers search without it.
bool ensure_search_index(db::Pool& pool);

// The most trigrams one search asks the index for.
inline constexpr std::size_t kMaxSearchTrigrams = 16;

// The FTS5 query that finds every row containing `query` (three characters
// or more) among others: its trigrams, each quoted, at most
// kMaxSearchTrigrams of them spread over the query.
std::string search_index_phrase(const std::string& query);

}  // namespace talvenora::patients
