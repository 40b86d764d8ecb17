/*
 * Stores, reads, searches and changes clinical records in the records table. Reads take a
 * connection from the pool and turn rows into ClinicalRecord through one shared column list,
 * leaving out rows marked deleted. Writes run inside a WriteScope: the row is changed, the full
 * new record is handed to record_update, and commit comes last. An update first reads the stored
 * row in that same scope and merges the given fields into it.
 */
#include "records/records.hpp"

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"
#include "db/write_path.hpp"

namespace talvenora::records {

using core::Json;

namespace {

// Names the table for record_update and soft_delete. The SQL texts spell the name out themselves,
// so a rename has to change both.
constexpr const char* kTable = "records";
// The order is a contract: read_record reads these columns by index and create_record binds its
// ten values in the same sequence. Adding or moving a column means changing all three.
constexpr const char* kColumns =
    "id, patient_id, appointment_id, record_type, title, content, template_id, field_values, created_at, updated_at";
// A NULL flag counts as not deleted. The parentheses matter because this is joined to other
// conditions with AND: without them "id = ? AND is_deleted = 0 OR is_deleted IS NULL" would match
// every row whose flag is NULL, whatever its id.
constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// Expects a statement that has stepped onto a row and that selects kColumns from index 0. The
// three columns read as optional_text may be NULL.
ClinicalRecord read_record(const db::Statement& st) {
    ClinicalRecord r;
    r.id = st.text(0);
    r.patient_id = st.text(1);
    r.appointment_id = st.optional_text(2);
    r.record_type = st.text(3);
    r.title = st.text(4);
    r.content = st.text(5);
    r.template_id = st.optional_text(6);
    r.field_values = st.optional_text(7);
    r.created_at = st.text(8);
    r.updated_at = st.text(9);
    return r;
}

// where_order is pasted into the SQL as it is, so it must be fixed text from this code; a caller's
// value goes through bound. Pass bound exactly when the text holds one placeholder.
std::vector<ClinicalRecord> list(db::Pool& pool, const std::string& where_order, const OptText& bound) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string("SELECT ") + kColumns + " FROM records " + where_order);
    if (bound) st.bind(1, *bound);
    std::vector<ClinicalRecord> out;
    while (st.step()) out.push_back(read_record(st));
    return out;
}

// Takes a connection instead of the pool so that update_record can read inside its own write
// transaction. Deleted and unknown ids both give no value.
std::optional<ClinicalRecord> find_live(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(std::string("SELECT ") + kColumns + " FROM records WHERE id = ? AND " + kLive);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_record(st);
}

// Separates "not sent" from "sent without a value". An absent key leaves present false and the
// stored value is kept; a present key with no value clears the column in update_record.
ThreeState three_state(const core::Fields& f, const char* name) {
    ThreeState t;
    t.present = f.has(name);
    if (t.present) t.value = f.optional<std::string>(name);
    return t;
}

}  // namespace

namespace {

// The record's keys in record order, one list for the tree and the text.
template <class Out>
void record_fields(Out& o, const ClinicalRecord& r) {
    // Both JSON forms of a record come from this list, so a field added here appears in each of
    // them.
    o("id", r.id)("patient_id", r.patient_id)("appointment_id", r.appointment_id)("record_type", r.record_type);
    o("title", r.title)("content", r.content)("template_id", r.template_id)("field_values", r.field_values);
    o("created_at", r.created_at)("updated_at", r.updated_at);
}

}  // namespace

// The 10 equals the number of fields that record_fields lists; keep the two in step.
Json to_json(const ClinicalRecord& r) {
    return core::fields_tree([&](auto& o) { record_fields(o, r); }, 10);
}

void write_json(core::JsonWriter& w, const ClinicalRecord& r) {
    core::write_fields(w, [&](auto& o) { record_fields(o, r); });
}

CreateRecordInput decode_create_record(const Json& v) {
    core::Fields f(v);
    CreateRecordInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.record_type = f.required<std::string>("record_type");
    in.title = f.required<std::string>("title");
    in.content = f.required<std::string>("content");
    in.template_id = f.optional<std::string>("template_id");
    in.field_values = f.optional<std::string>("field_values");
    return in;
}

// Every key may be absent. The patient and the appointment are not read here, so an update cannot
// move a record to another one.
UpdateRecordInput decode_update_record(const Json& v) {
    core::Fields f(v);
    UpdateRecordInput in;
    in.record_type = f.optional<std::string>("record_type");
    in.title = f.optional<std::string>("title");
    in.content = f.optional<std::string>("content");
    in.template_id = three_state(f, "template_id");
    in.field_values = three_state(f, "field_values");
    return in;
}

