/*
 * Decides whether a computer that opens a sync connection is let in. The device's proofs are made
 * over one transcript, which ties its id, practice, time and options to the challenge.
 * admit_device reads the invitation tables to pick a way (an invitation used earlier, one
 * presented now, or the device directory), then checks the proofs that way asks for. A refusal is
 * recorded in the shared ServerState, sent to the device and handed back as an error text; an
 * admission carries what was proven about the device and its owner.
 */
#include "lan/net/admission.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/labels.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/invitations.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {

// Writes the length as four bytes, highest first, before the field, so that neighbouring fields
// cannot run into each other: "ab" with "c" and "a" with "bc" would otherwise give the same bytes.
// A field of 5 bytes starts with 0, 0, 0, 5. The length is cut to 32 bits, so a field must stay
// below 4 GiB.
void put_prefixed(std::string& out, std::string_view field) {
    const auto n = static_cast<std::uint32_t>(field.size());
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(field);
}

namespace {

// The order counts: the same two keys swapped give another salt and thus another proof key. Both
// sides pass the admission key first and the device key second.
std::string salt_of(const crypto::PublicKey& first, const crypto::PublicKey& second) {
    std::string salt(64, '\0');
    std::memcpy(salt.data(), first.data(), 32);
    std::memcpy(salt.data() + 32, second.data(), 32);
    return salt;
}

// Runs `sql` with the device id bound and reads one integer; none when the query fails.
std::optional<std::int64_t> count_for_device(db::Pool& pool, const char* sql, const std::string& device_id) {
    // A query that finds no row gives 0; only a failure gives none. The caller decides what a
    // failure means: the choice of a way takes it as 0, while the last revocation check refuses on
    // it.
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        st.bind(1, device_id);
        if (!st.step()) return 0;
        return st.int64(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct DirectoryRow {
    std::string user_id;
    std::string public_key_b64;
    std::optional<std::string> identity_assertion;
    bool is_deleted = false;
    bool identity_verified = false;
};

// None stands both for a device that is not listed and for a directory that could not be read.
// Deleted and unverified rows are returned too, so the caller must look at the flags.
std::optional<DirectoryRow> directory_row(db::Pool& pool, const std::string& device_id) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT user_id, public_key_b64, identity_assertion, is_deleted, identity_verified FROM org_device_keys "
            "WHERE id = ?");
        st.bind(1, device_id);
        if (!st.step()) return std::nullopt;
        DirectoryRow row;
        row.user_id = st.text(0);
        row.public_key_b64 = st.text(1);
        row.identity_assertion = st.optional_text(2);
        row.is_deleted = st.int64(3) != 0;
        row.identity_verified = st.int64(4) != 0;
        return row;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed read counts as not active, so a member who cannot be checked is refused.
bool is_active_member(db::Pool& pool, const std::string& user_id) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT 1 FROM org_member_mirror WHERE qf_user_id = ? AND status = 'active'");
        st.bind(1, user_id);
        return st.step();
    } catch (const std::exception&) {
        return false;
    }
}

// Seconds between the two times, whichever is the later. Values of opposite sign could overflow
// the subtraction, so when they lie far apart INT64_MAX is answered: now 1000 and then -2000000
// takes that branch, while now 1000 and then 700 gives 300. Values of the same sign cannot
// overflow.
std::int64_t drift_of(std::int64_t now, std::int64_t then) {
    // Far-apart values must not overflow: anything beyond the limit is refused.
    if ((then < 0) != (now < 0) && (then < now - 1000000 || then > now + 1000000)) return INT64_MAX;
    const std::int64_t d = now - then;
    return d < 0 ? -d : d;
}

// In seconds, and compared with ">": a clock 300 seconds off in either direction still passes, 301
// does not.
constexpr std::int64_t kMaxDrift = 300;

// A refusal of an attempt that `proven` says was, or was not, signed by the
// device it names.
Admission refuse(runtime::RwLock<ServerState>& state, const std::function<void(const wire::SyncMessage&)>& send,
                 const std::string& device_id, AdmissionReason reason, const std::string& message, std::string error,
                 bool proven) {
    // Recorded before it is sent, so the refusal is on the host's list even when the connection is
    // already gone. The device gets `message` and the reason's code; `error` goes to the host's
    // own caller.
    auto frame = record_admission_refusal(state, device_id, reason, message, proven);
    try {
        send(frame);
    } catch (const std::exception&) {
        // The outcome stays the same whether or not the device heard it.
    }
    Admission a;
    a.error = std::move(error);
    return a;
}

