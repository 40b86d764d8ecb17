// The bridge: a loopback HTTP + WebSocket server through which the interface
// reaches the core (assets, commands, events). Only this machine, only the
// holder of the per-launch token, only the bridge's own origin. The interface
// takes the token from the launch URL into its origin's local storage and
// sends it as the X-Talvenora-Token header, and on its events socket as the
// subprotocol "talvenora-token.<token>" beside "talvenora-events". Without
// the token only the interface's own files are served.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "core/events.hpp"

namespace talvenora::app {

struct BridgeOptions {
    // The loopback address served: one of 127.0.0.0/8 of the program's own
    // (kept per data folder), so that the interface's origin, and with it
    // its web storage, is no other local server's. The address is no secret
    // (any local user may read it and listen on another of its ports), so
    // nothing that opens the bridge is kept where a browser would send it
    // to another port: the page keeps the token in its origin's storage.
    // 127.0.0.1 also answers to "localhost".
    std::string host = "127.0.0.1";
    // 0 takes any free port; otherwise the port is tried first and a free one
    // taken when it is busy.
    std::uint16_t port = 0;
    // Cloud API host and the maker's domain, for the content security policy.
    std::string api_host = "api.quillfen.com";
    std::string maker_domain = "quillfen.com";
    // How long stop() waits for the connections still answering a command.
    std::chrono::milliseconds stop_wait{10000};
    // The largest request body read for most commands; a larger one is
    // answered 413 with an error text. The few commands that carry files,
    // pictures, exports or logs allow more (upload_document 401 MiB,
    // store_dental_image 144 MiB, write_text_file_to_path 64 MiB,
    // save_app_logs 16 MiB, save_branding 4 MiB). The limit is chosen from
    // the request's head, before any of the body is read; the arguments a
    // body parses into may cost a small multiple of the body.
    std::size_t max_body = std::size_t{1024} * 1024;
    // Connections served at once. Beyond it a new connection takes the place
    // of the oldest one that has not shown the token; the page's own are kept.
    std::size_t max_connections = 256;
    // How long a request's head may take to arrive on a new connection, and
    // how long a connection that has shown the token may wait idle for its
    // next request; then it is closed.
    std::chrono::milliseconds head_timeout{10000};
    std::chrono::milliseconds idle_timeout{60000};
    // How long a body may take to arrive, and an answer to be taken; and how
    // long a body may pause between its bytes before it is cut. The page and
    // the core share this machine, so a real body never pauses for seconds.
    std::chrono::milliseconds body_idle_timeout{3000};
    std::chrono::milliseconds body_timeout{300000};
    // What a body holding a share of the large-body budget must average,
    // in bytes a second, once its first idle time has passed: one that
    // trickles in is cut as one that stalls is, and gives its share back.
    std::size_t large_body_floor_rate = std::size_t{1024} * 1024;
};

// Framework plugin commands ("plugin:<plugin>|<command>"): answers the call, or
// nothing when the capability table does not admit it (the bridge then refuses).
using PluginHandler = std::function<std::optional<core::Answer>(const std::string& name, const core::Payload& payload)>;

class Bridge {
public:
    Bridge(Dispatcher& dispatcher, core::EventBus& events, BridgeOptions options);
    ~Bridge();  // NOLINT(bugprone-exception-escape): see the definition

    void set_plugin_handler(PluginHandler handler);

    // Binds the host and starts serving; when the host cannot be bound at all,
    // 127.0.0.1 is served instead (a line on standard error says so). Throws
    // when no port can be bound.
    void start();
    void stop();

    std::uint16_t port() const;
    // http://<host>:<port>/?token=<token>: answered with the interface, which
    // moves the token from its address into the origin's storage.
    std::string launch_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::app
