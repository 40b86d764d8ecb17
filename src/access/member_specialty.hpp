// Member specialty profiles: the specialties a member practises and the
// member's professional licence number, keyed by the member id the interface
// passes. Independent of the staff row's own specialty and licence columns.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

// Each setter writes only its own column, revives a row hidden by a remote
// soft delete, and records the change (sync version, field stamp, audit row)
// in the same transaction.
void set_member_specialty(db::Pool& pool, const std::string& user_id, const std::vector<std::string>& specialties);
// The licence is trimmed of Unicode white space; empty or none stores NULL.
void set_member_license(db::Pool& pool, const std::string& user_id, const std::optional<std::string>& license);

// {user_id, specialties (the stored JSON text, or null), license_number}, or
// null when the key has no live row.
core::Json get_member_specialty(db::Pool& pool, const std::string& user_id);
// Every live profile, in no defined order.
core::Json list_member_specialties(db::Pool& pool);

}  // namespace talvenora::access