// Id and timestamps are made here, not taken from the input. Both timestamps come from one clock
// reading, so they are equal until the first update.
ClinicalRecord create_record(db::Pool& pool, const CreateRecordInput& in) {
    ClinicalRecord r;
    r.id = core::new_uuid();
    r.patient_id = in.patient_id;
    r.appointment_id = in.appointment_id;
    r.record_type = in.record_type;
    r.title = in.title;
    r.content = in.content;
    r.template_id = in.template_id;
    r.field_values = in.field_values;
    r.created_at = core::rfc3339_now();
    r.updated_at = r.created_at;

    db::WriteScope w(pool);
    w.conn()
        .prepare(std::string("INSERT INTO records (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, r.id)
        .bind(2, r.patient_id)
        .bind(3, r.appointment_id)
        .bind(4, r.record_type)
        .bind(5, r.title)
        .bind(6, r.content)
        .bind(7, r.template_id)
        .bind(8, r.field_values)
        .bind(9, r.created_at)
        .bind(10, r.updated_at)
        .run();
    // Comes before commit, so the row and this entry belong to the same write scope.
    w.record_update(kTable, r.id, to_json(r));
    w.commit();
    return r;
}

std::optional<ClinicalRecord> get_record(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    return find_live(*conn, id);
}

std::vector<ClinicalRecord> get_records(db::Pool& pool) {
    return list(pool, std::string("WHERE ") + kLive + " ORDER BY created_at DESC", std::nullopt);
}

// Uses the same live condition as get_records, so both cover the same rows.
std::int64_t count_records(db::Pool& pool) {
    auto conn = pool.acquire();
    return conn->query_int(std::string("SELECT COUNT(*) FROM records WHERE ") + kLive);
}

// Parameter 1 is the text pattern, used for title and type, 2 is the limit, and the types start at
// 3. The types are joined with OR, so they widen the result: a record of a listed type is found
// even when its text does not match.
std::vector<ClinicalRecord> search_records(db::Pool& pool, const std::string& query,
                                           const std::vector<std::string>& types, std::int64_t limit) {
    // Refused here because SQLite takes a negative LIMIT as no limit at all.
    if (limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    std::string sql = std::string("SELECT ") + kColumns + " FROM records WHERE " + kLive +
                      " AND (casefold(title) LIKE ?1 ESCAPE '\\' OR casefold(record_type) LIKE ?1 ESCAPE '\\'";
    if (!types.empty()) {
        sql += " OR record_type IN (";
        // Numbered from 3 because 1 and 2 are taken: two types give "?3, ?4". The bind loop below
        // uses the same offset.
        for (std::size_t i = 0; i < types.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 3);
        sql += ")";
    }
    // Newest first by comparing the stored created_at text; the limit then cuts off the oldest
    // matches.
    sql += ") ORDER BY created_at DESC LIMIT ?2";
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    // The text is folded because the columns are compared through casefold(), a function SQLite
    // does not have built in, so the connection has to provide it. The outer percent signs are
    // added after escape_like, as escaping them would turn them into plain characters.
    st.bind(1, "%" + db::escape_like(db::fold_case(db::bounded_search_text(query))) + "%");
    st.bind(2, limit);
    for (std::size_t i = 0; i < types.size(); ++i) st.bind(static_cast<int>(i + 3), types[i]);
    std::vector<ClinicalRecord> out;
    while (st.step()) out.push_back(read_record(st));
    return out;
}

std::vector<ClinicalRecord> get_records_by_patient(db::Pool& pool, const std::string& patient_id) {
    return list(pool, std::string("WHERE patient_id = ? AND ") + kLive + " ORDER BY created_at DESC", patient_id);
}

ClinicalRecord update_record(db::Pool& pool, const std::string& id, const UpdateRecordInput& in) {
    std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    // Read inside the write transaction: a concurrent edit of another field
    // has either committed (and is merged here) or waits for this one.
    std::optional<ClinicalRecord> stored = find_live(w.conn(), id);
    if (!stored) throw core::refusal("RECORD_NOT_FOUND");

    // Starts from the stored record, so fields that were not sent keep their value and
    // record_update gets the whole record, not just the changes.
    ClinicalRecord r = *stored;
    if (in.record_type) r.record_type = *in.record_type;
    if (in.title) r.title = *in.title;
    if (in.content) r.content = *in.content;
    if (in.template_id.present) r.template_id = in.template_id.value;
    if (in.field_values.present) r.field_values = in.field_values.value;
    r.updated_at = now;

    // The id alone is enough here, since find_live has already checked in this transaction that
    // the row is live.
    w.conn()
        .prepare(
            "UPDATE records SET record_type = ?, title = ?, content = ?, template_id = ?, field_values = ?, "
            "updated_at = ? WHERE id = ?")
        .bind(1, r.record_type)
        .bind(2, r.title)
        .bind(3, r.content)
        .bind(4, r.template_id)
        .bind(5, r.field_values)
        .bind(6, r.updated_at)
        .bind(7, id)
        .run();
    w.record_update(kTable, id, to_json(r));
    w.commit();
    return r;
}

// No check for a live row is made here, unlike in update_record; an unknown id is left to
// soft_delete.
void delete_record(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete(kTable, id);
    w.commit();
}

// Finds the patients who have at least one record with a usable number under one of the keys. JSON
// numbers count, and so does text containing a digit: "0" and "12 kg" pass, while blank text,
// "abc", true and null do not.
std::vector<std::string> get_patients_with_trendable_values(db::Pool& pool,
                                                            const std::vector<std::string>& field_keys) {
    // Without keys nothing can match, so the database is not asked.
    if (field_keys.empty()) return {};
    std::string placeholders;
    // One placeholder per key, so the keys are bound as values and never become part of the SQL:
    // three keys give "?, ?, ?".
    for (std::size_t i = 0; i < field_keys.size(); ++i) placeholders += i ? ", ?" : "?";
    const std::string sql =
        "SELECT DISTINCT r.patient_id FROM records r WHERE (r.is_deleted = 0 OR r.is_deleted IS NULL) "
        "AND r.field_values IS NOT NULL AND json_valid(r.field_values) AND EXISTS (SELECT 1 FROM "
        "json_each(r.field_values) je WHERE je.key IN (" +
        placeholders +
        ") AND (je.type IN ('integer', 'real') OR (je.type = 'text' AND trim(je.value) <> '' AND "
        "(CAST(trim(je.value) AS REAL) <> 0.0 OR trim(je.value) GLOB '*[0-9]*'))))";
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    int i = 1;
    for (const auto& key : field_keys) st.bind(i++, key);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

}  // namespace talvenora::records
