/*
 * Applies one visibility rule for duplicate rows in two forms: as SQL conditions for queries and
 * as C++ that works out which rows a removal covers. The twin subquery is the base of the SQL
 * side; the set-aside, visible and material-source clauses are built around it. For a removal,
 * natural_key_twins yields the ids and the shown row, which fit the parameters of
 * soft_delete_natural_key_rows. Both forms must change together, or lists and removals will
 * disagree about which row is shown. Names and aliases are pasted into the SQL and must be fixed
 * text, while row ids are bound.
 */
#include "db/natural_key.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "db/sync_registry.hpp"
#include "db/write_path.hpp"

namespace talvenora::db {

namespace {

// The lookups return pointers into this list, which stay valid because it is never changed. A
// nullptr in the last place keeps a key out of the material-source clauses.
const std::vector<NaturalKey> kKeys = {
    {"appointment_services", "appointment_id", "service_id", "sk-", "service"},
    {"service_materials", "service_id", "item_id", "sk-", nullptr},
};

// An id shorter than the prefix simply compares unequal; substr from position 0 cannot throw.
bool has_prefix(std::string_view id, const char* prefix) {
    return id.substr(0, std::strlen(prefix)) == prefix;
}

// The SQL twin of has_prefix: for alias h and prefix "sk-" it gives substr(h.id, 1, 3) = 'sk-'.
// SQLite's substr counts characters while strlen counts bytes, so a prefix has to be plain ASCII.
std::string creation_key_test(std::string_view alias, const NaturalKey& k) {
    return "substr(" + std::string(alias) + ".id, 1, " + std::to_string(std::strlen(k.prefix)) + ") = '" + k.prefix +
           "'";
}

}  // namespace

const std::vector<NaturalKey>& natural_keys() {
    return kKeys;
}

const NaturalKey* natural_key_of_table(std::string_view target) {
    auto t = sync_table_for_entity(target);
    // A target unknown to the sync registry is tried as a table name.
    std::string table = t ? t->table : std::string(target);
    for (const auto& k : kKeys)
        if (table == k.table) return &k;
    return nullptr;
}

// Finds a live row that pushes the outer row aside: of 'sk-a' and 'sk-b', 'sk-b' finds 'sk-a',
// while 'sk-a' finds none because the comparison is strict. A plain outer row would match itself,
// so callers must test the outer row's prefix first, as both clauses below do. A NULL in either
// key column equals nothing and so gives no twin.
std::string natural_key_twin_subquery(const NaturalKey& k, std::string_view outer) {
    // The inner alias is derived from the outer one, so the two cannot be equal and the comparison
    // cannot fall back on the inner row itself.
    const std::string inner = "nk_o_" + std::string(outer);
    const std::string o(outer);
    return "SELECT 1 FROM " + std::string(k.table) + " " + inner + " WHERE " + inner + "." + k.first_column + " = " +
           o + "." + k.first_column + " AND " + inner + "." + k.second_column + " = " + o + "." + k.second_column +
           " AND COALESCE(" + inner + ".is_deleted, 0) = 0 AND (NOT " + creation_key_test(inner, k) + " OR " + inner +
           ".id < " + o + ".id)";
}

std::string natural_key_set_aside_clause(const NaturalKey& k) {
    return "(COALESCE(h.is_deleted, 0) = 0 AND " + creation_key_test("h", k) + " AND EXISTS (" +
           natural_key_twin_subquery(k, "h") + "))";
}

// For live rows this is the exact opposite of the set-aside condition; a deleted row meets
// neither.
std::string natural_key_visible_clause(const NaturalKey& k, std::string_view alias) {
    return "(COALESCE(" + std::string(alias) + ".is_deleted, 0) = 0 AND (NOT " + creation_key_test(alias, k) +
           " OR NOT EXISTS (" + natural_key_twin_subquery(k, alias) + ")))";
}

std::string material_source_natural_key_clause(const std::vector<NaturalKey>& keys) {
    std::vector<std::string> parts;
    for (const auto& k : keys) {
        if (!k.material_source_kind) continue;
        parts.push_back("(s.source_kind = '" + std::string(k.material_source_kind) + "' AND substr(s.source_id, 1, " +
                        std::to_string(std::strlen(k.prefix)) + ") = '" + k.prefix + "')");
    }
    // "0" is false in SQL: with no matching key no source qualifies. The visible variant returns
    // "1" for the same case, so it hides nothing.
    if (parts.empty()) return "0";
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? " OR " : "") + parts[i];
    return "(" + joined + ")";
}

