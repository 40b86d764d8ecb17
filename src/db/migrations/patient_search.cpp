// The patient search's folded table, kept by triggers on `patients`.
#include <set>
#include <string>
#include <vector>

#include "db/migrations/steps.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db::migrations {

namespace {

// The searched and listing columns a patients table may lack: a file from
// an older version is still searched by what it holds.
struct Columns {
    std::set<std::string> present;
    // `r`.`name`, or NULL where the table has no such column.
    std::string of(const std::string& r, const char* name) const {
        return present.count(name) ? r + "." + name : std::string("NULL");
    }
};

Columns read_columns(Connection& conn) {
    Columns c;
    auto st = conn.prepare("SELECT name FROM pragma_table_info('patients')");
    while (st.step()) c.present.insert(st.text(0));
    return c;
}

// The texts the search looks in (names, e-mail, phone, id number and type,
// identifier values), of the patient row `r` ("new" in a trigger, a table
// alias elsewhere), folded and joined by the unit separator, which no query
// word holds: a word is found inside one column, never across two. The
// phone's bare digits come last, so that digits typed without the spaces,
// dashes or brackets stored find it.
std::string folded_of(const Columns& c, const std::string& r) {
    std::string body;
    for (const char* name : {"first_name", "last_name", "email", "phone", "id_number", "id_type"}) {
        body += "COALESCE(" + c.of(r, name) + ", '') || char(31) || ";
    }
    const std::string ids = c.of(r, "identifiers");
    body += "COALESCE(CASE WHEN " + ids + " IS NOT NULL AND json_valid(" + ids +
            ") THEN (SELECT group_concat(json_extract(je.value, '$.value'), char(31)) FROM json_each(" + ids +
            ") je WHERE je.type = 'object') END, '')";
    return "searchfold(" + body + ") || char(31) || COALESCE(digitsof(" + c.of(r, "phone") + "), '')";
}

// Listed by the search and the active list: active and not deleted.
std::string listed_of(const Columns& c, const std::string& r) {
    const std::string active = c.of(r, "is_active");
    const std::string deleted = c.of(r, "is_deleted");
    return "((" + active + " = 1 OR " + active + " IS NULL) AND (" + deleted + " = 0 OR " + deleted + " IS NULL))";
}

// The folded table's row of each patient row `r` that has an id, `from`
// naming where `r` comes from ("" inside a trigger).
std::string insert_from(const Columns& c, const std::string& r, const std::string& from = "") {
    return "INSERT INTO patients_search (patient_id, listed, sort_last, sort_first, folded, letters) SELECT id, "
           "listed, sort_last, sort_first, folded, searchletters(folded) FROM (SELECT " +
           r + ".id AS id, " + listed_of(c, r) + " AS listed, " + c.of(r, "last_name") + " AS sort_last, " +
           c.of(r, "first_name") + " AS sort_first, " + folded_of(c, r) + " AS folded" + from +
           ") WHERE id IS NOT NULL";
}

std::string upsert_of_new(const Columns& c) {
    // A row without an id (which a damaged or hand-made file can hold) is not
    // listed by the search, and must not stop its own write. Any row the id
    // already has is deleted first, as a delete, so the trigram index's own
    // trigger drops its entry too.
    return "DELETE FROM patients_search WHERE patient_id = new.id; " + insert_from(c, "new") + ";";
}

const std::string kTable =
    "CREATE TABLE patients_search (patient_id TEXT NOT NULL UNIQUE, listed INTEGER NOT NULL, sort_last TEXT, "
    "sort_first TEXT, folded TEXT NOT NULL, letters INTEGER NOT NULL)";
// The search walks this index in the list's order and reads the folded text
// from it, touching neither the table nor `patients` for rows it passes over.
const std::string kOrderIndex =
    "CREATE INDEX patients_search_order ON patients_search (listed, sort_last, sort_first, patient_id, folded)";
// The single characters each listed row holds (searchletters of its folded
// text): a query of one-character words is counted from this small index
// alone, a few bytes a row, instead of from every row's folded text.
const std::string kLettersIndex = "CREATE INDEX patients_search_letters ON patients_search (listed, letters)";

// The trigram index over the folded texts: every run of three characters
// of every row, by the row's rowid in `patients_search`. It holds no copy of
// the texts and no positions: it narrows a search to the rows holding all of
// a word's trigrams, and the search then checks each of those rows' texts
// for the words themselves. The texts are folded already, so its tokens are
// taken as they stand.
const std::string kTrigrams =
    "CREATE VIRTUAL TABLE patients_search_trigrams USING fts5(folded, content='', contentless_delete=1, "
    "detail=none, tokenize='trigram case_sensitive 1')";

struct Trigger {
    const char* name;
    std::string sql;
};

std::vector<Trigger> triggers(const Columns& c) {
    std::string watched = "id";
    for (const char* name : {"first_name", "last_name", "email", "phone", "id_number", "id_type", "identifiers",
                             "is_active", "is_deleted"}) {
        if (c.present.count(name)) watched += std::string(", ") + name;
    }
    return {
        {"patients_search_ai",
         "CREATE TRIGGER patients_search_ai AFTER INSERT ON patients BEGIN " + upsert_of_new(c) + " END"},
        {"patients_search_au", "CREATE TRIGGER patients_search_au AFTER UPDATE OF " + watched +
                                   " ON patients BEGIN DELETE FROM patients_search WHERE patient_id = old.id; " +
                                   upsert_of_new(c) + " END"},
        {"patients_search_ad",
         "CREATE TRIGGER patients_search_ad AFTER DELETE ON patients BEGIN DELETE FROM patients_search WHERE "
         "patient_id = old.id; END"},
    };
}

// The trigram index follows the folded table, whose rows are only ever
// inserted and deleted.
const std::vector<Trigger>& trigram_triggers() {
    static const std::vector<Trigger> list = {
        {"patients_search_trigrams_ai",
         "CREATE TRIGGER patients_search_trigrams_ai AFTER INSERT ON patients_search BEGIN INSERT INTO "
         "patients_search_trigrams (rowid, folded) VALUES (new.rowid, new.folded); END"},
        {"patients_search_trigrams_ad",
         "CREATE TRIGGER patients_search_trigrams_ad AFTER DELETE ON patients_search BEGIN DELETE FROM "
         "patients_search_trigrams WHERE rowid = old.rowid; END"},
    };
    return list;
}

std::string stored_sql(Connection& conn, const std::string& name) {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?");
    st.bind(1, name);
    return st.step() && !st.is_null(0) ? st.text(0) : std::string();
}

// Whether every object is there exactly as this program writes it for the
// table's present columns: a file from before the folded table (or one whose
// triggers a restore removed or something else rewrote, or whose patients
// gained a column since) is rebuilt.
bool current(Connection& conn, const Columns& c) {
    if (stored_sql(conn, "patients_search") != kTable) return false;
    if (stored_sql(conn, "patients_search_order") != kOrderIndex) return false;
    if (stored_sql(conn, "patients_search_letters") != kLettersIndex) return false;
    if (stored_sql(conn, "patients_search_trigrams") != kTrigrams) return false;
    for (const auto& t : triggers(c)) {
        if (stored_sql(conn, t.name) != t.sql) return false;
    }
    for (const auto& t : trigram_triggers()) {
        if (stored_sql(conn, t.name) != t.sql) return false;
    }
    return true;
}

// Present while the folded table holds only part of the patients: its one
// row names the last `patients` rowid whose folded row has been written.
const char* const kFillMarker = "CREATE TABLE patients_search_fill (after_rowid INTEGER NOT NULL)";

bool has_fill_marker(Connection& conn) {
    auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'patients_search_fill'");
    return st.step();
}

}  // namespace