// The handshake is signed with the secret of an invitation the device used
// and that has since been revoked.
bool revoked_device_proven(db::Pool& pool, const std::string& device_id, std::string_view transcript,
                           const std::string& signature_b64) {
    const auto revoked = count_for_device(
        pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL", device_id);
    if (revoked.value_or(0) < 1) return false;
    auto secret = peer_auth_secret_for_device(pool, device_id);
    if (!secret) return false;
    auto signature = core::base64_decode(signature_b64);
    const bool ok = signature && verify_hmac_tag(crypto::as_view(*secret), transcript, crypto::as_view(*signature));
    // The result is taken before the secret is wiped, and both outcomes pass through here. A
    // signature that does not decode has simply made it false.
    sodium_memzero(secret->data(), secret->size());
    return ok;
}

// The attempt carries a proof, over its transcript, of the practice's
// channel key as this computer holds it now or held it before.
bool proves_practice_key(const std::string& org_hash, std::string_view transcript,
                         const std::optional<std::string>& proof_b64) {
    if (!proof_b64) return false;
    // The key held earlier is tried as well, so a computer that has not yet received the newest
    // channel key can still prove itself. Without a current key the answer is false, even when an
    // earlier one is stored.
    const LoadedKey current = load_org_channel_key(org_hash);
    if (!current.found()) return false;
    const LoadedKey previous = load_org_channel_key(previous_key_account(org_hash));
    return verify_follower_key_proof(current.key, previous.found() ? std::optional(previous.key) : std::nullopt,
                                     transcript, *proof_b64);
}

// A pin this computer holds for the device names another key than `key`.
bool pinned_to_another_key(db::Pool& pool, const std::string& device_id, const std::string& key) {
    // Having no pin is no conflict. A pin or a key that does not decode counts as one, and what is
    // compared is the decoded bytes, not their text.
    const auto pin = crypto::read_lan_key_pin(pool, device_id);
    if (!pin) return false;
    const auto pinned = crypto::decode_public_key_b64(pin->key);
    const auto presented = crypto::decode_public_key_b64(key);
    return !pinned || !presented || *pinned != *presented;
}

}  // namespace

// Names the owner only from a row that is verified and not deleted. A device admitted on an
// invitation may get none here and is still let in, only without a known user.
std::optional<std::string> verified_owner(db::Pool& pool, const std::string& device_id) {
    auto row = directory_row(pool, device_id);
    if (!row || row->is_deleted || !row->identity_verified) return std::nullopt;
    return row->user_id;
}

// Device and host must build this byte for byte alike, so the order of the fields and their
// prefixes are part of the protocol: a field added, moved or left out on one side makes the proofs
// fail.
std::string handshake_transcript(std::string_view device_id, std::string_view org_hash, std::int64_t timestamp,
                                 std::string_view challenge_b64, std::string_view protocol_version,
                                 bool supports_encryption, const std::optional<std::string>& rekey_pubkey_b64) {
    std::string out(crypto::labels::kLanHandshakeLabel);
    put_prefixed(out, device_id);
    put_prefixed(out, org_hash);
    put_prefixed(out, std::to_string(timestamp));
    put_prefixed(out, challenge_b64);
    put_prefixed(out, protocol_version);
    put_prefixed(out, supports_encryption ? "1" : "0");
    // The marker byte keeps a handshake without a rekey key distinct from one that carries an
    // empty key.
    if (rekey_pubkey_b64) {
        out.push_back('\x01');
        put_prefixed(out, *rekey_pubkey_b64);
    } else {
        out.push_back('\x00');
    }
    return out;
}

// A missing time is written as 0 so that a transcript can still be built. The ways that check the
// clock must therefore refuse a missing time themselves before they read it.
std::string handshake_transcript(const wire::HandshakePayload& h, std::string_view challenge_b64) {
    return handshake_transcript(h.device_id, h.org_hash, h.auth_timestamp.value_or(0), challenge_b64,
                                h.protocol_version, h.supports_encryption, h.rekey_pubkey_b64);
}

// Both public keys go into the derivation, so the key belongs to this pair alone. The device
// reaches it in device_key_proof and the host in verify_device_key_proof, from opposite ends of
// the X25519 exchange.
crypto::Key32 admission_proof_key(const crypto::Key32& shared, const crypto::PublicKey& admission_public,
                                  const crypto::PublicKey& device_public) {
    return crypto::hkdf_sha256_32(salt_of(admission_public, device_public), crypto::as_view(shared.bytes),
                                  crypto::labels::kLanAdmissionProofInfo);
}

