// The loopback HTTP server under every fake outside service (the cloud
// account service, the calendar providers, ...): real sockets on the loopback
// network, one thread per connection, a log of every request, and scripted
// replies that take the place of the service's own answer.
//
// The service is a function from a request to a reply. Requests whose path
// begins with "/__fake/" are control requests of the stand-alone programs and
// are never logged; the server answers these itself:
//   GET    /__fake/requests  -> [{method, target, headers, body}] in arrival order
//   DELETE /__fake/requests  -> the log is emptied
//   POST   /__fake/script    {method?, path, status?, body?, contentType?, headers?: {name: value},
//                             delayMs?, bodyDelayMs?, always?}
// and hands every other control path to the service's control function.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenora::testing {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};                          // before anything is sent
    std::chrono::milliseconds body_delay{0};                     // after the head, before the body
    std::vector<std::pair<std::string, std::string>> headers{};  // further header fields, in order
    // When set, the body goes out in pieces of 64 KiB with this pause between
    // them (a slow download).
    std::chrono::milliseconds chunk_delay{0};
};

struct RecordedRequest {
    std::string method;
    std::string target;                          // path with query, as received
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string local_address;  // the address of ours the request came in on
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// The value of `key` in the query of `target`, as written (not decoded).
std::optional<std::string> query_value(const std::string& target, const std::string& key);
// %XX sequences decoded; anything else kept.
std::string percent_decode(const std::string& s);

class FakeServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    // Listens on `address` (a loopback address) at `port` (0: any free one).
    // `service` answers every logged request that no script takes; `control`
    // answers the control paths the server does not answer itself (may be
    // empty). Both are called from connection threads, one request at a time
    // per connection; they guard their own state.
    FakeServer(const std::string& address, std::uint16_t port, Handler service, Handler control = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://<address>:<port>"

    // The next `method` `path` request (path without query; "*" matches any
    // method) gets `reply` instead of the service's answer; `always` keeps it.
    void script(const std::string& method, const std::string& path, FakeReply reply, bool always = false);
    void clear_scripts();

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // Stops listening and ends every connection (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::testing
