// Natural keys: tables whose rows two computers may create independently for
// the same pair of parents (a service line of an appointment, a material of a
// service). Both rows are kept after sync; lists show one per key and set the
// others aside for staff to resolve.
//
// Rows created this way carry a creation key, an id starting with "sk-"
// (new_prefixed_id("sk"), db/ids.hpp). Visibility: a live plain row is always
// shown; a live creation-key row is set aside when a twin (another live row
// with the same key) is a plain row or a creation-key row with a smaller id.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::db {

struct NaturalKey {
    const char* table;
    const char* first_column;
    const char* second_column;
    const char* prefix;                // "sk-"
    const char* material_source_kind;  // nullptr when none
};

const std::vector<NaturalKey>& natural_keys();
// The key of a target's table (table name or entity type), or none.
const NaturalKey* natural_key_of_table(std::string_view target);

// SQL fragments (fixed texts of the key list and the caller's own alias).
std::string natural_key_twin_subquery(const NaturalKey& key, std::string_view outer_alias);
// For the fixed alias h: the row is a set-aside creation-key row.
std::string natural_key_set_aside_clause(const NaturalKey& key);
std::string natural_key_visible_clause(const NaturalKey& key, std::string_view alias);
// For the fixed alias s over appointment_material_sources.
std::string material_source_natural_key_clause();
std::string material_source_visible_clause();
// The same two builders over an explicit key list (the fixed list above is the
// one the program uses).
std::string material_source_natural_key_clause(const std::vector<NaturalKey>& keys);
std::string material_source_visible_clause(const std::vector<NaturalKey>& keys);

struct NaturalKeyTwins {
    std::vector<std::string> ids;      // the rows the key-level operation covers
    std::optional<std::string> shown;  // the row the lists show, if this row's key shows one
};

// None when the row is not live. Throws std::runtime_error with the database
// error's text.
std::optional<NaturalKeyTwins> natural_key_twins(Connection& conn, const NaturalKey& key, std::string_view row_id);

// Soft-deletes the live rows among `ids` through the write path: the newest
// creation keys first, then plain rows (each group in descending order), the
// shown row last. Returns the ids deleted. Throws std::runtime_error.
std::vector<std::string> soft_delete_natural_key_rows(Connection& conn, const NaturalKey& key,
                                                      const std::vector<std::string>& ids, std::string_view device_id,
                                                      const std::optional<std::string>& shown);

}  // namespace talvenora::db
