// The mirror of the cloud organization's members kept on this computer, and
// the questions other parts of the system ask of it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

// One member as the interface hands it over (all seven fields required).
struct OrgMemberMirrorInput {
    std::string qf_user_id;
    std::string email;
    std::string display_name;
    std::string role;
    std::string status;
    bool sponsored = false;
    bool is_vip = false;
};

// Reads one member from an object (or an array of the seven values in order);
// throws core::DecodeError with the reader's reason.
OrgMemberMirrorInput decode_org_member(const core::Json& value);

// True when the mirror holds `user_id` (exact) with role "owner" or "admin"
// and status "active" (ASCII case ignored, blanks not trimmed). Never fails:
// a failed query reads as false.
bool is_org_owner_or_admin(db::Pool& pool, const std::string& user_id);

// Whether the mirror lists `user_id` (exact) as the active "owner" (ASCII
// case ignored); none when it holds no row for the user or cannot be read.
std::optional<bool> is_active_org_owner(db::Pool& pool, const std::string& user_id);

// "admin", "not_admin" or "unknown" (no user, an empty or unreadable mirror).
std::string device_management_role(db::Pool& pool, const std::optional<std::string>& user_id);

// Replaces the whole mirror in one transaction; every row gets the same
// last_synced_at. Returns the number of rows written. A failure leaves the
// previous mirror whole.
std::int64_t replace_org_member_mirror(db::Pool& pool, const std::vector<OrgMemberMirrorInput>& members);
// Removes every row; returns how many.
std::int64_t clear_org_member_mirror(db::Pool& pool);
// Rows ordered by display name, then user id (byte order).
core::Json list_org_member_mirror(db::Pool& pool);
// The newest last_synced_at, or none for an empty mirror.
std::optional<std::string> org_member_mirror_last_synced(db::Pool& pool);

}  // namespace talvenora::access
