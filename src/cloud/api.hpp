// Where the cloud account service lives, and which requests may carry a credential.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace talvenora::cloud {

// The cloud API base: scheme and host, no path, no trailing slash. The build
// sets it (TALVENORA_DEFAULT_API_BASE_URL); the environment variable
// TALVENORA_API_BASE_URL, when set and not empty, takes its place, so that
// tests can point the program at a service on 127.0.0.1.
std::string api_base_url();

// The host of an "http://" or "https://" URL as written (user information and
// port dropped), or none for any other text or an empty host.
std::optional<std::string> url_host(std::string_view url);

// The time-out of one cloud request (15 s) and the deadline of a token refresh
// with its account read (20 s). The test settings TALVENORA_CLOUD_TIMEOUT_MS and
// TALVENORA_CLOUD_REFRESH_DEADLINE_MS (positive milliseconds) shorten them.
std::chrono::milliseconds request_timeout();
std::chrono::milliseconds refresh_deadline();

// Whether a request to `url` may carry a credential (an Authorization header,
// a password, a token or a sign-in code): only over https, or over plain
// http to 127.0.0.1 (a service on this machine, for tests). Also refuses a URL
// whose host, as the transfer library reads it, differs from url_host(url).
// Returns the refusal, or none when the request may go.
std::optional<core::CommandError> credential_refusal_of(const std::string& url);
// The same refusal's text.
std::optional<std::string> credential_refusal(const std::string& url);

}  // namespace talvenora::cloud
