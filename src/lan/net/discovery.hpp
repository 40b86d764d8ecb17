// Discovery: every running coordinator announces itself by a UDP datagram
// every 5 s and listens for the others; what it hears becomes the peer list of
// its CoordinatorState, and every change of that list re-runs the election.
//
// Packet: one line of UTF-8, eleven to thirteen fields joined by "|":
//   TALVENORA|1.0|<device id>|<ws port>|<org hash>|<device name or "Unknown">|<authority>|<proofs>
//     |<time>|<key proofs>|<invitation proofs>[|<hosting proofs>[|<followed host>]]
// where proofs are zero to two authority proofs (24 base64 characters each,
// current key first, previous key second) joined by ",". A "|" inside a field
// is sent as "_". Computers of earlier versions send and read the first
// eight fields only; every reader passes over fields it does not know.
//
// An authority proof is the first 16 bytes of HMAC-SHA256 under the
// organization channel key over
//   label (32 bytes) "|" device id "|" org hash "|" authority in decimal
// It carries no time, so this version only sends it, for earlier ones.
//
// The timed proofs cover the time of sending (Unix seconds), the announced
// port and the host the sender follows as well: the first 16 bytes of
// HMAC-SHA256 over
//   label "|" device id "|" org hash "|" authority "|" time "|" port "|" followed host
// under each organization channel key held (key proofs) and under the proof
// key of each invitation the sender holds open or joins with (invitation
// proofs). A
// computer holding the practice's key counts only a peer whose key proof
// verifies and whose time is within five minutes of its own clock; one
// joining with an invitation only a peer proving that invitation; one with
// neither only the devices of its directory, at authority 0, which then
// prove their device key in the handshake. Any other announcement is ignored
// and logged once per source address and claimed id.
//
// Once a peer's announcement proved itself, what is known of it (address,
// port, proofs, authority) changes only with a proven announcement that is
// not older than the one taken (of the same second: from the same address
// and port): an unproven or replayed packet under its id changes nothing. A
// computer not yet known is listed whatever it proves, so that one asking to
// join is seen; it counts in the election only once proven.
//
// The twelfth field holds the hosting proofs of a computer whose sync server
// runs: the same timed MAC under each organization channel key held, with
// the hosting label; it is empty from one that does not host. An earlier
// version neither sends nor reads the field; while one is among the
// candidates, every computer elects by the order alone, as that one does.
// The thirteenth names the computer whose sync the sender follows: its own
// id once the election chose it, before and while its server runs.
//
// The election (elect_leader): the candidates are ordered by higher
// authority, then the smaller device id. When some candidate proves that it
// hosts (or this computer hosts), the first of the hosting candidates leads:
// a running host is not deposed by a computer that ranks above it, and of
// two hosts the one fewer computers follow steps back and follows the other
// (followed alike, the one ranking lower).
// Otherwise the first of all candidates leads. This computer ranks itself by
// the authority it last announced, as its peers rank it. A computer that
// does not host never chooses itself within its first six seconds, when it
// may not have heard a running host yet, unless a peer proves that it
// follows this computer already (that peer heard no other host); a computer
// just given the practice's key waits those six seconds in any case.
// Whatever its rank, a computer that does not host never chooses itself while
// a peer's proven announcement tells of a host running elsewhere: the peer
// proves it hosts, or names the computer it follows (a computer names
// itself once it chose itself, before its server runs; of two that chose
// themselves the smaller device id keeps its choice). It follows that host,
// or chooses nobody while that host is not heard here. A host whose
// followers' link to it is lost (note_host_lost), or that is no longer
// heard for the peer time-out (15 s), leaves the list and the election.
// A computer whose own announcement comes far overdue did not run meanwhile
// (paused, suspended). One that did not host stops leading, forgets the
// peers it heard and waits a quiet start before it may choose itself again.
// One that hosted goes on hosting for the followers that still follow it,
// without saying that it hosts until one of them shows that it does (an
// announcement sent after the return names it, or a follower connects to
// it): it steps down, and waits the quiet start, only when a peer proves
// that it hosts or names another host running.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/cipher.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/state.hpp"

namespace boost::asio {
class io_context;
}

