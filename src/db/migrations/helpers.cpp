/*
 * Runs and probes schema changes for the migration steps, in pairs of overloads. The Pool forms
 * borrow a connection for one call and hand over to the Connection forms, which stay on the
 * caller's connection and therefore inside its open transaction.
 */
#include "db/migrations/helpers.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace talvenora::db::migrations {

void exec(Pool& pool, std::string_view sql) {
    auto conn = pool.acquire();
    conn->execute(sql);
}

void exec_tolerant(Pool& pool, std::string_view sql) noexcept {
    try {
        exec(pool, sql);
    } catch (...) {
        // Tolerant by contract: the caller runs statements whose effect may already be in place.
    }
}

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto st = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
    st.bind(1, table).bind(2, column);
    return st.step() && st.int64(0) > 0;
}

bool has_column(Pool& pool, std::string_view table, std::string_view column) {
    auto conn = pool.acquire();
    return has_column(*conn, table, column);
}

// False means either that the column is missing or that the probe itself failed.
bool has_column_tolerant(Pool& pool, std::string_view table, std::string_view column) noexcept {
    try {
        return has_column(pool, table, column);
    } catch (...) {
        return false;
    }
}

bool has_object(Pool& pool, std::string_view type, std::string_view name) {
    auto conn = pool.acquire();
    auto st = conn->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?");
    st.bind(1, type).bind(2, name);
    return st.step() && st.int64(0) > 0;
}

bool has_table(Pool& pool, std::string_view table) {
    return has_object(pool, "table", table);
}

std::optional<std::string> table_sql(Connection& conn, std::string_view table) {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::optional<std::string> table_sql(Pool& pool, std::string_view table) {
    auto conn = pool.acquire();
    return table_sql(*conn, table);
}

// SQLite's ADD COLUMN has no "if not exists" form, so the probe makes a repeated step harmless. An
// existing column is left as it is, even when its declaration differs from decl.
void add_column(Connection& conn, std::string_view table, std::string_view column, std::string_view decl) {
    if (has_column(conn, table, column)) return;
    // Identifiers cannot be bound as parameters, so they are joined into the statement unquoted.
    conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(decl));
}

void add_column(Pool& pool, std::string_view table, std::string_view column, std::string_view decl) {
    auto conn = pool.acquire();
    add_column(*conn, table, column, decl);
}

// The JSON quotes and escapes are part of the hashed bytes, so the result differs from a plain
// SHA-256 of the same text.
std::string text_fingerprint(const std::string& value) {
    return core::sha256_hex(core::dump_compact(core::Json(value)));
}

}  // namespace talvenora::db::migrations
