/*
 * Blocking calls over Boost.Beast, with no thread of their own. An HTTP request opens a fresh
 * connection, sends, reads the whole reply and copies it into a plain struct. The WebSocket client
 * keeps one connection from its constructor on; its reads run the private io_context for a limited
 * time, while its writes block. Failures to connect or shake hands throw.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

namespace talvenora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, const std::string& body,
                          const std::string& host) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host + ":" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Works out the length fields from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast refuses response bodies above 8 MiB by default, which would fail large downloads.
    parser.body_limit(512 * 1024 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    HttpResponse out;
    // A reply that breaks off is dropped whole: the caller sees status 0 and an empty body.
    if (ec && ec != http::error::end_of_stream) return out;
    auto res = parser.release();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string n(f.name_string());
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a field name repeats, the last value wins.
        out.headers[n] = std::string(f.value());
    }
    out.body = res.body();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

struct WebSocketClient::Impl {
    asio::io_context io;
    // Declared after io because it refers to it and must be destroyed first.
    websocket::stream<tcp::socket> ws{io};
};

WebSocketClient::WebSocketClient(std::uint16_t port, const std::string& target,
                                 const std::map<std::string, std::string>& headers, const std::string& host)
    : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(host), port));
    // Must be set before the handshake, since these fields travel in its upgrade request.
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    impl_->ws.handshake(host + ":" + std::to_string(port), target);
}

WebSocketClient::~WebSocketClient() {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
}

std::optional<std::string> WebSocketClient::read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    beast::error_code result = asio::error::timed_out;
    bool done = false;
    impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    // An io_context that ran out of work stays stopped, and without this a second read would
    // return at once.
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (!done) {
        beast::error_code ec;
        impl_->ws.next_layer().cancel(ec);
        impl_->io.restart();
        // The handler refers to this call's locals, so the cancelled read must finish before they
        // go.
        impl_->io.run();
        return std::nullopt;
    }
    if (result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
}

bool WebSocketClient::send(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    return !ec;
}

}  // namespace talvenora::testing
