/*
 * Turns a live SQLite schema and a text description of the wanted one into the same SchemaShape,
 * then reports where the two differ. read_schema queries the open connection and words columns,
 * keys and indexes as text lines; load_expected_schema sorts the lines of a file into the same
 * containers. Since both sides hold equally worded lines, compare_schema gets by mostly with plain
 * equality, so a change of wording on one side must be made on the other too. CHECK constraints
 * are the exception: they are searched for in the stored CREATE text.
 */
#include "schema_dump.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvenora::db::testing {

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first part gets no separator, so {"a", "b"} with "," gives "a,b" and an empty list
        // gives an empty string.
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> index_columns(Connection& conn, const std::string& index) {
    std::vector<std::string> cols;
    // Ordering by seqno keeps the key order, because an index on (a,b) is not the same as one on
    // (b,a).
    auto st = conn.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    st.bind(1, index);
    while (st.step()) cols.push_back(st.text(0));
    return cols;
}

}  // namespace

SchemaShape read_schema(Connection& conn) {
    SchemaShape s;
    std::vector<std::pair<std::string, std::string>> tables;
    {
        // An underscore is a one-character wildcard in LIKE, hence the escapes. The last escaped
        // underscore drops names such as chat_messages_fts_data but keeps chat_messages_fts
        // itself.
        auto st = conn.prepare(
            "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "AND name NOT LIKE 'chat\\_messages\\_fts\\_%' ESCAPE '\\' "
            "AND name NOT LIKE 'patients\\_search\\_trigrams\\_%' ESCAPE '\\' ORDER BY name");
        while (st.step()) tables.emplace_back(st.text(0), st.text(1));
    }
    for (const auto& [name, sql] : tables) {
        TableShape t;
        t.sql = sql;
        auto cols =
            conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
        cols.bind(1, name);
        while (cols.step()) {
            // An untyped column and a missing default both show as "-", so a plain "v TEXT" column
            // gives "col v TEXT notnull=0 pk=0 default=-".
            t.columns.push_back("col " + cols.text(0) + " " + (cols.text(1).empty() ? "-" : cols.text(1)) +
                                " notnull=" + std::to_string(cols.int64(2)) + " pk=" + std::to_string(cols.int64(4)) +
                                " default=" + (cols.is_null(3) ? std::string("-") : cols.text(3)));
        }
        auto fks = conn.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)");
        fks.bind(1, name);
        while (fks.step()) {
            // A foreign key over several columns comes back as one row per column and so gives
            // several lines. The set makes the order in which SQLite reports them irrelevant.
            t.foreign_keys.insert("fk " + fks.text(0) + " -> " + fks.text(1) + "(" + fks.text(2) +
                                  ") on_delete=" + fks.text(3));
        }
        auto idx = conn.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)");
        idx.bind(1, name);
        std::vector<std::tuple<std::string, std::int64_t, std::string>> list;
        while (idx.step()) list.emplace_back(idx.text(0), idx.int64(1), idx.text(2));
        for (const auto& [iname, unique, origin] : list) {
            // Origin "u" marks an index SQLite made for a UNIQUE constraint. Its generated name is
            // left out, so only the columns count.
            if (origin == "u") t.uniques.insert("unique " + join(index_columns(conn, iname), ","));
        }
        s.tables[name] = std::move(t);
    }
    // Indexes made for UNIQUE and PRIMARY KEY constraints have NULL sql, so this picks only those
    // from CREATE INDEX.
    auto st = conn.prepare(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    std::vector<std::tuple<std::string, std::string, std::string>> indexes;
    while (st.step()) indexes.emplace_back(st.text(0), st.text(1), st.text(2));
    for (const auto& [name, table, sql] : indexes) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        const bool unique = sql.rfind("CREATE UNIQUE", 0) == 0;
        const bool partial = sql.find(" WHERE ") != std::string::npos;
        // For example, "CREATE UNIQUE INDEX ix ON t(a,b) WHERE a > 0" becomes "index ix on t
        // unique=1 (a,b) where".
        s.indexes[name] = {table, "index " + name + " on " + table + " unique=" + (unique ? "1" : "0") + " (" +
                                      join(index_columns(conn, name), ",") + ")" + (partial ? " where" : "")};
    }
    auto tr = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (tr.step()) s.triggers.insert(tr.text(0));
    return s;
}

