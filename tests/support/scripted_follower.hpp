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

namespace talvenora::testing {

class ScriptedFollower {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWait{20};

    explicit ScriptedFollower(std::uint16_t port) : ws_(io_) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        boost::beast::get_lowest_layer(ws_).connect(at);
        ws_.read_message_max(64u * 1024 * 1024);
        ws_.handshake("127.0.0.1", "/");
    }
    ~ScriptedFollower() { close(); }

    // The next text frame read whole; none when the connection ends or the limit passes.
    std::optional<std::string> read_text(std::chrono::milliseconds limit = kWait) {
        if (closed_) return std::nullopt;
        boost::beast::flat_buffer buffer;
        std::optional<boost::beast::error_code> result;
        ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!result) {
            close();
            io_.restart();
            io_.run_for(std::chrono::seconds(5));
            return std::nullopt;
        }
        if (*result) {
            closed_ = true;
            return std::nullopt;
        }
        return boost::beast::buffers_to_string(buffer.data());
    }
    std::optional<lan::wire::SyncMessage> read(std::chrono::milliseconds limit = kWait) {
        auto text = read_text(limit);
        if (!text) return std::nullopt;
        return lan::wire::parse_sync_message(*text);
    }
    template <class T>
    std::optional<T> read_as(std::chrono::milliseconds limit = kWait) {
        auto m = read(limit);
        if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
        return std::get<T>(*m);
    }
    // True when the hosting side ends the connection within the limit
    // (frames still arriving are read and dropped).
    bool ended_within(std::chrono::milliseconds limit = kWait) {
        const auto until = Clock::now() + limit;
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            if (!read_text(left) && !closed_) return false;
        }
        return true;
    }

    void send(const lan::wire::SyncMessage& message) { send_text(lan::wire::write_sync_message(message)); }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_ping_control() { ws_.ping({}); }
    void close() {
        if (closed_) return;
        closed_ = true;
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        boost::beast::get_lowest_layer(ws_).close();
    }
    bool closed() const { return closed_; }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    bool closed_ = false;
};

}  // namespace talvenora::testing