// Made with the handshake secret a device got for its invitation; the host checks it through
// verify_hmac_tag over a transcript it builds itself.
std::string handshake_signature(std::string_view secret, std::string_view transcript) {
    auto mac = crypto::hmac_sha256(secret, transcript);
    return core::base64_encode(mac.data(), mac.size());
}

// The device's half of the proof. It answers none when the host's key does not decode or the
// exchange fails, so there may be no proof to send. The result holds for this one transcript only.
std::optional<std::string> device_key_proof(const crypto::Key32& device_secret, std::string_view admission_pubkey_b64,
                                            std::string_view transcript) {
    auto admission_public = crypto::decode_public_key_b64(admission_pubkey_b64);
    if (!admission_public) return std::nullopt;
    auto shared = crypto::x25519_shared(device_secret, *admission_public);
    if (!shared) return std::nullopt;
    crypto::Key32 key = admission_proof_key(*shared, *admission_public, crypto::x25519_public_key(device_secret));
    auto mac = crypto::hmac_sha256(crypto::as_view(key.bytes), transcript);
    std::string out = core::base64_encode(mac.data(), mac.size());
    sodium_memzero(mac.data(), mac.size());
    return out;
}

// The size is checked first because an HMAC-SHA256 tag has 32 bytes. The comparison takes constant
// time, so its duration does not tell how much of a wrong tag was right.
bool verify_hmac_tag(std::string_view key, std::string_view message, std::string_view tag) {
    if (tag.size() != 32) return false;
    auto mac = crypto::hmac_sha256(key, message);
    const bool ok = crypto::constant_time_equal(crypto::as_view(mac), tag);
    sodium_memzero(mac.data(), mac.size());
    return ok;
}

bool verify_device_key_proof(const crypto::PublicKey& device_key, std::string_view proof,
                             const crypto::Key32& admission_secret, const crypto::PublicKey& admission_public,
                             std::string_view transcript) {
    if (proof.size() != 32) return false;
    // The admission secret with the device's public key gives the same shared value as the
    // device's secret with the admission public key, so the tag can be recomputed here without
    // knowing the device's secret.
    auto shared = crypto::x25519_shared(admission_secret, device_key);
    if (!shared) return false;
    crypto::Key32 key = admission_proof_key(*shared, admission_public, device_key);
    return verify_hmac_tag(crypto::as_view(key.bytes), transcript, proof);
}

