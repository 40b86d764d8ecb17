// One end of a sync connection driven line by line from a test: reads with a
// limit, keeps every text frame it read, and writes whatever the test says.
// The scripted follower and the scripted host are both this over their own
// connection. Every wait has a limit; nothing sleeps.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <optional>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::testing {

class ScriptedSocket {
public:
    using Clock = std::chrono::steady_clock;
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    static constexpr std::chrono::seconds kWait{20};

    ScriptedSocket(boost::asio::io_context& io, Stream ws) : io_(io), ws_(std::move(ws)) {}
    ~ScriptedSocket() { close(); }
    ScriptedSocket(const ScriptedSocket&) = delete;
    ScriptedSocket& operator=(const ScriptedSocket&) = delete;

    // Every text frame read so far, as received.
    const std::vector<std::string>& received() const { return received_; }

    // The next text frame read whole; none when the connection ends or the limit passes.
    std::optional<std::string> read_text(std::chrono::milliseconds limit = kWait) {
        if (closed_) return std::nullopt;
        boost::beast::flat_buffer buffer;
        std::optional<boost::beast::error_code> result;
        ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!result) {
            // The limit passed: the connection is closed from this end, which
            // says nothing of the other.
            timed_out_ = true;
            close();
            io_.restart();
            io_.run_for(std::chrono::seconds(5));
            return std::nullopt;
        }
        if (*result) {
            closed_ = true;
            return std::nullopt;
        }
        received_.push_back(boost::beast::buffers_to_string(buffer.data()));
        return received_.back();
    }
    std::optional<lan::wire::SyncMessage> read(std::chrono::milliseconds limit = kWait) {
        auto text = read_text(limit);
        if (!text) return std::nullopt;
        return lan::wire::parse_sync_message(*text);
    }
    // True when the other end ends the connection within the limit (frames
    // still arriving are read and kept).
    // A connection this end closed (or whose wait ran out) did not end so.
    bool ended_within(std::chrono::milliseconds limit = kWait) {
        const auto until = Clock::now() + limit;
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            if (!read_text(left)) return !timed_out_ && closed_;
        }
        return !timed_out_ && !closed_here_;
    }
    // True when the other end has not ended the connection after `span`;
    // unlike a read with a limit, this leaves the connection as it was.
    bool still_open_after(std::chrono::milliseconds span) {
        if (closed_) return false;
        const int fd = boost::beast::get_lowest_layer(ws_).socket().native_handle();
        ::pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(span.count()));
        if (ready == 0) return true;
        if (ready < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;  // 0: the other end closed
    }

    void send(const lan::wire::SyncMessage& message) { send_text(lan::wire::write_sync_message(message)); }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    void send_ping_control() { ws_.ping({}); }
    // A websocket close, answered by the other end.
    void close_gracefully() {
        boost::beast::error_code ec;
        ws_.close(boost::beast::websocket::close_code::normal, ec);
        closed_ = true;
        closed_here_ = true;
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        closed_here_ = true;
        boost::beast::error_code ec;
        boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        boost::beast::get_lowest_layer(ws_).close();
    }
    bool closed() const { return closed_; }

protected:
    boost::asio::io_context& io_;
    Stream ws_;
    bool closed_ = false;
    bool closed_here_ = false;  // by this end, not the other
    bool timed_out_ = false;    // a read's limit passed

private:
    std::vector<std::string> received_;
};

}  // namespace talvenora::testing