SchemaShape load_expected_schema(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    SchemaShape s;
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "table") {
            // The name stays current for the col, fk, unique and check lines that follow, until
            // the next table line.
            words >> current;
            // The lookup alone creates the entry, so a table with no further lines is still
            // expected to exist.
            s.tables[current];
        } else if (kind == "col") {
            s.tables[current].columns.push_back(line);
        } else if (kind == "fk") {
            s.tables[current].foreign_keys.insert(line);
        } else if (kind == "unique") {
            s.tables[current].uniques.insert(line);
        } else if (kind == "check") {
            // Cuts off the six characters of "check ", leaving the bare fragment to search for.
            s.tables[current].checks.push_back(line.substr(6));
        } else if (kind == "index") {
            std::string name, on, table;
            words >> name >> on >> table;
            s.indexes[name] = {table, line};
        } else {
            // Stopping here keeps a mistyped line from silently dropping an expectation.
            throw std::runtime_error("unknown line in expected schema: " + line);
        }
    }
    return s;
}

std::vector<std::string> compare_schema(const SchemaShape& expected, const SchemaShape& actual) {
    std::vector<std::string> out;
    for (const auto& [name, t] : expected.tables) {
        auto it = actual.tables.find(name);
        if (it == actual.tables.end()) {
            out.push_back("missing table " + name);
            continue;
        }
        const auto& a = it->second;
        // These are vectors, so the same columns in another order count as a difference.
        if (t.columns != a.columns) {
            out.push_back("table " + name + " columns differ:\n  expected:\n    " + join(t.columns, "\n    ") +
                          "\n  actual:\n    " + join(a.columns, "\n    "));
        }
        if (t.foreign_keys != a.foreign_keys) {
            out.push_back("table " + name + " foreign keys differ: expected {" +
                          join({t.foreign_keys.begin(), t.foreign_keys.end()}, "; ") + "} actual {" +
                          join({a.foreign_keys.begin(), a.foreign_keys.end()}, "; ") + "}");
        }
        if (t.uniques != a.uniques) {
            out.push_back("table " + name + " unique constraints differ: expected {" +
                          join({t.uniques.begin(), t.uniques.end()}, "; ") + "} actual {" +
                          join({a.uniques.begin(), a.uniques.end()}, "; ") + "}");
        }
        for (const auto& c : t.checks) {
            // This is an exact substring search, so the fragment must match the CREATE text in
            // case and spacing.
            if (a.sql.find(c) == std::string::npos) out.push_back("table " + name + " lacks " + c);
        }
        if (t.checks.empty() && a.sql.find("CHECK") != std::string::npos) {
            out.push_back("table " + name + " has an unexpected CHECK");
        }
    }
    // The loop above walks only the expected names, so tables found only in the database need this
    // second pass.
    for (const auto& [name, t] : actual.tables) {
        if (!expected.tables.count(name)) out.push_back("unexpected table " + name);
    }
    for (const auto& [name, i] : expected.indexes) {
        auto it = actual.indexes.find(name);
        if (it == actual.indexes.end()) {
            out.push_back("missing index " + name);
        } else if (it->second.line != i.line) {
            out.push_back("index differs: expected '" + i.line + "' actual '" + it->second.line + "'");
        }
    }
    for (const auto& [name, i] : actual.indexes) {
        if (!expected.indexes.count(name)) out.push_back("unexpected index " + i.line);
    }
    return out;
}

}  // namespace talvenora::db::testing
