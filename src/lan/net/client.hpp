// The follower's side of LAN sync: one websocket connection to the computer
// that hosts sync, reopened with back-off whenever it ends, and the session
// that runs over each connection (admission, the channel key, catch-up, and
// the frames in both directions).
//
// Everything of one link runs on the link's own thread, so frames reach the
// inbound handler in the order they arrived.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/cipher.hpp"
#include "lan/net/client_transfer.hpp"
#include "lan/net/state.hpp"
#include "lan/net/write_receipt.hpp"
#include "lan/wire/messages.hpp"
#include "runtime/channels.hpp"
#include "runtime/rw_lock.hpp"

namespace talvenora::runtime {
class Runtime;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

enum class LinkPhase { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

// Shared by the connection loop, its session and the coordinator.
struct FollowerLinkState {
    LinkPhase phase = LinkPhase::Idle;
    std::optional<std::string> leader_device_id;
    std::int64_t catch_up_version = 0;
    bool onboarded = false;
    // The session's frame loop runs without the practice's channel key (a
    // computer that just joined, before the key sealed with its snapshot is
    // taken): an entity-data frame queued now could not be sealed and would
    // be dropped, so senders keep such changes in the change log meanwhile.
    bool loop_without_key = false;
    std::optional<crypto::Key32> device_secret;  // a copy, when the coordinator gave one
    // A chunk ending a room's chat history answer for this device came on
    // this link: a history request it carried was answered.
    bool history_answered = false;
};
using SharedLinkState = std::shared_ptr<runtime::RwLock<FollowerLinkState>>;

inline constexpr std::size_t kOutgoingQueueCapacity = 100;

// A frame on its way to the host, with the receipt its sender wants told
// (none when the sender does not ask).
struct OutgoingFrame {
    wire::SyncMessage frame;
    SharedReceipt receipt;
};
inline constexpr std::size_t kLargestFrame = std::size_t{64} * 1024 * 1024;
inline constexpr std::size_t kMaxFollowerRemovalRefusals = 10;

// Receives, in arrival order and one at a time on the link's lane (a worker
// of the runtime's pool), every frame the session does not handle itself.
using InboundHandler = std::function<void(wire::SyncMessage)>;
// The first catch-up request after admission, from the leader's id and its
// current version.
using CatchUpPlanner =
    std::function<wire::SyncRequestPayload(const std::string& leader_device_id, std::int64_t leader_version)>;

// What the data layer plugs into every follower link it starts; each unset
// slot has a plain default (frames dropped with a line, catch-up from 0).
struct FollowerSlots {
    std::function<InboundHandler(const std::shared_ptr<db::Pool>&, const std::string& org_hash)> make_inbound;
    std::function<CatchUpPlanner(const std::shared_ptr<db::Pool>&)> make_catch_up;
};
FollowerSlots& follower_slots();

// The back-off wait, in milliseconds, before attempt `attempt` (1 for the
// first wait): 1 s doubling up to 5 min, times 0.75..1.25 from `random`'s
// top 53 bits, at least 250 ms.
std::uint64_t reconnect_wait_ms(std::uint32_t attempt, std::uint64_t random);

// Whether a computer the host refused as revoked stops trying before attempt
// `attempt`: it waits out the doubling waits once each, the longest (5 min)
// included, and the refusal after that leaves it parked until a person
// starts sync again (LeaderClient::retry_now).
bool revoked_retries_over(std::uint32_t attempt);

struct FollowerConfig {
    // The process's runtime: the link's socket and timers on its io_context,
    // its blocking work on its worker pool. Required.
    runtime::Runtime* runtime = nullptr;
    std::string leader_address;
    std::uint16_t leader_port = 0;
    // The computer the election named host, whose announcement gave the
    // address above ("" when the link was started otherwise).
    std::string leader_id;
    std::string device_id;
    std::string org_hash;
    std::optional<std::string> device_name;
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
    std::optional<std::string> invite_code;
    std::shared_ptr<db::Pool> pool;
    bool close_pool_on_stop = false;  // the link opened the pool for itself
    SharedCoordinatorState coordinator_state;
    SharedLinkState link = std::make_shared<runtime::RwLock<FollowerLinkState>>();
    InboundHandler inbound;   // unset: entity data is logged and dropped
    CatchUpPlanner catch_up;  // unset: from version 0
    // This device's X25519 secret, for the device-key proof; none without one.
    std::function<std::optional<crypto::Key32>()> device_secret;