std::optional<crypto::DeviceIdentityClaims> verify_admission_assertion(std::string_view assertion,
                                                                       const crypto::VerifyingKey& key,
                                                                       std::string_view device_id,
                                                                       std::string_view user_id,
                                                                       std::string_view org_hash) {
    // Both checks are needed: the first shows that the assertion was issued under this key, the
    // second that it speaks of this device, user and practice. A failure of either gives none, so
    // the caller treats a bad assertion like a missing one.
    try {
        auto claims = crypto::verify_device_identity_assertion(assertion, key);
        if (!crypto::assertion_binds_member_device(claims, device_id, user_id, org_hash)) return std::nullopt;
        return claims;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Without a pin, verified claims that do not contradict the key make it trusted. With a pin for
// the same key, claims are still required. With a pin for another key, only claims that name the
// presented key and are newer than the pin replace it: pin time 100 with claim time 200 is trusted
// with 200, while pin time 200 with claim time 200 is a changed key.
TrustOutcome check_device_key_trust(std::string_view presented_key, const std::optional<crypto::LanPin>& pin,
                                    const std::optional<crypto::DeviceIdentityClaims>& claims) {
    using Kind = TrustOutcome::Kind;
    auto presented = crypto::decode_public_key_b64(presented_key);
    if (!presented) return {Kind::NotVerified, {}, 0};
    // Encoded again from the decoded bytes, so that the comparison with the claims and the key
    // handed back use one spelling.
    const std::string canonical = core::base64_encode(presented->data(), presented->size());
    std::optional<crypto::DeviceKeyMatch> match;
    std::int64_t t = 0;
    if (claims) {
        match = crypto::assertion_device_key_match(*claims, canonical);
        t = claims->iat;
    }
    // An empty optional equals no value, so without claims there is no mismatch.
    const bool mismatch = match == crypto::DeviceKeyMatch::Mismatch;
    std::optional<crypto::PublicKey> pinned;
    if (pin) pinned = crypto::decode_public_key_b64(pin->key);
    if (pinned) {
        if (*pinned != *presented || mismatch) {
            // When the pin agrees but the claims name another key, match is Mismatch, so this test
            // fails and the key counts as changed.
            if (match == crypto::DeviceKeyMatch::Match && pin->iat < t) return {Kind::Trusted, canonical, t};
            return {Kind::KeyChanged, {}, 0};
        }
        // Keeps the later of the two times, so that an older assertion shown again cannot move the
        // pin's time back: pin 300 and claim 200 give 300.
        if (claims) return {Kind::Trusted, canonical, std::max(t, pin->iat)};
        return {Kind::NotVerified, {}, 0};
    }
    if (mismatch) return {Kind::AssertionMismatch, {}, 0};
    if (claims) return {Kind::Trusted, canonical, t};
    return {Kind::NotVerified, {}, 0};
}

// These texts go out on the wire and are compared again in admission_refusal_text, so changing one
// breaks the match with peers that use the old one. The switch has no default, which lets a
// compiler warn about a new reason without a text; a new reason must be added to kAll as well.
const char* admission_reason_text(AdmissionReason reason) {
    switch (reason) {
        case AdmissionReason::NotAdmitted:
            return "not_admitted";
        case AdmissionReason::KeyProofFailed:
            return "key_proof_failed";
        case AdmissionReason::Revoked:
            return "revoked";
        case AdmissionReason::IdentityNotVerified:
            return "identity_not_verified";
        case AdmissionReason::KeyNotTrusted:
            return "key_not_trusted";
        case AdmissionReason::NotActiveMember:
            return "not_active_member";
        case AdmissionReason::ClockOutOfStep:
            return "clock_out_of_step";
        case AdmissionReason::InvitationExpired:
            return "invitation_expired";
        case AdmissionReason::InvitationUsed:
            return "invitation_used";
    }
    return "not_admitted";
}

wire::SyncMessage record_admission_refusal(runtime::RwLock<ServerState>& state, const std::string& device_id,
                                           AdmissionReason reason, const std::string& message, bool proven) {
    {
        auto s = state.write();
        auto& refusals = s->admission_refusals;
        // A claim is kept apart from the device's own entry; an id holds no
        // "|", so the two never meet.
        const std::string entry = proven ? device_id : "claimed|" + device_id;
        // Room is made only for a new entry; a repeated refusal overwrites its own and pushes
        // nothing out. The scan needs at least one entry to start from, which holds as long as the
        // limit is above 0.
        if (!refusals.contains(entry) && refusals.size() >= kMaxAdmissionRefusals) {
            auto oldest = refusals.begin();
            for (auto it = refusals.begin(); it != refusals.end(); ++it)
                if (it->second.refused_at < oldest->second.refused_at) oldest = it;
            refusals.erase(oldest);
        }
        refusals[entry] = AdmissionRefusal{device_id, admission_reason_text(reason), core::rfc3339_now(), !proven};
    }
    core::Json details = core::Json::object();
    details["admission"] = admission_reason_text(reason);
    return wire::ErrorPayload{"UNAUTHORIZED", message, std::move(details)};
}

std::string admission_refusal_text(std::string_view reason) {
    static constexpr AdmissionReason kAll[] = {
        AdmissionReason::NotAdmitted,         AdmissionReason::KeyProofFailed,    AdmissionReason::Revoked,
        AdmissionReason::IdentityNotVerified, AdmissionReason::KeyNotTrusted,     AdmissionReason::NotActiveMember,
        AdmissionReason::ClockOutOfStep,      AdmissionReason::InvitationExpired, AdmissionReason::InvitationUsed,
    };
    // Only a text from the list is passed on. Whatever else a peer sends becomes "refused", so its
    // own words do not reach the message. "revoked" gives a message that starts with
    // "ADMISSION_REFUSED:revoked:".
    std::string text = "refused";
    for (auto r : kAll) {
        if (reason == admission_reason_text(r)) {
            text = admission_reason_text(r);
            break;
        }
    }
    return "ADMISSION_REFUSED:" + text + ": the device hosting sync did not let this device in";
}

// The public key is what the device makes its key proof against, so admit_device must be given the
// same pair, or that proof cannot verify.
AdmissionKeyPair make_admission_key_pair() {
    AdmissionKeyPair pair;
    pair.secret = crypto::random_key_32();
    pair.public_key = crypto::x25519_public_key(pair.secret);
    return pair;
}

namespace {
// The practice's unrevoked invitations matching `condition` (a fixed SQL text
// with one parameter, the device id), at most `limit` of them (-1: all); none
// when they cannot be read.
std::optional<std::vector<SyncInvitation>> invitations_where(db::Pool& pool, const char* condition,
                                                             const std::string& device_id, int limit) {
    // The condition is joined to the SQL as text and must stay a literal of this code. It follows
    // an AND, so an OR inside it needs parentheses, or revoked invitations would get in. The
    // device id is parameter 1 and the limit parameter 2, so the condition must hold exactly one
    // question mark.
    std::vector<SyncInvitation> out;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            std::string("SELECT code, expires_at, is_used, used_by_device FROM sync_invitations WHERE revoked_at IS "
                        "NULL AND ") +
            condition + " LIMIT ?");
        st.bind(1, device_id);
        st.bind(2, limit);
        while (st.step()) {
            SyncInvitation inv;
            inv.code = st.text(0);
            inv.expires_at = st.text(1);
            inv.is_used = st.int64(2) != 0;
            inv.used_by_device = st.optional_text(3);
            out.push_back(std::move(inv));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}
}  // namespace

std::optional<ProvenInvitation> find_invitation_by_proof(db::Pool& pool, const std::string& device_id,
                                                         const std::string& org_hash, std::string_view transcript,
                                                         std::string_view proof_b64) {
    // The proof does not say which code it was made with, so the key of each candidate is tried in
    // turn, newest invitation first.
    const auto candidates =
        invitations_where(pool, "(is_used = 0 OR used_by_device = ?) ORDER BY created_at DESC, id DESC", device_id, -1);
    if (!candidates) return std::nullopt;
    for (const auto& inv : *candidates) {
        // Usable here means unexpired; a used row only reaches this list when
        // this device used it.
        SyncInvitation unexpired = inv;
        // A used row would be turned down by the check, so the flag is cleared on a copy. The
        // original keeps it, and it is handed back to tell a retry from a first join.
        unexpired.is_used = false;
        // check_invitation_usable answers with the reason against an invitation, so a true result
        // means it cannot be used.
        if (check_invitation_usable(unexpired)) continue;
        crypto::Key32 key;
        try {
            key = cached_invite_proof_key(inv.code, org_hash);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (verify_invite_proof(key, transcript, proof_b64)) return ProvenInvitation{inv.code, key, inv.is_used};
    }
    return std::nullopt;
}

std::optional<AdmissionReason> spent_invitation_by_proof(db::Pool& pool, const std::string& device_id,
                                                         const std::string& org_hash, std::string_view transcript,
                                                         std::string_view proof_b64) {
    // Few enough that a stranger's proofs cost little; a joiner's own code is
    // among the newest.
    constexpr int kTried = 20;
    // IS NOT also matches rows that no device has used, where "<>" would give NULL and drop them.
    // Used rows of this very device are left out, since they are not spent for it.
    const auto candidates = invitations_where(
        pool, "(is_used = 0 OR used_by_device IS NOT ?) ORDER BY created_at DESC, id DESC", device_id, kTried);
    if (!candidates) return std::nullopt;
    for (const auto& inv : *candidates) {
        // The usable ones were tried by `find_invitation_by_proof`.
        const auto refusal = check_invitation_usable(inv);
        if (!refusal) continue;
        crypto::Key32 key;
        try {
            key = cached_invite_proof_key(inv.code, org_hash);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!verify_invite_proof(key, transcript, proof_b64)) continue;
        // An invitation that is both used and expired is reported as used.
        return inv.is_used ? AdmissionReason::InvitationUsed : AdmissionReason::InvitationExpired;
    }
    return std::nullopt;
}

Admission admit_device(const wire::HandshakePayload& h, std::string_view challenge_b64, const AdmissionKeyPair& keys,
                       const std::string& own_device_id, const std::string& org_hash,
                       runtime::RwLock<ServerState>& state, const std::function<void(const wire::SyncMessage&)>& send) {
    std::shared_ptr<db::Pool> pool;
    std::optional<crypto::VerifyingKey> override_key;
    std::optional<crypto::PublicKey> own_public;
    {
        // Copied under the read lock and used after it is let go. The steps below query the
        // database and send frames, and a refusal takes the write lock on this same state, which
        // could not be had while the read lock is held.
        auto s = state.read();
        pool = s->pool;
        override_key = s->verifying_key;
        own_public = s->own_device_public_key;
    }
    const std::string& device_id = h.device_id;
    // The signature and the device, practice and invitation proofs are all checked against this
    // one text, so a field altered on the way makes each of them fail.
    const std::string transcript = handshake_transcript(h, challenge_b64);
    const std::int64_t now = crypto::unix_now_seconds();

    // What a refusal calls the device: the id it named, as a claim unless
    // the attempt was signed with that device's key.
    auto named = [&](bool proven) { return (proven ? "device " : "a device claiming to be ") + device_id; };
    // The device reads the same sentence for all of these reasons and finds the reason as a code
    // in the frame; the host's log and error text name it too.
    auto refuse_directory = [&](AdmissionReason reason, bool proven) {
        const std::string why = admission_reason_text(reason);
        Admission a = refuse(state, send, device_id, reason, "Device not authorized for this organization",
                             "Unauthorized peer: " + named(proven) + " (" + why + ")", proven);
        log_err("[LocalSync] handshake refused: " + named(proven) + " (" + why + ")");
        return a;
    };

    // A connection naming this computer proves it holds this computer's own
    // device secret; the id alone is broadcast by discovery.
    if (device_id == own_device_id) {
        // Settled before the pool is looked at, so it works without a database. A wrong proof is
        // recorded as a claim, because it does not show that this computer sent it.
        std::optional<core::Bytes> proof;
        if (h.device_key_proof_b64) proof = core::base64_decode(*h.device_key_proof_b64);
        if (!own_public || !proof ||
            !verify_device_key_proof(*own_public, crypto::as_view(*proof), keys.secret, keys.public_key, transcript))
            return refuse_directory(AdmissionReason::KeyProofFailed, false);
        Admission a;
        a.admitted = true;
        a.known_device = false;
        return a;
    }
    if (!pool) return refuse_directory(AdmissionReason::NotAdmitted, false);

    // A computer of the practice that holds its channel key may be admitted
    // on its device key by whichever computer hosts, even one that never saw
    // the invitation it joined with.
    const bool practice_key_proven = proves_practice_key(org_hash, transcript, h.org_key_proof_b64);

    // Directory is the start and the fallback. A used, unrevoked invitation of the device makes it
    // Invitation, and one it can join with now makes it InviteCode. Later steps may still turn
    // Invitation back into Directory, so the order of the blocks below matters.
    enum class Way { Invitation, InviteCode, Directory } way = Way::Directory;
    const auto used = count_for_device(
        *pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 AND revoked_at IS NULL",
        device_id);
    std::optional<ProvenInvitation> proven;
    std::optional<AdmissionReason> spent;  // the invitation it joins with cannot be used
    if (used.value_or(0) >= 1) {
        way = Way::Invitation;
        // A device whose first transfer broke never received its secret; the
        // invitation it used, proven again, still lets it in to retry.
        if (!h.auth_signature_b64 && h.invite_proof_b64) {
            // The proof may belong to an unused invitation instead. It is then dropped, and the
            // device has to sign with the secret of the invitation it used before.
            proven = find_invitation_by_proof(*pool, device_id, org_hash, transcript, *h.invite_proof_b64);
            if (proven && proven->used_by_device)
                way = Way::InviteCode;
            else
                proven.reset();
        }
    } else {
        const auto revoked = count_for_device(
            *pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL",
            device_id);
        // A code sent as such is looked up directly, and a proof is tried only when there is none.
        // A device with a revoked invitation gets neither: it stays on the directory way, so a new
        // code alone does not undo the revocation.
        if (revoked.value_or(0) < 1 && h.invite_code) {
            try {
                auto inv = get_invitation(*pool, *h.invite_code);
                if (inv && !check_invitation_usable(*inv)) way = Way::InviteCode;
                if (inv && check_invitation_usable(*inv))
                    spent = inv->is_used ? AdmissionReason::InvitationUsed : AdmissionReason::InvitationExpired;
            } catch (const std::exception&) {
                way = Way::Directory;
            }
        } else if (revoked.value_or(0) < 1 && h.invite_proof_b64) {
            proven = find_invitation_by_proof(*pool, device_id, org_hash, transcript, *h.invite_proof_b64);
            if (proven)
                way = Way::InviteCode;
            else
                spent = spent_invitation_by_proof(*pool, device_id, org_hash, transcript, *h.invite_proof_b64);
        }
    }

    // A device the directory does not know either, joining with an invitation
    // that cannot be used, is told what is wrong with it so that it asks for
    // a new code.
    if (way == Way::Directory && spent && !directory_row(*pool, device_id)) {
        const bool expired = *spent == AdmissionReason::InvitationExpired;
        log_err("[LocalSync] handshake refused: " + named(false) + " joins with an invitation that " +
                (expired ? "has expired" : "another device used"));
        return refuse(state, send, device_id, *spent,
                      expired ? "This invitation has expired. Ask for a new code."
                              : "This invitation was already used. Ask for a new code.",
                      "Unauthorized peer: " + named(false) + " (" + admission_reason_text(*spent) + ")", false);
    }

    // A device that proves itself with the secret of the invitation it used,
    // now revoked, is told it was revoked rather than sent down the directory
    // way, whose proofs an invited device may never have had.
    if (way == Way::Directory && used.value_or(0) < 1 && h.auth_signature_b64 && h.auth_timestamp &&
        revoked_device_proven(*pool, device_id, transcript, *h.auth_signature_b64)) {
        // The signature matched the secret on file, so the refusal is recorded as the device's
        // own. A device that also has a used, unrevoked invitation does not come here, as its way
        // is no longer Directory.
        log_err("[LocalSync] handshake refused: " + named(true) + " (revoked)");
        return refuse(state, send, device_id, AdmissionReason::Revoked,
                      "This device was revoked from the practice's sync. An owner or administrator can restore it "
                      "on the device hosting sync.",
                      "Unauthorized peer: " + named(true) + " (revoked)", true);
    }

    // This computer holds the row of the invitation the device used but not
    // its secret (its copy of the practice came from the computer that made
    // the invitation): once the practice's key is proven, the directory decides.
    if (way == Way::Invitation && practice_key_proven) {
        // Read only to learn whether there is a secret, and wiped at once. When there is one, the
        // device must still sign with it; the practice's key does not stand in for the signature.
        auto secret = peer_auth_secret_for_device(*pool, device_id);
        if (secret)
            sodium_memzero(secret->data(), secret->size());
        else
            way = Way::Directory;
    }

    if (way != Way::Directory) {
        // Once this holds a secret, each way out below has to wipe it first.
        auto secret = peer_auth_secret_for_device(*pool, device_id);
        // known_device is true only for a device that came on the invitation it had used. The code
        // and its key are filled in only when the device proved an invitation instead of sending
        // its code.
        auto admitted = [&] {
            Admission a;
            a.admitted = true;
            a.known_device = way == Way::Invitation;
            a.verified_user_id = verified_owner(*pool, device_id);
            if (proven) {
                a.invitation_code = proven->code;
                a.invite_key = proven->key;
            }
            return a;
        };
        if (proven && proven->used_by_device) {
            if (secret) sodium_memzero(secret->data(), secret->size());
            log_out("[LocalSync] " + device_id + " proved the invitation it used; admitting it to retry its join");
            return admitted();
        }
        // A device joining with a code has no secret yet, so for it a missing one is expected. A
        // device that joined earlier has nothing to be checked against and is refused.
        if (!secret) {
            if (way == Way::InviteCode) return admitted();
            log_err("[LocalSync] handshake refused: " + named(false) +
                    ", which has no usable handshake secret on file; it must be invited again");
            return refuse(state, send, device_id, AdmissionReason::KeyProofFailed,
                          "This device cannot prove its identity. Create a new invite code for it on the device "
                          "hosting sync.",
                          "No usable handshake secret for " + named(false), false);
        }
        // A view into the secret, not a copy, so it must not be read after the wipe.
        const std::string_view key = crypto::as_view(*secret);
        // This holds for a device that presents a code as well: once a secret is on file for it,
        // the code does not replace the signature.
        if (!h.auth_signature_b64 || !h.auth_timestamp) {
            Admission a =
                refuse(state, send, device_id, AdmissionReason::KeyProofFailed, "Handshake signature required",
                       "Unsigned handshake from " + named(false) + " (signature required)", false);
            log_err("[LocalSync] handshake refused: " + named(false) +
                    " sent no signature but the leader holds a secret for it");
            sodium_memzero(secret->data(), secret->size());
            return a;
        }
        auto signature = core::base64_decode(*h.auth_signature_b64);
        if (!signature) {
            sodium_memzero(secret->data(), secret->size());
            return refuse(state, send, device_id, AdmissionReason::KeyProofFailed, "Invalid signature encoding",
                          "Invalid handshake signature encoding from " + named(false), false);
        }
        const bool ok = verify_hmac_tag(key, transcript, crypto::as_view(*signature));
        sodium_memzero(secret->data(), secret->size());
        if (!ok)
            return refuse(state, send, device_id, AdmissionReason::KeyProofFailed, "Handshake signature did not verify",
                          "Handshake HMAC signature verification failed for " + named(false), false);
        // The signature covers the time, so a clock out of step is the device's own.
        if (drift_of(now, *h.auth_timestamp) > kMaxDrift)
            return refuse(state, send, device_id, AdmissionReason::ClockOutOfStep, "Handshake timestamp out of range",
                          "Handshake timestamp drift: ours=" + std::to_string(now) +
                              ", theirs=" + std::to_string(*h.auth_timestamp),
                          true);
        return admitted();
    }

    // The directory way. The identity verifying key only checks a signed-in
    // member's assertion: a computer of the practice without one (a shared
    // desk, or any computer of a practice without a cloud account) proves
    // itself by its device key and the practice's key.
    std::optional<crypto::VerifyingKey> verifying_key = override_key;
    if (!verifying_key) {
        try {
            verifying_key = crypto::device_identity_verifying_key();
        } catch (const std::exception&) {
            // With the practice's key proven, the missing verifying key is no obstacle: no
            // assertion can be checked, claims stay empty, and the device is judged further down
            // by its device key and pin.
            if (!practice_key_proven) return refuse_directory(AdmissionReason::KeyProofFailed, false);
        }
    }
    // The drift check below reads the time, and without one the transcript was built with 0.
    if (!h.auth_timestamp) return refuse_directory(AdmissionReason::KeyProofFailed, false);
    auto row = directory_row(*pool, device_id);
    if (!row) return refuse_directory(AdmissionReason::NotAdmitted, false);

    std::optional<crypto::DeviceIdentityClaims> claims;
    // The assertion on file comes first and the one just sent second. The later issue time wins
    // and, with ">=", the one sent wins a tie: times 100 on file and 200 sent choose the one sent.
    // If the sent one does not verify, the one on file stays.
    const std::optional<std::string>* candidates[] = {&row->identity_assertion, &h.identity_assertion};
    for (const auto* candidate : candidates) {
        if (!*candidate || !verifying_key) continue;
        // Both are checked against the user id in the directory row, so a device cannot bring in
        // an assertion made for another member.
        auto c = verify_admission_assertion(**candidate, *verifying_key, device_id, row->user_id, org_hash);
        if (c && (!claims || c->iat >= claims->iat)) claims = std::move(c);
    }
    // The key on file gives way only to a different key named in a verified assertion. The proof
    // must then be made with that newer key, so a device whose key changed need not wait for its
    // directory row to be updated.
    std::string device_key = row->public_key_b64;
    if (claims && claims->device_public_key &&
        crypto::assertion_device_key_match(*claims, row->public_key_b64) == crypto::DeviceKeyMatch::Mismatch)
        device_key = *claims->device_public_key;

    auto decoded_key = crypto::decode_public_key_b64(device_key);
    std::optional<core::Bytes> proof;
    if (h.device_key_proof_b64) proof = core::base64_decode(*h.device_key_proof_b64);
    if (!decoded_key || !proof ||
        !verify_device_key_proof(*decoded_key, crypto::as_view(*proof), keys.secret, keys.public_key, transcript))
        return refuse_directory(AdmissionReason::KeyProofFailed, false);
    // From here the attempt is signed with the key on file for this device
    // (the proof covers the time): what is refused is the device's own.
    if (drift_of(now, *h.auth_timestamp) > kMaxDrift) return refuse_directory(AdmissionReason::ClockOutOfStep, true);

    // Asked only after the key proof, so a computer that merely names the device is not told that
    // it was revoked. A count that fails is refused like a revocation, because not knowing must
    // not let a device in; a deleted directory row counts the same.
    const auto revoked = count_for_device(
        *pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL", device_id);
    if (!revoked || *revoked >= 1 || row->is_deleted) return refuse_directory(AdmissionReason::Revoked, true);
    if (!claims && practice_key_proven) {
        // Its key must still be the one this computer pinned for it, if any.
        if (pinned_to_another_key(*pool, device_id, device_key))
            return refuse_directory(AdmissionReason::KeyNotTrusted, true);
        log_out("[LocalSync] admitted " + device_id + " on its device key and the practice's key");
        // verified_user_id is left unset: the device and its practice are proven here, but no
        // member is.
        Admission a;
        a.admitted = true;
        a.known_device = true;
        return a;
    }
    if (!claims) return refuse_directory(AdmissionReason::IdentityNotVerified, true);
    // Claims exist here, and device_key already follows them where they named another key. What
    // can chiefly still fail is the pin: it holds another key and the assertion is not newer.
    auto trust = check_device_key_trust(device_key, crypto::read_lan_key_pin(*pool, device_id), claims);
    if (trust.kind != TrustOutcome::Kind::Trusted) return refuse_directory(AdmissionReason::KeyNotTrusted, true);
    // The assertion tells who the member was when it was issued. Membership may have ended since,
    // so the local mirror is asked at each admission on this path.
    if (!is_active_member(*pool, claims->user_id)) return refuse_directory(AdmissionReason::NotActiveMember, true);

    log_out("[LocalSync] admitted " + device_id + " on its directory row (no invitation on this device)");
    Admission a;
    a.admitted = true;
    a.known_device = true;
    a.verified_user_id = claims->user_id;
    return a;
}

}  // namespace talvenora::lan
