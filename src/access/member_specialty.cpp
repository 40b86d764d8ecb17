/*
 * Keeps per-member profile rows in member_specialties. Both setters take the same path inside a
 * db::WriteScope: look whether the row is soft-deleted, upsert one column, record that column's
 * new value, commit. The readers use a plain pooled connection, skip soft-deleted rows and share
 * one row-to-JSON conversion.
 */
#include "access/member_specialty.hpp"

#include "access/permissions.hpp"
#include "access/rows.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::access {
namespace {

// Reads by position, so each SELECT passed here must list id, specialties, license_number in that
// order. A NULL column becomes a JSON null, so the key is still present.
core::Json read_profile(const db::Statement& st) {
    core::Json j = core::Json::object();
    j["user_id"] = st.text(0);
    auto specialties = st.optional_text(1);
    j["specialties"] = specialties ? core::Json(*specialties) : core::Json(nullptr);
    auto license = st.optional_text(2);
    j["license_number"] = license ? core::Json(*license) : core::Json(nullptr);
    return j;
}

}  // namespace

void set_member_specialty(db::Pool& pool, const std::string& user_id, const std::vector<std::string>& specialties) {
    const std::string text = json_text_list(specialties);
    db::WriteScope w(pool);
    // Must run before the upsert: that sets is_deleted to 0, after which a revived row could no
    // longer be told from a live one and would be recorded as "update" instead of "restore".
    const bool revived = db::is_row_soft_deleted(w.conn(), "member_specialties", user_id);
    w.conn()
        .prepare(
            "INSERT INTO member_specialties (id, specialties, updated_at) VALUES (?, ?, datetime('now')) "
            "ON CONFLICT(id) DO UPDATE SET specialties = excluded.specialties, is_deleted = 0, "
            "updated_at = datetime('now')")
        .bind(1, user_id)
        .bind(2, text)
        .run();
    core::Json values = core::Json::object();
    // The record carries the same JSON text that was bound to the column, not a nested array.
    values["specialties"] = text;
    w.record_update("member_specialties", user_id, values, revived ? "restore" : "update");
    w.commit();
}

void set_member_license(db::Pool& pool, const std::string& user_id, const std::optional<std::string>& license) {
    std::optional<std::string> value;
    if (license) {
        std::string trimmed = trim_unicode(*license);
        // "  AB1 " is stored as "AB1"; a text of blanks alone leaves `value` empty and so clears
        // the column.
        if (!trimmed.empty()) value = std::move(trimmed);
    }
    db::WriteScope w(pool);
    const bool revived = db::is_row_soft_deleted(w.conn(), "member_specialties", user_id);
    w.conn()
        .prepare(
            "INSERT INTO member_specialties (id, license_number, updated_at) VALUES (?, ?, datetime('now')) "
            "ON CONFLICT(id) DO UPDATE SET license_number = excluded.license_number, is_deleted = 0, "
            "updated_at = datetime('now')")
        .bind(1, user_id)
        .bind(2, value)
        .run();
    core::Json values = core::Json::object();
    // A cleared licence is recorded as an explicit null, so the change names the column even when
    // there is no text.
    values["license_number"] = value ? core::Json(*value) : core::Json(nullptr);
    w.record_update("member_specialties", user_id, values, revived ? "restore" : "update");
    w.commit();
}

core::Json get_member_specialty(db::Pool& pool, const std::string& user_id) {
    auto conn = pool.acquire();
    auto st =
        conn->prepare("SELECT id, specialties, license_number FROM member_specialties WHERE id = ? AND is_deleted = 0");
    st.bind(1, user_id);
    if (!st.step()) return core::Json(nullptr);
    return read_profile(st);
}

core::Json list_member_specialties(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare("SELECT id, specialties, license_number FROM member_specialties WHERE is_deleted = 0");
    core::Json out = core::Json::array();
    while (st.step()) out.push_back(read_profile(st));
    return out;
}

}  // namespace talvenora::access
