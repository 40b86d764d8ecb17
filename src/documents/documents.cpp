/*
 * Reads and edits the rows of the documents table and turns them into JSON. Every SELECT here
 * shares one column list and one row reader, and the list functions differ only in the condition
 * they hand to a common query. Editing runs in a write scope: update the row, read it back on the
 * same connection, record its full JSON, then commit. Failures of the database are given a code,
 * while a missing document is refused separately.
 */
#include "documents/documents.hpp"

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"

namespace talvenora::documents {

using core::Json;

namespace {

// read_document takes the columns by position, so a column added, removed or moved here needs the
// same change there: id is 0 and sha256 is 13.
constexpr const char* kColumns =
    "id, patient_id, record_id, appointment_id, filename, original_filename, file_type, file_size, mime_type, "
    "category, description, uploaded_at, attachment_id, sha256";
// A null is_deleted counts as live. The brackets matter because AND binds tighter than OR: without
// them, "id = ? AND is_deleted = 0 OR is_deleted IS NULL" would match every row with a null flag,
// whatever its id.
constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

Json opt_json(const OptText& v) {
    return v ? Json(*v) : Json(nullptr);
}

Document read_document(const db::Statement& st) {
    Document d;
    d.id = st.text(0);
    d.patient_id = st.optional_text(1);
    d.record_id = st.optional_text(2);
    d.appointment_id = st.optional_text(3);
    d.filename = st.text(4);
    d.original_filename = st.text(5);
    d.file_type = st.text(6);
    d.file_size = st.int64(7);
    d.mime_type = st.optional_text(8);
    d.category = st.optional_text(9);
    d.description = st.optional_text(10);
    d.uploaded_at = st.text(11);
    d.attachment_id = st.optional_text(12);
    d.sha256 = st.optional_text(13);
    return d;
}

// A database failure of these commands reads "Database error: <message>".
[[noreturn]] void database_error(const std::exception& e) {
    throw db::refusal_behind_code("DATABASE_ERROR", e);
}

// `where` is pasted into the SQL, so it must be fixed text, either empty or ending in "AND "
// because kLive follows directly. A caller's value travels in `bound` and fills the single
// placeholder; with no placeholder, `bound` must be none.
std::vector<Document> list(db::Pool& pool, const std::string& where, const OptText& bound) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT ") + kColumns + " FROM documents WHERE " + where + kLive +
                                " ORDER BY uploaded_at DESC");
        if (bound) st.bind(1, *bound);
        std::vector<Document> out;
        while (st.step()) out.push_back(read_document(st));
        return out;
    } catch (const core::CommandError&) {
        // Passed on as it is, so that the handler below does not replace its code with
        // DATABASE_ERROR.
        throw;
    } catch (const std::exception& e) {
        database_error(e);
    }
}

std::optional<Document> find_live(db::Connection& conn, const std::string& id) {
    return find_document(conn, id, true);
}

}  // namespace

std::optional<Document> find_document(db::Connection& conn, const std::string& id, bool live_only) {
    auto st = conn.prepare(std::string("SELECT ") + kColumns + " FROM documents WHERE id = ?" +
                           (live_only ? std::string(" AND ") + kLive : std::string()));
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_document(st);
}

Json document_change_json(const Document& d) {
    Json j = Json::object();
    j["id"] = d.id;
    j["patient_id"] = opt_json(d.patient_id);
    j["record_id"] = opt_json(d.record_id);
    j["appointment_id"] = opt_json(d.appointment_id);
    j["filename"] = d.filename;
    j["original_filename"] = d.original_filename;
    j["file_type"] = d.file_type;
    j["file_size"] = d.file_size;
    j["mime_type"] = opt_json(d.mime_type);
    j["category"] = opt_json(d.category);
    j["description"] = opt_json(d.description);
    j["uploaded_at"] = d.uploaded_at;
    j["attachment_id"] = opt_json(d.attachment_id);
    j["sha256"] = opt_json(d.sha256);
    return j;
}

std::vector<Document> get_documents(db::Pool& pool) {
    return list(pool, "", std::nullopt);
}

std::vector<Document> get_documents_by_patient(db::Pool& pool, const std::string& patient_id) {
    return list(pool, "patient_id = ? AND ", patient_id);
}

std::vector<Document> get_documents_by_category(db::Pool& pool, const std::string& category) {
    return list(pool, "category = ? AND ", category);
}

Document get_document(db::Pool& pool, const std::string& id) {
    std::optional<Document> d;
    try {
        auto conn = pool.acquire();
        d = find_live(*conn, id);
    } catch (const std::exception& e) {
        database_error(e);
    }
    // Tested outside the try, since the handler there would turn this refusal into a database
    // error.
    if (!d) throw core::refusal("DOCUMENT_NOT_FOUND");
    return *d;
}

Document update_document(db::Pool& pool, const std::string& id, const OptText& category, const OptText& description) {
    db::WriteScope w(pool);
    std::int64_t changed = 0;
    try {
        // The description is bound twice, once for the null test and once for the value. Null
        // keeps the old text, "" becomes NULL through NULLIF, and "x-ray" is stored as given. The
        // category has no such clearing: COALESCE keeps the old one on null, but "" is stored as
        // "".
        changed = w.conn()
                      .prepare(
                          "UPDATE documents SET category = COALESCE(?, category), description = CASE WHEN ? IS NULL "
                          "THEN description ELSE NULLIF(?, '') END WHERE id = ? AND (is_deleted = 0 OR is_deleted IS "
                          "NULL)")
                      .bind(1, category)
                      .bind(2, description)
                      .bind(3, description)
                      .bind(4, id)
                      .run();
    } catch (const std::exception& e) {
        database_error(e);
    }
    // Zero rows means the id is unknown or its document is deleted. Throwing here leaves the scope
    // before anything is recorded or committed.
    if (changed == 0) throw core::refusal("DOCUMENT_NOT_FOUND");
    // Read through the scope's own connection, which sees the uncommitted update, so the recording
    // holds the whole row as changed and not just the two edited fields.
    std::optional<Document> d = find_live(w.conn(), id);
    if (!d) throw core::refusal("DOCUMENT_FETCH_NO_ROWS");
    w.record_update("documents", id, document_change_json(*d));
    w.commit();
    return *d;
}

}  // namespace talvenora::documents
