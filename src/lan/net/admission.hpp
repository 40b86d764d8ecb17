// Admission of a device connecting to the hosting computer: the handshake
// transcript both proofs are MACs over, the proofs themselves, the trust
// decision on a presented device key, and the refusals with their reasons.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/cipher.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/key_trust.hpp"
#include "lan/net/server_state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan {

// ---- transcript and proofs ---------------------------------------------------

// Appends `field` after its length as four big-endian bytes, the framing
// of every signed transcript of the handshake.
void put_prefixed(std::string& out, std::string_view field);

// The label, then length-prefixed (4 bytes, big-endian) device id, org hash,
// decimal timestamp, challenge text and protocol version, then the prefixed
// "1"/"0" of supports_encryption, then 01 and the prefixed rekey key text or 00.
std::string handshake_transcript(std::string_view device_id, std::string_view org_hash, std::int64_t timestamp,
                                 std::string_view challenge_b64, std::string_view protocol_version,
                                 bool supports_encryption, const std::optional<std::string>& rekey_pubkey_b64);
// The transcript of a received handshake (timestamp 0 when it carries none).
std::string handshake_transcript(const wire::HandshakePayload& handshake, std::string_view challenge_b64);

// HKDF-SHA256(ikm = shared secret, salt = admission key || device key, info = the admission label).
crypto::Key32 admission_proof_key(const crypto::Key32& shared, const crypto::PublicKey& admission_public,
                                  const crypto::PublicKey& device_public);

// Standard base64 of HMAC-SHA256(secret, transcript): the handshake signature.
std::string handshake_signature(std::string_view secret, std::string_view transcript);

// The device-key proof: none when the admission key does not decode to 32
// bytes or the agreement is not contributory.
std::optional<std::string> device_key_proof(const crypto::Key32& device_secret, std::string_view admission_pubkey_b64,
                                            std::string_view transcript);

// True when `tag` is exactly HMAC-SHA256(key, message); a tag that is not 32
// bytes fails before any MAC is computed; the comparison is constant-time.
bool verify_hmac_tag(std::string_view key, std::string_view message, std::string_view tag);

// The proof checked on the hosting side: the device key, the decoded proof,
// the connection's admission pair. False on any failure.
bool verify_device_key_proof(const crypto::PublicKey& device_key, std::string_view proof,
                             const crypto::Key32& admission_secret, const crypto::PublicKey& admission_public,
                             std::string_view transcript);

// ---- identity and trust ---------------------------------------------------

// The claims of an assertion that verifies under `key`, has not expired and
// names exactly this device, this user and an organization hashing to
// `org_hash`; none otherwise.
std::optional<crypto::DeviceIdentityClaims> verify_admission_assertion(std::string_view assertion,
                                                                       const crypto::VerifyingKey& key,
                                                                       std::string_view device_id,
                                                                       std::string_view user_id,
                                                                       std::string_view org_hash);

struct TrustOutcome {
    enum class Kind { Trusted, NotVerified, KeyChanged, AssertionMismatch };
    Kind kind = Kind::NotVerified;
    std::string key;              // Trusted: canonical base64 of the key
    std::int64_t trusted_at = 0;  // Trusted: the time to record with the pin
};

TrustOutcome check_device_key_trust(std::string_view presented_key, const std::optional<crypto::LanPin>& pin,
                                    const std::optional<crypto::DeviceIdentityClaims>& claims);

// ---- refusals ---------------------------------------------------------------

enum class AdmissionReason {
    NotAdmitted,
    KeyProofFailed,
    Revoked,
    IdentityNotVerified,
    KeyNotTrusted,
    NotActiveMember,
    ClockOutOfStep,
    // The invitation it joins with is past its date, or another device used it.
    InvitationExpired,
    InvitationUsed,
};
const char* admission_reason_text(AdmissionReason reason);

// Records the refusal (at most 20 entries, the oldest refusal giving way to a
// new one) and returns the `Error` frame for the device: code
// "UNAUTHORIZED", the message unchanged, details {"admission": reason}.
// `proven`: the attempt was signed with the key or secret this computer holds
// for `device_id`. An attempt that was not is recorded as only claiming that
// id, in an entry of its own, so that a stranger's attempt is never listed
// against the device it named.
wire::SyncMessage record_admission_refusal(runtime::RwLock<ServerState>& state, const std::string& device_id,
                                           AdmissionReason reason, const std::string& message, bool proven);

// "ADMISSION_REFUSED:<reason>: the device hosting sync did not let this device
// in", with "refused" for a reason text that is not one of the seven.
std::string admission_refusal_text(std::string_view reason);

// The owner of the device's live directory row whose identity was verified.
std::optional<std::string> verified_owner(db::Pool& pool, const std::string& device_id);

// ---- admission ----------------------------------------------------------------

struct AdmissionKeyPair {
    crypto::Key32 secret;
    crypto::PublicKey public_key{};
};
// A fresh one-time pair; the secret wipes itself when it goes.
AdmissionKeyPair make_admission_key_pair();

struct Admission {
    bool admitted = false;
    bool known_device = false;
    // The user admission verified for the device; none when nothing verified one.
    std::optional<std::string> verified_user_id;
    std::string error;  // refused: the connection's error text
    // Admitted by an invite proof: the invitation's code and the proof key,
    // with which the ack answers the joiner.
    std::optional<std::string> invitation_code;
    std::optional<crypto::Key32> invite_key;
};

// The invitation an invite proof names among the usable ones (unused and
// unexpired, or unexpired and used by `device_id`), with its proof key; each
// invitation's key is derived once per process.
struct ProvenInvitation {
    std::string code;
    crypto::Key32 key;
    bool used_by_device = false;
};
std::optional<ProvenInvitation> find_invitation_by_proof(db::Pool& pool, const std::string& device_id,
                                                         const std::string& org_hash, std::string_view transcript,
                                                         std::string_view proof_b64);

// Why the invitation an invite proof names cannot be used: expired, or used
// by another device; none when it names no such invitation. Only the newest
// few of those invitations are tried, each key derived once per process.
std::optional<AdmissionReason> spent_invitation_by_proof(db::Pool& pool, const std::string& device_id,
                                                         const std::string& org_hash, std::string_view transcript,
                                                         std::string_view proof_b64);

// Decides whether the device may join. On a refusal the refusal is recorded
// and its `Error` frame handed to `send` (whose failure changes nothing).
Admission admit_device(const wire::HandshakePayload& handshake, std::string_view challenge_b64,
                       const AdmissionKeyPair& keys, const std::string& own_device_id, const std::string& org_hash,
                       runtime::RwLock<ServerState>& state, const std::function<void(const wire::SyncMessage&)>& send);

}  // namespace talvenora::lan
