/*
 * Reads audit_log rows as JSON objects and inserts new ones. get_audit_logs joins the username in
 * its own query, while the by-entity and recent readers run a plain select through entry_from and
 * add usernames in a second pass. Every public function acquires its own connection from the pool,
 * and the readers gather their whole result in memory before returning it. Rows with the same
 * created_at are ordered by id, which keeps their order fixed across pages.
 */
#include "db/audit_log.hpp"

#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"

namespace talvenora::db {

namespace {

core::Json opt_text(const Statement& st, int i) {
    auto v = st.optional_text(i);
    return v ? core::Json(*v) : core::Json(nullptr);
}

// The eleven stored columns, in the order of "SELECT id, user_id, ..." below.
core::Json entry_from(const Statement& st) {
    // Columns are read by position, so kColumns and the select list in get_audit_logs must both
    // keep this order; a new column needs an index here and a place in both lists.
    core::Json e = core::Json::object();
    e["id"] = st.text(0);
    e["user_id"] = opt_text(st, 1);
    e["actor_account_id"] = opt_text(st, 2);
    e["action"] = st.text(3);
    e["entity_type"] = st.text(4);
    e["entity_id"] = opt_text(st, 5);
    e["old_values"] = opt_text(st, 6);
    e["new_values"] = opt_text(st, 7);
    e["ip_address"] = opt_text(st, 8);
    e["user_agent"] = opt_text(st, 9);
    e["created_at"] = st.text(10);
    return e;
}

constexpr const char* kColumns =
    "id, user_id, actor_account_id, action, entity_type, entity_id, old_values, new_values, ip_address, "
    "user_agent, created_at";

// Fills username entry by entry; a failed lookup leaves null for that entry only.
void fill_usernames(Connection& conn, core::Json& entries) {
    for (auto& e : entries) {
        // Set first, so the key is present whether the entry has no user, the user row is gone or
        // the lookup throws.
        e["username"] = nullptr;
        if (!e["user_id"].is_string()) continue;
        try {
            Statement st = conn.prepare("SELECT username FROM users WHERE id = ?");
            st.bind(1, e["user_id"].get<std::string>());
            if (st.step()) e["username"] = opt_text(st, 0);
        } catch (const std::exception&) {
            // The entry is listed without a username when that cannot be read.
        }
    }
}

}  // namespace

core::Json get_audit_logs(Pool& pool, const AuditLogFilter& f) {
    // The LEFT JOIN keeps entries that have no user or whose user no longer exists, with a null
    // username. WHERE 1=1 lets each filter be appended as one more AND clause.
    std::string sql =
        "SELECT a.id, a.user_id, a.actor_account_id, a.action, a.entity_type, a.entity_id, a.old_values, "
        "a.new_values, a.ip_address, a.user_agent, a.created_at, u.username AS username FROM audit_log a LEFT JOIN "
        "users u ON a.user_id = u.id WHERE 1=1";
    // Points into the caller's filter, which outlives the call, and holds the values in the order
    // their placeholders were appended. With only action and end_date set, they bind as 1 and 2,
    // the limit as 3 and the offset as 4.
    std::vector<const std::string*> binds;
    auto cond = [&](const std::optional<std::string>& v, const char* clause) {
        if (!v) return;
        sql += clause;
        binds.push_back(&*v);
    };
    cond(f.user_id, " AND a.user_id = ?");
    cond(f.action, " AND a.action = ?");
    cond(f.entity_type, " AND a.entity_type = ?");
    cond(f.entity_id, " AND a.entity_id = ?");
    cond(f.start_date, " AND a.created_at >= ?");
    cond(f.end_date, " AND a.created_at <= ?");
    sql += " ORDER BY a.created_at DESC, a.id DESC LIMIT ? OFFSET ?";
    // An unset limit gives 100, while 0 or -5 becomes 1 and 50000 becomes 10000.
    int limit = f.limit ? std::min(std::max(*f.limit, 1), 10'000) : 100;
    int offset = f.offset && *f.offset > 0 ? *f.offset : 0;

    auto conn = pool.acquire();
    Statement st = conn->prepare(sql);
    int i = 1;
    for (const std::string* b : binds) st.bind(i++, *b);
    st.bind(i, limit).bind(i + 1, offset);
    core::Json out = core::Json::array();
    while (st.step()) {
        core::Json e = entry_from(st);
        e["username"] = opt_text(st, 11);
        out.push_back(std::move(e));
    }
    return out;
}

core::Json get_audit_logs_by_entity(Pool& pool, const std::string& entity_type, const std::string& entity_id) {
    auto conn = pool.acquire();
    Statement st = conn->prepare(std::string("SELECT ") + kColumns +
                                 " FROM audit_log WHERE entity_type = ? AND entity_id = ? ORDER BY created_at DESC, "
                                 "id DESC");
    st.bind(1, entity_type).bind(2, entity_id);
    core::Json out = core::Json::array();
    while (st.step()) out.push_back(entry_from(st));
    fill_usernames(*conn, out);
    return out;
}

core::Json get_recent_activity(Pool& pool, std::optional<int> limit) {
    auto conn = pool.acquire();
    Statement st =
        conn->prepare(std::string("SELECT ") + kColumns + " FROM audit_log ORDER BY created_at DESC, id DESC LIMIT ?");
    // 20 when unset; a given value is bound as it is, without the clamping of get_audit_logs.
    st.bind(1, limit.value_or(20));
    core::Json out = core::Json::array();
    while (st.step()) out.push_back(entry_from(st));
    fill_usernames(*conn, out);
    return out;
}

core::Json get_audit_stats(Pool& pool) {
    auto conn = pool.acquire();
    core::Json out = core::Json::object();
    out["total_entries"] = static_cast<std::int32_t>(conn->query_int("SELECT COUNT(*) FROM audit_log"));
    // Both sides are turned into local calendar days before comparing, so at UTC+2 an entry
    // stamped 23:30 UTC counts towards the next day.
    out["today_entries"] = static_cast<std::int32_t>(conn->query_int(
        "SELECT COUNT(*) FROM audit_log WHERE date(created_at, 'localtime') = date('now', 'localtime')"));
    core::Json actions = core::Json::array();
    {
        // Only the ten most frequent actions are listed, so these counts can add up to less than
        // total_entries; the entity breakdown has no such cap.
        Statement st = conn->prepare(
            "SELECT action, COUNT(*) as count FROM audit_log GROUP BY action ORDER BY count DESC LIMIT 10");
        while (st.step())
            actions.push_back(core::Json{{"action", st.text(0)}, {"count", static_cast<std::int32_t>(st.int64(1))}});
    }
    core::Json entities = core::Json::array();
    {
        Statement st = conn->prepare(
            "SELECT entity_type, COUNT(*) as count FROM audit_log GROUP BY entity_type ORDER BY count DESC");
        while (st.step())
            entities.push_back(core::Json{{"entity", st.text(0)}, {"count", static_cast<std::int32_t>(st.int64(1))}});
    }
    out["actions_breakdown"] = std::move(actions);
    out["entity_breakdown"] = std::move(entities);
    return out;
}

core::Json create_audit_log(Pool& pool, const CreateAuditLogInput& in) {
    const std::string id = "audit-" + core::new_uuid();
    // Taken once, so the stored row and the returned entry carry the same time.
    const std::string created_at = core::rfc3339_now();
    auto text_of = [](const std::optional<core::Json>& v) -> std::optional<std::string> {
        // An unset value and a JSON null both become SQL NULL, not the text "null".
        if (!v || v->is_null()) return std::nullopt;
        return canonical_json(*v);
    };
    const auto old_text = text_of(in.old_values);
    const auto new_text = text_of(in.new_values);
    {
        // A failed insert throws out of this block, so no entry is returned for a row that was not
        // written.
        auto conn = pool.acquire();
        conn->prepare(
                "INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, old_values, new_values, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, in.user_id)
            .bind(3, in.action)
            .bind(4, in.entity_type)
            .bind(5, in.entity_id)
            .bind(6, old_text)
            .bind(7, new_text)
            .bind(8, created_at)
            .run();
    }
    auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    core::Json e = core::Json::object();
    e["id"] = id;
    e["user_id"] = opt(in.user_id);
    // The insert does not name this column, nor ip_address and user_agent, so the entry gives null
    // for all three.
    e["actor_account_id"] = nullptr;
    e["action"] = in.action;
    e["entity_type"] = in.entity_type;
    e["entity_id"] = opt(in.entity_id);
    e["old_values"] = opt(old_text);
    e["new_values"] = opt(new_text);
    e["ip_address"] = nullptr;
    e["user_agent"] = nullptr;
    e["created_at"] = created_at;
    return e;
}

}  // namespace talvenora::db
