// Every row of every table of a database as text, table by table, rows sorted:
// two databases hold the same data exactly when these maps are equal.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::testing {

// `only_where` narrows the tables further (an SQL condition on sqlite_master),
// for comparisons that must pass over tables rebuilt at open.
inline std::map<std::string, std::vector<std::string>> table_rows(db::Connection& c, std::string_view only_where = {}) {
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::string> tables;
    {
        std::string sql = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
        if (!only_where.empty()) sql += " AND (" + std::string(only_where) + ")";
        auto st = c.prepare(sql);
        while (st.step()) tables.push_back(st.text(0));
    }
    for (const auto& t : tables) {
        auto st = c.prepare("SELECT * FROM \"" + t + "\"");
        auto& rows = out[t];
        while (st.step()) {
            std::string row;
            for (int i = 0; i < st.column_count(); ++i) {
                auto b = st.blob(i);
                row += (st.is_null(i) ? std::string("<null>") : std::string(b.begin(), b.end())) + "|";
            }
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
    }
    return out;
}

}  // namespace talvenora::testing
