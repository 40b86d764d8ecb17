// The fixed byte strings of this system's encrypted formats.
//
// These never change. Every computer of a practice must hold the same bytes:
// an edit would give every recovery phrase another master key and leave every
// sealed envelope and every database-key recovery file unopenable. A new
// scheme gets a new format version and new labels beside these, never an edit.
// tests/crypto/golden_test.cpp pins the bytes, their lengths and vectors made
// with them once.
#pragma once
#include <string_view>

namespace talvenora::crypto::labels {

// HKDF-SHA256 info of a sealed envelope's key (58 bytes).
inline constexpr std::string_view kEnvelopeHkdfInfo = "talvenora/sealed-envelope/x25519-hkdf-sha256-xchacha20/v01";
// Argon2id salt of the master key derived from a recovery phrase (16 bytes).
inline constexpr std::string_view kPhraseSalt = "quillfen-rcvr-v1";
// Associated data of the database-key recovery file's ciphertext (28 bytes).
inline constexpr std::string_view kRecoveryFileAad = "talvenora-db-key-recovery-v1";
// HKDF-SHA256 info, and associated data, of the database key a backup
// carries wrapped under a key derived from the master key (32 bytes).
inline constexpr std::string_view kBackupKeyWrapInfo = "talvenora/backup-database-key/v1";
// Leads the message of a LAN discovery authority proof, an HMAC-SHA256 under
// the organization channel key (32 bytes).
inline constexpr std::string_view kDiscoveryAuthorityLabel = "talvenora/discovery-authority/v1";
// Lead the MACs of a timed LAN discovery announcement: under the organization
// channel key, and under a pending invitation's proof key (34 and 37 bytes).
inline constexpr std::string_view kDiscoveryAnnouncementLabel = "talvenora/discovery-announcement/v2";
inline constexpr std::string_view kDiscoveryInvitationLabel = "talvenora/discovery-invitation-proof/v1";
// Leads the MAC, under the organization channel key, with which a timed
// announcement says its sender runs the sync server now (30 bytes).
inline constexpr std::string_view kDiscoveryHostingLabel = "talvenora/discovery-hosting/v1";
// Leads the byte string that both admission proofs of a LAN handshake MAC
// (26 bytes).
inline constexpr std::string_view kLanHandshakeLabel = "talvenora/lan-handshake/v2";
// HKDF-SHA256 info of the key that proves a device key at LAN admission
// (32 bytes).
inline constexpr std::string_view kLanAdmissionProofInfo = "talvenora/lan-admission-proof/v1";
// Leads the message a device signs when it removes a device key from the
// practice's directory (31 bytes, ending in a line feed).
inline constexpr std::string_view kDirectoryRemovalPrefix = "talvenora/directory-removal/v1\n";
// Leads the hash that gives a directory removal signature its nonce (36 bytes).
inline constexpr std::string_view kDirectoryRemovalNonceLabel = "talvenora/directory-removal-nonce/v1";
// Lead the MACs a joiner and the hosting computer exchange over a handshake
// to show they hold the same invite code (29 and 27 bytes).
inline constexpr std::string_view kLanInviteProofLabel = "talvenora/lan-invite-proof/v1";
inline constexpr std::string_view kLanInviteAckLabel = "talvenora/lan-invite-ack/v1";
// Leads the MAC with which the hosting computer shows it holds the
// organization channel key (33 bytes).
inline constexpr std::string_view kLanLeaderKeyProofLabel = "talvenora/lan-leader-key-proof/v1";
// Leads the MAC, under the organization channel key, with which a connecting
// computer shows the hosting computer that it holds that key (35 bytes).
inline constexpr std::string_view kLanFollowerKeyProofLabel = "talvenora/lan-follower-key-proof/v1";
// HKDF-SHA256 info of the key that proves the hosting computer's device key
// (36 bytes).
inline constexpr std::string_view kLanLeaderDeviceProofInfo = "talvenora/lan-leader-device-proof/v1";

static_assert(kLanInviteProofLabel.size() == 29);
static_assert(kLanInviteAckLabel.size() == 27);
static_assert(kLanLeaderKeyProofLabel.size() == 33);
static_assert(kLanFollowerKeyProofLabel.size() == 35);
static_assert(kLanLeaderDeviceProofInfo.size() == 36);
static_assert(kEnvelopeHkdfInfo.size() == 58);
static_assert(kDiscoveryAuthorityLabel.size() == 32);
static_assert(kDiscoveryHostingLabel.size() == 30);
static_assert(kLanHandshakeLabel.size() == 26);
static_assert(kLanAdmissionProofInfo.size() == 32);
static_assert(kDirectoryRemovalPrefix.size() == 31);
static_assert(kDirectoryRemovalNonceLabel.size() == 36);
static_assert(kPhraseSalt.size() == 16);
static_assert(kBackupKeyWrapInfo.size() == 32);
static_assert(kRecoveryFileAad.size() == 28);

}  // namespace talvenora::crypto::labels
