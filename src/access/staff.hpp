// Staff members: the practice's people. A staff row's e-mail ties it to a
// signed-in cloud member and its role name decides that member's access, so
// every write here is followed by an access refresh (by the command).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.hpp"
#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

struct StaffMember {
    std::string id;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::string role;
    std::optional<std::string> specialty;
    std::optional<std::string> license_number;
    std::optional<std::string> hire_date;
    std::optional<double> hourly_rate;
    std::optional<std::int32_t> is_active;
    std::optional<std::string> notes;
    std::string created_at;
    std::string updated_at;
};

// The 14 keys in record order.
core::Json to_json(const StaffMember& member);

struct CreateStaffInput {
    std::string first_name;
    std::string last_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> role;  // none: "assistant"
    std::optional<std::string> specialty;
    std::optional<std::string> license_number;
    std::optional<std::string> hire_date;
    std::optional<double> hourly_rate;
    std::optional<std::string> notes;
};

// Names, role and is_active: absent or null keep. The others: absent keeps,
// null clears, a value sets.
struct UpdateStaffInput {
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    Patch<std::string> email;
    Patch<std::string> phone;
    std::optional<std::string> role;
    Patch<std::string> specialty;
    Patch<std::string> license_number;
    Patch<std::string> hire_date;
    Patch<double> hourly_rate;
    std::optional<std::int32_t> is_active;
    Patch<std::string> notes;
};

CreateStaffInput decode_create_staff(const core::Json& value);
UpdateStaffInput decode_update_staff(const core::Json& value);

// Live members, by first then last name (byte order).
std::vector<StaffMember> get_staff_members(db::Pool& pool);
// Live members with is_active 1.
std::vector<StaffMember> get_active_staff(db::Pool& pool);
// Live active members whose role equals `role` exactly.
std::vector<StaffMember> get_staff_by_role(db::Pool& pool, const std::string& role);
// The live member, or the no-rows failure.
StaffMember get_staff_member(db::Pool& pool, const std::string& id);

// Each write is one transaction with its write-path record (sync version,
// field stamps, audit row): it is stored whole or not at all.
StaffMember create_staff_member(db::Pool& pool, const CreateStaffInput& input);
StaffMember update_staff_member(db::Pool& pool, const std::string& id, const UpdateStaffInput& input);
// Soft delete; an id that matches no row changes nothing.
void delete_staff_member(db::Pool& pool, const std::string& id);

}  // namespace talvenora::access
