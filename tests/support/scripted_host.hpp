// A hosting computer driven line by line from a test: a plain websocket
// server (on 127.0.0.1 unless told otherwise) that accepts one follower at a
// time, keeps the upgrade request it received, and sends and reads whatever
// frames the test says.
// Every wait has a limit; nothing sleeps.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan/wire/messages.hpp"
#include "support/scripted_socket.hpp"

namespace talvenora::testing {

// The upgrade request a follower sent: its target and its header fields, in
// the order and spelling they arrived.
struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;

    // The first field of that name (names compare without regard to case);
    // empty when there is none.
    std::string field(std::string_view name) const;
};

class HostConnection : public ScriptedSocket {
public:
    HostConnection(std::unique_ptr<ScriptedStream> stream, UpgradeRequest request);

    const UpgradeRequest& request() const { return request_; }
    template <class T>
    std::optional<T> read_as(std::chrono::milliseconds limit = kWait) {
        const auto until = Clock::now() + limit;
        // Pings from the follower's timer may come first; they are skipped.
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = read(left);
            if (!m) return std::nullopt;
            if (std::holds_alternative<T>(*m)) return std::get<T>(*m);
            if (!std::holds_alternative<lan::wire::PingPayload>(*m)) return std::nullopt;
        }
    }

private:
    UpgradeRequest request_;
};

class ScriptedHost {
public:
    // Listens on a free port of the address `at` (a test in its own network
    // namespace may listen on every address, "0.0.0.0").
    explicit ScriptedHost(const std::string& at = "127.0.0.1");
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    std::uint16_t port() const;

    // The next follower, upgraded; none when none arrives within the limit.
    // Its connection runs on this host's io_context: the host outlives it.
    std::unique_ptr<HostConnection> accept(std::chrono::milliseconds limit = HostConnection::kWait);
    // Stops listening: connection attempts are refused from now on.
    void close();

private:
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace talvenora::testing
