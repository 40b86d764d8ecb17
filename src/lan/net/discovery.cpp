#include "lan/net/discovery.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/labels.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/log.hpp"
#include "lan/net/restoration_notice.hpp"

namespace talvenora::lan {

void log_out(const std::string& line) {
    core::log_info(line);
}
void log_err(const std::string& line) {
    core::log_warn(line);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::udp;

constexpr auto kQuietStart = std::chrono::milliseconds(6000);
constexpr auto kPeerTimeout = std::chrono::seconds(15);
constexpr auto kLostHostKept = std::chrono::seconds(60);
// An announcement this late means the computer did not run meanwhile. Its
// followers give up on a host silent for 2 s, so a host that did not run
// for this long assumes they did.
constexpr auto kPauseNoticed = std::chrono::milliseconds(1500);
constexpr auto kResumedFor = std::chrono::seconds(10);
constexpr auto kAnnounceEvery = std::chrono::seconds(5);
constexpr auto kCleanupEvery = std::chrono::seconds(5);

std::string no_bars(std::string s) {
    std::replace(s.begin(), s.end(), '|', '_');
    return s;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// An optional "+" and decimal digits only, within the type's range.
template <class N>
std::optional<N> plain_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    N value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::array<std::uint8_t, 32> authority_proof_mac(const crypto::Key32& key, const std::string& device_id,
                                                 const std::string& org_hash, std::uint32_t authority) {
    std::string message(crypto::labels::kDiscoveryAuthorityLabel);
    message += '|';
    message += device_id;
    message += '|';
    message += org_hash;
    message += '|';
    message += std::to_string(authority);
    return crypto::hmac_sha256(crypto::as_view(key.bytes), message);
}

std::array<std::uint8_t, 32> timed_proof_mac(std::string_view label, const crypto::Key32& key,
                                             const std::string& device_id, const std::string& org_hash,
                                             std::uint32_t authority, std::int64_t time, std::uint16_t port,
                                             const std::string& followed_host) {
    std::string message(label);
    for (const std::string& part :
         {device_id, org_hash, std::to_string(authority), std::to_string(time), std::to_string(port), followed_host}) {
        message += '|';
        message += part;
    }
    return crypto::hmac_sha256(crypto::as_view(key.bytes), message);
}

// Whether one of the comma-joined 16-byte MACs in `proofs` is `expected`'s.
bool any_proof_matches(const std::array<std::uint8_t, 32>& expected, const std::string& proofs) {
    for (const std::string& piece : split(proofs, ',')) {
        std::string p = core::trim(piece);
        if (p.empty()) continue;
        auto raw = core::base64_decode(p);
        if (!raw || raw->size() != 16) continue;
        if (crypto::constant_time_equal(crypto::as_view(*raw), crypto::as_view(expected.data(), 16))) return true;
    }
    return false;
}

bool fresh(const DiscoveredPeer& peer, std::int64_t now) {
    if (!peer.announced_at) return false;
    const std::int64_t t = *peer.announced_at;
    return t >= now - kAnnouncementFreshness && t <= now + kAnnouncementFreshness;
}

// Whether one of `proofs` is the timed MAC of `peer`'s announcement under `key`.
bool timed_proof_matches(std::string_view label, const crypto::Key32& key, const DiscoveredPeer& peer,
                         const std::string& org_hash, const std::string& proofs) {
    return peer.announced_at && any_proof_matches(timed_proof_mac(label, key, peer.device_id, org_hash, peer.authority,
                                                                  *peer.announced_at, peer.ws_port, peer.followed_host),
                                                  proofs);
}

// Whether `peer`'s announcement proves that it belongs to the practice as
// this computer can tell: under the practice's key when this computer holds
// it, otherwise under the invitation it joins with. `key` is this
// computer's organization channel key.
bool announcement_proven(const CoordinatorState& state, const DiscoveredPeer& peer, const LoadedKey& key,
                         std::int64_t now) {
    if (!fresh(peer, now)) return false;
    const std::string org_hash = state.org_hash.value_or("");
    switch (key.kind) {
        case LoadedKey::Kind::Unreadable:
            return false;
        case LoadedKey::Kind::Found:
            return timed_proof_matches(crypto::labels::kDiscoveryAnnouncementLabel, key.key, peer, org_hash,
                                       peer.key_proofs);
        case LoadedKey::Kind::NotFound:
            break;
    }
    return state.pending_invite_code && state.pending_invite_key &&
           timed_proof_matches(crypto::labels::kDiscoveryInvitationLabel, *state.pending_invite_key, peer, org_hash,
                               peer.invitation_proofs);
}

// The authority `peer` counts with here, or none when its announcement does
// not prove it belongs to the practice as this computer can tell (see the
// header).
std::optional<std::uint32_t> counted_authority(const CoordinatorState& state, const DiscoveredPeer& peer,
                                               const LoadedKey& key, std::int64_t now) {
    if (announcement_proven(state, peer, key, now)) return peer.authority;
    if (key.kind != LoadedKey::Kind::NotFound || state.pending_invite_code) return std::nullopt;
    // Neither key nor invitation: a device of the directory may lead here
    // (its handshake proves its device key), with no authority it cannot prove.
    if (state.directory_device_ids.count(peer.device_id)) return 0;
    return std::nullopt;
}

// Whether `peer` proves that it follows this computer: its announcement
// names this computer as the host it follows, proven under the practice's
// key or under an invitation this computer holds open (a joiner's).
bool proves_following_this(const CoordinatorState& state, const DiscoveredPeer& peer, const LoadedKey& key,
                           std::int64_t now) {
    if (peer.followed_host != state.device_id || !fresh(peer, now)) return false;
    const std::string org_hash = state.org_hash.value_or("");
    if (key.found() &&
        timed_proof_matches(crypto::labels::kDiscoveryAnnouncementLabel, key.key, peer, org_hash, peer.key_proofs))
        return true;
    return std::any_of(state.open_invite_keys.begin(), state.open_invite_keys.end(), [&](const crypto::Key32& k) {
        return timed_proof_matches(crypto::labels::kDiscoveryInvitationLabel, k, peer, org_hash,
                                   peer.invitation_proofs);
    });
}

// Whether this computer came back lately from a time it did not run (its
// announcement far overdue): its followers gave up on it meanwhile.
bool resumed_lately(const CoordinatorState& state, Clock::time_point now) {
    return state.resumed_at && now - *state.resumed_at < kResumedFor;
}

// Back from a time it did not run, this computer knows nothing of the
// present: what it heard before is stale, and its followers have chosen
// another host. It stops leading and starts over as if just started, so
// that it hears the host running now before it chooses anyone.
// A host is the exception: its followers give up on it only after a while
// (a link silent for 2 s, then a dial that gets no answer), so after a
// shorter pause they still follow it, and stepping down would leave them
// with no host for a quiet start. It goes on hosting and lets what it hears
// next decide (see return_unconfirmed).
void notice_pause(CoordinatorState& state, Clock::time_point now) {
    if (!announcement_overdue(state, now)) return;
    const auto away = std::chrono::duration_cast<std::chrono::seconds>(now - *state.announcement_due).count();
    if (state.hosting && state.is_leader) {
        log_out("[LocalSync] this computer did not run for " + std::to_string(away) +
                " s while hosting sync; it goes on hosting unless another computer took over");
        state.announcement_due.reset();
        state.returned_hosting_at = now;
        state.returned_unix = crypto::unix_now_seconds();
        return;
    }
    log_out("[LocalSync] this computer did not run for " + std::to_string(away) +
            " s; another computer may host sync now, so it listens again before choosing a host");
    state.resumed_at = now;
    state.announcement_due.reset();
    state.started_at = now;
    state.peers.clear();
    const bool was_leading = state.is_leader || state.leader_device_id;
    state.is_leader = false;
    state.leader_device_id.reset();
    if (!state.status.is(SyncStatus::Kind::Error) && !state.status.is(SyncStatus::Kind::Stopped))
        state.status = SyncStatus::of(SyncStatus::Kind::Discovering);
    if (was_leading)
        for (const auto& notify : state.on_leader_change)
            if (notify) notify();
}

// Whether `peer` is a host this computer lost and has not heard announce
// itself since.
bool still_lost(const CoordinatorState& state, const DiscoveredPeer& peer) {
    auto lost = state.lost_hosts.find(peer.device_id);
    return lost != state.lost_hosts.end() && peer.announced_at.value_or(0) <= lost->second.announced_at;
}

// A host running elsewhere that this computer hears of, from a peer's
// proven announcement: a peer that proves it hosts, or one naming the
// computer it follows, itself included (a computer that chose itself says
// so from its first announcement, before its server runs). A host this
// computer lost, or that it removed, is no longer running for it. Of two
// computers that chose themselves, the smaller device id keeps its choice,
// as both see the same.
std::optional<std::string> host_heard_elsewhere(const CoordinatorState& state, const LoadedKey& key) {
    const std::int64_t unix_now = crypto::unix_now_seconds();
    const bool chose_itself = state.is_leader && state.leader_device_id == state.device_id;
    std::optional<std::string> heard;
    for (const DiscoveredPeer& peer : state.peers) {
        if (state.revoked_device_ids.count(peer.device_id) || still_lost(state, peer)) continue;
        if (!announcement_proven(state, peer, key, unix_now)) continue;
        const bool proves_hosting = peer_proves_hosting(state, peer);
        const std::string running = proves_hosting ? peer.device_id : peer.followed_host;
        if (running.empty() || running == state.device_id || state.lost_hosts.count(running) ||
            state.revoked_device_ids.count(running))
            continue;
        if (chose_itself && running == peer.device_id && !proves_hosting && state.device_id < running) continue;
        // A computer that speaks for itself wins over one a follower names.
        if (!heard || running == peer.device_id) heard = running;
    }
    return heard;
}

// This computer chooses nobody for now: it stops leading if it did.
void stop_choosing(CoordinatorState& state) {
    if (!state.is_leader) return;
    log_out("[LocalSync] another computer hosts sync or is about to; this computer does not");
    state.is_leader = false;
    state.leader_device_id.reset();
    state.status = SyncStatus::of(state.peers.empty() ? SyncStatus::Kind::Discovering : SyncStatus::Kind::Connected);
    for (auto& peer : state.peers) peer.is_leader = false;
    for (const auto& notify : state.on_leader_change)
        if (notify) notify();
}

// Whether another computer took sync over while this one did not run: a
// peer proves that it hosts, or a peer's word names another host running.
bool taken_over(const CoordinatorState& state, const LoadedKey& key) {
    const bool hosting_elsewhere = std::any_of(state.peers.begin(), state.peers.end(), [&](const DiscoveredPeer& p) {
        return !state.revoked_device_ids.count(p.device_id) && !still_lost(state, p) && peer_proves_hosting(state, p);
    });
    return hosting_elsewhere || host_heard_elsewhere(state, key).has_value();
}

// Whether a peer's announcement sent after this computer's return (a later
// second than it) names this computer as the host it follows. One sent
// before, queued while this computer did not run, tells nothing of now.
bool followed_since_return(const CoordinatorState& state, const LoadedKey& key) {
    const std::int64_t unix_now = crypto::unix_now_seconds();
    return std::any_of(state.peers.begin(), state.peers.end(), [&](const DiscoveredPeer& p) {
        return p.announced_at && *p.announced_at > state.returned_unix &&
               proves_following_this(state, p, key, unix_now);
    });
}

// A host back from a pause decides from what it hears: it steps down when
// another computer took over (from then on its own hosting no longer counts,
// and it waits a quiet start before choosing itself), and says again that it
// hosts once a follower shows that it follows it still.
void settle_return(CoordinatorState& state, const LoadedKey& key, Clock::time_point now) {
    if (!return_unconfirmed(state, now)) return;
    if (taken_over(state, key)) {
        log_out("[LocalSync] another computer took sync over while this one did not run; this computer stops hosting");
        state.returned_hosting_at.reset();
        state.resumed_at = now;
    } else if (followed_since_return(state, key)) {
        log_out("[LocalSync] back from a pause, this computer is still followed; it goes on hosting sync");
        state.returned_hosting_at.reset();
    }
}

}  // namespace

bool return_unconfirmed(const CoordinatorState& state, Clock::time_point now) {
    return state.returned_hosting_at && now - *state.returned_hosting_at < kResumedFor;
}

void note_follower_admitted(CoordinatorState& state, const LoadedKey& key, Clock::time_point now) {
    if (!return_unconfirmed(state, now) || !state.is_leader) return;
    // A word that another took over, heard before, was acted on by the
    // election; one heard since is acted on at the next.
    if (taken_over(state, key)) return;
    log_out("[LocalSync] back from a pause, this computer admitted a follower; it goes on hosting sync");
    state.returned_hosting_at.reset();
}

bool announcement_overdue(const CoordinatorState& state, Clock::time_point now) {
    return state.announcement_due && now > *state.announcement_due + kPauseNoticed;
}

std::string discovery_key_proof(const crypto::Key32& key, const std::string& device_id, const std::string& org_hash,
                                std::uint32_t authority, std::int64_t time, std::uint16_t port,
                                const std::string& followed_host) {
    auto mac = timed_proof_mac(crypto::labels::kDiscoveryAnnouncementLabel, key, device_id, org_hash, authority, time,
                               port, followed_host);
    return core::base64_encode(mac.data(), 16);
}

std::string discovery_invitation_proof(const crypto::Key32& invite_key, const std::string& device_id,
                                       const std::string& org_hash, std::uint32_t authority, std::int64_t time,
                                       std::uint16_t port, const std::string& followed_host) {
    auto mac = timed_proof_mac(crypto::labels::kDiscoveryInvitationLabel, invite_key, device_id, org_hash, authority,
                               time, port, followed_host);
    return core::base64_encode(mac.data(), 16);
}

std::string discovery_hosting_proof(const crypto::Key32& key, const std::string& device_id, const std::string& org_hash,
                                    std::uint32_t authority, std::int64_t time, std::uint16_t port) {
    auto mac =
        timed_proof_mac(crypto::labels::kDiscoveryHostingLabel, key, device_id, org_hash, authority, time, port, "");
    return core::base64_encode(mac.data(), 16);
}

std::string discovery_authority_proof(const crypto::Key32& key, const std::string& device_id,
                                      const std::string& org_hash, std::uint32_t authority) {
    auto mac = authority_proof_mac(key, device_id, org_hash, authority);
    return core::base64_encode(mac.data(), 16);
}

std::string format_discovery_packet(const std::string& device_id, std::uint16_t ws_port, const std::string& org_hash,
                                    const std::optional<std::string>& device_name, std::uint32_t authority,
                                    const std::vector<std::string>& proofs, std::optional<std::int64_t> time,
                                    const std::vector<std::string>& key_proofs,
                                    const std::vector<std::string>& invitation_proofs,
                                    const std::vector<std::string>& hosting_proofs, const std::string& followed_host) {
    auto joined = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& p : items) {
            if (!out.empty()) out += ',';
            out += p;
        }
        return no_bars(out);
    };
    std::string packet = "TALVENORA|1.0|" + no_bars(device_id) + "|" + std::to_string(ws_port) + "|" +
                         no_bars(org_hash) + "|" + no_bars(device_name.value_or("Unknown")) + "|" +
                         std::to_string(authority) + "|" + joined(proofs);
    if (time) {
        packet += "|" + std::to_string(*time) + "|" + joined(key_proofs) + "|" + joined(invitation_proofs);
        packet += "|" + joined(hosting_proofs) + "|" + no_bars(followed_host);
    }
    return packet;
}

