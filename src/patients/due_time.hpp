// Due times are stored as typed: RFC 3339 texts with any offset, SQLite's
// "YYYY-MM-DD HH:MM:SS", or bare dates. Comparing such texts character by
// character puts "2025-03-01T09:00:00Z" after "2025-03-01 23:00:00"; these
// helpers compare the instants instead wherever both sides read as times.
#pragma once
#include <string>

namespace talvenora::patients {

// SQL condition "a is at or before b": by instant when both expressions are
// date or date-time texts SQLite can read, otherwise by text as before.
std::string sql_at_or_before(const std::string& a, const std::string& b);
// SQL condition "a and b name the same due value": equal texts (NULL and ''
// counting as no due time), or two readable times of the same instant.
std::string sql_same_due(const std::string& a, const std::string& b);
// ORDER BY terms for due times: no due time (NULL) first, then readable times
// by instant, then other texts by their characters.
std::string sql_due_order(const std::string& x);

}  // namespace talvenora::patients
