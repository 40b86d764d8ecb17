// What the hosting computer does with each frame a follower sends after its
// handshake: opens or refuses it under the organization channel key, answers
// catch-up requests, takes in pulled pages and entity changes (applied one at
// a time and relayed in apply order), exports a sealed snapshot for a joining
// device, and serves and receives attachments.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/server_state.hpp"
#include "lan/net/state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan {

// The most attachment transfers one connection keeps unfinished, and the
// most bytes it keeps across them.
inline constexpr std::size_t kMaxAttachmentTransfers = 64;
inline constexpr std::uint64_t kMaxHeldAttachmentBytes = 268435456;
// A relayed attachment whose request or chunks have not moved for this long
// is forgotten; the asker's next pass asks again.
inline constexpr std::chrono::seconds kRelayedAttachmentIdle{60};
// The most attachments relayed at once.
inline constexpr std::size_t kMaxRelayedAttachments = 256;

// A snapshot request is answered at most once in 30 s per device.
inline constexpr std::chrono::seconds kSnapshotRequestInterval{30};
// A non-forced request for a follower's changes goes out at most once in 60 s.
inline constexpr std::chrono::seconds kSyncRequestInterval{60};

// Direction markers of the stuck-change table, never counted in a report.
inline constexpr const char* kCatchUpNotBuilt = "__catch_up_not_built__";
inline constexpr const char* kChangesNotPrepared = "__changes_not_prepared__";
// A change counts in a follower's report from its fifth failed pass on.
inline constexpr int kStuckThreshold = 5;

// One follower connection as the frame handler sees it. Filled by the
// connection at admission; the handler keeps the per-connection fields.
struct HostConnection {
    std::string device_id;
    std::string own_device_id;
    std::string org_hash;
    runtime::RwLock<ServerState>* state = nullptr;
    core::EventBus* events = nullptr;
    // This computer's own user and away flag, which the roster carries.
    SharedCoordinatorState presence;
    // Writes a text straight on this connection, after what it wrote before.
    std::function<void(std::string)> send;
    // From the handshake: the key a snapshot may be sealed to, and, for a
    // connection admitted by invite proof, the invitation and the proof text.
    std::optional<std::string> rekey_pubkey_b64;
    std::optional<std::string> invitation_code;
    std::optional<std::string> invite_proof_b64;

    // Kept between frames.
    std::optional<core::TimePoint> snapshot_requested_at;
    std::optional<AttachmentContext> attachments;
    std::set<std::string> requested_attachments;  // asked for on this connection
    std::map<std::string, wire::IncomingAttachment> transfers;
    // A relayed attachment chunk, sealed, that some askers' queues had no
    // room for: the connection reads nothing more from its device until it
    // has gone on (flush_relayed_chunk), so a fast source waits for a slow
    // asker instead of losing chunks.
    struct HeldChunk {
        std::string attachment_id;
        std::string text;
        std::vector<std::string> targets;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<HeldChunk> held_chunk;
    // A frame that may name a new attachment was handled: the connection's
    // attachment pass runs soon.
    bool attachment_pass_due = false;
};

// Handles one received text; none on success, else the failure text. A text
// starting "Client frame is encrypted with a stale org channel key" means
// the connection should end so the device rekeys.
std::optional<std::string> lan_server_handle_frame(HostConnection& connection, const std::string& text);

// Passes the held relayed chunk on to the askers whose queues have room now;
// true once none is held. An asker that stays full for kRelayedAttachmentIdle
// is told the attachment is not found, so that it drops its partial copy and
// asks again later.
bool flush_relayed_chunk(HostConnection& connection);

// When a connection ends: the relays it asked for forget it, and those whose
// source it was, or whose last device still to answer it was, end with a
// not-found answer to their askers, which drop what they received and ask
// again at their next pass.
void end_attachment_relays_of(HostConnection& connection);

// The attachment pass: asks the device for every attachment the local rows
// name and the store lacks, except those already arriving.
void request_missing_attachments(HostConnection& connection);

// The request for a follower's changes, or none while the 60 s throttle
// holds it back (it is then remembered and sent when the pull ends).
// The catch-up page last built for `device_id` when it answered this same
// request lately, or none; and keeping one just built (bounded: see
// ServerState::built_pages). A follower that dialled again before its page
// arrived asks the same again and gets the page already built. `log_position`
// is this computer's newest change-log position now (read before a build):
// a last page built at another position is not reused.
std::shared_ptr<const wire::SyncResponsePayload> built_page_for(runtime::RwLock<ServerState>& state,
                                                                const std::string& device_id,
                                                                const wire::SyncRequestPayload& request,
                                                                std::int64_t log_position);
void keep_built_page(runtime::RwLock<ServerState>& state, const std::string& device_id,
                     const wire::SyncRequestPayload& request, std::shared_ptr<const wire::SyncResponsePayload> page,
                     std::int64_t log_position);

std::optional<wire::SyncRequestPayload> next_sync_request_for(runtime::RwLock<ServerState>& state,
                                                              const std::string& device_id, bool force);

// Sends `request` to the connection's device, sealed when a key is held. On a
// failure the device's throttle entry is dropped so the next ask is not held
// back; the connection goes on either way.
void request_peer_changes(HostConnection& connection, const wire::SyncRequestPayload& request);

// Judges and applies one page pulled from `sender`; the follow-up request, or none.
std::optional<wire::SyncRequestPayload> handle_pulled_changes(const wire::SyncResponsePayload& page,
                                                              HostConnection& connection);

// A follower's FieldChange, EntitySync, EntityDelete or EntityRestore.
void handle_follower_entity_frame(const wire::SyncMessage& frame, HostConnection& connection);

// Tells the follower how many of its changes are still stuck here, per type.
void send_undelivered_report(runtime::RwLock<ServerState>& state, const std::string& org_hash,
                             const std::string& device_id);

}  // namespace talvenora::lan