std::string utf8_lossy(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < b.size() && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80; };
    while (i < b.size()) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t good = 1;  // the longest valid prefix of the sequence
        if (len > 0) {
            unsigned char second = i + 1 < b.size() ? static_cast<unsigned char>(b[i + 1]) : 0;
            if (i + 1 < b.size() && second >= lo && second <= hi) {
                good = 2;
                while (good < len && cont(i + good)) ++good;
            }
        }
        if (len > 0 && good == len) {
            out.append(b.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += good;
    }
    return out;
}

std::optional<DiscoveredPeer> parse_discovery_packet(const std::string& text, const std::string& source_ip,
                                                     const std::string& now_text) {
    std::vector<std::string> parts = split(text, '|');
    if (parts.size() < 5 || parts[0] != "TALVENORA" || parts[1] != "1.0") return std::nullopt;
    auto port = plain_unsigned<std::uint16_t>(parts[3]);
    if (!port) return std::nullopt;
    DiscoveredPeer peer;
    peer.device_id = parts[2];
    peer.ip_address = source_ip;
    peer.ws_port = *port;
    peer.org_hash = parts[4];
    peer.last_seen = now_text;
    if (parts.size() > 5 && parts[5] != "Unknown") peer.device_name = parts[5];
    if (parts.size() > 6) peer.authority = plain_unsigned<std::uint32_t>(core::trim(parts[6])).value_or(0);
    if (parts.size() > 7) peer.authority_proof = core::trim(parts[7]);
    if (parts.size() > 8) {
        auto t = plain_unsigned<std::uint64_t>(core::trim(parts[8]));
        if (t && *t <= static_cast<std::uint64_t>(INT64_MAX)) peer.announced_at = static_cast<std::int64_t>(*t);
    }
    if (parts.size() > 9) peer.key_proofs = core::trim(parts[9]);
    if (parts.size() > 10) peer.invitation_proofs = core::trim(parts[10]);
    if (parts.size() > 11) {
        peer.hosting_proofs = core::trim(parts[11]);
        peer.speaks_hosting = true;
    }
    if (parts.size() > 12) peer.followed_host = core::trim(parts[12]);
    return peer;
}

