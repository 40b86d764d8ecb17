// A follower driven line by line from a test: a plain websocket client on
// 127.0.0.1 that speaks the sync frames with its own keys and none of the
// process's caches. Every wait has a limit; nothing sleeps.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lan/wire/messages.hpp"
#include "support/scripted_socket.hpp"

namespace talvenora::testing {

class ScriptedFollower : public ScriptedSocket {
public:
    // Connects from `source` (an address of 127.0.0.0/8) when one is given.
    explicit ScriptedFollower(std::uint16_t port, const std::string& source = {});

    template <class T>
    std::optional<T> read_as(std::chrono::milliseconds limit = kWait) {
        auto m = read(limit);
        if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
        return std::get<T>(*m);
    }
};

}  // namespace talvenora::testing
