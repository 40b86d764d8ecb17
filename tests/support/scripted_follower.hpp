// A follower driven line by line from a test: a plain websocket client on
// 127.0.0.1 that speaks the sync frames with its own keys and none of the
// process's caches. Every wait has a limit; nothing sleeps.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "lan/wire/messages.hpp"
#include "support/scripted_socket.hpp"

namespace talvenora::testing {

// Owns the follower's io_context, built before the socket that runs on it.
struct FollowerIo {
    boost::asio::io_context io;
};

class ScriptedFollower : private FollowerIo, public ScriptedSocket {
public:
    // Connects from `source` (an address of 127.0.0.0/8) when one is given.
    explicit ScriptedFollower(std::uint16_t port, const std::string& source = {})
        : ScriptedSocket(FollowerIo::io, Stream(FollowerIo::io)) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        if (!source.empty()) {
            auto& socket = boost::beast::get_lowest_layer(ws_).socket();
            socket.open(asio::ip::tcp::v4());
            socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
        }
        boost::beast::get_lowest_layer(ws_).connect(at);
        ws_.read_message_max(64u * 1024 * 1024);
        ws_.handshake("127.0.0.1", "/");
    }

    template <class T>
    std::optional<T> read_as(std::chrono::milliseconds limit = kWait) {
        auto m = read(limit);
        if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
        return std::get<T>(*m);
    }
};

}  // namespace talvenora::testing