std::vector<std::pair<std::uint32_t, std::string>> election_candidates(const CoordinatorState& state) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    if (state.peers.empty()) return out;
    const LoadedKey key = load_org_channel_key(state.org_hash.value_or(""));
    const std::int64_t now = crypto::unix_now_seconds();
    for (const DiscoveredPeer& peer : state.peers) {
        if (!state.revoked_device_ids.empty() && state.revoked_device_ids.count(peer.device_id)) continue;
        if (host_recently_unproven(state, peer, std::chrono::steady_clock::now())) continue;
        if (still_lost(state, peer)) continue;
        if (auto authority = counted_authority(state, peer, key, now)) out.emplace_back(*authority, peer.device_id);
    }
    return out;
}

bool peer_proves_hosting(const CoordinatorState& state, const DiscoveredPeer& peer) {
    if (peer.hosting_proofs.empty() || !fresh(peer, crypto::unix_now_seconds())) return false;
    const std::string org_hash = state.org_hash.value_or("");
    const LoadedKey key = load_org_channel_key(org_hash);
    if (!key.found()) return false;
    return any_proof_matches(timed_proof_mac(crypto::labels::kDiscoveryHostingLabel, key.key, peer.device_id, org_hash,
                                             peer.authority, *peer.announced_at, peer.ws_port, ""),
                             peer.hosting_proofs);
}

