// A small HTTPS client on libcurl for the cloud account service.
//
// One client per command invocation, with one time-out that covers the whole
// exchange (from sending until the reply body has been read). No connection
// is reused between clients, no redirect is followed, only http and https are
// spoken. Failures are told apart the way the cloud commands report them: no
// reply head in time, any other failure before the reply head, and a failure
// while the body was being read.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenora::cloud {

enum class HttpFailureKind {
    Init,     // the client could not be built
    Timeout,  // the time-out passed before the reply head arrived
    Network,  // any other failure before the reply head (connection, TLS, bad header, bad URL)
    Body,     // the head arrived but the body could not be read (its time-out included)
};

// what(): the client's description of the fault (the <e> of the error texts).
class HttpFailure : public std::runtime_error {
public:
    HttpFailure(HttpFailureKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    HttpFailureKind kind() const { return kind_; }
    // True when the exchange ran out of time (before or after the head).
    bool timed_out() const { return timed_out_; }
    HttpFailure& with_timeout(bool t) {
        timed_out_ = t;
        return *this;
    }
    // For a Body failure: the status of the reply head that did arrive.
    long status() const { return status_; }
    HttpFailure& with_status(long s) {
        status_ = s;
        return *this;
    }

private:
    HttpFailureKind kind_;
    bool timed_out_ = false;
    long status_ = 0;
};

struct HttpRequest {
    std::string method;  // used exactly as given; must be an HTTP token
    std::string url;     // absolute http:// or https:// URL
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct HttpReply {
    long status = 0;
    std::string content_type;  // the Content-Type header, empty when none
    std::string body;          // raw bytes as received
    // The reply head's fields in order, names in lower case, values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    // The first field of that name (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The body as UTF-8 text, decoded by the charset the content type names
    // (UTF-8 when it names none or one we do not know); undecodable bytes
    // become U+FFFD.
    std::string text() const;
};

class HttpClient {
public:
    // Throws HttpFailure(Init) when the transfer library cannot be set up.
    explicit HttpClient(std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::milliseconds timeout() const { return timeout_; }

    // Sends one request and reads the whole reply. `limit`, when given and
    // shorter than the client's time-out, caps this exchange (a deadline of
    // the caller). Every HTTP status is a reply; throws HttpFailure otherwise.
    HttpReply send(const HttpRequest& request, std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Streams a download: the body of a 2xx answer is handed to `sink` chunk by
    // chunk as it arrives (any other answer is read whole into the reply's
    // body), and `progress(received, total)` follows each chunk (total 0 when
    // the length is not announced). The head must come within the client's
    // time-out; after that there is no overall limit, but the transfer fails
    // when no byte arrives for `stall`. What the sink or progress throws ends
    // the transfer and is thrown again from here.
    using Sink = std::function<void(std::string_view chunk)>;
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    HttpReply stream(const HttpRequest& request, const Sink& sink, const Progress& progress,
                     std::chrono::milliseconds stall);

private:
    HttpReply perform(const HttpRequest& request, std::chrono::milliseconds whole, std::chrono::milliseconds stall,
                      const Sink* sink, const Progress* progress);
    std::chrono::milliseconds timeout_;
    void* handle_ = nullptr;  // CURL*
};

// RFC 9110 token: one or more of ALPHA DIGIT and !#$%&'*+-.^_`|~
bool is_http_token(std::string_view s);

// Decodes `bytes` by `charset` (case-insensitive label) into UTF-8, replacing
// undecodable input with U+FFFD. Unknown labels decode as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value, or empty.
std::string charset_of(std::string_view content_type);

}  // namespace talvenora::cloud
