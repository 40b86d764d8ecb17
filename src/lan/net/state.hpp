// The records of LAN sync on one computer: the coordinator, its shared state
// and what discovery knows of the other computers.
//
// Locks nest from the outside in, never the reverse: the coordinator slot
// (LocalSyncCoordinator), then the Coordinator, then its CoordinatorState (or
// a leader's server state). State locks are held only to copy or set fields.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "crypto/cipher.hpp"
#include "runtime/channels.hpp"
#include "runtime/rw_lock.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::lan {

enum class SyncMode { Local, Remote, Offline };
const char* sync_mode_text(SyncMode mode);

struct SyncStatus {
    enum class Kind { Stopped, Discovering, Connected, Leader, Error };
    Kind kind = Kind::Stopped;
    std::string error;  // the text of an Error
    static SyncStatus of(Kind k) { return SyncStatus{k, {}}; }
    static SyncStatus failed(std::string text) { return SyncStatus{Kind::Error, std::move(text)}; }
    bool is(Kind k) const { return kind == k; }
};
const char* sync_status_text(const SyncStatus& status);
// Whether a follower's last error is the host's refusal of a revoked device:
// it then reads "Revoked" in its status and sends no change.
bool refused_as_revoked(const std::optional<std::string>& last_error);

// Another computer heard by discovery or named in the leader's roster.
struct DiscoveredPeer {
    std::string device_id;
    std::string ip_address;
    std::uint16_t ws_port = 0;
    std::string org_hash;
    std::string last_seen;  // RFC 3339
    bool is_leader = false;
    std::optional<std::string> device_name;
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
    std::uint32_t authority = 0;
    std::string authority_proof;
    // The timed part of the announcement: when it was sent (Unix seconds),
    // and its MACs under the organization channel key and under the
    // invitations its sender holds open, each comma-joined.
    std::optional<std::int64_t> announced_at;
    std::string key_proofs;
    std::string invitation_proofs;
    // MACs of the same timed announcement saying its sender hosts sync now
    // (empty from a computer that does not, or of an earlier version).
    std::string hosting_proofs;
    // Its announcements carry the hosting field (empty or not): a computer
    // of an earlier version, which elects by the order alone, does not.
    bool speaks_hosting = false;
    bool is_away = false;
    // The computer whose sync this one follows, as its announcement says: its
    // own id once it chose itself to host, empty while it chose nobody;
    // covered by the timed proofs.
    std::string followed_host;
    // What is stored here came from an announcement that proved itself under
    // the practice's key or an invitation: from then on only a newer proven
    // announcement changes it.
    bool proven = false;
};
core::Json peer_json(const DiscoveredPeer& peer);

// A computer of the practice that exchanged changes with this one and no
// longer does: since when, and this computer's newest change-log position
// then, so that what was written after it is what waits for it.
struct AwayDevice {
    std::optional<std::string> device_name;
    std::string since;  // RFC 3339
    std::int64_t position = 0;
};

struct RemovalRefusal {
    std::string by_device_id, device_id, reason, refused_at;
};
struct AdmissionRefusal {
    std::string device_id, reason, refused_at;
    // The attempt only named `device_id`: it was not signed with that device's key.
    bool claimed = false;
};