void elect_leader(CoordinatorState& state, Clock::time_point now) {
    const bool young = state.started_at &&
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.started_at) < kQuietStart;
    if (young && state.peers.empty()) return;
    auto candidates = election_candidates(state);
    // Peers count an authority only when the announcement proves it with the
    // practice's channel key; this computer counts its own the same way, or a
    // computer without the key would lead here while its peers follow another.
    std::uint32_t own = state.announced_authority.value_or(state.authority);
    const LoadedKey key = load_org_channel_key(state.org_hash.value_or(""));
    const bool keyless = !key.found();
    settle_return(state, key, now);
    if (own > 0 && keyless) own = 0;
    // A computer joining with an invitation holds neither the key nor the
    // practice's records: it has nothing to host, and only follows (before
    // the host's announcements prove the invitation, it chooses nobody).
    const bool joining = keyless && state.pending_invite_code;
    if (!joining) candidates.emplace_back(own, state.device_id);
    if (candidates.empty()) return;
    // A running host keeps its place: only the hosting candidates compete
    // while there is one, so a computer that heard the host late, or counts
    // more devices for a moment, does not take sync over from it.
    // A candidate of an earlier version elects by the order alone and would
    // never step back for a host: then every computer keeps to the order.
    std::set<std::string> hosts;
    bool all_speak_hosting = true;
    // Without the key this computer cannot check another's hosting proofs,
    // so its own hosting earns it no place either.
    // Back from a time it did not run, having heard that another computer
    // took over (or not hosting then): that one keeps sync.
    const bool hosting_here = state.hosting && !keyless && !resumed_lately(state, now);
    if (hosting_here) hosts.insert(state.device_id);
    for (const DiscoveredPeer& peer : state.peers) {
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const auto& c) { return c.second == peer.device_id; }))
            continue;
        all_speak_hosting = all_speak_hosting && peer.speaks_hosting;
        if (peer_proves_hosting(state, peer)) hosts.insert(peer.device_id);
    }
    if (!all_speak_hosting) hosts.clear();
    if (!hosts.empty()) std::erase_if(candidates, [&](const auto& c) { return !hosts.count(c.second); });
    // Of two hosts, the one the others follow keeps sync: a host back from a
    // time it did not run finds its followers gone to another, and joins that
    // one instead of taking sync back. Rank decides between hosts followed
    // alike (two that started together).
    if (hosts.size() > 1) {
        const std::int64_t unix_now = crypto::unix_now_seconds();
        std::map<std::string, int> followers;
        for (const DiscoveredPeer& peer : state.peers)
            if (!hosts.count(peer.device_id) && hosts.count(peer.followed_host) &&
                announcement_proven(state, peer, key, unix_now))
                ++followers[peer.followed_host];
        int most = 0;
        for (const auto& [id, n] : followers) most = std::max(most, n);
        if (most > 0) std::erase_if(candidates, [&](const auto& c) { return followers[c.second] < most; });
    }
    auto leader = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::string leader_id = leader->second;
    // A computer that does not host never starts to while it hears of a host
    // running elsewhere: rank decides only between computers none of which
    // knows of a host, so that a count just refreshed here, or a host heard
    // late, never makes a second one.
    if (leader_id == state.device_id && !hosting_here) {
        if (auto running = host_heard_elsewhere(state, key)) {
            const bool listed =
                std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.second == *running; });
            if (!listed) return stop_choosing(state);
            leader_id = *running;
        }
    }
    // Too early to know that nobody hosts: this computer may not have heard
    // the host yet (or, just given the key, not heard it prove itself), and
    // waits rather than start a second one.
    // A peer that already follows this computer has heard no other host:
    // waiting longer would only keep it waiting.
    // A computer that lost the host it followed heard that host; once every
    // other computer listed has proven itself with the key, none of them can
    // be a host still unheard, and waiting out the rest of the quiet start
    // would only leave the practice without a host.
    const bool all_heard_after_loss =
        !state.lost_hosts.empty() &&
        std::all_of(state.peers.begin(), state.peers.end(), [](const DiscoveredPeer& p) { return p.proven; });
    const bool just_keyed =
        state.key_taken_at && !all_heard_after_loss &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.key_taken_at) < kQuietStart;
    // Back from a pause, what it hears first may be announcements queued
    // while it did not run: it waits the quiet start out whatever they say.
    // Not once it has lost, since then, a host it followed: it heard the
    // present from that host, and waiting would leave the practice without one.
    const bool lost_since_resumed = all_heard_after_loss && state.resumed_at &&
                                    std::any_of(state.lost_hosts.begin(), state.lost_hosts.end(),
                                                [&](const auto& lost) { return lost.second.at > *state.resumed_at; });
    const bool just_resumed = state.resumed_at && !lost_since_resumed && now - *state.resumed_at < kQuietStart;
    // The quiet start a return began is over for the same reason.
    const bool still_young = young && !lost_since_resumed;
    if (leader_id == state.device_id && !hosting_here && (still_young || just_keyed || just_resumed)) {
        const std::int64_t unix_now = crypto::unix_now_seconds();
        const bool followed = std::any_of(state.peers.begin(), state.peers.end(), [&](const DiscoveredPeer& p) {
            return proves_following_this(state, p, key, unix_now);
        });
        if (just_keyed || just_resumed || !followed) return;
    }
    if (state.hosting && leader_id != state.device_id && state.is_leader)
        log_out("[LocalSync] " + leader_id +
                " also hosts sync and ranks first; this computer stops hosting and follows it");
    const bool changed = state.leader_device_id != leader_id;
    if (changed) {
        std::string ranked;
        for (const auto& [authority, id] : candidates)
            ranked += (ranked.empty() ? "" : ", ") + id + "/" + std::to_string(authority);
        log_out("[LocalSync] elected " + leader_id + " among " + ranked + (hosts.empty() ? "" : " (hosting)"));
    }
    state.is_leader = leader_id == state.device_id;
    state.leader_device_id = leader_id;
    if (changed)
        for (const auto& notify : state.on_leader_change)
            if (notify) notify();
    state.status = SyncStatus::of(state.is_leader ? SyncStatus::Kind::Leader : SyncStatus::Kind::Connected);
    for (auto& peer : state.peers) peer.is_leader = peer.device_id == leader_id;
}