// Hides a material source when its creation-key row exists but is not visible, which includes a
// deleted row. A source whose row is missing altogether stays visible.
std::string material_source_visible_clause(const std::vector<NaturalKey>& keys) {
    std::vector<std::string> parts;
    for (const auto& k : keys) {
        if (!k.material_source_kind) continue;
        parts.push_back("NOT (s.source_kind = '" + std::string(k.material_source_kind) +
                        "' AND substr(s.source_id, 1, " + std::to_string(std::strlen(k.prefix)) + ") = '" + k.prefix +
                        "' AND EXISTS (SELECT 1 FROM " + k.table + " nk_j WHERE nk_j.id = s.source_id AND NOT " +
                        natural_key_visible_clause(k, "nk_j") + "))");
    }
    if (parts.empty()) return "1";
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? " AND " : "") + parts[i];
    return "(" + joined + ")";
}

std::string material_source_natural_key_clause() {
    return material_source_natural_key_clause(kKeys);
}
std::string material_source_visible_clause() {
    return material_source_visible_clause(kKeys);
}

// Sorts the live rows of one key into plain and creation-key ids and picks what a removal covers.
// With p1, sk-a and sk-b live, p1 covers all three and is shown, while sk-a covers only itself
// with none shown. Without p1, either creation-key row covers both and sk-a is shown. With two
// plain rows, each covers only itself, since the hidden rows would still have a plain twin.
std::optional<NaturalKeyTwins> natural_key_twins(Connection& conn, const NaturalKey& k, std::string_view row_id) {
    try {
        Statement key = conn.prepare("SELECT " + std::string(k.first_column) + ", " + k.second_column + " FROM " +
                                     k.table + " WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        key.bind(1, row_id);
        if (!key.step()) return std::nullopt;
        // NULL never equals a bound value, so the query below could not even find the row itself.
        if (key.is_null(0) || key.is_null(1)) throw DbError("the natural key of " + std::string(row_id) + " is NULL");
        const std::string a = key.text(0), b = key.text(1);

        Statement all = conn.prepare(
            "SELECT id FROM " + std::string(k.table) + " WHERE " + k.first_column + " = ? AND " + k.second_column +
            " = ? AND COALESCE(is_deleted, 0) = 0 /* natural-key: every live row - key-level removal must see hidden "
            "rows */");
        all.bind(1, a).bind(2, b);
        std::vector<std::string> ids;
        while (all.step()) ids.push_back(all.text(0));
        // Puts the smallest creation key in front, the one the SQL rule shows; byte order matches
        // SQLite's default BINARY collation.
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> plain, creation;
        for (auto& id : ids) (has_prefix(id, k.prefix) ? creation : plain).push_back(id);

        NaturalKeyTwins out;
        const std::string r(row_id);
        if (!has_prefix(r, k.prefix)) {
            out.ids.push_back(r);
            if (plain.size() == 1 && plain[0] == r) out.ids.insert(out.ids.end(), creation.begin(), creation.end());
            out.shown = r;
        } else if (plain.empty()) {
            out.ids = creation;
            if (!creation.empty()) out.shown = creation.front();
        } else {
            out.ids.push_back(r);
        }
        return out;
    } catch (const DbError& e) {
        throw std::runtime_error(e.what());
    }
}

// The order keeps hidden twins from surfacing midway: were the shown row deleted first, the next
// one would take its place in the lists. For p1, sk-a and sk-b with p1 shown, it deletes sk-b,
// sk-a, then p1. No transaction is opened here, so a caller that needs all or nothing must hold
// one.
std::vector<std::string> soft_delete_natural_key_rows(Connection& conn, const NaturalKey& k,
                                                      const std::vector<std::string>& ids, std::string_view device_id,
                                                      const std::optional<std::string>& shown) {
    std::vector<std::string> creation, plain;
    for (const auto& id : ids) {
        if (shown && id == *shown) continue;
        (has_prefix(id, k.prefix) ? creation : plain).push_back(id);
    }
    std::sort(creation.rbegin(), creation.rend());
    std::sort(plain.rbegin(), plain.rend());
    std::vector<std::string> order = creation;
    order.insert(order.end(), plain.begin(), plain.end());
    // A shown row that is not among `ids` is left alone; it only affects the order when the caller
    // asked for its removal.
    if (shown && std::find(ids.begin(), ids.end(), *shown) != ids.end()) order.push_back(*shown);

    std::vector<std::string> deleted;
    try {
        Statement live =
            conn.prepare("SELECT 1 FROM " + std::string(k.table) + " WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
        for (const auto& id : order) {
            // Each row is checked right before its deletion, so ids that are missing or already
            // deleted are skipped and not reported.
            live.reset();
            live.bind(1, id);
            bool is_live = live.step();
            // Ends the read before the write, so no open SELECT on the table lingers during the
            // deletion.
            live.reset();
            if (!is_live) continue;
            soft_delete_row(conn, k.table, id, device_id);
            deleted.push_back(id);
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    return deleted;
}

}  // namespace talvenora::db
