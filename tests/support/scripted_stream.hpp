// The websocket under a scripted socket, for the helpers' own sources only:
// tests include scripted_socket.hpp, scripted_host.hpp or
// scripted_follower.hpp, which declare no Beast type.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

namespace talvenora::testing {

struct ScriptedStream {
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    // A follower's connection, on an io_context of its own.
    ScriptedStream() : own_io_(std::make_unique<boost::asio::io_context>()), io_(*own_io_), ws(io_) {}
    // A connection accepted by a host, on the host's io_context.
    ScriptedStream(boost::asio::io_context& io, Stream stream) : io_(io), ws(std::move(stream)) {}

    boost::asio::io_context& io() { return io_; }

private:
    // Built before the stream that runs on it and destroyed after it.
    std::unique_ptr<boost::asio::io_context> own_io_;
    boost::asio::io_context& io_;

public:
    Stream ws;
};

}  // namespace talvenora::testing
