// The hosting computer's websocket server: one connection per follower, each
// challenged, admitted, acknowledged and registered, then relaying frames
// until something ends it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/net/server_state.hpp"
#include "lan/net/state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::lan {

struct ServerConfig {
    std::string own_device_id;
    std::string org_hash;
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (tests)
    SharedServerState state;
    // Limits of the websocket upgrade and of the wait for the handshake, and
    // of the whole time from acceptance to the handshake's arrival: a real
    // one takes milliseconds, so a connection that has sent none by then is
    // closed.
    std::chrono::milliseconds upgrade_limit{10000};
    std::chrono::milliseconds handshake_limit{10000};
    std::chrono::milliseconds unproven_limit{4000};
    // Connections that have not completed their handshake, at once: in all
    // and from one source address. A newcomer past either budget closes the
    // oldest waiting connection of that budget. Of the slots,
    // `reserved_for_admitted` are kept for addresses that devices were
    // admitted from while this server ran; other addresses share the rest.
    std::size_t max_unadmitted = 32;
    std::size_t max_unadmitted_per_source = 8;
    std::size_t reserved_for_admitted = 8;
    // The process's runtime: sockets and timers on its io_context, blocking
    // work on its worker pool. Required.
    runtime::Runtime* runtime = nullptr;
    // This computer's device secret, with which its acks prove its directory
    // key to followers; none: no device proof.
    std::function<std::optional<crypto::Key32>()> device_secret;
    // The coordinator state whose user and away flag this computer's roster
    // entry carries; none for a bare server.
    SharedCoordinatorState presence;
    // How often the roster goes to every connection (the first at once); 0:
    // only the roster of each registration goes out.
    std::chrono::milliseconds roster_interval{10000};
    // How often each connection asks its device for the attachments this
    // computer lacks (the first at once); 0: never.
    std::chrono::milliseconds attachment_interval{20000};
    // While a connection's lane works on one of its device's frames (a page
    // being built, a snapshot, a seal), its strand sends the device a
    // websocket ping this often: the device hears the host alive, however
    // long the job takes, without the frames' order changing.
    std::chrono::milliseconds keep_alive{500};
    // Where what this computer applies from its followers is announced
    // ("sync://data-updated", the chat events), as a follower announces what
    // it receives; none for a bare server.
    core::EventBus* events = nullptr;
    // At stop, how long the server waits for what its queues hold to reach
    // the connected followers before it closes their connections; 0: it
    // closes them at once.
    std::chrono::milliseconds stop_drain{1000};
    // At stop, how long the server waits for its handlers still pending on
    // the io_context and its jobs on the worker pool (a frame being applied).
    std::chrono::milliseconds stop_wait{30000};
};

class LanServer : public ServerHandle, public std::enable_shared_from_this<LanServer> {
public:
    // Binds and starts accepting; throws std::runtime_error with the bind's failure.
    static std::shared_ptr<LanServer> start(ServerConfig config);
    ~LanServer() override;  // NOLINT(bugprone-exception-escape): see the definition

    std::uint16_t port() const;
    const SharedServerState& state() const;

    void stop() override;
    std::size_t request_reconnect() override;
    std::vector<AdmissionRefusal> admission_refusals() const override;
    std::vector<RemovalRefusal> removal_refusals() const override;
    // This computer's own frames: chat envelopes and room keys take the
    // routes a follower's take; every other frame is broadcast.
    std::optional<std::string> send_sync_message(const core::Json& message) override;
    std::optional<SendFailure> send_frame(const core::Json& message) override;
    // send_frame for a frame already read: this computer's own chat frames
    // take the chat's routes (its queues for computers away), anything else is
    // broadcast. `receipt` is told written once a connection has written the
    // broadcast out, or once the chat's routes have taken the frame.
    std::optional<SendFailure> send_message(const wire::SyncMessage& message, SharedReceipt receipt = nullptr);
    // Seals `message` and sends it to every connection. Refuses entity data
    // before the organization channel key exists and a frame that fails to
    // seal; fails as NoDeviceReceived when no connection took it. `receipt`
    // is told written once any connection has written the frame out.
    std::optional<SendFailure> broadcast_frame(const wire::SyncMessage& message, SharedReceipt receipt = nullptr);

    struct Impl;

private:
    explicit LanServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The leader pool's size: the server's connections and its applies share it.
inline constexpr std::size_t kLeaderPoolConnections = 10;

// The coordination loop's server start: this computer's server for the
// coordinator's organization on `port`, bound on 0.0.0.0, on the runtime of
// the application's states, with a leader pool on the open database. Throws
// ServerStartDeferred while another organization's database is open, and
// std::runtime_error "LAN sync is not available in this process" (no
// runtime), "Failed to bind WebSocket server: <e>" or "Failed to open leader
// DB pool: <e>".
std::shared_ptr<ServerHandle> start_hosting_server(const CoordinatorConfig& config,
                                                   const SharedCoordinatorState& coordinator_state, std::uint16_t port);

// Puts `frame` on the directed queue of each target device, once per device
// however often it is listed; returns the targets it could not reach (not
// registered, no queue, queue full or gone), each once, in target order. A
// full or closed queue is logged; a device not connected is not.
std::vector<std::string> send_directed_frame(runtime::RwLock<ServerState>& state,
                                             const std::vector<std::string>& targets, const std::string& frame);
// The same for a message, sealed as `prepare_outgoing_frame` does; a frame
// that may not go out is dropped with a log line and every target returned.
std::vector<std::string> send_directed_frame(runtime::RwLock<ServerState>& state, const std::string& org_hash,
                                             const std::vector<std::string>& targets, const wire::SyncMessage& message);

// The text that goes on the wire for `message`: sealed into an `Encrypted`
// frame when the organization channel key exists, as it is otherwise. Throws
// std::runtime_error "refusing to send patient data before the org channel
// key is established" (entity data without a key) or "refusing to send
// unencrypted (encrypt failed): <e>".
std::string prepare_outgoing_frame(const wire::SyncMessage& message, const std::string& org_hash);

// Sends `frame` to every connection through the relay channel; the number of
// connections it reached. `receipt` goes with it (see ServerState::relay).
std::size_t relay_frame(runtime::RwLock<ServerState>& state, const std::string& frame, SharedReceipt receipt = nullptr);
// The relay's text for `message`, sealed as `prepare_outgoing_frame` does;
// none, with a log line, when it may not go out.
std::optional<std::string> relay_text(const wire::SyncMessage& message, const std::string& org_hash);
// `relay_text` then the relay; a frame that may not go out is dropped.
void relay_frame(runtime::RwLock<ServerState>& state, const std::string& org_hash, const wire::SyncMessage& message);

// Sends a `PeerRoster` to every connection: one entry per registered device,
// then this computer's own entry, always last, as the leader, with the user
// and away flag of `presence` (none without one). A roster that cannot be
// sealed is dropped with a log line.
// The same entries fill the user and away flag of the peers this computer
// already knows, as a follower takes them from the roster it receives.
void broadcast_peer_roster(const std::string& own_device_id, const std::string& org_hash,
                           runtime::RwLock<ServerState>& state, const SharedCoordinatorState& presence);

// A connection records its device's user only once this computer holds that
// device's key verified, which for a joiner comes after its admission. Fills
// the user of every connection whose key is verified now; true when one
// changed, so the caller sends the roster again.
bool refresh_connection_users(runtime::RwLock<ServerState>& state);

}  // namespace talvenora::lan
