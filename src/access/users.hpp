// Local user accounts. No command creates them (they arrive through LAN
// sync) and nothing compares a password with a stored hash: there is no local
// password login. These functions list, edit, soft-delete and re-hash them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

// Each field: absent or null leaves the column as it is.
struct UpdateUserInput {
    std::optional<std::string> email;
    std::optional<std::string> staff_id;
    std::optional<std::string> role;
    std::optional<std::vector<std::string>> permissions;
    std::optional<bool> is_active;
};

UpdateUserInput decode_update_user(const core::Json& value);

// Live accounts by user name (byte order), without password hashes:
// {id, username, email, staff_id, role, permissions, is_active, last_login}.
core::Json get_users(db::Pool& pool);

// Updates the account (deleted ones too) and records the change through the
// write path in the same transaction. The no-rows failure for an unknown id.
void update_user(db::Pool& pool, const std::string& id, const UpdateUserInput& input);

// Soft-deletes the account and removes its sessions. Refuses "Cannot delete
// the last admin user" for an account whose role is exactly "admin" while
// fewer than two active administrators exist.
void delete_user(db::Pool& pool, const std::string& id);

// Stores a new password hash, removes the account's sessions and records the
// change (write path and change log) in one transaction. Returns false when
// no row has the id (nothing is recorded then).
bool store_password_hash(db::Pool& pool, const std::string& id, const std::string& hash);

}  // namespace talvenora::access
