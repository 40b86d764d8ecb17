/*
 * Removes and restores device keys, and judges whether a removal sent by another computer may be
 * taken. revoke_device, replicate_revocations and restore_device change the key row and add its
 * changelog row in one transaction, so neither is committed without the other. The logged removal
 * can carry a signed token, which read_removal_authority later gets back out of the log.
 * judge_device_key_removal checks such a token against the author's stored key, the author's role
 * and the last logged restore of the target. Refused removals go into a bounded list in the server
 * state, and the sender is told.
 */
#include "lan/net/devices.hpp"

#include <algorithm>

#include "access/org_members.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "crypto/cipher.hpp"
#include "crypto/removal_token.hpp"
#include "db/changelog.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/server.hpp"
#include "lan/wire/messages.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::lan {

using core::Json;

// Without a token the result is an empty object, which read_removal_authority reads back as none;
// with one, the token sits under "authority", the member that function looks for.
std::string removal_authority_json(const std::optional<std::string>& token) {
    if (!token) return "{}";
    core::JsonWriter w;
    w.begin_object();
    w.key("authority").string(*token);
    w.end_object();
    return w.take().text;
}

// Call this after the row's update, on the same connection: the version is read back from the row,
// so a key that went from version 4 to 5 is logged with 5.
void log_device_key_change(db::Connection& conn, const std::string& device_id, const std::string& operation,
                           const std::string& data) {
    auto st = conn.prepare("SELECT sync_version FROM org_device_keys WHERE id = ?");
    st.bind(1, device_id);
    // Throwing here keeps a caller's transaction from committing a change that has no key row
    // behind it.
    if (!st.step()) throw db::DbError("no device key row for " + device_id);
    const std::int64_t version = st.int64(0);
    st.reset();
    db::insert_changelog_row(conn, "org_device_key", device_id, operation, data, version, platform::get_device_id());
}

// Runs inside the caller's transaction and commits nothing itself. A null signer still removes the
// key, but logs the removal without a token.
bool revoke_device_key(db::Connection& conn, const std::string& device_id, const std::string& at,
                       const platform::DeviceAuthoritySigner* signer) {
    // The is_deleted = 0 condition makes a repeated call harmless: the second one changes no row,
    // so it neither raises sync_version nor logs another delete.
    const std::int64_t changed =
        conn.prepare(
                "UPDATE org_device_keys\n"
                "            SET is_deleted = 1, sync_version = sync_version + 1, updated_at = ?\n"
                "          WHERE id = ? AND is_deleted = 0")
            .bind(1, at)
            .bind(2, device_id)
            .run();
    if (changed == 0) return false;
    std::optional<std::string> token;
    if (signer) {
        // The token carries the same time as the row's updated_at. The judge compares this time
        // with the target's last restore.
        token = crypto::make_removal_token(signer->device_secret,
                                           crypto::RemovalClaims{signer->device_id, device_id, signer->org_hash, at});
    }
    log_device_key_change(conn, device_id, "delete", removal_authority_json(token));
    return true;
}

// Revokes the device's used invitations, removes its key and drops the stuck changes recorded for
// it, all in one transaction. Any failure surfaces as FAILED_REVOKE_DEVICE with nothing committed.
std::uint64_t revoke_device(db::Pool& pool, const std::string& device_id,
                            const std::optional<platform::DeviceAuthoritySigner>& signer) {
    // Taken once, so that the invitations, the key row and the token all bear the same time.
    const std::string at = core::rfc3339_now();
    try {
        auto conn = pool.acquire();
        db::Transaction tx(*conn);
        const std::int64_t invitations =
            conn->prepare(
                    "UPDATE sync_invitations\n"
                    "         SET revoked_at = ?\n"
                    "         WHERE used_by_device = ? AND is_used = 1 AND revoked_at IS NULL")
                .bind(1, at)
                .bind(2, device_id)
                .run();
        const bool key_removed = revoke_device_key(*conn, device_id, at, signer ? &*signer : nullptr);
        conn->prepare("DELETE FROM sync_stuck_changes WHERE peer_device_id = ?").bind(1, device_id).run();
        tx.commit();
        // The key counts only when no invitation changed: two invitations and a key give 2, a key
        // alone gives 1, and a device already revoked gives 0.
        if (invitations > 0) return static_cast<std::uint64_t>(invitations);
        return key_removed ? 1 : 0;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_REVOKE_DEVICE", e);
    }
}