bool accept_discovered_peer(CoordinatorState& state, DiscoveredPeer peer, Clock::time_point now) {
    if (peer.device_id == state.device_id || peer.org_hash != state.org_hash.value_or("")) return false;
    notice_pause(state, now);
    auto it = std::find_if(state.peers.begin(), state.peers.end(),
                           [&](const DiscoveredPeer& p) { return p.device_id == peer.device_id; });
    // The invitation this computer joins with is derived once (it is slow on purpose).
    if (state.pending_invite_code && state.pending_invite_key_code != *state.pending_invite_code) {
        try {
            state.pending_invite_key = cached_invite_proof_key(*state.pending_invite_code, state.org_hash.value_or(""));
        } catch (const std::exception&) {
            state.pending_invite_key.reset();
        }
        state.pending_invite_key_code = *state.pending_invite_code;
    }
    const LoadedKey key = load_org_channel_key(state.org_hash.value_or(""));
    peer.proven = announcement_proven(state, peer, key, crypto::unix_now_seconds());
    if (!peer.proven && !counted_authority(state, peer, key, crypto::unix_now_seconds())) {
        // Once per address and claimed id; a source cycling through ids stops
        // being logged once the book is full.
        constexpr std::size_t kLoggedSources = 256;
        if (state.unproven_sources_logged.size() < kLoggedSources &&
            state.unproven_sources_logged.insert(peer.ip_address + "|" + peer.device_id).second)
            log_err("[LocalSync] Ignoring announcements from " + peer.ip_address + " claiming to be " + peer.device_id +
                    ": they do not prove they belong to this practice");
    }
    // A host this computer lost comes back only by announcing itself anew:
    // its last announcements, late or replayed, change nothing.
    if (auto lost = state.lost_hosts.find(peer.device_id); lost != state.lost_hosts.end()) {
        if (!peer.proven || peer.announced_at.value_or(0) <= lost->second.announced_at) return false;
        state.lost_hosts.erase(lost);
    }
    if (it != state.peers.end()) {
        // What a proven announcement stored is changed only by a newer proven
        // one: an unproven packet (a stranger's, under this peer's id) or a
        // replayed one (the same time from another address or port) leaves it.
        if (it->proven) {
            if (!peer.proven || !peer.announced_at || !it->announced_at) return false;
            if (*peer.announced_at < *it->announced_at) return false;
            if (*peer.announced_at == *it->announced_at &&
                (peer.ip_address != it->ip_address || peer.ws_port != it->ws_port))
                return false;
        }
        it->ip_address = std::move(peer.ip_address);
        it->ws_port = peer.ws_port;
        it->last_seen = std::move(peer.last_seen);
        it->device_name = std::move(peer.device_name);
        it->authority = peer.authority;
        it->authority_proof = std::move(peer.authority_proof);
        it->announced_at = peer.announced_at;
        it->key_proofs = std::move(peer.key_proofs);
        it->invitation_proofs = std::move(peer.invitation_proofs);
        it->hosting_proofs = std::move(peer.hosting_proofs);
        it->speaks_hosting = peer.speaks_hosting;
        it->followed_host = std::move(peer.followed_host);
        it->proven = peer.proven;
        elect_leader(state, now);
        return false;
    }
    // A computer not yet known is listed whatever it proves (one asking to
    // join proves nothing yet); the election counts only what is proven.
    log_out("[LocalSync] Discovered new peer: " + peer.device_id + " at " + peer.ip_address);
    state.peers.push_back(std::move(peer));
    if (state.status.is(SyncStatus::Kind::Discovering)) state.status = SyncStatus::of(SyncStatus::Kind::Connected);
    elect_leader(state, now);
    return true;
}

