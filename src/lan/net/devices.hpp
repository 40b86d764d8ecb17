// The devices admitted to the practice's sync network: revoking and restoring
// them, the removal tokens that vouch for a revocation, and the hosting
// computer's judgement of a removal another computer sends.
//
// A device is admitted while it has a used invitation without revoked_at or a
// live row in org_device_keys. Revocation ends both in one transaction; the
// removal of the key row travels to the other computers through the change
// log, its record carrying {"authority": token} when this computer could sign.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/key_trust.hpp"
#include "lan/net/state.hpp"
#include "platform/keyring.hpp"

namespace talvenora::db {
class Pool;
class Connection;
}  // namespace talvenora::db

namespace talvenora::runtime {
template <class T>
class RwLock;
}  // namespace talvenora::runtime

namespace talvenora::lan {

struct ServerState;

// ---- revocation ---------------------------------------------------------

// {"authority": token} with a token, otherwise {}.
std::string removal_authority_json(const std::optional<std::string>& token);

// Writes the change-log record of a change to the device's key row on the
// caller's transaction: entity "org_device_key", the row's current
// sync_version, this computer's device id. Throws db::DbError with the
// database's text, or "no device key row for <id>".
void log_device_key_change(db::Connection& conn, const std::string& device_id, const std::string& operation,
                           const std::string& data);

// Marks the device's live key row removed at `at` (RFC 3339) on the caller's
// transaction and records the removal, with a removal token when a signer is
// given. False when there was no live row: then nothing is recorded. Throws
// with the database's text.
bool revoke_device_key(db::Connection& conn, const std::string& device_id, const std::string& at,
                       const platform::DeviceAuthoritySigner* signer);

// Revokes the device's used invitations and removes its key row in one
// BEGIN IMMEDIATE transaction, dropping the stuck-change bookkeeping toward
// it. Answers the number of invitations revoked, or when none was, 1 when
// the key row was removed and 0 when nothing changed. Throws
// core::CommandError "Failed to revoke device: <e>" after rolling back.
std::uint64_t revoke_device(db::Pool& pool, const std::string& device_id,
                            const std::optional<platform::DeviceAuthoritySigner>& signer);

// Removes, each in its own BEGIN IMMEDIATE transaction and with a token
// signed by `signer`, the live key rows of devices whose invitations are all
// revoked (a revocation made before the key row arrived here). Stops at the
// first failure, writing "[LocalSync] could not replicate an earlier
// revocation; the next pass retries: <e>" to standard error; the rest wait
// for the next pass. Answers how many rows it removed. Run by the
// coordination loop's database work while a signer can be had.
std::size_t replicate_revocations(db::Pool& pool, const platform::DeviceAuthoritySigner& signer);

// Clears revoked_at of the device's used invitations and brings its key row
// back with a "restore" record, in one BEGIN IMMEDIATE transaction. Answers
// the invitations cleared, or when none was, 1 when the row came back and 0
// otherwise. Throws core::CommandError "Failed to restore device: <e>".
std::uint64_t restore_device(db::Pool& pool, const std::string& device_id);

// The token recorded with the newest removal of a device key; none for any
// other entity type (no query is made), a removal without a token or a
// failed read.
std::optional<std::string> read_removal_authority(db::Pool& pool, std::string_view entity_type,
                                                  const std::string& entity_id);

// Applies a received removal (revoke) or restore of a device key to this
// computer's invitations, on the caller's transaction. Answers the rows
// changed. Throws db::DbError "mirror a device's admission into the
// invitations: <e>".
std::int64_t mirror_admission_into_invitations(db::Connection& conn, const std::string& device_id, bool revoke);

// Every device that used an invitation or has a key row:
// [{device_id, used_at, revoked_at}], newest use first, directory-only
// devices last. Throws core::CommandError "Failed to list authorized devices: <e>".
core::Json authorized_devices(db::Pool& pool);

// Whether the device's key row exists and is not removed; false for a failed query.
bool device_key_is_live(db::Pool& pool, const std::string& device_id);

// ---- the hosting computer's judgement of a removal ----------------------

inline constexpr const char* kAuthorNotVerified = "author_not_verified";
inline constexpr const char* kNotAdministrator = "not_administrator";
inline constexpr const char* kRestoredSince = "restored_since";

// The author's row as the directory holds it.
struct RemovalAuthor {
    std::string device_id;
    std::string user_id;
    std::string public_key_b64;
    std::string identity_assertion;
};

// Whether the author is who its row says: its identity assertion verifies
// under `key`, is unexpired and binds the device, its user and the
// organization hash, and its key is trusted against the LAN pin this
// computer holds for it. Answers the assertion's claims, or none.
using AuthorVouch = std::function<std::optional<crypto::DeviceIdentityClaims>(
    const RemovalAuthor& author, const std::optional<crypto::LanPin>& pin, const std::string& org_hash,
    const crypto::VerifyingKey& key)>;

// The admission checks' answer: verify_admission_assertion, then
// check_device_key_trust must say trusted.
std::optional<crypto::DeviceIdentityClaims> admission_author_vouch(const RemovalAuthor& author,
                                                                   const std::optional<crypto::LanPin>& pin,
                                                                   const std::string& org_hash,
                                                                   const crypto::VerifyingKey& key);

struct RemovalJudge {
    db::Pool& pool;
    std::string org_hash;
    // Replaces the built-in identity verifying key when set.
    std::optional<crypto::VerifyingKey> verifying_key;
    // Empty: admission_author_vouch.
    AuthorVouch vouch;
};

struct RemovalVerdict {
    bool accepted = false;
    std::string reason;  // refused: one of the three reasons above
};

// Whether the removal of `target`'s key sent by `sender` may be taken. It
// never fails: every fault of the token, the author's row or a lookup gives
// "author_not_verified", a missing role "not_administrator" and a restore
// later than the token's time "restored_since". Recording and answering a
// refusal is the caller's (record_removal_refusal, then the directed frame).
RemovalVerdict judge_device_key_removal(const RemovalJudge& judge, const std::optional<std::string>& token,
                                        const std::string& sender, const std::string& target);

inline constexpr std::size_t kMaxRemovalRefusals = 20;

// Keeps the latest refusal per (sender, target): earlier entries of the pair
// go, the new one is appended, and the oldest are dropped beyond 20.
void record_removal_refusal(std::vector<RemovalRefusal>& refusals, RemovalRefusal refusal);

// Writes "[LocalSync] did not take the removal of <target> from <sender>:
// <reason>" to standard error and records the refusal at the current time
// (the caller holds the list's write lock). Telling the sender, with a
// `RemovalRefused` {device_id: target, reason} sent to it alone, is the
// caller's.
void note_removal_refusal(std::vector<RemovalRefusal>& refusals, const std::string& sender, const std::string& target,
                          const std::string& reason);

// The hosting computer's handling of a refused removal: noted in the server's
// list under its write lock (note_removal_refusal), then `RemovalRefused`
// {device_id: target, reason} sent to the sender alone, sealed with the
// organization's channel key when there is one. A frame that does not reach
// the sender is not retried: "[LocalSync] could not tell <sender> that its
// removal of <target> was not taken; this screen lists it" goes to standard
// error and the list still shows the refusal.
void push_removal_refusal(runtime::RwLock<ServerState>& state, const std::string& org_hash, const std::string& sender,
                          const std::string& target, const std::string& reason);

}  // namespace talvenora::lan