bool patient_search_filling(Connection& conn) {
    return has_fill_marker(conn);
}

bool ensure_patient_search(Pool& pool) {
    auto conn = pool.acquire();
    if (current(*conn, read_columns(*conn))) return has_fill_marker(*conn);
    Transaction tx(*conn);
    const Columns c = read_columns(*conn);
    if (current(*conn, c)) return has_fill_marker(*conn);
    for (const auto& t : triggers(c)) conn->execute(std::string("DROP TRIGGER IF EXISTS ") + t.name);
    for (const auto& t : trigram_triggers()) conn->execute(std::string("DROP TRIGGER IF EXISTS ") + t.name);
    // An older trigram index and its key map go with it.
    conn->execute("DROP TABLE IF EXISTS patients_search_trigrams");
    conn->execute("DROP TABLE IF EXISTS patients_search");
    conn->execute("DROP TABLE IF EXISTS patients_search_keys");
    conn->execute("DROP TABLE IF EXISTS patients_search_fill");
    conn->execute(kTable);
    conn->execute(kOrderIndex);
    conn->execute(kTrigrams);
    conn->execute(kLettersIndex);
    const bool deferred = conn->query_int("SELECT COUNT(*) FROM patients") > kInlineSearchRows;
    if (deferred) {
        // The triggers keep every row written from now on; the rows already
        // there are written by fill_patient_search_step, in rowid order.
        conn->execute(kFillMarker);
        conn->execute("INSERT INTO patients_search_fill (after_rowid) VALUES (-9223372036854775808)");
    } else {
        conn->execute(insert_from(c, "p", " FROM patients p"));
        conn->execute("INSERT INTO patients_search_trigrams (rowid, folded) SELECT rowid, folded FROM patients_search");
    }
    for (const auto& t : trigram_triggers()) conn->execute(t.sql);
    for (const auto& t : triggers(c)) conn->execute(t.sql);
    tx.commit();
    return deferred;
}

