/*
 * Keeps the sync invitations in the `sync_invitations` table and decides whether one may still be
 * used. create_invitation inserts a row with a fresh code and a random secret; get_invitation
 * finds it by code, invitation_refusal judges it, and mark_invitation_used ties it to the device
 * that joined. From then on peer_auth_secret_for_device can find the secret through that device's
 * id. Nothing is cached between calls, so the row is the only shared state. Most database errors
 * leave as a refusal with its own code, while the secret look-up answers none and a failed cleanup
 * is only logged.
 */
#include "lan/net/invitations.hpp"

#include <algorithm>
#include <cctype>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {
namespace {

// The column order is what read_row's indexes 0 to 7 count on, so change both together.
// `auth_secret_b64` is left out, which keeps the secret out of SyncInvitation and the JSON made
// from it. The trailing space lets callers append their WHERE.
constexpr const char* kSelectInvitation =
    "SELECT id, code, created_by_device, expires_at, used_at, used_by_device, is_used, created_at "
    "FROM sync_invitations ";

SyncInvitation read_row(const db::Statement& st) {
    SyncInvitation inv;
    inv.id = st.text(0);
    inv.code = st.text(1);
    inv.created_by_device = st.text(2);
    inv.expires_at = st.text(3);
    inv.used_at = st.optional_text(4);
    inv.used_by_device = st.optional_text(5);
    inv.is_used = st.int64(6) != 0;
    inv.created_at = st.text(7);
    return inv;
}

// RFC 3339 only: a date, "T", a time and an offset (the SQL-default form is not).
bool parse_rfc3339(const std::string& text, core::TimePoint& out) {
    // The shortest accepted form, "2024-01-02T03:04:05Z", has 20 characters with the "T" at index
    // 10. Testing the size first also keeps `text[10]` within the string.
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return false;
    return core::parse_time(text, out);
}

}  // namespace

core::Json invitation_json(const SyncInvitation& inv) {
    core::Json j = core::Json::object();
    j["id"] = inv.id;
    j["code"] = inv.code;
    j["created_by_device"] = inv.created_by_device;
    j["expires_at"] = inv.expires_at;
    j["used_at"] = inv.used_at ? core::Json(*inv.used_at) : core::Json(nullptr);
    j["used_by_device"] = inv.used_by_device ? core::Json(*inv.used_by_device) : core::Json(nullptr);
    j["is_used"] = inv.is_used;
    j["created_at"] = inv.created_at;
    return j;
}

std::string make_invite_code() {
    // 32 symbols, one for each value of five bits; I, L, O and U are absent.
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    core::Bytes raw = core::random_bytes(5);
    std::uint64_t bits = 0;
    for (std::uint8_t b : raw) bits = (bits << 8) | b;
    std::string chars;
    // Five bytes give 40 bits, read as eight groups of five from the top. Bytes 08 00 00 00 00 put
    // a 1 in the group at shift 35 and 0 in the rest, which gives "1000-0000".
    for (int i = 7; i >= 0; --i) chars.push_back(kAlphabet[(bits >> (5 * i)) & 31]);
    return chars.substr(0, 4) + "-" + chars.substr(4);
}