// Shared by discovery, the election, the coordination loop and the commands.
struct CoordinatorState {
    std::string device_id;
    std::vector<DiscoveredPeer> peers;
    std::vector<RemovalRefusal> removal_refusals;
    std::optional<std::string> org_hash;
    std::optional<std::string> leader_device_id;
    std::optional<std::string> last_error;
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
    SyncStatus status;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    // When this computer first took the practice's channel key (as it
    // joined). Only from then can it check which peer hosts: what it heard
    // before could not be proven, so for a quiet start's length it does not
    // choose itself over a host it may not have heard prove itself yet.
    std::optional<std::chrono::steady_clock::time_point> key_taken_at;
    std::set<std::string> revoked_device_ids;
    // Where a computer claiming a host's id failed to prove it belongs to the
    // practice: by "<device id>|<address>:<port>", when it last failed and
    // how often in a row. Keyed by the place, not the id alone, so a stranger
    // failing under a host's id does not keep the host itself out.
    struct UnprovenHost {
        std::chrono::steady_clock::time_point at;
        int failures = 0;
    };
    std::map<std::string, UnprovenHost> unproven_hosts;
    // The invite code this computer joins with, as last given: a follower
    // connection loop already running presents it from its next connection.
    std::optional<std::string> pending_invite_code;
    // The proof key of `pending_invite_code`, once derived, and the code it
    // was derived from.
    std::optional<crypto::Key32> pending_invite_key;
    std::string pending_invite_key_code;
    // The proof keys of the invitations this computer holds open, which its
    // announcements prove, and the devices of its directory (live, verified).
    std::vector<crypto::Key32> open_invite_keys;
    std::set<std::string> directory_device_ids;
    // Sources ("<address>|<claimed id>") whose unproven announcements were logged, once each.
    std::set<std::string> unproven_sources_logged;
    std::optional<std::uint16_t> ws_port;
    std::uint32_t authority = 0;
    // The authority of this computer's latest announcement: the election
    // ranks this computer by it, as its peers do (none before the first).
    std::optional<std::uint32_t> announced_authority;
    // Hosts this computer's link lost (it closed and could not be reopened,
    // or the host stopped answering): by id, the time of the host's last
    // announcement then, and when it was lost. Such a host is out of the
    // peer list and the election until it announces itself anew.
    struct LostHost {
        std::int64_t announced_at = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, LostHost> lost_hosts;
    // Called (under this state's write lock) when the election names another
    // leader, so that the coordination loop and the announcements act on it
    // at once instead of at their next tick. Each only posts work.
    std::vector<std::function<void()>> on_leader_change;
    // When this computer's next announcement is due (set by the sender at
    // each one), and when it last found that it had not run for a while
    // past that (paused, suspended): its followers will have moved on, so
    // for a while its own hosting no longer counts against a host they chose.
    std::optional<std::chrono::steady_clock::time_point> announcement_due;
    std::optional<std::chrono::steady_clock::time_point> resumed_at;
    // When this computer came back from such a time while hosting, and the
    // Unix second of its return. Its followers may still follow it (a pause
    // shorter than their patience), so it goes on hosting, but says so (in
    // its status and its announcements) only once one of them shows that it
    // still does: an announcement made after the return naming it, or a
    // connection admitted since. It steps down as soon as it hears that
    // another computer took over (resumed_at is set then). Cleared once
    // decided.
    std::optional<std::chrono::steady_clock::time_point> returned_hosting_at;
    std::int64_t returned_unix = 0;
    bool is_leader = false;
    // This computer's sync server runs (set by the coordination loop), which
    // its announcements then say; the election keeps a running host.
    bool hosting = false;
    bool is_away = false;
    // The time of the newest proven notice that the host restored this
    // computer (restoration_notice.hpp), 0 for none this run: the next
    // coordination pass takes it, once, when it is newer than every notice
    // taken before, and has the follower link try again at once.
    std::int64_t restoration_heard = 0;
    SyncMode mode = SyncMode::Offline;
    // The computers this one exchanges changes with now, by id with their
    // name: a host's registered followers; a follower's host and the others
    // of the host's latest roster. Only admitted computers get here, so a
    // computer heard by discovery alone is never counted.
    std::map<std::string, std::optional<std::string>> connected_devices;
    // Those that were connected here and are not now, kept until they come
    // back or sync stops.
    std::map<std::string, AwayDevice> away_devices;
};
using SharedCoordinatorState = std::shared_ptr<runtime::RwLock<CoordinatorState>>;

// A computer starts exchanging changes with this one: it is connected, and no
// longer away.
void note_device_connected(CoordinatorState& state, const std::string& device_id,
                           const std::optional<std::string>& device_name);
// A connected computer stops: it is away from now on, with `position` (this
// computer's newest change-log position). Nothing for one not connected.
void note_device_away(CoordinatorState& state, const std::string& device_id, std::int64_t position);
// This computer's newest change-log position; 0 when it cannot be read (every
// change then counts as waiting, which overstates rather than hides).
std::int64_t change_log_position(db::Pool& pool);
// The changes logged here after `position` that did not come from
// `device_id`: what waits for that computer. None when they cannot be read.
std::optional<std::int64_t> changes_waiting_for(db::Pool& pool, const std::string& device_id, std::int64_t position);

struct CoordinatorConfig {
    core::SharedStates* states = nullptr;  // the application: its events, folders and open database
    core::EventBus* events = nullptr;
    std::string device_id;
    std::string organization_id;
    std::optional<std::string> device_name;
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
    std::optional<std::string> cloud_base_url;
};

// The websocket server this computer runs while it hosts sync.
// What the hosting computer's broadcast answers when no connection took the frame.
inline constexpr const char* kNoDeviceReceived = "No connected device received this change";
// What a follower's send answers when its queue to the host has no room.
inline constexpr const char* kSendQueueFull =
    "Not sent now: the queue to the computer hosting sync is full; the change is kept and sent later.";

// Why a frame did not go, for code that acts on it; `text` is the sentence
// people see. NoDeviceReceived, QueueFull and LinkClosed mean the link took
// nothing and the frame can wait for it; Refused is a fault of the frame or
// this computer's state.
enum class SendFailureKind { NotConnected, NoDeviceReceived, QueueFull, LinkClosed, Refused };
struct SendFailure {
    SendFailureKind kind = SendFailureKind::Refused;
    std::string text;
    // The code the interface words `text` by; kUncodedRefusal shows it as written.
    std::string code = std::string(core::kUncodedRefusal);