// Finds devices whose invitations were revoked while their key stayed live, and removes those keys
// with a signed token. Failures are logged, not thrown; the result counts the keys removed in this
// call.
std::size_t replicate_revocations(db::Pool& pool, const platform::DeviceAuthoritySigner& signer) {
    auto report = [](const std::string& what) {
        core::log_warn("[LocalSync] could not replicate an earlier revocation; the next pass retries: {}", what);
    };
    std::vector<std::string> ids;
    // The ids are collected first, and the connection is released at the end of this block before
    // the loop below acquires its own for each removal.
    try {
        auto conn = pool.acquire();
        // A device with one revoked invitation and another used one still in force is left out by
        // the second condition, so a device that was admitted again keeps its key.
        auto st = conn->prepare(
            "SELECT DISTINCT k.id FROM org_device_keys k\n"
            "          WHERE k.is_deleted = 0\n"
            "            AND EXISTS (SELECT 1 FROM sync_invitations i\n"
            "                         WHERE i.used_by_device = k.id AND i.revoked_at IS NOT NULL)\n"
            "            AND NOT EXISTS (SELECT 1 FROM sync_invitations i\n"
            "                             WHERE i.used_by_device = k.id AND i.is_used = 1 AND i.revoked_at IS NULL)");
        while (st.step()) ids.push_back(st.text(0));
    } catch (const std::exception& e) {
        report(std::string("read revocations to replicate: ") + e.what());
        return 0;
    }
    std::size_t removed = 0;
    for (const std::string& id : ids) {
        try {
            auto conn = pool.acquire();
            db::Transaction tx(*conn);
            // False when the key was removed between the query and this transaction; that removal
            // is not counted again.
            const bool changed = revoke_device_key(*conn, id, core::rfc3339_now(), &signer);
            tx.commit();
            if (changed) ++removed;
        } catch (const std::exception& e) {
            report(std::string("replicate a revocation: ") + e.what());
            // Each id has its own transaction, so keys removed before the failure stay removed.
            // The rest are still live and match the query again on the next call.
            break;
        }
    }
    return removed;
}

// Undoes both halves of revoke_device in one transaction. The return value follows the same rule:
// the number of invitations, or else 1 for a key alone and 0 for no change.
std::uint64_t restore_device(db::Pool& pool, const std::string& device_id) {
    try {
        auto conn = pool.acquire();
        db::Transaction tx(*conn);
        const std::int64_t invitations = mirror_admission_into_invitations(*conn, device_id, false);
        const std::int64_t restored =
            conn->prepare(
                    "UPDATE org_device_keys SET is_deleted = 0, sync_version = sync_version + 1, updated_at = ? "
                    "WHERE id = ? AND is_deleted = 1")
                .bind(1, core::rfc3339_now())
                .bind(2, device_id)
                .run();
        // Logged only when the row really changed. The time of this restore entry is what lets
        // judge_device_key_removal turn down a removal signed before it.
        if (restored > 0) log_device_key_change(*conn, device_id, "restore", "{}");
        tx.commit();
        if (invitations > 0) return static_cast<std::uint64_t>(invitations);
        return restored > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_RESTORE_DEVICE", e);
    }
}

