// "qf_api_request": the interface's own requests to the cloud account service.
// The interface composes the request; the core only sends it and hands back
// the status and the whole body. Every HTTP status is a successful reply.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace talvenora::cloud {

struct QfApiRequest {
    std::string url;     // absolute http(s) URL on the API host, or a path below the API base
    std::string method;  // used exactly as given
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::int64_t> timeout_ms;  // none: the default request time-out
};

// Strict reading of the `req` argument (throws core::DecodeError with the reason).
QfApiRequest read_qf_api_request(const core::Json& v);

// Sends the request; {"status": n, "body": text}, or throws core::CommandError
// with the failure text. Absolute URLs must name the API host; a request with
// an Authorization header goes only over https (or plain http to 127.0.0.1).
core::Json qf_api_request(const QfApiRequest& req);

}  // namespace talvenora::cloud
