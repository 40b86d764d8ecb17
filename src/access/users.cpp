/*
 * Lists user accounts, changes and deletes them, and stores new password hashes. Rows are read
 * into a private User, which leaves as one of two JSON forms: summary for callers, with readable
 * permissions and a true or false active flag, and values_of for the write path, with the columns
 * as stored. Neither form carries the password hash. Changes to an account run in a WriteScope
 * that must be committed to take effect. Deleting an account or storing a hash for it also removes
 * its sessions.
 */
#include "access/users.hpp"

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::access {
namespace {

// Private to these functions because it holds the password hash. permissions is the raw JSON text
// of the column, not yet parsed.
struct User {
    std::string id;
    std::string username;
    std::optional<std::string> email;
    std::string password_hash;
    std::optional<std::string> staff_id;
    std::string role;
    std::optional<std::string> permissions;
    std::optional<std::int32_t> is_active;
    std::optional<std::string> last_login;
    std::optional<std::int32_t> failed_login_attempts;
    std::optional<std::string> locked_until;
    std::string created_at;
    std::string updated_at;
};

User read_user(const db::Statement& st) {
    RowReader r(st);
    User u;
    u.id = r.text("id");
    u.username = r.text("username");
    u.email = r.optional_text("email");
    u.password_hash = r.text("password_hash");
    u.staff_id = r.optional_text("staff_id");
    u.role = r.text("role");
    u.permissions = r.optional_text("permissions");
    u.is_active = r.optional_int32("is_active");
    u.last_login = r.optional_text("last_login");
    u.failed_login_attempts = r.optional_int32("failed_login_attempts");
    u.locked_until = r.optional_text("locked_until");
    u.created_at = r.text("created_at");
    u.updated_at = r.text("updated_at");
    return u;
}

core::Json opt(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
core::Json opt(const std::optional<std::int32_t>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

core::Json summary(const User& u) {
    core::Json j = core::Json::object();
    j["id"] = u.id;
    j["username"] = u.username;
    j["email"] = opt(u.email);
    j["staff_id"] = opt(u.staff_id);
    j["role"] = u.role;
    core::Json permissions = core::Json::array();
    // A NULL column gives an empty list. Text that does not parse, or is not a list of texts, also
    // gives an empty list, so one bad row cannot make the whole listing fail.
    if (u.permissions) {
        try {
            for (const auto& p : core::decode_value<std::vector<std::string>>(core::parse_strict(*u.permissions))) {
                permissions.push_back(p);
            }
        } catch (const std::exception&) {
            permissions = core::Json::array();
        }
    }
    j["permissions"] = std::move(permissions);
    // NULL counts as active: none and 1 give true, while 0 or another number gives false.
    j["is_active"] = !u.is_active || *u.is_active == 1;
    j["last_login"] = opt(u.last_login);
    return j;
}

// The account without its password hash: what an update hands to the write path.
core::Json values_of(const User& u) {
    core::Json j = core::Json::object();
    j["id"] = u.id;
    j["username"] = u.username;
    j["email"] = opt(u.email);
    j["staff_id"] = opt(u.staff_id);
    j["role"] = u.role;
    // Stays the stored text, unlike the parsed list in summary, and is_active stays a number or
    // null, so the record matches the columns.
    j["permissions"] = opt(u.permissions);
    j["is_active"] = opt(u.is_active);
    j["last_login"] = opt(u.last_login);
    j["failed_login_attempts"] = opt(u.failed_login_attempts);
    j["locked_until"] = opt(u.locked_until);
    j["created_at"] = u.created_at;
    j["updated_at"] = u.updated_at;
    return sorted_by_key(j);
}

}  // namespace

UpdateUserInput decode_update_user(const core::Json& value) {
    core::Json object =
        record_object(value, "UpdateUserInput", {"email", "staff_id", "role", "permissions", "is_active"});
    core::Fields f(object);
    UpdateUserInput in;
    // Plain optionals, not patches: null and absent both mean keep, so an e-mail or staff link can
    // be replaced but not set back to NULL through this input.
    in.email = f.optional<std::string>("email");
    in.staff_id = f.optional<std::string>("staff_id");
    in.role = f.optional<std::string>("role");
    in.permissions = f.optional<std::vector<std::string>>("permissions");
    in.is_active = f.optional<bool>("is_active");
    return in;
}

core::Json get_users(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare("SELECT * FROM users WHERE (is_deleted = 0 OR is_deleted IS NULL) ORDER BY username");
    core::Json out = core::Json::array();
    while (st.step()) out.push_back(summary(read_user(st)));
    return out;
}

void update_user(db::Pool& pool, const std::string& id, const UpdateUserInput& in) {
    std::optional<std::string> permissions;
    // The list is turned into text before the transaction opens, so a failure here is reported
    // under its own code with nothing begun. An empty list becomes the text [], which is not NULL
    // and therefore replaces the stored permissions.
    if (in.permissions) {
        try {
            permissions = json_text_list(*in.permissions);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_SERIALIZE_PERMISSIONS", e);
        }
    }
    // Kept optional so that false and absent stay apart: false binds 0, which COALESCE stores,
    // while an absent flag binds NULL and keeps the column.
    std::optional<std::int64_t> active;
    if (in.is_active) active = *in.is_active ? 1 : 0;
    const std::string now = core::rfc3339_now();

    db::WriteScope w(pool);
    // COALESCE takes its first argument that is not NULL, so the merge happens in the statement
    // itself and needs no earlier read of the row. Given only a role, the update changes role and
    // updated_at and writes the other columns back unchanged.
    w.conn()
        .prepare(
            "UPDATE users SET email = COALESCE(?, email), staff_id = COALESCE(?, staff_id), role = COALESCE(?, role), "
            "permissions = COALESCE(?, permissions), is_active = COALESCE(?, is_active), updated_at = ? WHERE id = ?")
        .bind(1, in.email)
        .bind(2, in.staff_id)
        .bind(3, in.role)
        .bind(4, permissions)
        .bind(5, active)
        .bind(6, now)
        .bind(7, id)
        .run();
    auto st = w.conn().prepare("SELECT * FROM users WHERE id = ?");
    st.bind(1, id);
    // The UPDATE raises no error when no row matches; an unknown id is noticed only here, and the
    // throw leaves the scope without a commit.
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    User stored = read_user(st);
    w.record_update("users", id, values_of(stored));
    w.commit();
}

void delete_user(db::Pool& pool, const std::string& id) {
    {
        // The last-administrator check runs inside the delete's write
        // transaction: two deletes at once cannot each count the other
        // administrator and so remove both.
        db::WriteScope w(pool);
        {
            // Counts only live administrators whose is_active is exactly 1.
            std::int64_t admins = w.conn().query_int(
                "SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_active = 1 AND (is_deleted = 0 OR is_deleted "
                "IS NULL)");
            auto st = w.conn().prepare("SELECT * FROM users WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
            st.bind(1, id);
            // The row is read only after step has found one. With two counted administrators
            // either may go; with one, deleting an administrator is refused. An id without a live
            // row passes this check and is handled below.
            if (st.step() && read_user(st).role == "admin" && admins < 2) {
                throw core::refusal("CANNOT_DELETE_LAST_ADMIN_USER");
            }
        }
        // This lookup ignores is_deleted, so an account already marked deleted still counts as
        // existing and takes the soft_delete path.
        bool exists = false;
        {
            auto st = w.conn().prepare("SELECT 1 FROM users WHERE id = ?");
            st.bind(1, id);
            exists = st.step();
        }
        // An id that no account has changes nothing, yet the delete is still
        // audited and answered as done.
        if (exists) {
            w.soft_delete("users", id);
        } else {
            w.audit("delete", "users", id);
        }
        w.commit();
    }
    // Runs after the block above has ended the write scope, on a connection of its own. The delete
    // is already committed, so a failure here cannot undo it.
    try {
        auto conn = pool.acquire();
        conn->prepare("DELETE FROM sessions WHERE user_id = ?").bind(1, id).run();
    } catch (const std::exception&) {
        // The account is deleted; leftover sessions do not change the answer.
    }
}

// Takes a finished hash and stores it as given. The result is true when an account has the id and
// false when none does; an unknown id does not throw.
bool store_password_hash(db::Pool& pool, const std::string& id, const std::string& hash) {
    const std::string now = core::rfc3339_now();
    db::WriteScope w(pool);
    std::int64_t changed = w.conn()
                               .prepare("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?")
                               .bind(1, hash)
                               .bind(2, now)
                               .bind(3, id)
                               .run();
    // In the same transaction as the new hash, unlike the cleanup in delete_user: either both take
    // effect or neither does, so sessions opened under the old password do not outlive it.
    w.conn().prepare("DELETE FROM sessions WHERE user_id = ?").bind(1, id).run();
    // With no matching row there is no change to record, but the commit below still runs and keeps
    // the session cleanup.
    if (changed > 0) {
        core::Json values = core::Json::object();
        // Only the two changed columns are handed over. They are added in byte order already, so
        // sorted_by_key is not needed; updated_at is the same text the row received.
        values["password_hash"] = hash;
        values["updated_at"] = now;
        w.record_update("users", id, values);
        w.log_change("users", id, "update");
    }
    w.commit();
    return changed > 0;
}

}  // namespace talvenora::access