namespace talvenora::lan {

inline constexpr std::uint16_t kDiscoveryPort = 41234;

std::string discovery_authority_proof(const crypto::Key32& key, const std::string& device_id,
                                      const std::string& org_hash, std::uint32_t authority);

// How far from this computer's clock an announcement's time may be, in seconds.
inline constexpr std::int64_t kAnnouncementFreshness = 300;

std::string discovery_key_proof(const crypto::Key32& key, const std::string& device_id, const std::string& org_hash,
                                std::uint32_t authority, std::int64_t time, std::uint16_t port,
                                const std::string& followed_host = "");
std::string discovery_invitation_proof(const crypto::Key32& invite_key, const std::string& device_id,
                                       const std::string& org_hash, std::uint32_t authority, std::int64_t time,
                                       std::uint16_t port, const std::string& followed_host = "");
std::string discovery_hosting_proof(const crypto::Key32& key, const std::string& device_id, const std::string& org_hash,
                                    std::uint32_t authority, std::int64_t time, std::uint16_t port);

// Without `time` the packet ends after the eighth field.
std::string format_discovery_packet(const std::string& device_id, std::uint16_t ws_port, const std::string& org_hash,
                                    const std::optional<std::string>& device_name, std::uint32_t authority,
                                    const std::vector<std::string>& proofs,
                                    std::optional<std::int64_t> time = std::nullopt,
                                    const std::vector<std::string>& key_proofs = {},
                                    const std::vector<std::string>& invitation_proofs = {},
                                    const std::vector<std::string>& hosting_proofs = {},
                                    const std::string& followed_host = "");

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A peer from one datagram's text, or none when it is no packet of ours
// (fewer than five fields, another tag or version, a port that is not a
// plain unsigned 16-bit decimal). last_seen is `now_text`.
std::optional<DiscoveredPeer> parse_discovery_packet(const std::string& text, const std::string& source_ip,
                                                     const std::string& now_text);

// Adds or refreshes a heard peer and runs the election, on the write-locked
// state. Own and foreign-organization packets are dropped. Returns true when
// the peer is new.
bool accept_discovered_peer(CoordinatorState& state, DiscoveredPeer peer, std::chrono::steady_clock::time_point now);

// This computer's link to `device_id`, the host it followed, is gone (the
// connection closed and could not be reopened, or the host stopped
// answering): the host leaves the peer list and the election at once, and
// comes back only with an announcement made after its last one heard here.
void note_host_lost(CoordinatorState& state, const std::string& device_id, std::chrono::steady_clock::time_point now);

// Removes peers last heard more than 15 s before `now` (an unreadable time
// keeps the peer), re-runs the election when any went, and moves Connected
// back to Discovering when none is left. Returns the removed device ids.
std::vector<std::string> remove_stale_peers(CoordinatorState& state, std::chrono::system_clock::time_point now,
                                            std::chrono::steady_clock::time_point steady_now);

// (authority, device id) of every peer that may lead, in list order: revoked
// peers and peers that failed to prove themselves in a handshake never;
// otherwise only the peers whose announcements count (see the top of this
// file), at their announced authority (directory devices at 0).
std::vector<std::pair<std::uint32_t, std::string>> election_candidates(const CoordinatorState& state);

// Whether `peer` proves, under this computer's organization channel key, that
// it hosts sync now (see the top of this file).
bool peer_proves_hosting(const CoordinatorState& state, const DiscoveredPeer& peer);

// Whether this computer's announcement is overdue by more than a moment's
// delay: it did not run meanwhile (paused, suspended), and what it knows of
// who hosts is stale until it looks again.
bool announcement_overdue(const CoordinatorState& state, std::chrono::steady_clock::time_point now);

// Whether this computer came back from a pause while hosting and has not
// yet heard whether its followers still follow it (see the top of this
// file): meanwhile it hosts but shows itself as leading nowhere. Not longer
// than 10 s after the return: a host nobody took over from keeps sync.
bool return_unconfirmed(const CoordinatorState& state, std::chrono::steady_clock::time_point now);

// A follower was just admitted on this computer's server: a host back from
// a pause is followed still, unless it heard meanwhile that another took
// over. `key` is this computer's organization channel key, loaded before
// the state was locked.
void note_follower_admitted(CoordinatorState& state, const LoadedKey& key, std::chrono::steady_clock::time_point now);

// The election on the write-locked state (see the top of this file).
void elect_leader(CoordinatorState& state, std::chrono::steady_clock::time_point now);

// Where the datagrams go and where this computer listens. By default the
// limited broadcast address and port 41234; TALVENORA_LAN_DISCOVERY_PORT
// replaces the port, TALVENORA_LAN_DISCOVERY_TARGETS (a comma-separated
// host:port list) replaces the broadcast with unicast to those addresses, so
// that several cores can run on one machine.
struct DiscoverySettings {
    std::uint16_t listen_port = kDiscoveryPort;
    std::vector<std::pair<std::string, std::uint16_t>> targets;
    bool broadcast = true;
    // Between two announcements (TALVENORA_LAN_SYNC_TICK_MS replaces it).
    std::chrono::milliseconds announce_every{5000};
    // The listener waits this times the attempt number after each failed
    // bind, five attempts in all.
    std::chrono::milliseconds bind_retry_step{200};
};
DiscoverySettings discovery_settings_from_environment();

// TALVENORA_LAN_SYNC_TICK_MS (tests): a positive number of milliseconds that
// replaces both the 5 s between announcements and the 2 s between
// coordination passes; none when unset or not such a number. Read once.
std::optional<std::chrono::milliseconds> sync_tick_override();

// Spawns the sender, the listener and the cleanup on `io`; each ends when
// the shutdown signal arrives (or the channel ends).
void spawn_discovery_tasks(boost::asio::io_context& io, const DiscoverySettings& settings, const std::string& device_id,
                           const std::string& org_hash, const std::optional<std::string>& device_name,
                           SharedCoordinatorState state, runtime::BroadcastSender<runtime::Unit>& shutdown);

}  // namespace talvenora::lan