void note_host_lost(CoordinatorState& state, const std::string& device_id, Clock::time_point now) {
    notice_pause(state, now);
    auto it = std::find_if(state.peers.begin(), state.peers.end(),
                           [&](const DiscoveredPeer& p) { return p.device_id == device_id; });
    if (it == state.peers.end()) return;
    log_out("[LocalSync] lost the device hosting sync: " + device_id);
    state.lost_hosts[device_id] = CoordinatorState::LostHost{it->announced_at.value_or(0), now};
    state.peers.erase(it);
    if (state.peers.empty() && state.status.is(SyncStatus::Kind::Connected))
        state.status = SyncStatus::of(SyncStatus::Kind::Discovering);
    elect_leader(state, now);
}

std::vector<std::string> remove_stale_peers(CoordinatorState& state, std::chrono::system_clock::time_point now,
                                            Clock::time_point steady_now) {
    notice_pause(state, steady_now);
    std::vector<std::string> removed;
    std::erase_if(state.peers, [&](const DiscoveredPeer& p) {
        core::TimePoint seen;
        if (!core::parse_time(p.last_seen, seen)) return false;
        if (now - seen <= kPeerTimeout) return false;
        log_out("[LocalSync] Peer timed out: " + p.device_id);
        removed.push_back(p.device_id);
        return true;
    });
    // A lost host's mark outlives any announcement it sent before it was lost.
    std::erase_if(state.lost_hosts, [&](const auto& lost) { return steady_now - lost.second.at > kLostHostKept; });
    if (!removed.empty()) elect_leader(state, steady_now);
    if (state.peers.empty() && state.status.is(SyncStatus::Kind::Connected)) {
        state.status = SyncStatus::of(SyncStatus::Kind::Discovering);
    }
    return removed;
}

std::optional<std::chrono::milliseconds> sync_tick_override() {
    static const std::optional<std::chrono::milliseconds> tick = []() -> std::optional<std::chrono::milliseconds> {
        const char* v = std::getenv("TALVENORA_LAN_SYNC_TICK_MS");
        if (!v || !*v) return std::nullopt;
        auto n = plain_unsigned<std::uint32_t>(v);
        if (!n || *n == 0) return std::nullopt;
        return std::chrono::milliseconds(*n);
    }();
    return tick;
}

