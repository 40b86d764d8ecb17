/*
 * Manages the rows of the roles table and keeps the accounts and staff rows that refer to a role
 * by its name in step. Reads go from SQL through one row reader into Role values, which are turned
 * into JSON separately. Because the link is the name and not the id, a rename has to rewrite users
 * and staff in the same write scope, and a deletion first has to look for holders of the name.
 * System roles accept only limited edits and cannot be deleted.
 */
#include "access/roles.hpp"

#include "access/permissions.hpp"
#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::access {
namespace {

constexpr const char* kDefaultColor = "#6B7280";
constexpr const char* kRoleNotFound = "Role not found";
constexpr const char* kNameTaken = "A role with this name already exists";

// A stored list that is not valid JSON, or not an array of texts, reads as empty. The role then
// grants nothing, but it can still be listed and edited.
std::vector<std::string> read_list(const std::string& text) {
    try {
        return core::decode_value<std::vector<std::string>>(core::parse_strict(text));
    } catch (const std::exception&) {
        return {};
    }
}

Role read_role(const db::Statement& st) {
    // Fields are asked for by column name, so the SELECT * queries do not depend on the order of
    // the table's columns.
    RowReader r(st);
    Role role;
    role.id = r.text("id");
    role.name = r.text("name");
    role.description = r.optional_text("description");
    role.permissions = read_list(r.text("permissions"));
    role.color = r.optional_text("color");
    role.is_system = r.optional_int32("is_system");
    role.is_active = r.optional_int32("is_active");
    r.text("created_at");  // read (and so type-checked) like the rest, not returned
    r.text("updated_at");
    return role;
}

// Binds no parameters, so `sql` must be complete as given and must select all columns that
// read_role asks for.
std::vector<Role> read_roles(db::Pool& pool, const char* sql) {
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    std::vector<Role> out;
    while (st.step()) out.push_back(read_role(st));
    return out;
}

// Does not filter on is_active, so inactive roles are found too. A missing id gives none, and the
// callers choose the refusal.
std::optional<Role> find_role(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare("SELECT * FROM roles WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_role(st);
}

bool is_system(const Role& role) {
    // An empty is_system compares unequal to 1, so a NULL in the column means an ordinary role.
    return role.is_system == 1;
}

std::string serialize_permissions(const std::vector<std::string>& list) {
    try {
        return json_text_list(list);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SERIALIZE_PERMISSIONS", e);
    }
}

// Reads an optional text field that may be absent (keep), null (clear) or a text (set).
Patch<std::string> role_read_patch(const core::Fields& f, const char* name) {
    Patch<std::string> p;
    // Presence is kept apart from the value, since an absent field and a null both leave the value
    // empty but ask for different things.
    p.present = f.has(name);
    if (p.present) p.value = f.optional<std::string>(name);
    return p;
}

}  // namespace

core::Json to_json(const Role& role) {
    core::Json j = core::Json::object();
    j["id"] = role.id;
    j["name"] = role.name;
    j["description"] = role.description ? core::Json(*role.description) : core::Json(nullptr);
    j["permissions"] = role.permissions;
    j["color"] = role.color.value_or(kDefaultColor);
    j["is_system"] = role.is_system == 1;
    // A NULL is_active is shown as active, and a NULL color above as the default one; the stored
    // row is not changed by this.
    j["is_active"] = !role.is_active || *role.is_active == 1;
    return j;
}

CreateRoleInput decode_create_role(const core::Json& value) {
    core::Json object = record_object(value, "CreateRoleInput", {"name", "description", "permissions", "color"});
    core::Fields f(object);
    CreateRoleInput in;
    in.name = f.required<std::string>("name");
    in.description = f.optional<std::string>("description");
    in.permissions = f.required<std::vector<std::string>>("permissions");
    in.color = f.optional<std::string>("color");
    return in;
}

// A null name, permission list or is_active means the same as leaving it out: the column stays.
// Only description and color can be cleared with null.
UpdateRoleInput decode_update_role(const core::Json& value) {
    core::Json object =
        record_object(value, "UpdateRoleInput", {"name", "description", "permissions", "color", "is_active"});
    core::Fields f(object);
    UpdateRoleInput in;
    in.name = f.optional<std::string>("name");
    in.description = role_read_patch(f, "description");
    in.permissions = f.optional<std::vector<std::string>>("permissions");
    in.color = role_read_patch(f, "color");
    in.is_active = f.optional<bool>("is_active");
    return in;
}

std::vector<Role> get_roles(db::Pool& pool) {
    // Returns the permission lists as stored, without the normalization that get_all_roles
    // applies.
    return read_roles(pool, "SELECT * FROM roles WHERE is_active = 1 ORDER BY is_system DESC, name");
}

std::vector<Role> get_all_roles(db::Pool& pool) {
    auto roles = read_roles(pool, "SELECT * FROM roles ORDER BY is_system DESC, name");
    for (auto& role : roles) {
        bool whole = false;
        // The marker has to be looked for before normalizing, which would drop it. ["All",
        // "staff:view"] is shown as ["all"], while ["staff:manage"] is shown as ["staff:view",
        // "staff:manage"].
        for (const auto& entry : role.permissions) whole = whole || is_whole_access_marker(entry, "all");
        role.permissions =
            whole ? std::vector<std::string>{"all"} : in_catalogue_order(normalize_permissions(role.permissions));
    }
    return roles;
}

Role get_role(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto role = find_role(*conn, id);
    if (!role) throw core::refusal("ROLE_NOT_FOUND");
    return *role;
}

Role create_role(db::Pool& pool, const CreateRoleInput& input) {
    auto conn = pool.acquire();
    {
        // Inactive roles count as well, so their names stay taken. SQLite's built-in LOWER folds
        // ASCII letters only: "Front Desk" clashes with "front desk", but names that differ in the
        // case of an accented letter do not.
        auto st = conn->prepare("SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?)");
        st.bind(1, input.name);
        // COUNT without GROUP BY gives exactly one row, even when nothing matches, so the result
        // of step() needs no test.
        st.step();
        if (st.int64(0) >= 1) throw core::refusal("ROLE_NAME_ALREADY_EXISTS");
    }
    Role role;
    role.id = "role-" + core::new_uuid();
    role.name = input.name;
    role.description = input.description;
    role.permissions = input.permissions;
    role.color = input.color.value_or(kDefaultColor);
    role.is_system = 0;
    role.is_active = 1;
    // Serialized before the INSERT is prepared, so a list that cannot be written as JSON is
    // refused with nothing stored.
    const std::string permissions = serialize_permissions(input.permissions);
    const std::string now = core::rfc3339_now();
    conn->prepare(
            "INSERT INTO roles (id, name, description, permissions, color, is_system, is_active, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, 0, 1, ?, ?)")
        .bind(1, role.id)
        .bind(2, role.name)
        .bind(3, role.description)
        .bind(4, permissions)
        .bind(5, *role.color)
        .bind(6, now)
        .bind(7, now)
        .run();
    // Built from the input rather than read back, so it holds the permissions as the caller wrote
    // them.
    return role;
}

// Works in two stages: existence, the system-role case and the name clash are settled on
// short-lived connections, then the ordinary role is read again and written inside a write scope.
void update_role(db::Pool& pool, const std::string& id, const UpdateRoleInput& input) {
    std::optional<Role> stored;
    {
        // The block gives the connection up before the next one is taken, so this function does
        // not hold one while it waits for another.
        auto conn = pool.acquire();
        stored = find_role(*conn, id);
    }
    if (!stored) throw core::refusal("ROLE_NOT_FOUND");
    const std::string now = core::rfc3339_now();
    std::optional<std::string> description = input.description.present ? input.description.value : stored->description;
    std::optional<std::string> color = input.color.present ? input.color.value : stored->color;

    // For a system role only description and color are written. A name, permission list or
    // is_active in the input is passed over without an error.
    if (is_system(*stored)) {
        auto conn = pool.acquire();
        conn->prepare("UPDATE roles SET description = ?, color = ?, updated_at = ? WHERE id = ?")
            .bind(1, description)
            .bind(2, color)
            .bind(3, now)
            .bind(4, id)
            .run();
        return;
    }

    if (input.name) {
        auto conn = pool.acquire();
        // The role's own row is left out of the count, so it may keep its name or change only the
        // case, as from "nurse" to "Nurse".
        auto st = conn->prepare("SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?) AND id != ?");
        st.bind(1, *input.name).bind(2, id);
        st.step();
        if (st.int64(0) >= 1) throw core::refusal("ROLE_NAME_ALREADY_EXISTS");
    }
    std::optional<std::string> permissions;
    if (input.permissions) permissions = serialize_permissions(*input.permissions);
    std::optional<std::int64_t> active;
    if (input.is_active) active = *input.is_active ? 1 : 0;

    db::WriteScope w(pool);
    // The name the staff rows and accounts carry is read again under the write
    // lock: a rename that committed since the first read has moved them to its
    // name, and this rename must carry them on from there.
    stored = find_role(w.conn(), id);
    // The role may have been deleted between the two reads.
    if (!stored) throw core::refusal("ROLE_NOT_FOUND");
    // Fields the caller left out are taken from the fresh row, so an edit committed since the
    // first read is not overwritten with older values.
    if (!input.description.present) description = stored->description;
    if (!input.color.present) color = stored->color;
    // Compared exactly, so a change of case alone is also carried to accounts and staff.
    const bool renamed = input.name && *input.name != stored->name;
    // COALESCE keeps a column whose parameter is NULL, which is how an omitted name, list or
    // active flag stays as stored. Description and color are bound directly, because for them NULL
    // is a real value that clears the column.
    w.conn()
        .prepare(
            "UPDATE roles SET name = COALESCE(?, name), description = ?, permissions = COALESCE(?, permissions), "
            "color = ?, is_active = COALESCE(?, is_active), updated_at = ? WHERE id = ?")
        .bind(1, input.name)
        .bind(2, description)
        .bind(3, permissions)
        .bind(4, color)
        .bind(5, active)
        .bind(6, now)
        .bind(7, id)
        .run();
    if (renamed) {
        const std::string& old_name = stored->name;
        const std::string& new_name = *input.name;
        // User accounts carry the new name too (deleted ones included); roles
        // are per computer, so these rows get no write-path record.
        w.conn()
            .prepare("UPDATE users SET role = ? WHERE LOWER(role) = LOWER(?)")
            .bind(1, new_name)
            .bind(2, old_name)
            .run();
        // The ids are collected before the UPDATE, since afterwards the rows no longer carry the
        // old name and could not be found by it.
        std::vector<std::string> staff_ids;
        {
            auto st =
                w.conn().prepare("SELECT id FROM staff WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = 0");
            st.bind(1, old_name);
            while (st.step()) staff_ids.push_back(st.text(0));
        }
        w.conn()
            .prepare(
                "UPDATE staff SET role = ?, updated_at = ? WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = "
                "0")
            .bind(1, new_name)
            .bind(2, now)
            .bind(3, old_name)
            .run();
        if (!staff_ids.empty()) {
            // One object serves every staff row: the values are the same for all of them and match
            // what the UPDATE above wrote.
            core::Json values = core::Json::object();
            values["role"] = new_name;
            values["updated_at"] = now;
            for (const auto& staff_id : staff_ids) w.record_update("staff", staff_id, values);
        }
    }
    // Comes after the staff records, so the role, the accounts, the staff rows and their records
    // take effect together.
    w.commit();
}

// Refuses in a fixed order: unknown id, system role, staff still holding the name, then accounts.
// The order decides which message the caller sees when several apply.
void delete_role(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    auto role = find_role(*conn, id);
    if (!role) throw core::refusal("ROLE_NOT_FOUND");
    if (is_system(*role)) throw core::refusal("CANNOT_DELETE_SYSTEM_ROLES");

    std::vector<std::string> staff_names;
    {
        // TRIM removes the joining blank when one part is missing: "Ann" without a last name gives
        // "Ann". Soft-deleted staff do not hold a role back.
        auto st = conn->prepare(
            "SELECT TRIM(COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')) FROM staff "
            "WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = 0 ORDER BY first_name, last_name");
        st.bind(1, role->name);
        while (st.step()) staff_names.push_back(st.text(0));
    }
    std::int64_t users = 0;
    {
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM users WHERE LOWER(role) = LOWER(?) AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, role->name);
        st.step();
        users = st.int64(0);
    }
    if (!staff_names.empty()) {
        constexpr std::size_t kShown = 5;
        std::string shown;
        for (std::size_t i = 0; i < staff_names.size() && i < kShown; ++i) {
            if (i) shown += ", ";
            shown += staff_names[i];
        }
        // Accounts are added to the staff names that did not fit. With 7 staff and 2 accounts,
        // five names are shown, followed by ", +4" (2 accounts and 2 further staff).
        std::int64_t others =
            users + static_cast<std::int64_t>(staff_names.size() > kShown ? staff_names.size() - kShown : 0);
        if (others > 0) shown += ", +" + std::to_string(others);
        throw core::refusal("CANNOT_DELETE_ROLE_STILL_ASSIGNED", {shown});
    }
    // Reached only when no staff row holds the role, so the message needs just the number of
    // accounts.
    if (users >= 1) {
        throw core::refusal("CANNOT_DELETE_ROLE_USER_ASSIGNED", {std::to_string(users)});
    }
    // Removes the row itself instead of marking it inactive, so its name becomes free for a new
    // role.
    conn->prepare("DELETE FROM roles WHERE id = ?").bind(1, id).run();
}

}  // namespace talvenora::access
