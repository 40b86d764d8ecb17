#include "support/scripted_host.hpp"

#include <boost/beast/http.hpp>

#include "support/scripted_stream.hpp"

namespace talvenora::testing {

std::string UpgradeRequest::field(std::string_view name) const {
    for (const auto& [n, value] : fields) {
        if (boost::beast::iequals(n, name)) return value;
    }
    return {};
}

HostConnection::HostConnection(std::unique_ptr<ScriptedStream> stream, UpgradeRequest request)
    : ScriptedSocket(std::move(stream)), request_(std::move(request)) {}

struct ScriptedHost::Listener {
    explicit Listener(const std::string& at)
        : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(at), 0)) {}
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
};

ScriptedHost::ScriptedHost(const std::string& at) : listener_(std::make_unique<Listener>(at)) {}

ScriptedHost::~ScriptedHost() = default;

std::uint16_t ScriptedHost::port() const {
    return listener_->acceptor.local_endpoint().port();
}

std::unique_ptr<HostConnection> ScriptedHost::accept(std::chrono::milliseconds limit) {
    namespace beast = boost::beast;
    auto& io = listener_->io;
    auto& acceptor = listener_->acceptor;
    boost::asio::ip::tcp::socket socket(io);
    std::optional<beast::error_code> accepted;
    acceptor.async_accept(socket, [&](beast::error_code ec) { accepted = ec; });
    io.restart();
    io.run_for(limit);
    if (!accepted) {
        acceptor.cancel();
        io.restart();
        io.run_for(std::chrono::seconds(1));
        return nullptr;
    }
    if (*accepted) return nullptr;
    ScriptedStream::Stream ws(std::move(socket));
    ws.read_message_max(64u * 1024 * 1024);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    std::optional<beast::error_code> read;
    beast::http::async_read(beast::get_lowest_layer(ws), buffer, request,
                            [&](beast::error_code ec, std::size_t) { read = ec; });
    io.restart();
    io.run_for(limit);
    if (!read || *read) return nullptr;
    std::optional<beast::error_code> upgraded;
    ws.async_accept(request, [&](beast::error_code ec) { upgraded = ec; });
    io.restart();
    io.run_for(limit);
    if (!upgraded || *upgraded) return nullptr;
    UpgradeRequest seen;
    seen.target = std::string(request.target());
    for (const auto& f : request) seen.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return std::make_unique<HostConnection>(std::make_unique<ScriptedStream>(io, std::move(ws)), std::move(seen));
}

void ScriptedHost::close() {
    listener_->acceptor.close();
}

}  // namespace talvenora::testing