DiscoverySettings discovery_settings_from_environment() {
    DiscoverySettings s;
    s.announce_every = sync_tick_override().value_or(kAnnounceEvery);
    if (const char* p = std::getenv("TALVENORA_LAN_DISCOVERY_PORT")) {
        if (auto port = plain_unsigned<std::uint16_t>(p)) s.listen_port = *port;
    }
    s.targets = {{"255.255.255.255", s.listen_port}};
    if (const char* t = std::getenv("TALVENORA_LAN_DISCOVERY_TARGETS"); t && *t) {
        s.targets.clear();
        s.broadcast = false;
        for (const std::string& item : split(t, ',')) {
            std::string entry = core::trim(item);
            auto colon = entry.rfind(':');
            if (colon == std::string::npos) continue;
            auto port = plain_unsigned<std::uint16_t>(std::string_view(entry).substr(colon + 1));
            if (port) s.targets.emplace_back(entry.substr(0, colon), *port);
        }
    }
    return s;
}

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Announces this computer every 5 s.
class SenderTask : public std::enable_shared_from_this<SenderTask> {
public:
    SenderTask(asio::io_context& io, DiscoverySettings settings, std::string device_id, std::string org_hash,
               std::optional<std::string> device_name, SharedCoordinatorState state,
               runtime::BroadcastReceiver<runtime::Unit> shutdown)
        : strand_(asio::make_strand(io)),
          socket_(strand_),
          timer_(strand_),
          settings_(std::move(settings)),
          device_id_(std::move(device_id)),
          org_hash_(std::move(org_hash)),
          device_name_(std::move(device_name)),
          state_(std::move(state)),
          shutdown_(std::move(shutdown)) {}

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] { self->open(); });
    }

private:
    void open() {
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) return fail("Failed to bind UDP socket: " + ec.message());
        socket_.set_option(asio::socket_base::broadcast(true), ec);
        if (ec) return fail("Failed to enable broadcast: " + ec.message());
        for (const auto& [host, port] : settings_.targets) {
            auto addr = asio::ip::make_address_v4(host, ec);
            if (!ec) targets_.emplace_back(addr, port);
        }
        auto self = shared_from_this();
        shutdown_.async_recv(strand_, [self](std::optional<runtime::Unit>) { self->finish(); });
        std::weak_ptr<SenderTask> weak = self;
        state_->write()->on_leader_change.push_back([weak] {
            if (auto me = weak.lock()) me->wake();
        });
        tick();
    }
    void fail(const std::string& text) {
        log_err("[LocalSync] Broadcast sender error: " + text);
        done_ = true;
    }
    void tick() {
        if (done_) return;
        std::uint32_t authority = 0;
        std::uint16_t port = 0;
        std::vector<crypto::Key32> invite_keys;
        bool hosting = false;
        std::string followed;
        {
            // The port is read on every tick: the server may have moved.
            auto st = state_->write();
            authority = st->authority;
            st->announced_authority = authority;
            port = st->ws_port.value_or(0);
            invite_keys = st->open_invite_keys;
            // A joiner proves its invitation too, so that the host it
            // follows can tell.
            if (st->pending_invite_key) invite_keys.push_back(*st->pending_invite_key);
            // A computer that no longer leads (its server stopping), that
            // was not running a moment ago, or that came back hosting and
            // has not yet heard that it is followed still, says nothing of
            // hosting.
            const auto steady_now = Clock::now();
            notice_pause(*st, steady_now);
            hosting = st->hosting && st->is_leader && !resumed_lately(*st, steady_now) &&
                      !return_unconfirmed(*st, steady_now);
            st->announcement_due = steady_now + settings_.announce_every;
            // The computer it follows, or itself once it chose itself: the
            // others then know that a host is about to run before its server
            // does, and none of them starts a second one.
            if (st->leader_device_id) followed = *st->leader_device_id;
        }
        const std::int64_t now = crypto::unix_now_seconds();
        std::vector<std::string> proofs, key_proofs, invitation_proofs, hosting_proofs;
        for (const std::string& account : {org_hash_, previous_key_account(org_hash_)}) {
            LoadedKey k = load_org_channel_key(account);
            if (!k.found()) continue;
            proofs.push_back(discovery_authority_proof(k.key, device_id_, org_hash_, authority));
            key_proofs.push_back(discovery_key_proof(k.key, device_id_, org_hash_, authority, now, port, followed));
            if (hosting)
                hosting_proofs.push_back(discovery_hosting_proof(k.key, device_id_, org_hash_, authority, now, port));
        }
        for (const auto& k : invite_keys)
            invitation_proofs.push_back(
                discovery_invitation_proof(k, device_id_, org_hash_, authority, now, port, followed));
        std::string packet = format_discovery_packet(device_id_, port, org_hash_, device_name_, authority, proofs, now,
                                                     key_proofs, invitation_proofs, hosting_proofs, followed);
        for (const auto& target : targets_) {
            boost::system::error_code ec;
            socket_.send_to(asio::buffer(packet), target, 0, ec);
            if (ec) log_err("[LocalSync] Failed to send broadcast: " + ec.message());
        }
        timer_.expires_after(settings_.announce_every);
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            // Cancelled by a wake (or the end, which `done_` tells).
            if (!ec || ec == asio::error::operation_aborted) self->tick();
        });
    }

    // The election named another leader: the next announcement says whom
    // this computer follows now, at once.
    void wake() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->done_) self->timer_.cancel();
        });
    }
    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        boost::system::error_code ec;
        socket_.close(ec);
        log_out("[LocalSync] Broadcast sender shutting down");
    }

    Strand strand_;
    udp::socket socket_;
    asio::steady_timer timer_;
    DiscoverySettings settings_;
    std::string device_id_, org_hash_;
    std::optional<std::string> device_name_;
    SharedCoordinatorState state_;
    runtime::BroadcastReceiver<runtime::Unit> shutdown_;
    std::vector<udp::endpoint> targets_;
    bool done_ = false;
};