// Answers none for other entity types, for a removal logged without a token, and for unreadable
// data or a failed query, so a caller cannot tell these cases apart.
std::optional<std::string> read_removal_authority(db::Pool& pool, std::string_view entity_type,
                                                  const std::string& entity_id) {
    if (entity_type != "org_device_key" && entity_type != "org_device_keys") return std::nullopt;
    try {
        auto conn = pool.acquire();
        // Both spellings of the entity type are searched, and the highest rowid picks the latest
        // logged removal when a key was removed, restored and removed again.
        auto st = conn->prepare(
            "SELECT data FROM sync_changelog\n"
            "          WHERE entity_type IN ('org_device_key', 'org_device_keys')\n"
            "            AND entity_id = ? AND operation = 'delete'\n"
            "          ORDER BY rowid DESC LIMIT 1");
        st.bind(1, entity_id);
        if (!st.step()) return std::nullopt;
        std::optional<std::string> data = st.optional_text(0);
        if (!data) return std::nullopt;
        Json j = core::parse_strict(*data);
        if (!j.is_object()) return std::nullopt;
        auto it = j.find("authority");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Touches used invitations only and returns how many changed. It opens no transaction, so the
// caller decides what is committed together with it.
std::int64_t mirror_admission_into_invitations(db::Connection& conn, const std::string& device_id, bool revoke) {
    try {
        if (revoke) {
            // Rows already revoked are skipped and therefore keep their first revocation time.
            return conn
                .prepare(
                    "UPDATE sync_invitations SET revoked_at = ?\n"
                    "              WHERE used_by_device = ? AND is_used = 1 AND revoked_at IS NULL")
                .bind(1, core::rfc3339_now())
                .bind(2, device_id)
                .run();
        }
        return conn
            .prepare(
                "UPDATE sync_invitations SET revoked_at = NULL\n"
                "              WHERE used_by_device = ? AND is_used = 1 AND revoked_at IS NOT NULL")
            .bind(1, device_id)
            .run();
    } catch (const std::exception& e) {
        // Rethrown with the step named; restore_device then wraps this text behind its own code.
        throw db::DbError(std::string("mirror a device's admission into the invitations: ") + e.what());
    }
}

// Merges invitations and key rows into one entry per device, so a device known from only one of
// the two tables is listed as well.
core::Json authorized_devices(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        // MAX passes over NULL, so a device's revoked_at is null only when none of its rows has
        // one. Key rows supply no used_at; a device with a key but no used invitation therefore
        // has a null there and sorts last, as SQLite orders NULL lowest.
        auto st = conn->prepare(
            "SELECT device_id, MAX(used_at) AS used_at, MAX(revoked_at) AS revoked_at FROM ( SELECT used_by_device AS "
            "device_id, used_at, revoked_at FROM sync_invitations WHERE is_used = 1 AND used_by_device IS NOT NULL "
            "UNION ALL SELECT id AS device_id, NULL AS used_at, CASE WHEN is_deleted = 1 THEN updated_at END AS "
            "revoked_at FROM org_device_keys ) GROUP BY device_id ORDER BY used_at DESC");
        Json out = Json::array();
        while (st.step()) {
            Json d = Json::object();
            d["device_id"] = st.text(0);
            auto used = st.optional_text(1);
            auto revoked = st.optional_text(2);
            d["used_at"] = used ? Json(*used) : Json(nullptr);
            d["revoked_at"] = revoked ? Json(*revoked) : Json(nullptr);
            out.push_back(std::move(d));
        }
        return out;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_LIST_AUTHORIZED_DEVICES", e);
    }
}

// A missing row, a NULL flag and a failed query all count as not live, so a database error never
// passes a key as live.
bool device_key_is_live(db::Pool& pool, const std::string& device_id) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT is_deleted FROM org_device_keys WHERE id = ?");
        st.bind(1, device_id);
        return st.step() && !st.is_null(0) && st.int64(0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- judgement ----------------------------------------------------------------

namespace {

// Index 10 is the separator after a date such as 2024-01-31. Checking it first turns away a bare
// date or a space in that place, whatever parse_time would accept.
bool is_rfc3339(const std::string& text) {
    core::TimePoint t;
    return text.size() > 10 && (text[10] == 'T' || text[10] == 't') && core::parse_time(text, t);
}

// is_deleted of the row: none for no row or a failed query.
std::optional<std::int64_t> deleted_flag(db::Pool& pool, const std::string& device_id) {
    // The judge accepts early only on a flag of 1, so none, whether from a missing row or a failed
    // query, sends the removal through the remaining checks.
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT is_deleted FROM org_device_keys WHERE id = ?");
        st.bind(1, device_id);
        if (!st.step()) return std::nullopt;
        return st.int64(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The default vouch for a removal's author. The stored assertion must verify for this device, user
// and organization, and the stored public key must then be trusted given the pin and those claims.
std::optional<crypto::DeviceIdentityClaims> admission_author_vouch(const RemovalAuthor& author,
                                                                   const std::optional<crypto::LanPin>& pin,
                                                                   const std::string& org_hash,
                                                                   const crypto::VerifyingKey& key) {
    std::optional<crypto::DeviceIdentityClaims> claims =
        verify_admission_assertion(author.identity_assertion, key, author.device_id, author.user_id, org_hash);
    if (!claims) return std::nullopt;
    if (check_device_key_trust(author.public_key_b64, pin, claims).kind != TrustOutcome::Kind::Trusted) {
        return std::nullopt;
    }
    return claims;
}

// Checks run from what needs no token to what needs a verified author, and the first one that
// fails gives the reason. Database errors on the way refuse the removal.
RemovalVerdict judge_device_key_removal(const RemovalJudge& judge, const std::optional<std::string>& token,
                                        const std::string& sender, const std::string& target) {
    const RemovalVerdict accepted{true, {}};
    auto refused = [](const char* reason) { return RemovalVerdict{false, reason}; };

    // A key already removed here loses nothing more.
    if (deleted_flag(judge.pool, target) == 1) return accepted;

    // A key supplied by the judge takes precedence; the built-in one is loaded only without it,
    // and failing to load it refuses the removal.
    crypto::VerifyingKey identity_key{};
    if (judge.verifying_key) {
        identity_key = *judge.verifying_key;
    } else {
        try {
            identity_key = crypto::device_identity_verifying_key();
        } catch (const std::exception&) {
            return refused(kAuthorNotVerified);
        }
    }
    // A device may always give up its own key.
    if (sender == target) return accepted;
    if (!token) return refused(kAuthorNotVerified);

    // These claims are not verified yet. They serve to find the author's row, whose public key is
    // needed to check the signature.
    std::optional<crypto::RemovalClaims> claimed = crypto::read_removal_claims(*token);
    if (!claimed) return refused(kAuthorNotVerified);
    // Ties the token to this key and organization, so one issued for another device or another
    // organization cannot be used here.
    if (claimed->target != target || claimed->org != judge.org_hash) return refused(kAuthorNotVerified);

    RemovalAuthor author;
    try {
        auto conn = judge.pool.acquire();
        auto st = conn->prepare(
            "SELECT user_id, public_key_b64, identity_assertion, is_deleted\n"
            "           FROM org_device_keys WHERE id = ?");
        st.bind(1, claimed->author);
        // An author whose own key has been removed can no longer authorize removals.
        if (!st.step() || st.int64(3) != 0) return refused(kAuthorNotVerified);
        std::optional<std::string> assertion = st.optional_text(2);
        if (!assertion) return refused(kAuthorNotVerified);
        author = RemovalAuthor{claimed->author, st.text(0), st.text(1), *assertion};
    } catch (const std::exception&) {
        return refused(kAuthorNotVerified);
    }

    std::optional<crypto::PublicKey> author_key = crypto::decode_public_key_b64(author.public_key_b64);
    if (!author_key) return refused(kAuthorNotVerified);
    std::optional<crypto::RemovalClaims> signed_claims = crypto::verify_removal_token(*token, *author_key);
    // The verified claims must equal the ones read earlier, because the target, organization and
    // author checks were made on those.
    if (!signed_claims || *signed_claims != *claimed) return refused(kAuthorNotVerified);

    // Mixing an existing object with a new one makes this expression yield a temporary, and the
    // const reference keeps it alive until the function returns.
    const AuthorVouch& vouch = judge.vouch ? judge.vouch : AuthorVouch(admission_author_vouch);
    std::optional<crypto::DeviceIdentityClaims> identity =
        vouch(author, crypto::read_lan_key_pin(judge.pool, author.device_id), judge.org_hash, identity_key);
    if (!identity) return refused(kAuthorNotVerified);

    // The role is needed only for removing someone else's key. An author giving up its own key
    // passes here even when another device sent the token on.
    if (claimed->author != target && !access::is_org_owner_or_admin(judge.pool, identity->user_id)) {
        return refused(kNotAdministrator);
    }

    core::TimePoint at;
    if (!is_rfc3339(claimed->at) || !core::parse_time(claimed->at, at)) return refused(kAuthorNotVerified);
    try {
        // Keeps an old token from undoing a later restore. With a token from 10:00 and a restore
        // at 10:05 the removal is refused, while a token from 10:10 passes; equal times pass too.
        auto conn = judge.pool.acquire();
        auto st = conn->prepare(
            "SELECT created_at FROM sync_changelog\n"
            "          WHERE entity_type IN ('org_device_key', 'org_device_keys')\n"
            "            AND entity_id = ? AND operation = 'restore'\n"
            "          ORDER BY rowid DESC LIMIT 1");
        st.bind(1, target);
        if (st.step()) {
            const std::string created = st.text(0);
            core::TimePoint restored;
            if (is_rfc3339(created) && core::parse_time(created, restored) && restored > at) {
                return refused(kRestoredSince);
            }
        }
    } catch (const std::exception&) {
        return refused(kAuthorNotVerified);
    }
    return accepted;
}

// Keeps one entry per pair of sender and target. The old entry is erased before the new one is
// appended, so the list runs from oldest to newest and a repeat moves to the end.
void record_removal_refusal(std::vector<RemovalRefusal>& refusals, RemovalRefusal refusal) {
    std::erase_if(refusals, [&](const RemovalRefusal& r) {
        return r.by_device_id == refusal.by_device_id && r.device_id == refusal.device_id;
    });
    refusals.push_back(std::move(refusal));
    // The excess comes off the front, so the oldest refusals go first and the one just added
    // stays.
    if (refusals.size() > kMaxRemovalRefusals) {
        refusals.erase(refusals.begin(),
                       refusals.begin() + static_cast<std::ptrdiff_t>(refusals.size() - kMaxRemovalRefusals));
    }
}

// Takes no lock itself; the caller must hold whatever guards the list, as push_removal_refusal
// does with the state's write lock.
void note_removal_refusal(std::vector<RemovalRefusal>& refusals, const std::string& sender, const std::string& target,
                          const std::string& reason) {
    core::log_warn("[LocalSync] did not take the removal of {} from {}: {}", target, sender, reason);
    record_removal_refusal(refusals, RemovalRefusal{sender, target, reason, core::rfc3339_now()});
}

void push_removal_refusal(runtime::RwLock<ServerState>& state, const std::string& org_hash, const std::string& sender,
                          const std::string& target, const std::string& reason) {
    {
        // The inner block ends the write lock before send_directed_frame is handed the same state.
        auto s = state.write();
        note_removal_refusal(s->removal_refusals, sender, target, reason);
    }
    // An empty result is taken to mean the sender was reached. Otherwise only a warning follows,
    // since the refusal is already recorded in the state.
    const bool told =
        send_directed_frame(state, org_hash, {sender}, wire::SyncMessage(wire::RemovalRefusedPayload{target, reason}))
            .empty();
    if (!told) {
        core::log_warn("[LocalSync] could not tell {} that its removal of {} was not taken; this screen lists it",
                       sender, target);
    }
}

}  // namespace talvenora::lan
