#include "support/scripted_follower.hpp"

#include "support/scripted_stream.hpp"

namespace talvenora::testing {

ScriptedFollower::ScriptedFollower(std::uint16_t port) : ScriptedSocket(std::make_unique<ScriptedStream>()) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    boost::beast::get_lowest_layer(stream_->ws).connect(at);
    stream_->ws.read_message_max(64u * 1024 * 1024);
    stream_->ws.handshake("127.0.0.1", "/");
}

}  // namespace talvenora::testing