    SendFailure() = default;
    SendFailure(SendFailureKind k, std::string t) : kind(k), text(std::move(t)) {}
    // A failure in the words of a catalogued refusal, its code kept.
    SendFailure(SendFailureKind k, const core::CommandError& refusal)
        : kind(k), text(refusal.what()), code(refusal.code()) {}
};
// A send's failure thrown where callers expect a command error, with the
// failure's code; code that acts on it reads `failure.kind`, never the text.
struct SendFailed : core::CommandError {
    explicit SendFailed(SendFailure f) : core::CommandError(f.code, f.text), failure(std::move(f)) {}
    SendFailure failure;
};
// True for the kinds that say only that the link took nothing now.
inline bool waits_for_link(SendFailureKind kind) {
    return kind == SendFailureKind::NotConnected || kind == SendFailureKind::NoDeviceReceived ||
           kind == SendFailureKind::QueueFull || kind == SendFailureKind::LinkClosed;
}

class ServerHandle {
public:
    virtual ~ServerHandle() = default;
    // Ends the accept loop and every connection.
    virtual void stop() = 0;
    // Tells every connection to end (the followers reconnect); returns how many there were.
    virtual std::size_t request_reconnect() = 0;
    virtual std::vector<AdmissionRefusal> admission_refusals() const = 0;
    virtual std::vector<RemovalRefusal> removal_refusals() const = 0;
    // Sends one message to every connected device; the failure's text, or
    // none. Fails with kNoDeviceReceived when no device is connected.
    virtual std::optional<std::string> send_sync_message(const core::Json& message) = 0;
    // The same send, its failure as a value. A handle that cannot tell the
    // kinds apart reports every failure as Refused.
    virtual std::optional<SendFailure> send_frame(const core::Json& message) {
        auto text = send_sync_message(message);
        if (!text) return std::nullopt;
        return SendFailure{SendFailureKind::Refused, std::move(*text)};
    }
};

// The connection to the hosting computer while this computer follows.
class ClientHandle {
public:
    virtual ~ClientHandle() = default;
    virtual void stop() = 0;
    // Queues one message for the hosting device; the failure's text, or none.
    virtual std::optional<std::string> send_sync_message(const core::Json& message) = 0;
    // The same send, its failure as a value (see ServerHandle::send_frame).
    virtual std::optional<SendFailure> send_frame(const core::Json& message) {
        auto text = send_sync_message(message);
        if (!text) return std::nullopt;
        return SendFailure{SendFailureKind::Refused, std::move(*text)};
    }
};

class SyncPortHold;

struct Coordinator {
    std::optional<CoordinatorConfig> config;
    std::optional<std::string> pending_invite_code;
    SharedCoordinatorState state = std::make_shared<runtime::RwLock<CoordinatorState>>();
    std::optional<runtime::BroadcastSender<runtime::Unit>> shutdown;
    std::shared_ptr<ServerHandle> server;
    std::shared_ptr<ClientHandle> client;
    // The port `ws_port` names, held while sync runs (see SyncPortHold).
    std::shared_ptr<SyncPortHold> port_hold;
    bool running = false;
};
using SharedCoordinator = std::shared_ptr<runtime::RwLock<Coordinator>>;

struct CoordinatorSlot {
    SharedCoordinator coordinator = std::make_shared<runtime::RwLock<Coordinator>>();
    // The coordination loop's stop queue (capacity 1); dropping it ends the loop too.
    std::optional<runtime::QueueSender<runtime::Unit>> loop_stop;
};

// The shared state registered at process start; the slot always holds the
// one Coordinator of the process.
struct LocalSyncCoordinator {
    runtime::RwLock<CoordinatorSlot> slot;
};

// Called with no lock held each time a link to another computer opens: a
// follower's handshake with its host completes, or the host admits a
// follower. Work that waits for a link (the change log's delivery) is woken
// by it instead of looking again and again. Empty until such work sets it.
std::function<void()>& link_opened_hook();

}  // namespace talvenora::lan
