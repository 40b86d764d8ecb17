// Starting and stopping LAN sync on this computer, and the coordination loop
// that turns the election's outcome into a running server or client.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "lan/net/state.hpp"

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::lan {

inline constexpr std::uint16_t kFirstSyncPort = 41235;
inline constexpr std::uint16_t kLastSyncPort = 41300;

struct StartRequest {
    std::string device_id;
    std::string organization_id;
    std::optional<std::string> device_name;
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
};

// The body of "local_sync_start". Throws core::CommandError "Coordinator is
// already running" (same organization) or "No available port for WebSocket
// server"; a start for another organization stops the running one first.
void start_coordinator(core::SharedStates& states, core::EventBus* events, const StartRequest& request);

// A server and a client taken out of the Coordinator, to be stopped once the
// caller holds no lock of the slot or the Coordinator: stopping waits for
// their threads, which may read the Coordinator while they end (a chat
// reply, this device's id), so stopping them under its lock could wait for
// ever. Stops them when destroyed if `finish` was not called.
class StoppedLinks {
public:
    StoppedLinks() = default;
    StoppedLinks(std::shared_ptr<ServerHandle> server, std::shared_ptr<ClientHandle> client)
        : server_(std::move(server)), client_(std::move(client)) {}
    StoppedLinks(StoppedLinks&&) noexcept = default;
    StoppedLinks& operator=(StoppedLinks&& other) noexcept {
        finish();
        server_ = std::move(other.server_);
        client_ = std::move(other.client_);
        return *this;
    }
    StoppedLinks(const StoppedLinks&) = delete;
    StoppedLinks& operator=(const StoppedLinks&) = delete;
    ~StoppedLinks() { finish(); }
    // Takes the Coordinator's server and client; the caller holds its write lock.
    static StoppedLinks take(Coordinator& coordinator) {
        return StoppedLinks(std::exchange(coordinator.server, nullptr), std::exchange(coordinator.client, nullptr));
    }
    void finish() {
        if (auto server = std::exchange(server_, nullptr)) server->stop();
        if (auto client = std::exchange(client_, nullptr)) client->stop();
    }

private:
    std::shared_ptr<ServerHandle> server_;
    std::shared_ptr<ClientHandle> client_;
};

// Stops whatever the coordinator runs; the slot is write-locked by the
// caller, who lets go of it before it finishes the returned links. Never
// fails; stopping a stopped coordinator resets its state again.
[[nodiscard]] StoppedLinks stop_coordinator(CoordinatorSlot& slot);
// Stops the coordinator under the slot's lock and waits for its links after.
void stop_coordinator(LocalSyncCoordinator& owner);

// Whether a change sent now would reach another computer: this computer
// hosts sync with at least one follower connected, or its connection to the
// hosting computer is up. False while stopped, joining or reconnecting.
// Takes the coordinator's locks only, so it may be asked often.
bool coordinator_link_up(runtime::RwLock<Coordinator>& coordinator);

// The election's verdict for this computer; false when stopped.
bool coordinator_is_leader(const CoordinatorSlot& slot);
// The configured device id, or this computer's own before any start.
std::string sync_device_id(LocalSyncCoordinator& coordinator);

// Thrown by `LoopServices::start_server` when the server cannot start for a
// reason that may pass by itself (another organization's database is open):
// the loop logs the text and tries again at its next pass, without recording
// the new role.
struct ServerStartDeferred : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the coordination loop starts when this computer's role changes. The
// server and the client are built elsewhere and set at process start; until
// they are set the loop records the role and starts nothing.
struct LoopServices {
    // Starts the websocket server on `port` for `config`'s organization. The
    // loop holds the Coordinator's write lock meanwhile: the server reads the
    // coordinator state it is handed and never the Coordinator. Returns the
    // handle, or throws ServerStartDeferred, or throws with the failure's text.
    std::function<std::shared_ptr<ServerHandle>(const CoordinatorConfig&, const SharedCoordinatorState&,
                                                std::uint16_t port)>
        start_server;
    // Connects to `leader`; returns the client's handle, or throws. It is
    // given the coordinator the pass holds locked (its state and invite code).
    std::function<std::shared_ptr<ClientHandle>(const Coordinator&, const CoordinatorConfig&,
                                                const DiscoveredPeer& leader)>
        start_client;
};
LoopServices& loop_services();

// The ports the sync server may take: 41235..41300, or the range that
// TALVENORA_LAN_SYNC_PORTS names as "FIRST-LAST" (tests, so that cores of
// tests run side by side never take each other's ports). Read at each call;
// a value that is not such a range (FIRST above LAST, a zero, anything else)
// leaves the default.
struct SyncPortRange {
    std::uint16_t first = kFirstSyncPort;
    std::uint16_t last = kLastSyncPort;
    bool operator==(const SyncPortRange&) const = default;
};
SyncPortRange sync_port_range();

// A sync port this computer holds for as long as its sync runs, so that no
// other core on this machine (several computers played on one machine, or a
// second program instance) takes it for its own while this one announces it:
// a socket bound on 0.0.0.0 that does not listen (a connection to it is
// refused until the server listens there). Freed when the last owner lets go.
class SyncPortHold {
public:
    // The port held, or none when something on this machine holds it already.
    static std::shared_ptr<SyncPortHold> take(std::uint16_t port);
    ~SyncPortHold();
    SyncPortHold(const SyncPortHold&) = delete;
    SyncPortHold& operator=(const SyncPortHold&) = delete;
    std::uint16_t port() const { return port_; }

private:
    struct Socket;
    SyncPortHold(std::unique_ptr<Socket> socket, std::uint16_t port);
    std::unique_ptr<Socket> socket_;
    std::uint16_t port_;
};

// Holds the first port of the sync range that nothing on this machine holds;
// none when every one is taken. On a network of one core per computer this
// is the first port of the range, as the practice's computers expect.
std::shared_ptr<SyncPortHold> hold_sync_port();
// The same, starting after `port` and going round the range; `port` itself is
// tried last.
std::shared_ptr<SyncPortHold> hold_sync_port_after(std::uint16_t port);

// Server starts that fail in a row, while leading, before the server moves to
// the next free port.
inline constexpr int kServerFailuresBeforePortMove = 3;
// The open invitations (the newest) whose proofs this computer announces.
inline constexpr std::size_t kAnnouncedInvitations = 16;
// How long after its date an invitation is still announced, so that its
// joiner is refused with the reason instead of finding no host.
inline constexpr std::chrono::hours kExpiredInvitationAnnounced{24 * 7};
// A running loop reads its authority again every this many passes while
// nothing changes (6 s at the usual 2 s tick).
inline constexpr int kAuthorityRefreshPasses = 3;

}  // namespace talvenora::lan