    std::chrono::milliseconds connect_limit{10000};
    std::chrono::milliseconds challenge_limit{10000};
    std::chrono::milliseconds ack_limit{10000};
    // A ping goes every `ping_interval`; a host heard from (any frame) less
    // often than `silence_limit` is taken for gone: the link ends and is
    // dialled again at once, with `probe_limit` for the connection and the
    // host's challenge. When that dial does not reach the host (refused, or
    // no challenge in time) the host is lost (note_host_lost) and the
    // election replaces it. A host that answers, even with a refusal, is not.
    // Checked at each ping: a host stopped or cut off is noticed 2 to 2.5 s
    // after it was last heard, so that another takes over within seconds.
    std::chrono::milliseconds ping_interval{500};
    std::chrono::milliseconds silence_limit{2000};
    std::chrono::milliseconds probe_limit{1500};
    // A new link's first dials that find no server listening yet (a host
    // just elected starts it within moments) wait this long instead of the
    // back-off, at most `quick_dials` times; 0 keeps the back-off throughout.
    std::chrono::milliseconds quick_dial_wait{200};
    std::uint32_t quick_dials = 0;
    // After those, a new link's dials that still find nothing listening wait
    // at most `refused_dial_wait`, at most `refused_dials` times: the computer
    // elected may start hosting only once it too has given up the old host
    // (its peer time-out), and a follower that backed off ever longer
    // meanwhile would reach it many seconds late.
    std::chrono::milliseconds refused_dial_wait{1000};
    std::uint32_t refused_dials = 0;
    // The longest a sender waits for room while connected: short, since the
    // sender is a worker that commands also need.
    std::chrono::milliseconds send_limit{500};
    // How often missing attachments are asked for (the first pass runs as
    // the frame loop starts), and the attachment bytes held at most across
    // the transfers of one connection.
    std::chrono::milliseconds attachment_interval{15000};
    // A joiner whose snapshot request the host turned away for coming too
    // soon after an earlier one (a join cut short and dialled again) asks
    // again on the same connection after this long: a little over the
    // host's own interval between requests.
    std::chrono::milliseconds snapshot_retry_after{31000};
    std::uint64_t attachment_bytes_in_flight = kAttachmentBytesInFlight;
    // How long stop() waits for the link's handlers and jobs still pending
    // (a frame being applied, the last queued frames being written).
    std::chrono::milliseconds stop_wait{30000};
    // The back-off's random source and clock: `wait` calls its second
    // argument once the wait has passed (from any thread). Defaults: a
    // seeded 64-bit generator and a timer.
    std::function<std::uint64_t()> random;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> wait;
};

// The follower connection loop with its queues: a ClientHandle for the
// coordinator.
class LeaderClient : public ClientHandle {
public:
    static std::shared_ptr<LeaderClient> start(FollowerConfig config);
    ~LeaderClient() override;  // NOLINT(bugprone-exception-escape): see the definition

    // Ends the loop (and a running session) and waits for its handlers and
    // jobs still pending.
    void stop() override;
    std::optional<std::string> send_sync_message(const core::Json& message) override;
    // A loop waiting out its back-off, or parked after the revoked device's
    // last refused try (see revoked_retries_over), tries again now, its
    // back-off from the start; a loop connecting or connected goes on as it
    // is.
    void retry_now();
    // Rows naming attachments were applied here: the connected session asks
    // for the files this computer lacks now, not at its next pass.
    void ask_for_attachments_now();

    std::optional<SendFailure> send_frame(const core::Json& message) override;

    // Queues a frame for the leader, waiting at most `limit` for room (the
    // caller holds no lock); fails as QueueFull or LinkClosed. `receipt` is
    // told written once a session has written the frame out; a frame still
    // queued when the link stops goes unwritten.
    std::optional<SendFailure> queue(wire::SyncMessage frame, std::chrono::milliseconds limit,
                                     SharedReceipt receipt = nullptr);
    // The senders' road: while connected waits at most send_limit() for
    // room, otherwise answers at once (a reconnecting link drains nothing).
    std::optional<SendFailure> offer(wire::SyncMessage frame, SharedReceipt receipt = nullptr);
    std::chrono::milliseconds send_limit() const;
    const SharedLinkState& link() const;

    struct Impl;

private:
    explicit LeaderClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Puts the frame on a follower's queue, waiting for room; "Failed to queue
// message: channel closed" when the loop is gone.
std::optional<std::string> queue_outgoing_frame(runtime::QueueSender<wire::SyncMessage>& sender,
                                                wire::SyncMessage frame);

// The coordinator's sends. Each copies the links out under a read lock of
// the coordinator and sends with no lock held; a configured coordinator first
// checks that the open database is its organization's. Follower sends go
// through LeaderClient::offer. The failure's text, or none.
std::optional<std::string> send_sync_message(runtime::RwLock<Coordinator>& coordinator,
                                             const wire::SyncMessage& message);
// send_sync_message with its failure as a value. A frame the link took tells
// `receipt` whether it was written out (see WriteReceipt); a link that cannot
// tell counts it written once taken.
std::optional<SendFailure> send_frame(runtime::RwLock<Coordinator>& coordinator, const wire::SyncMessage& message,
                                      SharedReceipt receipt = nullptr);
std::optional<std::string> send_chat_envelope(runtime::RwLock<Coordinator>& coordinator,
                                              wire::ChatEnvelopePayload envelope);
std::optional<std::string> send_room_key_frame(runtime::RwLock<Coordinator>& coordinator,
                                               wire::ChatRoomKeyPayload frame);

// Sends a chat request or room-key reply through the coordinator's current
// link, with no organization check: broadcast while hosting, offered to the
// hosting computer's queue while following, dropped without a line with
// neither. The failure or none; a host with no follower connected, or a
// computer with no link, answers none, or NoDeviceReceived when
// `report_unreached` asks to know.
std::optional<SendFailure> reply_room_key(runtime::RwLock<Coordinator>& coordinator, const wire::SyncMessage& frame,
                                          bool report_unreached = false);

// True only when an organization database is open and belongs to `organization_id`.
bool open_database_matches_org(const core::SharedStates& states, const std::string& organization_id);

// Records a removal refusal: an earlier one for the same pair gives way, at
// most 10 are kept, oldest dropped first.
void record_removal_refusal(CoordinatorState& state, RemovalRefusal refusal);

// The start-client service of the coordination loop: a LeaderClient for
// `leader` with the coordinator's configuration, invite code and state.
std::shared_ptr<ClientHandle> start_leader_client(const Coordinator& coordinator, const CoordinatorConfig& config,
                                                  const DiscoveredPeer& leader);

}  // namespace talvenora::lan
