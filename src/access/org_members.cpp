/*
 * Holds a local copy of the organization's members in org_member_mirror and answers role questions
 * from it. Input is decoded into member structs, which then replace the whole table in one
 * transaction; rows are not merged with earlier ones. The role questions turn a failed query into
 * a cautious answer, while the listing, clearing and replacing functions let failures reach the
 * caller.
 */
#include "access/org_members.hpp"

#include "core/clock.hpp"
#include "core/command.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::access {

// Accepts two shapes: an array is read by position, anything else goes through the named-field
// reader. The positions follow the order of the struct's fields, so a new or moved field has to
// change both branches.
OrgMemberMirrorInput decode_org_member(const core::Json& value) {
    OrgMemberMirrorInput m;
    if (value.is_array()) {
        // The length is checked first, so the index reads below stay within the array; six or
        // eight values are refused.
        if (value.size() != 7) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) +
                                    ", expected struct OrgMemberMirrorInput with 7 elements");
        }
        m.qf_user_id = core::decode_value<std::string>(value[0]);
        m.email = core::decode_value<std::string>(value[1]);
        m.display_name = core::decode_value<std::string>(value[2]);
        m.role = core::decode_value<std::string>(value[3]);
        m.status = core::decode_value<std::string>(value[4]);
        m.sponsored = core::decode_value<bool>(value[5]);
        m.is_vip = core::decode_value<bool>(value[6]);
        return m;
    }
    core::Fields f(value);
    m.qf_user_id = f.required<std::string>("qf_user_id");
    m.email = f.required<std::string>("email");
    m.display_name = f.required<std::string>("display_name");
    m.role = f.required<std::string>("role");
    m.status = f.required<std::string>("status");
    m.sponsored = f.required<bool>("sponsored");
    m.is_vip = f.required<bool>("is_vip");
    return m;
}

bool is_org_owner_or_admin(db::Pool& pool, const std::string& user_id) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT 1 FROM org_member_mirror "
            "WHERE qf_user_id = ? "
            "AND LOWER(role) IN ('owner', 'admin') "
            "AND LOWER(status) = 'active' "
            "LIMIT 1");
        st.bind(1, user_id);
        return st.step();
    } catch (const std::exception&) {
        // A failed read grants nothing: callers see the same answer as for a user without the
        // role.
        return false;
    }
}

std::optional<bool> is_active_org_owner(db::Pool& pool, const std::string& user_id) {
    try {
        auto conn = pool.acquire();
        // The selected expression is 1 or 0. Sorting it downwards puts a matching row first, so if
        // a user had rows giving 0 and 1, the answer would be 1. Without a row, step() fails and
        // the result is none rather than false.
        auto st = conn->prepare(
            "SELECT LOWER(role) = 'owner' AND LOWER(status) = 'active' FROM org_member_mirror "
            "WHERE qf_user_id = ? ORDER BY 1 DESC LIMIT 1");
        st.bind(1, user_id);
        if (!st.step()) return std::nullopt;
        return st.int64(0) != 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string device_management_role(db::Pool& pool, const std::optional<std::string>& user_id) {
    if (!user_id) return "unknown";
    std::int64_t count = 0;
    try {
        // The row count separates "nothing is known yet" from "not listed". With 0 rows the answer
        // is "unknown"; with 3 rows, none of them an active owner or admin with this id, it is
        // "not_admin".
        count = pool.query_int("SELECT COUNT(*) FROM org_member_mirror");
    } catch (const std::exception&) {
        return "unknown";
    }
    if (count == 0) return "unknown";
    return is_org_owner_or_admin(pool, *user_id) ? "admin" : "not_admin";
}

std::int64_t replace_org_member_mirror(db::Pool& pool, const std::vector<OrgMemberMirrorInput>& members) {
    // Taking a connection is part of starting the transaction: a pool that
    // cannot give one fails the same way as a BEGIN that cannot start.
    std::optional<db::PooledConnection> conn;
    // Declared after `conn`, so it is destroyed first, while the connection it was built on is
    // still held.
    std::optional<db::Transaction> tx;
    try {
        conn.emplace(pool.acquire());
        tx.emplace(**conn);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_START_TRANSACTION", e);
    }
    (*conn)->execute("DELETE FROM org_member_mirror");
    // Taken once before the loop, so that all rows share one stamp and the newest stamp describes
    // the whole replacement.
    const std::string now = core::rfc3339_now();
    std::int64_t written = 0;
    auto insert = (*conn)->prepare(
        "INSERT INTO org_member_mirror "
        "(qf_user_id, email, display_name, role, status, sponsored, is_vip, last_synced_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& m : members) {
        // The statement is prepared once and run per member. SQLite refuses new bindings on a
        // statement that has been stepped and not reset, so the reset comes before the binds.
        insert.reset();
        insert.bind(1, m.qf_user_id).bind(2, m.email).bind(3, m.display_name).bind(4, m.role).bind(5, m.status);
        insert.bind(6, m.sponsored ? 1 : 0).bind(7, m.is_vip ? 1 : 0).bind(8, now);
        written += insert.run();
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        // A commit failure gets its own code, apart from a transaction that could not start.
        // Errors from the DELETE or the inserts pass through unchanged.
        throw db::refusal_behind_code("FAILED_COMMIT_MEMBER_MIRROR", e);
    }
    return written;
}

std::int64_t clear_org_member_mirror(db::Pool& pool) {
    auto conn = pool.acquire();
    // One DELETE is atomic in SQLite by itself, so no explicit transaction is opened.
    return conn->prepare("DELETE FROM org_member_mirror").run();
}

core::Json list_org_member_mirror(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT qf_user_id, email, display_name, role, status, sponsored, is_vip, last_synced_at "
        "FROM org_member_mirror ORDER BY display_name ASC, qf_user_id ASC");
    core::Json rows = core::Json::array();
    while (st.step()) {
        core::Json row = core::Json::object();
        row["qf_user_id"] = st.text(0);
        row["email"] = st.text(1);
        row["display_name"] = st.text(2);
        row["role"] = st.text(3);
        row["status"] = st.text(4);
        // The two flags leave as the stored numbers 0 or 1, not as JSON booleans, although the
        // input is decoded from booleans.
        row["sponsored"] = st.int64(5);
        row["is_vip"] = st.int64(6);
        row["last_synced_at"] = st.text(7);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::string> org_member_mirror_last_synced(db::Pool& pool) {
    auto conn = pool.acquire();
    // Compares the stamps as text. After a replacement all rows hold the same stamp, so whichever
    // row comes first gives the right answer.
    auto st = conn->prepare("SELECT last_synced_at FROM org_member_mirror ORDER BY last_synced_at DESC LIMIT 1");
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

}  // namespace talvenora::access