std::string normalize_invite_code(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (c == '-') continue;
        // The cast matters: std::toupper is undefined for a negative char, which a byte above 127
        // can be. Only "-" is dropped, so a space in the input stays and keeps the code from
        // matching.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

std::optional<SyncInvitation> get_invitation(db::Pool& pool, const std::string& code) {
    try {
        auto conn = pool.acquire();
        // The SQL does to the stored code what normalize_invite_code does to the argument: stored
        // "ABCD-EFGH" and typed "abcd-efgh" both become "ABCDEFGH". A change to one side needs the
        // same change on the other.
        auto st = conn->prepare(std::string(kSelectInvitation) + "WHERE REPLACE(UPPER(code), '-', '') = ?");
        st.bind(1, normalize_invite_code(code));
        if (!st.step()) return std::nullopt;
        return read_row(st);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_GET_INVITATION", e);
    }
}

void mark_invitation_used(db::Pool& pool, const std::string& code, const std::string& device_id) {
    std::int64_t changed = 0;
    try {
        auto conn = pool.acquire();
        // `is_used = 0` puts the test and the write in one statement, so when two devices present
        // the same code only the first changes the row. The expiry date is not looked at here;
        // that is invitation_refusal's part.
        auto st = conn->prepare(
            "UPDATE sync_invitations SET is_used = 1, used_at = ?, used_by_device = ? "
            "WHERE REPLACE(UPPER(code), '-', '') = ? AND is_used = 0");
        st.bind(1, core::rfc3339(core::Clock::now())).bind(2, device_id).bind(3, normalize_invite_code(code));
        changed = st.run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_MARK_INVITATION_USED", e);
    }
    // No row changed means an unknown code or one already used; the two are not told apart.
    if (changed == 0) throw core::refusal("INVITATION_NOT_FOUND_ALREADY_USED");
}

std::optional<core::CommandError> invitation_refusal(const SyncInvitation& inv) {
    // Tested before the date, so an invitation both used and expired is reported as used.
    if (inv.is_used) return core::refusal("INVITATION_ALREADY_USED");
    core::TimePoint expires;
    // A date that cannot be read refuses the invitation instead of leaving it open without end.
    if (!parse_rfc3339(inv.expires_at, expires)) return core::refusal("INVALID_EXPIRATION_DATE");
    if (core::Clock::now() > expires) return core::refusal("INVITATION_EXPIRED");
    return std::nullopt;
}

std::optional<std::string> check_invitation_usable(const SyncInvitation& inv) {
    if (auto refusal = invitation_refusal(inv)) return std::string(refusal->what());
    return std::nullopt;
}

bool expired_lately(const SyncInvitation& inv, std::chrono::hours span) {
    core::TimePoint expires;
    if (!parse_rfc3339(inv.expires_at, expires)) return false;
    const auto now = core::Clock::now();
    // The first test is needed because a date still ahead makes the difference negative, which
    // would pass the second. With a span of 168 hours, a date 167 hours past gives true and one
    // 169 hours past gives false.
    return now > expires && now - expires <= span;
}

std::optional<std::array<std::uint8_t, 32>> peer_auth_secret_for_device(db::Pool& pool, const std::string& device_id) {
    std::optional<std::string> text;
    try {
        auto conn = pool.acquire();
        // A device may have joined more than once, so the latest use wins; equal times are settled
        // by id, and a row without `used_at` comes after those that have one.
        auto st = conn->prepare(
            "SELECT auth_secret_b64 FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 "
            "ORDER BY used_at DESC NULLS LAST, id DESC LIMIT 1");
        st.bind(1, device_id);
        if (!st.step()) return std::nullopt;
        text = st.optional_text(0);
    } catch (const std::exception&) {
        // Catches every standard exception, not just DbError: to the caller a failed read looks
        // the same as a device without a secret.
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    auto raw = core::base64_decode(*text);
    if (!raw) return std::nullopt;
    // Must come before the copy below, which would write past the 32-byte array if given more.
    if (raw->size() != 32) {
        log_err("[local_sync] Rejecting peer auth secret of wrong length: " + std::to_string(raw->size()) +
                " bytes (expected 32)");
        std::fill(raw->begin(), raw->end(), 0);
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> out{};
    std::copy(raw->begin(), raw->end(), out.begin());
    std::fill(raw->begin(), raw->end(), 0);
    return out;
}

SyncInvitation create_invitation(db::Pool& pool, const std::string& device_id) {
    // Read once, so that `created_at` and `expires_at` lie exactly 86400 seconds (24 hours) apart.
    const core::TimePoint now = core::Clock::now();
    const std::string t = core::rfc3339(now);
    try {
        auto conn = pool.acquire();
        // An invitation expired lately is kept: its joiner must still reach
        // this computer (which proves the code to it) to be told the code
        // expired, rather than wait for a host that never answers.
        auto st = conn->prepare("DELETE FROM sync_invitations WHERE expires_at < ? AND is_used = 0");
        // The dates are compared as text, which relies on core::rfc3339 writing times that sort in
        // time order. With seven days kept, a call on 20 March removes unused rows that expired
        // before 13 March. Used rows stay, since peer_auth_secret_for_device reads them.
        st.bind(1, core::rfc3339(now - kExpiredInvitationKept));
        st.run();
    } catch (const db::DbError& e) {
        // Cleanup is only upkeep: its failure is logged and the new invitation is still made.
        log_err(std::string("[local_sync] cleanup_expired_invitations failed: Failed to cleanup invitations: ") +
                e.what());
    }
    SyncInvitation inv;
    inv.id = core::new_uuid();
    inv.code = make_invite_code();
    inv.created_by_device = device_id;
    inv.expires_at = core::rfc3339(now + std::chrono::seconds(86400));
    inv.created_at = t;
    // The secret goes into the row only; the returned invitation does not carry it.
    core::Bytes secret = core::random_bytes(32);
    std::string secret_b64 = core::base64_encode(secret);
    std::fill(secret.begin(), secret.end(), 0);
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, auth_secret_b64) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        st.bind(1, inv.id).bind(2, inv.code).bind(3, inv.created_by_device).bind(4, inv.expires_at).bind(5, t);
        st.bind(6, secret_b64);
        st.run();
    } catch (const db::DbError& e) {
        // The throw skips the wipe after the block, so the encoded secret is overwritten here too.
        std::fill(secret_b64.begin(), secret_b64.end(), '\0');
        throw db::refusal_behind_code("FAILED_CREATE_INVITATION", e);
    }
    std::fill(secret_b64.begin(), secret_b64.end(), '\0');
    return inv;
}

core::Json pending_invitations(db::Pool& pool, const std::string& device_id) {
    core::Json out = core::Json::array();
    try {
        auto conn = pool.acquire();
        // Newest first, and an empty array when nothing is pending. The date test is again a
        // comparison of texts in core::rfc3339's form.
        auto st =
            conn->prepare(std::string(kSelectInvitation) +
                          "WHERE created_by_device = ? AND is_used = 0 AND expires_at > ? ORDER BY created_at DESC");
        st.bind(1, device_id).bind(2, core::rfc3339(core::Clock::now()));
        while (st.step()) out.push_back(invitation_json(read_row(st)));
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_GET_PENDING_INVITATIONS", e);
    }
    return out;
}

}  // namespace talvenora::lan
