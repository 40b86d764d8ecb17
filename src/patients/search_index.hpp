// What the patient search looks for, and the index it looks in.
//
// A query is split into words at white space; a patient is found when every
// word is contained in one of the searched texts (first and last name,
// e-mail, phone, id number and type, identifier values), in any order, letters
// compared without case and without accents both ways ("gonzalez" finds
// "GONZÁLEZ" and "González" finds "Gonzalez"). A query of digits and the
// marks phones are written with (spaces, dashes, dots, brackets, "+") also
// finds a phone holding those digits however either side writes them.
// Every other character, "%", "_" and "\" included, matches only itself.
// An empty or blank query finds every listed patient.
//
// The table `patients_search` (built by the schema steps, kept by triggers
// on `patients` for every writer, received changes included) holds each
// patient's texts already folded, and an index in the list's order that
// carries them: a search reads only that index, never decrypting and
// folding the patients themselves, and a limited search stops at its limit.
// A trigram index over the same texts (kept by triggers on the folded table)
// names the rows that hold every three-character run of the words typed, so
// a word of three characters or more is looked up rather than searched for
// row by row; shorter words (one or two letters, which most rows hold) walk
// the list's index in order and stop at the limit. The table also keeps the
// set of single characters each row holds, in an index of its own, so that
// the count of a one-letter search reads a few bytes a row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.hpp"

namespace talvenora::patients {

// Makes sure the folded table and its triggers are in place (rebuilding them
// when missing), and the table filled, before it returns: for tools, which
// have no open to fill it behind. False when that failed; the reason goes to
// standard error.
bool ensure_search_index(db::Pool& pool);

// A query made ready for SQL over the folded table aliased `s`.
struct SearchCondition {
    // Empty when the query finds every listed patient; otherwise a condition
    // of ?-placeholders numbered from 1, in the order of `binds`.
    std::string sql;
    std::vector<std::string> binds;
    // The trigram index's query (for MATCH) naming rows that may hold the
    // words: every row `sql` accepts is among them. Empty when some word the
    // query could be found by is shorter than three characters: such a
    // search walks the folded table's own index instead.
    std::string trigrams;
    // When every word is one character of the letters' alphabet (see
    // db/case_fold.hpp), the bits of those characters: the rows `sql`
    // accepts are exactly the listed rows whose `letters` hold all of them.
    // Zero otherwise.
    std::int64_t letters = 0;
};
SearchCondition search_condition(const std::string& query);

}  // namespace talvenora::patients
