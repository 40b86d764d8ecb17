/*
 * Makes and checks the keyed proofs by which a sync host and a connecting device show that they
 * hold an invitation code, an organization key or a device secret, and remembers hosts that failed
 * to prove themselves. A proof is a base64 HMAC over a transcript, with a label either put before
 * the transcript or mixed into the key. Maker and checker must build the same bytes, so labels,
 * field order and key derivation have to change on both sides together. Invitation keys are costly
 * to derive and are cached for the whole process, while failures are kept in the CoordinatorState
 * passed in.
 */
#include "lan/net/host_proofs.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "core/text.hpp"
#include "crypto/labels.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/invitations.hpp"

namespace talvenora::lan {

namespace {

// Keeps a proof made for one purpose from passing for another under the same key and transcript.
// Nothing separates label from body, so the labels must differ and none may be the beginning of
// another.
std::string labelled(std::string_view label, std::string_view body) {
    std::string message;
    message.reserve(label.size() + body.size());
    message.append(label);
    message.append(body);
    return message;
}

std::string mac_b64(std::string_view key, std::string_view message) {
    auto tag = crypto::hmac_sha256(key, message);
    return core::base64_encode(tag.data(), tag.size());
}

bool verify_b64(std::string_view key, std::string_view message, std::string_view proof_b64) {
    auto tag = core::base64_decode(proof_b64);
    // Text that does not decode as base64 counts as a failed proof, not as an error.
    return tag && verify_hmac_tag(key, message, crypto::as_view(*tag));
}

crypto::Key32 device_proof_key(const crypto::Key32& shared, const crypto::PublicKey& rekey_public,
                               const crypto::PublicKey& host_public) {
    // The rekey public key fills bytes 0 to 31 and the host's bytes 32 to 63. Both sides must keep
    // this order, or they derive different keys from the same shared secret.
    std::string salt(64, '\0');
    std::memcpy(salt.data(), rekey_public.data(), 32);
    std::memcpy(salt.data() + 32, host_public.data(), 32);
    return crypto::hkdf_sha256_32(salt, crypto::as_view(shared.bytes), crypto::labels::kLanLeaderDeviceProofInfo);
}

}  // namespace

// The organization hash serves as the salt, so the same code gives a different key in another
// organization.
crypto::Key32 invite_proof_key(const std::string& invite_code, const std::string& org_hash) {
    return crypto::argon2id_key(normalize_invite_code(invite_code), org_hash);
}

crypto::Key32 cached_invite_proof_key(const std::string& invite_code, const std::string& org_hash) {
    // Guards `cache`; the key is derived with it released.
    static std::mutex cache_mutex;
    static std::map<std::string, crypto::Key32> cache;  // "<org hash>|<normalised code>"
    // Normalised the same way as in the derivation, so two spellings of one code share an entry.
    const std::string entry = org_hash + "|" + normalize_invite_code(invite_code);
    {
        std::lock_guard g(cache_mutex);
        if (auto it = cache.find(entry); it != cache.end()) return it->second;
    }
    // Derived outside the lock: two callers may both derive, to the same key.
    crypto::Key32 key = invite_proof_key(invite_code, org_hash);
    std::lock_guard g(cache_mutex);
    // If another thread stored this entry meanwhile, emplace leaves it alone; both keys are equal.
    cache.emplace(entry, key);
    return key;
}

std::string invite_proof(const crypto::Key32& key, std::string_view transcript) {
    return mac_b64(crypto::as_view(key.bytes), labelled(crypto::labels::kLanInviteProofLabel, transcript));
}

bool verify_invite_proof(const crypto::Key32& key, std::string_view transcript, std::string_view proof_b64) {
    return verify_b64(crypto::as_view(key.bytes), labelled(crypto::labels::kLanInviteProofLabel, transcript),
                      proof_b64);
}

// Ties the acknowledgement to the handshake before it: a changed device id, sealed key or epoch
// makes the proofs over it fail. A missing sealed key goes in as an empty field.
std::string ack_transcript(std::string_view transcript, const wire::HandshakeAckPayload& ack) {
    std::string out(transcript);
    put_prefixed(out, ack.device_id);
    put_prefixed(out, ack.sealed_org_key_b64.value_or(""));
    put_prefixed(out, std::to_string(ack.org_key_epoch));
    return out;
}

std::string invite_ack_proof(const crypto::Key32& key, std::string_view ack_transcript) {
    return mac_b64(crypto::as_view(key.bytes), labelled(crypto::labels::kLanInviteAckLabel, ack_transcript));
}

bool verify_invite_ack(const crypto::Key32& key, std::string_view ack_transcript, std::string_view proof_b64) {
    return verify_b64(crypto::as_view(key.bytes), labelled(crypto::labels::kLanInviteAckLabel, ack_transcript),
                      proof_b64);
}

// Sends a proof under the previous key as well, so that a follower which has not yet received the
// current key can still recognise the host. Base64 has no comma, so the list splits cleanly.
std::string leader_key_proofs(const crypto::Key32& current, const std::optional<crypto::Key32>& previous,
                              std::string_view ack_transcript) {
    const std::string message = labelled(crypto::labels::kLanLeaderKeyProofLabel, ack_transcript);
    std::string out = mac_b64(crypto::as_view(current.bytes), message);
    if (previous) out += "," + mac_b64(crypto::as_view(previous->bytes), message);
    return out;
}

bool verify_leader_key_proofs(const crypto::Key32& held, std::string_view ack_transcript, std::string_view proofs) {
    const std::string message = labelled(crypto::labels::kLanLeaderKeyProofLabel, ack_transcript);
    std::size_t start = 0;
    // Looks at two entries at most, as many as leader_key_proofs writes. For "A,B" the first pass
    // tries "A" and moves start to 2; the second tries "B" and stops, as no comma follows.
    for (int i = 0; i < 2 && start <= proofs.size(); ++i) {
        const std::size_t comma = proofs.find(',', start);
        const std::string_view one =
            proofs.substr(start, comma == std::string_view::npos ? proofs.npos : comma - start);
        if (verify_b64(crypto::as_view(held.bytes), message, one)) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

std::string follower_key_proof(const crypto::Key32& key, std::string_view transcript) {
    return mac_b64(crypto::as_view(key.bytes), labelled(crypto::labels::kLanFollowerKeyProofLabel, transcript));
}

// The reverse of the leader's case: the follower sends a single proof under the key it holds, and
// the host tries its current key, then the previous one if there is one.
bool verify_follower_key_proof(const crypto::Key32& current, const std::optional<crypto::Key32>& previous,
                               std::string_view transcript, std::string_view proof_b64) {
    const std::string message = labelled(crypto::labels::kLanFollowerKeyProofLabel, transcript);
    if (verify_b64(crypto::as_view(current.bytes), message, proof_b64)) return true;
    return previous && verify_b64(crypto::as_view(previous->bytes), message, proof_b64);
}

// Proves possession of the host's device secret through an X25519 exchange with the follower's
// rekey key. The label is already in the key's derivation, so the transcript is signed without
// one. Gives none when the follower's key cannot be decoded or the exchange fails.
std::optional<std::string> leader_device_proof(const crypto::Key32& host_device_secret,
                                               std::string_view follower_rekey_b64, std::string_view ack_transcript) {
    auto rekey = crypto::decode_public_key_b64(follower_rekey_b64);
    if (!rekey) return std::nullopt;
    auto shared = crypto::x25519_shared(host_device_secret, *rekey);
    if (!shared) return std::nullopt;
    const crypto::Key32 key = device_proof_key(*shared, *rekey, crypto::x25519_public_key(host_device_secret));
    return mac_b64(crypto::as_view(key.bytes), ack_transcript);
}

bool verify_leader_device_proof(const crypto::PublicKey& host_device_key, const crypto::Key32& rekey_secret,
                                std::string_view ack_transcript, std::string_view proof_b64) {
    auto shared = crypto::x25519_shared(rekey_secret, host_device_key);
    if (!shared) return false;
    // The same exchange from the other end: here the rekey public key is computed and the host's
    // is given, but they go in the same order as in leader_device_proof.
    const crypto::Key32 key = device_proof_key(*shared, crypto::x25519_public_key(rekey_secret), host_device_key);
    return verify_b64(crypto::as_view(key.bytes), ack_transcript, proof_b64);
}

std::string session_target(const crypto::PublicKey& session_key, bool joining) {
    // The URL-safe alphabet avoids '+' and '/', so the key needs no escaping in the query.
    std::string target = "/?session_key=" + core::base64url_encode(session_key.data(), session_key.size());
    if (joining) target += "&join=1";
    return target;
}

SessionRequest read_session_target(std::string_view target) {
    SessionRequest out;
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos) return out;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        // Without a further '&', amp is npos and substr takes all that is left; rest then becomes
        // empty and the loop ends. "session_key=K&join=1" gives two rounds.
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        // The first value that decodes to 32 bytes wins; a malformed one leaves the field empty,
        // so a later one can still fill it. The key is encoded again as standard base64, the form
        // the transcript takes.
        if (name == "session_key" && out.session_key_b64.empty()) {
            auto raw = core::base64url_decode(value);
            if (raw && raw->size() == 32) out.session_key_b64 = core::base64_encode(raw->data(), raw->size());
        } else if (name == "join") {
            // Here the last one wins: "join=1&join=0" reads as not joining.
            out.joining = value == "1";
        }
    }
    return out;
}

// Covers the session key, so a challenge proof made for one session does not verify in another.
// Absent optional fields go in as empty text; both ends must do the same.
std::string challenge_transcript(std::string_view session_key_b64, const wire::HandshakeChallengePayload& c) {
    std::string out(crypto::labels::kLanChallengeLabel);
    put_prefixed(out, session_key_b64);
    put_prefixed(out, c.challenge_b64);
    put_prefixed(out, c.admission_pubkey_b64.value_or(""));
    put_prefixed(out, c.host_device_id.value_or(""));
    return out;
}

std::string challenge_proofs(const std::vector<crypto::Key32>& channel_keys,
                             const std::vector<crypto::Key32>& invitation_keys, std::string_view transcript) {
    std::string out;
    auto add = [&](const crypto::Key32& key, std::string_view label) {
        if (!out.empty()) out += ',';
        out += mac_b64(crypto::as_view(key.bytes), labelled(label, transcript));
    };
    // Channel keys come first because the reader stops after kMostChallengeProofs entries: proofs
    // beyond that number would not be tried.
    for (const auto& k : channel_keys) add(k, crypto::labels::kLanChallengeKeyLabel);
    for (const auto& k : invitation_keys) add(k, crypto::labels::kLanChallengeInviteLabel);
    return out;
}

namespace {
bool any_challenge_proof(const crypto::Key32& key, std::string_view label, std::string_view transcript,
                         std::string_view proofs) {
    const std::string message = labelled(label, transcript);
    std::size_t start = 0;
    // The limit bounds the HMAC work that a long list can cause. A trailing comma leaves start
    // equal to the list's size, which substr still accepts and which yields an empty entry.
    for (std::size_t i = 0; i < kMostChallengeProofs && start <= proofs.size(); ++i) {
        const std::size_t comma = proofs.find(',', start);
        const std::string_view one =
            proofs.substr(start, comma == std::string_view::npos ? proofs.npos : comma - start);
        if (verify_b64(crypto::as_view(key.bytes), message, one)) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}
}  // namespace

bool challenge_proves_key(const crypto::Key32& key, std::string_view transcript, std::string_view proofs) {
    return any_challenge_proof(key, crypto::labels::kLanChallengeKeyLabel, transcript, proofs);
}

bool challenge_proves_invitation(const crypto::Key32& key, std::string_view transcript, std::string_view proofs) {
    return any_challenge_proof(key, crypto::labels::kLanChallengeInviteLabel, transcript, proofs);
}

// Gives the keys of invitations that are not revoked, newest first. A failure to read or derive
// gives an empty list, not a partial one.
std::vector<crypto::Key32> challenge_invitation_keys(db::Pool& pool, const std::string& org_hash) {
    // The newest spent ones tried: as many as admission looks through to say
    // why a code cannot be used.
    constexpr std::size_t kSpentKept = 20;
    // Leaves room for two channel keys within the number of proofs the reader tries.
    constexpr std::size_t kMost = kMostChallengeProofs - 2;
    std::vector<std::string> codes;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT code, expires_at FROM sync_invitations WHERE revoked_at IS NULL ORDER BY created_at DESC, id "
            "DESC");
        // Rises only for invitations the check turns down: the first 20 of those are kept and
        // later ones skipped, while usable ones are still taken until kMost is reached.
        std::size_t spent = 0;
        while (st.step() && codes.size() < kMost) {
            SyncInvitation inv;
            inv.code = st.text(0);
            inv.expires_at = st.text(1);
            // Unexpired, whether used or not: a device whose join broke names
            // the invitation it used.
            if (check_invitation_usable(inv) && spent++ >= kSpentKept) continue;
            codes.push_back(std::move(inv.code));
        }
    } catch (const std::exception&) {
        return {};
    }
    // The connection went back to the pool at the end of the block above, so it is not held during
    // the slow derivations.
    std::vector<crypto::Key32> keys;
    keys.reserve(codes.size());
    for (const auto& code : codes) {
        try {
            keys.push_back(cached_invite_proof_key(code, org_hash));
        } catch (const std::exception&) {
            return {};
        }
    }
    return keys;
}

