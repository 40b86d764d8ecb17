// Reads a database's schema into the line form of data/schema_v99.txt, so a
// test can compare a real file with the expected schema table by table.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::db::testing {

struct TableShape {
    std::vector<std::string> columns;    // "col <name> <type> notnull=<0|1> pk=<n> default=<text|->"
    std::set<std::string> foreign_keys;  // "fk <from> -> <table>(<to>) on_delete=<action>"
    std::set<std::string> uniques;       // "unique <col,col>" (table constraints)
    std::vector<std::string> checks;     // "check <fragment>" (expected only; searched in the CREATE text)
    std::string sql;                     // stored CREATE text (actual only)
};

struct IndexShape {
    std::string table;
    std::string line;  // "index <name> on <table> unique=<0|1> (<col,col>)[ where]"
};

struct SchemaShape {
    std::map<std::string, TableShape> tables;
    std::map<std::string, IndexShape> indexes;
    std::set<std::string> triggers;
};

// The schema of an open database, leaving out SQLite's own tables and the
// full-text indexes' shadow tables.
SchemaShape read_schema(Connection& conn);
// The expected schema from the text file.
SchemaShape load_expected_schema(const std::string& path);
// Differences as readable lines; empty when equal (triggers not compared).
std::vector<std::string> compare_schema(const SchemaShape& expected, const SchemaShape& actual);

}  // namespace talvenora::db::testing
