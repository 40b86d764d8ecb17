// The bridge: a loopback HTTP + WebSocket server through which the interface
// reaches the core (assets, commands, events). Only this machine, only the
// holder of the per-launch token, only the bridge's own origin.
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
    // 0 takes any free port; otherwise the port is tried first and a free one
    // taken when it is busy.
    std::uint16_t port = 0;
    // Cloud API host and the maker's domain, for the content security policy.
    std::string api_host = "api.quillfen.com";
    std::string maker_domain = "quillfen.com";
    // How long stop() waits for the connections still answering a command.
    std::chrono::milliseconds stop_wait{10000};
    // The largest request body read; a larger one is answered 413 with an error text.
    std::size_t max_body = 128 * 1024 * 1024;
};

// Framework plugin commands ("plugin:<plugin>|<command>"): answers the call, or
// nothing when the capability table does not admit it (the bridge then refuses).
using PluginHandler = std::function<std::optional<core::Answer>(const std::string& name, const core::Payload& payload)>;

class Bridge {
public:
    Bridge(Dispatcher& dispatcher, core::EventBus& events, BridgeOptions options);
    ~Bridge();

    void set_plugin_handler(PluginHandler handler);

    // Binds 127.0.0.1 and starts serving; throws when no port can be bound.
    void start();
    void stop();

    std::uint16_t port() const;
    // http://127.0.0.1:<port>/?token=<token>
    std::string launch_url() const;
    std::string content_security_policy() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::app
