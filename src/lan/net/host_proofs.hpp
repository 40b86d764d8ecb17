// How the two ends of a sync connection show each other that they belong to
// the same practice before either trusts the other.
//
// A joiner holds only an invite code. It never sends the code: it sends a MAC
// under a key derived from the code (Argon2id, the organization hash as
// salt), and the hosting computer answers with its own MAC under that key.
// A member holds the organization channel key; the hosting computer MACs the
// answer under its current and previous keys. A device taking its first key
// needs the hosting computer's device-key proof against the directory.
//
// Every answer proof covers A: the handshake transcript followed by the
// length-prefixed ack device id, sealed key text ("" when absent) and
// decimal key epoch, so no ack field can be changed in transit.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cipher.hpp"
#include "lan/net/state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

inline constexpr const char* kUnprovenHostText =
    "Could not confirm that the device hosting sync belongs to this practice.";
// How long the election passes over the place (address and port) where a
// computer failed to prove itself: kFirstUnprovenHostSkip after a first
// failure, twice as long after each further one in a row, at most
// kUnprovenHostSkip.
inline constexpr std::chrono::seconds kFirstUnprovenHostSkip{30};
inline constexpr std::chrono::minutes kUnprovenHostSkip{10};

// Argon2id of the normalised code (upper case, no "-") salted with the 16
// characters of the organization hash. Throws crypto::KdfError for a hash
// that is not 16 characters.
crypto::Key32 invite_proof_key(const std::string& invite_code, const std::string& org_hash);
// The same, derived once per code and organization in this process.
crypto::Key32 cached_invite_proof_key(const std::string& invite_code, const std::string& org_hash);

// Standard base64 of HMAC-SHA256(K, invite label || transcript).
std::string invite_proof(const crypto::Key32& key, std::string_view transcript);
bool verify_invite_proof(const crypto::Key32& key, std::string_view transcript, std::string_view proof_b64);

// A: the transcript, then the ack's device id, sealed key and epoch.
std::string ack_transcript(std::string_view transcript, const wire::HandshakeAckPayload& ack);

std::string invite_ack_proof(const crypto::Key32& key, std::string_view ack_transcript);
bool verify_invite_ack(const crypto::Key32& key, std::string_view ack_transcript, std::string_view proof_b64);

// One MAC per key held, comma-joined (at most two are read back).
std::string leader_key_proofs(const crypto::Key32& current, const std::optional<crypto::Key32>& previous,
                              std::string_view ack_transcript);
bool verify_leader_key_proofs(const crypto::Key32& held, std::string_view ack_transcript, std::string_view proofs);

// A connecting computer's proof that it holds the practice's channel key:
// standard base64 of HMAC-SHA256(key, follower label || transcript). The
// hosting computer accepts it under the key it holds now or the one before
// (a computer may not have picked up the newest key yet).
std::string follower_key_proof(const crypto::Key32& key, std::string_view transcript);
bool verify_follower_key_proof(const crypto::Key32& current, const std::optional<crypto::Key32>& previous,
                               std::string_view transcript, std::string_view proof_b64);

// The hosting computer's device-key proof: the MAC of A under HKDF of the
// agreement between its device secret and the follower's rekey key (salt:
// rekey key || host device key). None when the rekey key does not decode or
// the agreement is not contributory.
std::optional<std::string> leader_device_proof(const crypto::Key32& host_device_secret,
                                               std::string_view follower_rekey_b64, std::string_view ack_transcript);
bool verify_leader_device_proof(const crypto::PublicKey& host_device_key, const crypto::Key32& rekey_secret,
                                std::string_view ack_transcript, std::string_view proof_b64);

// ---- the challenge ------------------------------------------------------------
//
// Before a connecting computer sends anything signed (its handshake
// signature, device-key proof, rekey key or identity assertion) the hosting
// computer proves, in its challenge, that it belongs to the practice. The
// connecting computer opens each connection with a fresh X25519 session key
// (its rekey key later) named in the upgrade request; the proofs cover it, so
// a proof made for one connection is worth nothing on another.
//
// C: the challenge label, then the length-prefixed session key text, the
// challenge text, the admission key text and the host's device id ("" for an
// absent one), so no challenge field can be changed in transit.

// The upgrade request's target: "/?session_key=<base64url>", with "&join=1"
// when the computer joins with an invitation (the host then proves the
// invitations it knows as well).
std::string session_target(const crypto::PublicKey& session_key, bool joining);
struct SessionRequest {
    std::string session_key_b64;  // standard base64, "" when the target names none that decodes
    bool joining = false;
};
SessionRequest read_session_target(std::string_view target);

std::string challenge_transcript(std::string_view session_key_b64, const wire::HandshakeChallengePayload& challenge);

// The comma-joined MACs of C under the channel keys held (current, previous)
// and the invitation keys given.
std::string challenge_proofs(const std::vector<crypto::Key32>& channel_keys,
                             const std::vector<crypto::Key32>& invitation_keys, std::string_view transcript);
// Whether `proofs` holds the MAC of C under `key`, as a channel key or as an
// invitation key. At most kMostChallengeProofs entries are read.
inline constexpr std::size_t kMostChallengeProofs = 64;
bool challenge_proves_key(const crypto::Key32& key, std::string_view transcript, std::string_view proofs);
bool challenge_proves_invitation(const crypto::Key32& key, std::string_view transcript, std::string_view proofs);

// The proof keys of the invitations a joiner may name to this computer: the
// unexpired ones (used or not) and the newest few others, so that a joiner
// with a spent code reaches the refusal that says why. At most
// kMostChallengeProofs - 2; none when they cannot be read.
std::vector<crypto::Key32> challenge_invitation_keys(db::Pool& pool, const std::string& org_hash);

// The device key of a live, verified directory row; none otherwise.
std::optional<crypto::PublicKey> live_verified_device_key(db::Pool* pool, const std::string& device_id);

// Marks the place where a computer claiming `device_id` failed to prove
// itself; the election passes over that device while its record names that
// place, for as long as the failures in a row call for.
void note_unproven_host(CoordinatorState& state, const std::string& device_id, const std::string& address,
                        std::uint16_t port);
// Forgets the failures of `device_id`, once it proved itself.
void forget_unproven_host(CoordinatorState& state, const std::string& device_id);
bool host_recently_unproven(const CoordinatorState& state, const DiscoveredPeer& peer,
                            std::chrono::steady_clock::time_point now);

}  // namespace talvenora::lan
