// Small building blocks of the schema steps. Table and column names passed
// here are fixed texts of the steps themselves, never outside input.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "db/hooks.hpp"
#include "db/pool.hpp"

namespace talvenora::db::migrations {

// Strict: a failure throws. Tolerant (_tolerant): a failure is discarded.
void exec(Pool& pool, std::string_view sql);
void exec_tolerant(Pool& pool, std::string_view sql) noexcept;

// Column probe: COUNT(*) of pragma_table_info(table) named `column`; a missing
// table counts 0.
bool has_column(Pool& pool, std::string_view table, std::string_view column);
bool has_column_tolerant(Pool& pool, std::string_view table, std::string_view column) noexcept;
bool has_column(Connection& conn, std::string_view table, std::string_view column);
// Table probe of sqlite_master (type 'table').
bool has_table(Pool& pool, std::string_view table);
bool has_object(Pool& pool, std::string_view type, std::string_view name);
// The stored CREATE text of a table, none when it does not exist.
std::optional<std::string> table_sql(Pool& pool, std::string_view table);
std::optional<std::string> table_sql(Connection& conn, std::string_view table);

// Strict probe, then the strict "ALTER TABLE <table> ADD COLUMN <column> <decl>"
// when the column is missing.
void add_column(Pool& pool, std::string_view table, std::string_view column, std::string_view decl);
void add_column(Connection& conn, std::string_view table, std::string_view column, std::string_view decl);

// SHA-256 fingerprint of a text value's compact JSON form (quotes included).
std::string text_fingerprint(const std::string& value);

// A derivation a domain handed over through db::hooks(); a step that needs
// one that was never set fails with DbError rather than skip its repair.
template <class F>
const F& required_hook(const F& hook, const char* name) {
    if (!hook) throw DbError(std::string("the derivation ") + name + " is not installed");
    return hook;
}

}  // namespace talvenora::db::migrations
