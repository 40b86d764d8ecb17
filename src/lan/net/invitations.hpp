// Invitations: the short codes a new computer joins the practice's network
// with, and the peer auth secret each one carries for the device that used it.
//
// A code is compared after upper-casing it and removing every "-", on both
// sides, so "abcd-efgh", "ABCDEFGH" and "AB-CD-EF-GH" name the same row.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

struct SyncInvitation {
    std::string id, code, created_by_device, expires_at;
    std::optional<std::string> used_at, used_by_device;
    bool is_used = false;
    std::string created_at;
};
core::Json invitation_json(const SyncInvitation& invitation);

// Eight characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (40 random bits,
// most significant first) written "XXXX-XXXX".
std::string make_invite_code();
// Upper-cased, every "-" removed.
std::string normalize_invite_code(const std::string& code);

// The row whatever its state; throws core::CommandError "Failed to get invitation: <e>".
std::optional<SyncInvitation> get_invitation(db::Pool& pool, const std::string& code);

// Marks an unused invitation used by `device_id` now. Throws core::CommandError
// "Invitation not found or already used" or "Failed to mark invitation as used: <e>".
void mark_invitation_used(db::Pool& pool, const std::string& code, const std::string& device_id);

// None when usable; otherwise the refusal "Invitation has already been used",
// "Invalid expiration date" or "Invitation has expired" (still usable at the
// exact instant of expiry).
std::optional<core::CommandError> invitation_refusal(const SyncInvitation& invitation);
// The same refusal's text, as the sync protocol sends it.
std::optional<std::string> check_invitation_usable(const SyncInvitation& invitation);

// How long after its date an unused invitation is kept (a new invitation
// removes those older): as long as the hosting computer announces it.
inline constexpr std::chrono::hours kExpiredInvitationKept{24 * 7};

// Whether the invitation's date passed no longer than `span` ago.
bool expired_lately(const SyncInvitation& inv, std::chrono::hours span);

// The secret of the device's newest used invitation; none when there is none
// or it is not base64 of 32 bytes (a wrong length is logged).
std::optional<std::array<std::uint8_t, 32>> peer_auth_secret_for_device(db::Pool& pool, const std::string& device_id);

// The invitation commands' bodies.
SyncInvitation create_invitation(db::Pool& pool, const std::string& device_id);
core::Json pending_invitations(db::Pool& pool, const std::string& device_id);

}  // namespace talvenora::lan
