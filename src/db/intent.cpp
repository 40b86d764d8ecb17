/*
 * Reads intent levels out of received JSON rows and raises the stored columns to them, never
 * lowering one. A target is resolved to its table through the sync registry, and the fixed list
 * below gives that table's columns and limits. Row values pass through clamp_intent_level before
 * they are compared or written, so a malformed or oversized value ends up inside the column's
 * range. Database failures leave the write and compare functions as IntentError naming the column
 * and row.
 */
#include "db/intent.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "db/sync_registry.hpp"

namespace talvenora::db {

namespace {

const IntentColumn kIntentColumns[] = {
    {"invoices", "withdrawal", 2},
    {"invoices", "derivation", 2},
    {"purchase_orders", "withdrawal", 2},
};

// The target is tried as an entity type first, then as a table name. An unknown one gives an empty
// text, which callers treat as having no intent columns.
std::string table_of(std::string_view target) {
    const SyncTable* t = sync_table_by_entity(target);
    if (!t) t = sync_table_by_name(target);
    return t ? t->table : std::string();
}

// Accepts one optional sign followed by digits only: " +2 " gives 2, while "2.0", "-" and "1a"
// give 0.
std::int64_t text_level(const std::string& raw) {
    std::string s = core::trim(raw);
    if (s.empty()) return 0;
    std::size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return 0;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return 0;
    std::int64_t v = 0;
    // std::from_chars takes a minus sign but refuses a plus, so a plus is stepped over.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto res = std::from_chars(first, s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
    return v;
}

std::string sql_error(const char* verb, const IntentColumn& c, std::string_view row_id, const std::exception& e) {
    return std::string(verb) + " " + c.table + "." + c.column + " of " + std::string(row_id) + ": " + e.what();
}

}  // namespace

std::vector<IntentColumn> intent_columns_of(std::string_view target) {
    std::vector<IntentColumn> out;
    const std::string table = table_of(target);
    if (table.empty()) return out;
    for (const auto& c : kIntentColumns)
        if (table == c.table) out.push_back(c);
    return out;
}

std::vector<IntentColumn> intent_columns_of(const SyncTable& entry) {
    std::vector<IntentColumn> out;
    const std::string_view table = entry.table;
    for (const auto& c : kIntentColumns)
        if (table == c.table) out.push_back(c);
    return out;
}

bool is_intent_column(std::string_view target, std::string_view column) {
    for (const auto& c : intent_columns_of(target))
        if (iequals_ascii(c.column, column)) return true;
    return false;
}

std::optional<core::Json> intent_level_of(const core::Json& row, std::string_view column) {
    if (!row.is_object()) return std::nullopt;
    for (auto it = row.begin(); it != row.end(); ++it)
        if (iequals_ascii(it.key(), column)) return *it;
    return std::nullopt;
}

std::int64_t clamp_intent_level(const std::optional<core::Json>& value, std::int64_t highest_level) {
    std::int64_t level = 0;
    if (value) {
        const core::Json& v = *value;
        if (v.is_string()) {
            level = text_level(v.get<std::string>());
        } else if (v.is_boolean()) {
            // An older style of flag still works as a level: true counts as 1.
            level = v.get<bool>() ? 1 : 0;
        } else if (v.is_number_unsigned()) {
            // Unsigned values are handled before the general integer case, because a JSON library
            // may report them as integers too, and one above the signed maximum must saturate
            // rather than turn negative.
            auto u = v.get<std::uint64_t>();
            level = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(u);
        } else if (v.is_number_integer()) {
            level = v.get<std::int64_t>();
        } else if (v.is_number_float()) {
            // NaN and values outside the 64-bit range are sorted out before the cast, which would
            // be undefined for them. 2.9 becomes 2.
            double d = std::trunc(v.get<double>());
            if (d != d)
                level = 0;
            else if (d >= 9.2233720368547758e18)
                level = std::numeric_limits<std::int64_t>::max();
            else if (d <= -9.2233720368547758e18)
                level = std::numeric_limits<std::int64_t>::min();
            else
                level = static_cast<std::int64_t>(d);
        }
    }
    // With a highest level of 2, a received 7 becomes 2 and a received -1 becomes 0.
    if (level < 0) return 0;
    return level > highest_level ? highest_level : level;
}

std::int64_t raise_intent_column(Connection& conn, const IntentColumn& c, std::string_view row_id, std::int64_t level) {
    try {
        // Table and column come from the fixed intent table.
        const std::string col = quote_identifier(c.column);
        // The comparison sits inside the UPDATE, so the check and the write are one statement and
        // arrival order does not matter: stored 2 with level 1 matches no row and returns 0.
        // COALESCE lets a NULL column count as level 0; without it the comparison would be NULL
        // and the row would never be raised.
        Statement st = conn.prepare("UPDATE " + quote_identifier(c.table) + " SET " + col +
                                    " = ? WHERE id = ? AND COALESCE(" + col + ", 0) < ?");
        st.bind(1, level).bind(2, row_id).bind(3, level);
        return st.run();
    } catch (const DbError& e) {
        throw IntentError(sql_error("raising", c, row_id, e));
    }
}

std::int64_t raise_intent(Connection& conn, std::string_view target, std::string_view row_id, std::string_view column,
                          std::int64_t level) {
    for (const auto& c : intent_columns_of(target)) {
        if (column == c.column) {
            // raise_intent_column writes the level as given, so it is limited to the column's
            // range here.
            std::int64_t l = level < 0 ? 0 : (level > c.highest_level ? c.highest_level : level);
            return raise_intent_column(conn, c, row_id, l);
        }
    }
    throw IntentError(std::string(target) + " has no intent column " + std::string(column));
}

// Each column is raised by its own statement and no transaction is opened here. If a later column
// throws, undoing the earlier ones is up to a transaction held by the caller.
std::int64_t raise_intents_from_row(Connection& conn, std::string_view target, std::string_view row_id,
                                    const core::Json& row) {
    std::int64_t changed = 0;
    for (const auto& c : intent_columns_of(target)) {
        std::int64_t level = clamp_intent_level(intent_level_of(row, c.column), c.highest_level);
        // Level 0 covers an absent, unreadable or negative value, none of which asks for a raise.
        if (level == 0) continue;
        changed += raise_intent_column(conn, c, row_id, level);
    }
    return changed;
}

// Looks the columns up on every call; a caller checking many rows of one table can pass them in
// instead.
bool incoming_raises_intent(Connection& conn, std::string_view target, std::string_view row_id, const core::Json& row) {
    return incoming_raises_intent(conn, intent_columns_of(target), row_id, row);
}

bool incoming_raises_intent(Connection& conn, const std::vector<IntentColumn>& columns, std::string_view row_id,
                            const core::Json& row) {
    for (const auto& c : columns) {
        std::int64_t level = clamp_intent_level(intent_level_of(row, c.column), c.highest_level);
        if (level == 0) continue;
        try {
            Statement st = conn.prepare("SELECT COALESCE(" + quote_identifier(c.column) + ", 0) FROM " +
                                        quote_identifier(c.table) + " WHERE id = ?");
            st.bind(1, row_id);
            // One higher column is enough to answer. A missing local row yields no result row, so
            // it never counts as raised.
            if (st.step() && st.int64(0) < level) return true;
        } catch (const DbError& e) {
            throw IntentError(sql_error("reading", c, row_id, e));
        }
    }
    return false;
}

}  // namespace talvenora::db
