// A hosting computer driven line by line from a test: a plain websocket
// server (on 127.0.0.1 unless told otherwise) that accepts one follower at a
// time, keeps the upgrade request it received, and sends and reads whatever
// frames the test says.
// Every wait has a limit; nothing sleeps.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"
#include "support/scripted_socket.hpp"

namespace talvenora::testing {

class HostConnection : public ScriptedSocket {
public:
    HostConnection(boost::asio::io_context& io, Stream ws,
                   boost::beast::http::request<boost::beast::http::string_body> req)
        : ScriptedSocket(io, std::move(ws)), request_(std::move(req)) {}

    const boost::beast::http::request<boost::beast::http::string_body>& request() const { return request_; }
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
    boost::beast::http::request<boost::beast::http::string_body> request_;
};

class ScriptedHost {
public:
    // Listens on a free port of `at` (a test in its own network namespace may
    // listen on every address).
    explicit ScriptedHost(boost::asio::ip::address at = boost::asio::ip::address_v4::loopback())
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(at, 0)) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The next follower, upgraded; none when none arrives within the limit.
    std::unique_ptr<HostConnection> accept(std::chrono::milliseconds limit = HostConnection::kWait) {
        namespace beast = boost::beast;
        boost::asio::ip::tcp::socket socket(io_);
        std::optional<beast::error_code> accepted;
        acceptor_.async_accept(socket, [&](beast::error_code ec) { accepted = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!accepted) {
            acceptor_.cancel();
            io_.restart();
            io_.run_for(std::chrono::seconds(1));
            return nullptr;
        }
        if (*accepted) return nullptr;
        HostConnection::Stream ws(std::move(socket));
        ws.read_message_max(64u * 1024 * 1024);
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        std::optional<beast::error_code> read;
        beast::http::async_read(beast::get_lowest_layer(ws), buffer, request,
                                [&](beast::error_code ec, std::size_t) { read = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!read || *read) return nullptr;
        std::optional<beast::error_code> upgraded;
        ws.async_accept(request, [&](beast::error_code ec) { upgraded = ec; });
        io_.restart();
        io_.run_for(limit);
        if (!upgraded || *upgraded) return nullptr;
        return std::make_unique<HostConnection>(io_, std::move(ws), std::move(request));
    }
    // Stops listening: connection attempts are refused from now on.
    void close() { acceptor_.close(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace talvenora::testing
