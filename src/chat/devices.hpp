// Who a device belongs to, whether this computer trusts it, and who is an
// active member of a room: the questions every frame from another computer
// is asked. Each runs one query; a failed query gives the empty answer (no
// owner, not verified, not a member).
#pragma once
#include <optional>
#include <set>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::chat {

std::optional<std::string> device_owner(db::Connection& conn, const std::string& device_id);
// True only when this computer's verdict on the device's key is 1.
bool device_identity_verified(db::Connection& conn, const std::string& device_id);
std::set<std::string> active_device_ids(db::Connection& conn);
bool is_active_member(db::Connection& conn, const std::string& room_id, const std::string& user_id);
// A member row that has left or was removed (never re-activated implicitly).
bool has_departed(db::Connection& conn, const std::string& room_id, const std::string& user_id);
bool is_member_leave_kind(const std::string& kind);

}  // namespace talvenora::chat
