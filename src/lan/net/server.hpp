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

namespace talvenora::lan {

struct ServerConfig {
    std::string own_device_id;
    std::string org_hash;
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (tests)
    SharedServerState state;
    // Limits of the websocket upgrade and of the wait for the handshake.
    std::chrono::milliseconds upgrade_limit{10000};
    std::chrono::milliseconds handshake_limit{10000};
    std::size_t threads = 2;
    // This computer's device secret, with which its acks prove its directory
    // key to followers; none: no device proof.
    std::function<std::optional<crypto::Key32>()> device_secret;
};

class LanServer : public ServerHandle, public std::enable_shared_from_this<LanServer> {
public:
    // Binds and starts accepting; throws std::runtime_error with the bind's failure.
    static std::shared_ptr<LanServer> start(ServerConfig config);
    ~LanServer() override;

    std::uint16_t port() const;
    const SharedServerState& state() const;

    void stop() override;
    std::size_t request_reconnect() override;
    std::vector<AdmissionRefusal> admission_refusals() const override;
    std::vector<RemovalRefusal> removal_refusals() const override;
    std::optional<std::string> send_sync_message(const core::Json& message) override;

    struct Impl;

private:
    explicit LanServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Puts `frame` on the directed queue of each target device; returns the
// targets it could not reach (not registered, no queue, queue full or gone).
std::vector<std::string> send_directed_frame(runtime::RwLock<ServerState>& state,
                                             const std::vector<std::string>& targets, const std::string& frame);

// The text that goes on the wire for `message`: entity data sealed with the
// organization channel key. Throws std::runtime_error when sealing is needed
// and impossible.
std::string prepare_outgoing_frame(const wire::SyncMessage& message, const std::string& org_hash);

// Sends `frame` to every connection through the relay channel; the number of
// connections it reached.
std::size_t relay_frame(runtime::RwLock<ServerState>& state, const std::string& frame);

}  // namespace talvenora::lan
