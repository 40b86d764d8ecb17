// Roles: named permission lists that staff rows and user accounts carry by
// name. Roles are kept per computer (not synchronized); renaming one carries
// the new name to the user accounts and live staff rows that hold the old one.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

struct Role {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> permissions;  // the stored list; empty when unreadable
    std::optional<std::string> color;
    std::optional<std::int32_t> is_system;
    std::optional<std::int32_t> is_active;
};

// {id, name, description, permissions, color ("#6B7280" when none), is_system, is_active}.
core::Json to_json(const Role& role);

struct CreateRoleInput {
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> permissions;
    std::optional<std::string> color;
};

// Description and colour: absent keeps, null clears, a text sets.
template <class T>
struct Patch {
    bool present = false;
    std::optional<T> value;
};

struct UpdateRoleInput {
    std::optional<std::string> name;
    Patch<std::string> description;
    std::optional<std::vector<std::string>> permissions;
    Patch<std::string> color;
    std::optional<bool> is_active;
};

CreateRoleInput decode_create_role(const core::Json& value);
UpdateRoleInput decode_update_role(const core::Json& value);

// Active roles, stored lists unchanged.
std::vector<Role> get_roles(db::Pool& pool);
// All roles with their permissions in canonical form: ["all"] for a list
// holding "all", otherwise the granted catalogue permissions in catalogue order.
std::vector<Role> get_all_roles(db::Pool& pool);
// "Role not found" when no row has the id.
Role get_role(db::Pool& pool, const std::string& id);
// The new role as given (nothing read back). Refuses a name another role has
// in any letter case.
Role create_role(db::Pool& pool, const CreateRoleInput& input);
// System roles change only description and colour. A rename carries over to
// user accounts and live staff rows (the staff changes recorded through the
// write path) in the same transaction.
void update_role(db::Pool& pool, const std::string& id, const UpdateRoleInput& input);
// Refuses system roles and roles still carried by live staff or user accounts.
void delete_role(db::Pool& pool, const std::string& id);

}  // namespace talvenora::access
