#include "support/scripted_follower.hpp"

#include "support/scripted_stream.hpp"

namespace talvenora::testing {

ScriptedFollower::ScriptedFollower(std::uint16_t port, const std::string& source)
    : ScriptedSocket(std::make_unique<ScriptedStream>()) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    if (!source.empty()) {
        auto& socket = boost::beast::get_lowest_layer(stream_->ws).socket();
        socket.open(asio::ip::tcp::v4());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
    }
    boost::beast::get_lowest_layer(stream_->ws).connect(at);
    stream_->ws.read_message_max(64u * 1024 * 1024);
    stream_->ws.handshake("127.0.0.1", "/");
}

}  // namespace talvenora::testing