// Listens for the others' announcements.
class ListenerTask : public std::enable_shared_from_this<ListenerTask> {
public:
    ListenerTask(asio::io_context& io, std::uint16_t port, std::chrono::milliseconds retry_step,
                 SharedCoordinatorState state, runtime::BroadcastReceiver<runtime::Unit> shutdown)
        : strand_(asio::make_strand(io)),
          socket_(strand_),
          timer_(strand_),
          port_(port),
          retry_step_(retry_step),
          state_(std::move(state)),
          shutdown_(std::move(shutdown)) {}

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            self->shutdown_.async_recv(self->strand_, [self](std::optional<runtime::Unit>) { self->finish(); });
            self->try_bind();
        });
    }

private:
    void try_bind() {
        if (done_) return;
        boost::system::error_code ec;
        if (socket_.is_open()) socket_.close(ec);
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
        if (!ec) return receive();
        ++attempts_;
        last_error_ = ec.message();
        timer_.expires_after(retry_step_ * attempts_);
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& e) {
            if (e || self->done_) return;
            if (self->attempts_ >= 5) return self->give_up();
            self->try_bind();
        });
    }
    void give_up() {
        std::string message = "Could not listen for other devices on this network (port " + std::to_string(port_) +
                              " is in use: " + last_error_ + "). Sync will not find peers until this is resolved.";
        log_err("[LocalSync] " + message);
        state_->write()->status = SyncStatus::failed(message);
        log_err("[LocalSync] Broadcast receiver error: " + message);
        done_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
    }
    void receive() {
        auto self = shared_from_this();
        socket_.async_receive_from(asio::buffer(buffer_), from_,
                                   [self](const boost::system::error_code& ec, std::size_t n) {
                                       if (self->done_) return;
                                       if (ec) {
                                           if (ec == asio::error::operation_aborted) return;
                                           log_err("[LocalSync] Receive error: " + ec.message());
                                       } else {
                                           self->handle(n);
                                       }
                                       self->receive();
                                   });
    }
    void handle(std::size_t n) {
        std::string text = utf8_lossy(std::string_view(buffer_.data(), n));
        if (text.starts_with(kRestorationNoticeTag)) return take_restoration_notice(state_, text);
        auto peer = parse_discovery_packet(text, from_.address().to_string(), core::rfc3339(core::Clock::now()));
        if (!peer) return;
        auto st = state_->write();
        accept_discovered_peer(*st, std::move(*peer), Clock::now());
    }
    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        boost::system::error_code ec;
        socket_.close(ec);
        log_out("[LocalSync] Broadcast receiver shutting down");
    }

    Strand strand_;
    udp::socket socket_;
    asio::steady_timer timer_;
    std::uint16_t port_;
    std::chrono::milliseconds retry_step_;
    SharedCoordinatorState state_;
    runtime::BroadcastReceiver<runtime::Unit> shutdown_;
    std::array<char, 1024> buffer_{};
    udp::endpoint from_;
    int attempts_ = 0;
    std::string last_error_;
    bool done_ = false;
};

// Forgets peers not heard for 15 s.
class CleanupTask : public std::enable_shared_from_this<CleanupTask> {
public:
    CleanupTask(asio::io_context& io, SharedCoordinatorState state, runtime::BroadcastReceiver<runtime::Unit> shutdown)
        : strand_(asio::make_strand(io)), timer_(strand_), state_(std::move(state)), shutdown_(std::move(shutdown)) {}

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            self->shutdown_.async_recv(self->strand_, [self](std::optional<runtime::Unit>) { self->finish(); });
            self->tick();
        });
    }

private:
    void tick() {
        if (done_) return;
        {
            auto st = state_->write();
            remove_stale_peers(*st, core::Clock::now(), Clock::now());
        }
        timer_.expires_after(kCleanupEvery);
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->tick();
        });
    }
    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        log_out("[LocalSync] Peer cleanup shutting down");
    }

    Strand strand_;
    asio::steady_timer timer_;
    SharedCoordinatorState state_;
    runtime::BroadcastReceiver<runtime::Unit> shutdown_;
    bool done_ = false;
};

}  // namespace

void spawn_discovery_tasks(asio::io_context& io, const DiscoverySettings& settings, const std::string& device_id,
                           const std::string& org_hash, const std::optional<std::string>& device_name,
                           SharedCoordinatorState state, runtime::BroadcastSender<runtime::Unit>& shutdown) {
    std::make_shared<SenderTask>(io, settings, device_id, org_hash, device_name, state, shutdown.subscribe())->start();
    std::make_shared<ListenerTask>(io, settings.listen_port, settings.bind_retry_step, state, shutdown.subscribe())
        ->start();
    std::make_shared<CleanupTask>(io, std::move(state), shutdown.subscribe())->start();
}

}  // namespace talvenora::lan