// No pool, no matching row, a deleted or unverified device, an undecodable key and a database
// error all give none, so a caller can only treat none as "no verified key".
std::optional<crypto::PublicKey> live_verified_device_key(db::Pool* pool, const std::string& device_id) {
    if (!pool) return std::nullopt;
    try {
        auto conn = pool->acquire();
        auto st = conn->prepare(
            "SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0 AND identity_verified = 1");
        st.bind(1, device_id);
        if (!st.step()) return std::nullopt;
        return crypto::decode_public_key_b64(st.text(0));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// The device id comes first and ends at '|', which forget_unproven_host relies on. Each address
// and port of a device has its own count.
std::string unproven_place(const std::string& device_id, const std::string& address, std::uint16_t port) {
    return device_id + "|" + address + ":" + std::to_string(port);
}

std::chrono::steady_clock::duration unproven_skip(int failures) {
    std::chrono::steady_clock::duration skip = kFirstUnprovenHostSkip;
    // Doubles per further failure: one failure gives the first skip, two give twice that, three
    // four times. Stopping at the cap also keeps a large count from overflowing the duration.
    for (int i = 1; i < failures && skip < kUnprovenHostSkip; ++i) skip *= 2;
    return std::min<std::chrono::steady_clock::duration>(skip, kUnprovenHostSkip);
}

}  // namespace

// Takes no lock of its own, like the two functions below, so the caller must guard the state.
void note_unproven_host(CoordinatorState& state, const std::string& device_id, const std::string& address,
                        std::uint16_t port) {
    const auto now = std::chrono::steady_clock::now();
    // A place whose longest skip has passed starts its count again.
    std::erase_if(state.unproven_hosts, [&](const auto& e) { return now - e.second.at >= kUnprovenHostSkip; });
    auto& entry = state.unproven_hosts[unproven_place(device_id, address, port)];
    entry.at = now;
    ++entry.failures;
}

void forget_unproven_host(CoordinatorState& state, const std::string& device_id) {
    // With the '|' included, forgetting "ab" leaves the entries of "abc" in place.
    const std::string prefix = device_id + "|";
    std::erase_if(state.unproven_hosts, [&](const auto& e) { return e.first.starts_with(prefix); });
}

bool host_recently_unproven(const CoordinatorState& state, const DiscoveredPeer& peer,
                            std::chrono::steady_clock::time_point now) {
    auto it = state.unproven_hosts.find(unproven_place(peer.device_id, peer.ip_address, peer.ws_port));
    // The skip runs from the latest failure, and the host may be tried again at the moment it
    // ends.
    return it != state.unproven_hosts.end() && now - it->second.at < unproven_skip(it->second.failures);
}

}  // namespace talvenora::lan
