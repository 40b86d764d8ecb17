// A small blocking HTTP and WebSocket client for talking to the bridge (and
// fake servers) over real sockets on 127.0.0.1.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvenora::testing {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Sends one request to `host` (a loopback address); `headers` may set Host
// (default "<host>:<port>").
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                          const std::string& host = "127.0.0.1");

class WebSocketClient {
public:
    WebSocketClient(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers,
                    const std::string& host = "127.0.0.1");
    ~WebSocketClient();
    // Next text message, or nullopt after `timeout` (the socket is then unusable).
    std::optional<std::string> read(std::chrono::milliseconds timeout);
    // Sends one text message; false when the server ended the connection first.
    bool send(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::testing
