/*
 * Turns a JSON argument into an HTTP request to the API, sends it and returns the status and body
 * text as JSON. The argument is first decoded into a QfApiRequest; the sending function then
 * resolves the URL against the API base, decides whether credentials may travel to that target,
 * fills in a default language header and hands the request to the client. Refusals on the sending
 * side pass through one helper that traces before it throws, so the trace names the step that
 * stopped the request.
 */
#include "cloud/qf_api.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "cloud/api.hpp"
#include "cloud/http_client.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/trace.hpp"

namespace talvenora::cloud {

using core::CommandError;
using core::Json;

namespace {

// The size test must come first, because std::equal reads as many characters from `b` as `a` has.
// The casts matter too: std::tolower is undefined for a negative char.
bool qf_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Because this never returns, callers may dereference an optional right after a failed test
// without an else branch.
[[noreturn]] void fail(const char* event, const CommandError& refusal) {
    core::trace_event(event, refusal.what());
    throw refusal;
}

}  // namespace

QfApiRequest read_qf_api_request(const Json& v) {
    core::Fields f(v);
    QfApiRequest r;
    r.url = f.required<std::string>("url");
    r.method = f.required<std::string>("method");
    if (f.has("headers")) {
        const Json& h = v.at("headers");
        if (!h.is_object()) throw core::DecodeError("invalid type: " + core::describe_value(h) + ", expected a map");
        for (auto it = h.begin(); it != h.end(); ++it)
            r.headers.emplace_back(it.key(), core::decode_value<std::string>(it.value()));
    }
    r.body = f.optional<std::string>("body");
    const auto timeout = v.find("timeoutMs");
    // Only values above the signed maximum are caught here, since the signed read below could not
    // hold them: 9223372036854775808 is stored as 9223372036854775807, while 5000 takes the other
    // branch.
    if (timeout != v.end() && timeout->is_number_unsigned() &&
        timeout->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // There is no upper bound: a time-out beyond what a clock can count never ends.
        r.timeout_ms = std::numeric_limits<std::int64_t>::max();
    } else if (auto t = f.optional<std::int64_t>("timeoutMs")) {
        // Zero passes and counts as a time-out that was given, so it does not fall back to the
        // default one.
        if (*t < 0) throw core::DecodeError("invalid value: integer `" + std::to_string(*t) + "`, expected u64");
        r.timeout_ms = *t;
    }
    return r;
}

Json qf_api_request(const QfApiRequest& req) {
    auto timeout = req.timeout_ms ? std::chrono::milliseconds(*req.timeout_ms) : request_timeout();
    std::unique_ptr<HttpClient> client;
    try {
        // The client is built before the method and URL are checked, so when several things are
        // wrong its failure is the one reported.
        client = std::make_unique<HttpClient>(timeout);
    } catch (const HttpFailure& e) {
        fail("rs:qf_api_request_client_err", core::refusal("RECOVERY_HTTP_CLIENT_FAILED", {e.what()}));
    }
    if (!is_http_token(req.method))
        fail("rs:qf_api_request_method_err", core::refusal("INVALID_HTTP_METHOD", {req.method}));

    const std::string base = api_base_url();
    std::string target;
    if (req.url.rfind("http://", 0) == 0 || req.url.rfind("https://", 0) == 0) {
        auto host = url_host(req.url);
        if (!host) fail("rs:qf_api_request_url_err", core::refusal("URL_HAS_NO_HOST", {req.url}));
        auto api_host = url_host(base);
        if (!api_host) fail("rs:qf_api_request_url_err", core::refusal("BASE_URL_HAS_NO_HOST"));
        if (*host != *api_host)
            fail("rs:qf_api_request_url_err", core::refusal("AUTHORIZATION_TO_NON_API_HOST", {*host, *api_host}));
        target = req.url;
    } else if (!req.url.empty() && req.url.front() == '/') {
        target = base + req.url;
    } else {
        // "users" and "/users" lead to the same target, and an empty URL gives the base followed
        // by a slash.
        target = base + "/" + req.url;
    }

    HttpRequest http;
    http.method = req.method;
    http.url = target;
    // HTTP header names ignore case, so "authorization" and "AUTHORIZATION" must both be found
    // here and in the next test.
    bool has_language = std::any_of(req.headers.begin(), req.headers.end(),
                                    [](const auto& h) { return qf_iequals(h.first, "x-language"); });
    bool has_authorization = std::any_of(req.headers.begin(), req.headers.end(),
                                         [](const auto& h) { return qf_iequals(h.first, "authorization"); });
    // An access token, and a body (which may hold a password or a refresh
    // token), travel only over TLS, or to a service on this machine.
    if (has_authorization || (req.body && !req.body->empty())) {
        // The resolved target is tested, not the caller's URL, so a relative path is refused as
        // well when the base itself may not receive credentials.
        if (auto refusal = credential_refusal_of(target)) fail("rs:qf_api_request_url_err", *refusal);
    }

    core::trace_event("rs:qf_api_request_enter", "method=" + req.method + " url=" + target);
    if (!has_language) http.headers.emplace_back("X-Language", "en");
    // The caller's headers follow in their given order, with any repeated names kept.
    for (const auto& h : req.headers) http.headers.push_back(h);
    http.body = req.body;

    HttpReply reply;
    try {
        reply = client->send(http);
    } catch (const HttpFailure& e) {
        // A body failure comes after the status has arrived, so the status is still traced before
        // the refusal; the other kinds have none to record.
        if (e.kind() == HttpFailureKind::Body) {
            core::trace_event("rs:qf_api_request_status", std::to_string(e.status()) + " " + target);
            fail("rs:qf_api_request_body_err", core::refusal("RESPONSE_BODY_READ_FAILED", {e.what()}));
        }
        if (e.kind() == HttpFailureKind::Timeout)
            fail("rs:qf_api_request_send_err", core::refusal("REQUEST_TIMEOUT", {e.what()}));
        fail("rs:qf_api_request_send_err", core::refusal("NETWORK_ERROR", {e.what()}));
    }
    core::trace_event("rs:qf_api_request_status", std::to_string(reply.status) + " " + target);
    std::string text = reply.text();
    core::trace_event("rs:qf_api_request_ok",
                      "status=" + std::to_string(reply.status) + " bodyLen=" + std::to_string(text.size()));
    Json out = Json::object();
    out["status"] = reply.status;
    out["body"] = std::move(text);
    return out;
}

}  // namespace talvenora::cloud
