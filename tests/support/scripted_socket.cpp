#include "support/scripted_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "support/scripted_stream.hpp"

namespace talvenora::testing {

ScriptedSocket::ScriptedSocket(std::unique_ptr<ScriptedStream> stream) : stream_(std::move(stream)) {}

ScriptedSocket::~ScriptedSocket() {
    close();
}

std::optional<std::string> ScriptedSocket::read_text(std::chrono::milliseconds limit) {
    if (closed_) return std::nullopt;
    auto& io = stream_->io();
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> result;
    stream_->ws.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run_for(limit);
    if (!result) {
        // The limit passed: the connection is closed from this end, which
        // says nothing of the other.
        timed_out_ = true;
        close();
        io.restart();
        io.run_for(std::chrono::seconds(5));
        return std::nullopt;
    }
    if (*result) {
        closed_ = true;
        return std::nullopt;
    }
    received_.push_back(boost::beast::buffers_to_string(buffer.data()));
    return received_.back();
}

std::optional<lan::wire::SyncMessage> ScriptedSocket::read(std::chrono::milliseconds limit) {
    auto text = read_text(limit);
    if (!text) return std::nullopt;
    return lan::wire::parse_sync_message(*text);
}

bool ScriptedSocket::ended_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        if (!read_text(left)) return !timed_out_ && closed_;
    }
    return !timed_out_ && !closed_here_;
}

bool ScriptedSocket::still_open_after(std::chrono::milliseconds span) {
    if (closed_) return false;
    const int fd = boost::beast::get_lowest_layer(stream_->ws).socket().native_handle();
    ::pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(span.count()));
    if (ready == 0) return true;
    if (ready < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;  // 0: the other end closed
}

void ScriptedSocket::send(const lan::wire::SyncMessage& message) {
    send_text(lan::wire::write_sync_message(message));
}

void ScriptedSocket::send_text(const std::string& text) {
    stream_->ws.text(true);
    stream_->ws.write(boost::asio::buffer(text));
}

void ScriptedSocket::send_text_piece(const std::string& piece, bool last) {
    stream_->ws.text(true);
    stream_->ws.write_some(last, boost::asio::buffer(piece));
}

void ScriptedSocket::send_binary(const std::string& bytes) {
    stream_->ws.binary(true);
    stream_->ws.write(boost::asio::buffer(bytes));
}

void ScriptedSocket::send_ping_control() {
    stream_->ws.ping({});
}

void ScriptedSocket::close_gracefully() {
    boost::beast::error_code ec;
    stream_->ws.close(boost::beast::websocket::close_code::normal, ec);
    closed_ = true;
    closed_here_ = true;
}

void ScriptedSocket::close() {
    if (closed_) return;
    closed_ = true;
    closed_here_ = true;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(stream_->ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    boost::beast::get_lowest_layer(stream_->ws).close();
}

}  // namespace talvenora::testing
