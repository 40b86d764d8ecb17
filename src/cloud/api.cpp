/*
 * Decides where cloud requests go, how long they may take and whether a URL may carry a
 * credential. The credential check reads the host twice, once by splitting the text and once
 * through libcurl's URL parser, and looks at the scheme only when both readings agree. The base
 * address and the time limits are read from the environment on each call, with built-in values
 * behind them.
 */
#include "cloud/api.hpp"

#include <cstdlib>
#include <memory>

#include "cloud/curl_library.hpp"
#include "core/refusals.hpp"

namespace talvenora::cloud {

namespace {

// The whole value must be a positive decimal number: "2500" gives 2500 ms, while "15s" leaves text
// at end and "0" fails the range test, so both give the fallback.
std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (!end || *end || n <= 0) return fallback;
    return std::chrono::milliseconds(n);
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// The scheme and host as the transfer library will use them.
// None when the library cannot be loaded: such an address could not be used.
std::optional<UrlParts> library_parts(const std::string& url) {
    const CurlLibrary* curl = nullptr;
    try {
        curl = &curl_library();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, decltype(curl->url_cleanup)> h(curl->url(), curl->url_cleanup);
    // With no flags set, libcurl refuses a text without a scheme instead of guessing one.
    if (!h || curl->url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* v = nullptr;
    if (curl->url_get(h.get(), CURLUPART_SCHEME, &v, 0) != CURLUE_OK) return std::nullopt;
    parts.scheme = v;
    // libcurl allocated the string, so it is copied into parts first and then released with
    // libcurl's own free.
    curl->free(v);
    v = nullptr;
    if (curl->url_get(h.get(), CURLUPART_HOST, &v, 0) != CURLUE_OK) return std::nullopt;
    parts.host = v;
    curl->free(v);
    return parts;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string api_base_url() {
    const char* env = std::getenv("TALVENORA_API_BASE_URL");
    if (env && *env) return env;
    return TALVENORA_DEFAULT_API_BASE_URL;
}

std::optional<std::string> url_host(std::string_view url) {
    std::string_view rest;
    if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else
        return std::nullopt;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::chrono::milliseconds request_timeout() {
    return env_millis("TALVENORA_CLOUD_TIMEOUT_MS", std::chrono::milliseconds(15'000));
}

std::chrono::milliseconds refresh_deadline() {
    return env_millis("TALVENORA_CLOUD_REFRESH_DEADLINE_MS", std::chrono::milliseconds(20'000));
}

std::optional<core::CommandError> credential_refusal_of(const std::string& url) {
    auto written = url_host(url);
    auto parts = library_parts(url);
    if (!written || !parts) return core::refusal("CREDENTIALS_UNREADABLE_URL");
    // A URL that two readers see on different hosts is never trusted with a credential.
    if (!iequals(parts->host, *written)) return core::refusal("CREDENTIALS_HOST_MISMATCH", {parts->host, *written});
    if (iequals(parts->scheme, "https")) return std::nullopt;
    if (iequals(parts->scheme, "http") && parts->host == "127.0.0.1") return std::nullopt;
    return core::refusal("CREDENTIALS_OVER_PLAIN_HTTP", {parts->host});
}

std::optional<std::string> credential_refusal(const std::string& url) {
    if (auto refusal = credential_refusal_of(url)) return std::string(refusal->what());
    return std::nullopt;
}

}  // namespace talvenora::cloud
