/*
 * Looks up devices in org_device_keys and room membership in chat_room_members, on a connection
 * the caller provides and keeps. The lookups turn exceptions into the empty answer, so callers
 * need no catch but cannot tell a failure from a missing row.
 */
#include "chat/devices.hpp"

namespace talvenora::chat {

namespace {

// The query's first row exists (with the first bound text parameters).
bool exists(db::Connection& conn, const char* sql, const std::string& a, const std::string& b) {
    try {
        auto st = conn.prepare(sql);
        st.bind(1, a).bind(2, b);
        return st.step();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> device_owner(db::Connection& conn, const std::string& device_id) {
    try {
        auto st = conn.prepare("SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0");
        st.bind(1, device_id);
        if (!st.step()) return std::nullopt;
        // A row whose user_id is NULL gives no owner, the same as no row.
        return st.optional_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool device_identity_verified(db::Connection& conn, const std::string& device_id) {
    try {
        auto st = conn.prepare("SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0");
        st.bind(1, device_id);
        // Anything but exactly 1 fails: no row, NULL, 0 or 2.
        return st.step() && !st.is_null(0) && st.int64(0) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

std::set<std::string> active_device_ids(db::Connection& conn) {
    std::set<std::string> out;
    try {
        auto st = conn.prepare("SELECT id FROM org_device_keys WHERE is_deleted = 0");
        while (st.step()) out.insert(st.text(0));
    } catch (const std::exception&) {
        // Rows read before the failure are discarded, because a partial set would make the routing
        // code drop valid targets as unknown.
        out.clear();
    }
    return out;
}

bool is_active_member(db::Connection& conn, const std::string& room_id, const std::string& user_id) {
    return exists(conn,
                  "SELECT 1 FROM chat_room_members\n"
                  "          WHERE room_id = ? AND user_id = ? AND left_at IS NULL AND is_deleted = 0\n"
                  "          LIMIT 1",
                  room_id, user_id);
}

// Not the opposite of is_active_member: a user with no row at all gets false from both.
bool has_departed(db::Connection& conn, const std::string& room_id, const std::string& user_id) {
    return exists(conn,
                  "SELECT 1 FROM chat_room_members\n"
                  "              WHERE room_id = ? AND user_id = ? AND (left_at IS NOT NULL OR is_deleted = 1)\n"
                  "              LIMIT 1",
                  room_id, user_id);
}

bool is_member_leave_kind(const std::string& kind) {
    return kind == "member_left" || kind == "member_removed";
}

}  // namespace talvenora::chat
