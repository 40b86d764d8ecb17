/*
 * Turns sync modes, statuses and peers into text and JSON, moves devices between the connected and
 * away tables, and reads positions in the change log. A position is a rowid of sync_changelog:
 * change_log_position gives the newest, and changes_waiting_for counts from a given one.
 */
#include "lan/net/state.hpp"

#include "core/clock.hpp"
#include "db/pool.hpp"

namespace talvenora::lan {

const char* sync_mode_text(SyncMode mode) {
    switch (mode) {
        case SyncMode::Local:
            return "Local";
        case SyncMode::Remote:
            return "Remote";
        case SyncMode::Offline:
            break;
    }
    return "Offline";
}

const char* sync_status_text(const SyncStatus& status) {
    switch (status.kind) {
        case SyncStatus::Kind::Discovering:
            return "Discovering";
        case SyncStatus::Kind::Connected:
            return "Connected";
        case SyncStatus::Kind::Leader:
            return "Leader";
        case SyncStatus::Kind::Error:
            return "Error";
        case SyncStatus::Kind::Stopped:
            break;
    }
    return "Stopped";
}

// Only the prefix is compared, so whatever follows the last colon does not matter; no error gives
// false.
bool refused_as_revoked(const std::optional<std::string>& last_error) {
    return last_error && last_error->starts_with("ADMISSION_REFUSED:revoked:");
}

namespace {
core::Json state_optional_text(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

core::Json peer_json(const DiscoveredPeer& p) {
    core::Json j = core::Json::object();
    j["device_id"] = p.device_id;
    j["ip_address"] = p.ip_address;
    j["ws_port"] = p.ws_port;
    j["org_hash"] = p.org_hash;
    j["last_seen"] = p.last_seen;
    j["is_leader"] = p.is_leader;
    j["device_name"] = state_optional_text(p.device_name);
    j["user_id"] = state_optional_text(p.user_id);
    j["user_display_name"] = state_optional_text(p.user_display_name);
    j["authority"] = p.authority;
    j["authority_proof"] = p.authority_proof;
    j["is_away"] = p.is_away;
    return j;
}

void note_device_connected(CoordinatorState& state, const std::string& device_id,
                           const std::optional<std::string>& device_name) {
    // Adds a nameless entry for a new device; a call without a name keeps the one already known.
    auto& name = state.connected_devices[device_id];
    if (device_name) name = device_name;
    // Back from away: the name it was known by stays until it names itself.
    auto away = state.away_devices.find(device_id);
    if (away == state.away_devices.end()) return;
    if (!name) name = away->second.device_name;
    state.away_devices.erase(away);
}

void note_device_away(CoordinatorState& state, const std::string& device_id, std::int64_t position) {
    auto it = state.connected_devices.find(device_id);
    // A device not connected is left alone, so a repeated call keeps the time and position first
    // noted.
    if (it == state.connected_devices.end()) return;
    state.away_devices[device_id] = AwayDevice{it->second, core::rfc3339_now(), position};
    state.connected_devices.erase(it);
}

// Gives 0 both for an empty log and for a failed read.
std::int64_t change_log_position(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog");
        st.step();
        return st.int64(0);
    } catch (const std::exception&) {
        return 0;
    }
}

// Leaves out the device's own changes: after position 10, with rows 11 to 13 and 12 its own, the
// count is 2. A failed read gives none, distinct from 0.
std::optional<std::int64_t> changes_waiting_for(db::Pool& pool, const std::string& device_id, std::int64_t position) {
    try {
        auto conn = pool.acquire();
        // Without COALESCE a row with a null device_id would drop out of the count, as NULL <> ?
        // is not true.
        auto st = conn->prepare("SELECT COUNT(*) FROM sync_changelog WHERE rowid > ? AND COALESCE(device_id, '') <> ?");
        st.bind(1, position).bind(2, device_id);
        st.step();
        return st.int64(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returned by reference so that callers can set it; empty until then, and calling an empty one
// throws.
std::function<void()>& link_opened_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace talvenora::lan