std::int64_t fill_patient_search_step(Pool& pool, std::int64_t rows) {
    auto conn = pool.acquire();
    Transaction tx(*conn);
    if (!has_fill_marker(*conn)) return -1;
    const std::int64_t after = conn->query_int("SELECT after_rowid FROM patients_search_fill");
    std::int64_t upto = 0;
    std::int64_t taken = 0;
    {
        auto st = conn->prepare(
            "SELECT MAX(r), COUNT(*) FROM (SELECT rowid AS r FROM patients WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)");
        st.bind(1, after).bind(2, rows);
        st.step();
        taken = st.int64(1);
        if (taken > 0) upto = st.int64(0);
    }
    if (taken == 0) {
        // Rowids are not kept by every rewrite of the file (a VACUUM may
        // renumber them), so the fill ends by writing any patient still
        // without a row.
        conn->execute(insert_from(read_columns(*conn), "p",
                                  " FROM patients p WHERE NOT EXISTS (SELECT 1 FROM patients_search s WHERE "
                                  "s.patient_id = p.id)"));
        conn->execute("DROP TABLE patients_search_fill");
        tx.commit();
        return 0;
    }
    // A row the triggers wrote meanwhile (a patient added or changed since
    // the fill began) is already current, and is kept as it is.
    std::string insert = insert_from(read_columns(*conn), "p", " FROM patients p WHERE p.rowid > ?1 AND p.rowid <= ?2");
    insert.replace(0, std::string("INSERT INTO").size(), "INSERT OR IGNORE INTO");
    auto st = conn->prepare(insert);
    st.bind(1, after).bind(2, upto);
    while (st.step()) {
    }
    auto mark = conn->prepare("UPDATE patients_search_fill SET after_rowid = ?");
    mark.bind(1, upto);
    mark.step();
    tx.commit();
    return taken;
}

}  // namespace talvenora::db::migrations
