#include "patients/search_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "db/sqlite.hpp"

namespace talvenora::patients {
namespace {

// The searched texts of one patient row (`r` is "new" in a trigger, a table
// alias elsewhere), joined by the unit separator.
std::string body(const char* r) {
    return fmt::format(
        "COALESCE({0}.first_name, '') || char(31) || COALESCE({0}.last_name, '') || char(31) || "
        "COALESCE({0}.email, '') || char(31) || COALESCE({0}.phone, '') || char(31) || COALESCE({0}.id_number, '') "
        "|| char(31) || COALESCE({0}.id_type, '') || char(31) || COALESCE(CASE WHEN {0}.identifiers IS NOT NULL AND "
        "json_valid({0}.identifiers) THEN (SELECT group_concat(json_extract(je.value, '$.value'), char(31)) FROM "
        "json_each({0}.identifiers) je WHERE je.type = 'object') END, '')",
        r);
}

const char* const kObjects[] = {"patients_search", "patients_search_keys", "patients_search_ai", "patients_search_au",
                                "patients_search_ad"};

bool index_present(db::Connection& conn) {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('patients_search', 'patients_search_keys', "
        "'patients_search_ai', 'patients_search_au', 'patients_search_ad')");
    st.step();
    return st.int64(0) == 5;
}

void build(db::Connection& conn) {
    conn.execute(
        "DROP TRIGGER IF EXISTS patients_search_ai; DROP TRIGGER IF EXISTS patients_search_au; "
        "DROP TRIGGER IF EXISTS patients_search_ad; DROP TABLE IF EXISTS patients_search; "
        "DROP TABLE IF EXISTS patients_search_keys;"
        "CREATE TABLE patients_search_keys (rowid INTEGER PRIMARY KEY, patient_id TEXT NOT NULL UNIQUE);"
        "CREATE VIRTUAL TABLE patients_search USING fts5(body, tokenize = 'trigram case_sensitive 0', "
        "detail = 'none');");
    const std::string key_of_new = "(SELECT rowid FROM patients_search_keys WHERE patient_id = new.id)";
    const std::string key_of_old = "(SELECT rowid FROM patients_search_keys WHERE patient_id = old.id)";
    conn.execute(fmt::format(
        "CREATE TRIGGER patients_search_ai AFTER INSERT ON patients BEGIN "
        "INSERT OR IGNORE INTO patients_search_keys (patient_id) VALUES (new.id); "
        "DELETE FROM patients_search WHERE rowid = {0}; "
        "INSERT INTO patients_search (rowid, body) VALUES ({0}, {2}); END;"
        "CREATE TRIGGER patients_search_au AFTER UPDATE OF id, first_name, last_name, email, phone, id_number, "
        "id_type, identifiers ON patients BEGIN "
        "DELETE FROM patients_search WHERE rowid = {1}; "
        "DELETE FROM patients_search_keys WHERE patient_id = old.id; "
        "INSERT OR IGNORE INTO patients_search_keys (patient_id) VALUES (new.id); "
        "DELETE FROM patients_search WHERE rowid = {0}; "
        "INSERT INTO patients_search (rowid, body) VALUES ({0}, {2}); END;"
        "CREATE TRIGGER patients_search_ad AFTER DELETE ON patients BEGIN "
        "DELETE FROM patients_search WHERE rowid = {1}; "
        "DELETE FROM patients_search_keys WHERE patient_id = old.id; END;",
        key_of_new, key_of_old, body("new")));
    conn.execute("INSERT INTO patients_search_keys (patient_id) SELECT id FROM patients;");
    conn.execute(fmt::format(
        "INSERT INTO patients_search (rowid, body) SELECT k.rowid, {} FROM patients_search_keys k JOIN patients p ON "
        "p.id = k.patient_id;",
        body("p")));
}

std::mutex build_mutex;

}  // namespace

bool ensure_search_index(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        if (index_present(*conn)) return true;
        std::lock_guard lock(build_mutex);
        db::Transaction tx(*conn);
        if (!index_present(*conn)) build(*conn);
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[patients] search index unavailable, searching without it: %s\n", e.what());
        return false;
    }
}

std::string search_index_phrase(const std::string& query) {
    // Runs of three characters as quoted tokens, all of them required: the
    // index keeps no positions, so this finds a superset of the rows holding
    // the substring, which the search's own conditions then narrow. Any
    // subset of the trigrams finds a superset too, so a long query uses at
    // most kMaxSearchTrigrams of them, spread over its whole length: the
    // index's work stays bounded and the answer stays the same.
    std::vector<std::size_t> starts;  // byte offset of each code point
    for (std::size_t i = 0; i < query.size(); ++i) {
        if ((static_cast<unsigned char>(query[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(query.size());
    std::size_t trigrams = starts.size() >= 4 ? starts.size() - 3 : 0;
    std::size_t taken = std::min(trigrams, kMaxSearchTrigrams);
    std::string out;
    for (std::size_t n = 0; n < taken; ++n) {
        // Evenly spaced, the first and the last trigram among them.
        std::size_t k = taken == 1 ? 0 : n * (trigrams - 1) / (taken - 1);
        if (!out.empty()) out += " AND ";
        out += '"';
        for (std::size_t i = starts[k]; i < starts[k + 3]; ++i) {
            if (query[i] == '"') out += '"';
            out += query[i];
        }
        out += '"';
    }
    return out;
}

}  // namespace talvenora::patients
