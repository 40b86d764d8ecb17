// Calendar sign-in (OAuth 2.0 authorization code with PKCE through the
// system browser and a one-shot loopback listener) and the tokens it keeps.
//
// Only the refresh token and a display name of the account are kept, in the
// credential store under kCalendarService; access tokens, id tokens and the
// PKCE values live in memory for one operation and are never logged.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/settings.hpp"
#include "core/error.hpp"

namespace talvenora::calendar {

inline constexpr const char* kCalendarService = "com.quillfen.talvenora.calendar";

// "ms-refresh-token" / "google-refresh-token".
std::string refresh_token_account(CalendarProvider provider);
// "ms-account-username" / "google-account-username".
std::string account_name_account(CalendarProvider provider);

// What the credential store holds under one calendar account.
struct CalendarSecret {
    enum class State { Present, Absent, Unreadable };
    State state = State::Absent;
    std::string text;  // when Present: never empty
    bool present() const { return state == State::Present; }
};
// Absent for no entry or an empty one; Unreadable for any other store
// failure, a value that is not base64, or bytes that are not UTF-8.
CalendarSecret read_calendar_secret(const std::string& account);
// Stores the text's UTF-8 bytes; throws platform::KeyringError.
void write_calendar_secret(const std::string& account, const std::string& text);

struct PkcePair {
    std::string verifier;   // 86 characters: base64url of 64 random bytes
    std::string challenge;  // 43 characters: base64url of the verifier's SHA-256
};
PkcePair make_pkce_pair();

// Percent-encoding of the authorization URL: letters, digits and "-._~" stay;
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
// The authorization URL of a sign-in.
std::string authorization_url(CalendarProvider provider, const std::string& client_id, const std::string& redirect_uri,
                              const std::string& challenge, const std::string& state);
// "http://localhost:{port}" (Microsoft) or "http://127.0.0.1:{port}" (Google).
std::string redirect_uri(CalendarProvider provider, unsigned port);

struct OAuthCallback {
    std::optional<std::string> code;
    std::optional<std::string> state;
};
// The first line of the browser's request. Throws CommandError "calendar
// sign-in returned an error: {}" when the query carries `error`.
OAuthCallback parse_oauth_callback(std::string_view request_line);
// The `state` of a request line's query, decoded; none without one. Never throws.
std::optional<std::string> oauth_callback_state(std::string_view request_line);
// %XX decoded (either case), other "%" and "+" kept; invalid UTF-8 replaced.
std::string decode_query_value(std::string_view value);
// The code, or throws CommandError ("OAuth state mismatch; sign-in aborted."
// or "The calendar sign-in returned no code.").
std::string check_oauth_callback(const std::string& expected_state, const OAuthCallback& callback);

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
};
// The token endpoint's answer of failure: a refusal "token endpoint {}: {}"
// that also carries the OAuth error code the endpoint gave ("invalid_grant"),
// empty when its answer named none.
struct TokenEndpointRefusal : core::CommandError {
    TokenEndpointRefusal(core::CommandError refusal, std::string oauth_error)
        : core::CommandError(std::move(refusal)), oauth_error(std::move(oauth_error)) {}
    std::string oauth_error;
};
// Throws CommandError with the texts "build http client: {}", "token request:
// {}" or "parse token response: {}", or TokenEndpointRefusal.
TokenResponse post_token_request(const std::string& endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);
// A refresh; "invalid_grant" deletes the stored refresh token and becomes
// "CALENDAR_RECONNECT_REQUIRED: calendar sign-in expired; reconnect the calendar.".
TokenResponse refresh_access_token(const std::string& endpoint, const std::string& client_id,
                                   const std::string& refresh_token, const std::string& scope,
                                   const std::string& refresh_account);
// An access token for the provider from the stored refresh token; a new
// refresh token in the answer replaces the stored one.
TokenResponse provider_access_token(CalendarProvider provider, const std::string& client_id,
                                    const std::string& refresh_token);

// The first non-empty text of preferred_username, email or name in the id
// token's payload (signature and expiry are not checked); none otherwise.
std::optional<std::string> id_token_display_name(std::string_view id_token);
// That name, else "Calendar account".
std::string calendar_account_name(const std::optional<std::string>& id_token);

// None gives `configured`; a given text is trimmed and must be exactly
// "microsoft" or "google", else "Unknown calendar provider: {}" (as given).
CalendarProvider resolve_calendar_provider(const std::optional<std::string>& argument, CalendarProvider configured);
// The trimmed id, or "CALENDAR_SETUP_REQUIRED: no {} client id is configured on this device.".
std::string require_calendar_client_id(const std::optional<std::string>& client_id, CalendarProvider provider);

// The one-shot listener of the redirect: one port on 127.0.0.1 and, where
// this computer has IPv6, the same port on ::1, so that a browser that
// resolves "localhost" to either address reaches it and no other program can
// take the other address's port.
class LoopbackListener {
public:
    LoopbackListener();  // throws CommandError "bind loopback: {}" / "loopback addr: {}"
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    unsigned port() const { return port_; }
    bool has_ipv6() const { return fd6_ >= 0; }

    // Serves callers until `deadline`, side by side, reading each one's
    // request line (up to the first line feed, 4096 bytes or the end of its
    // input). A line `forward` gives an address for is answered with a
    // redirect there (302, not to be cached) and the wait goes on. The first
    // line `wanted` accepts (any line without `wanted`) is answered with the
    // sign-in page and returned without its line end; every other caller is
    // answered 400 and closed, and one that sends no whole line within 10 s
    // is closed unanswered. None when the deadline passed first.
    std::optional<std::string> serve_one(
        std::chrono::steady_clock::time_point deadline, const std::function<bool(std::string_view line)>& wanted = {},
        const std::function<std::optional<std::string>(std::string_view line)>& forward = {});

private:
    int fd4_ = -1;
    int fd6_ = -1;
    unsigned port_ = 0;
};

// The page the browser is shown after the redirect (280 bytes).
const std::string& signin_done_page();

// What a test replaces: how the sign-in's start address is opened (default:
// the desktop's browser through xdg-open) and how long the browser is
// waited for (120 s).
struct OAuthHooks {
    std::function<void(const std::string& url)> open_browser;
    std::chrono::milliseconds signin_limit{120'000};
};
OAuthHooks& oauth_hooks();

struct CalendarConnectResult {
    std::string username;
    std::string provider;
};
CalendarConnectResult calendar_oauth_connect(db::Pool& pool, const std::optional<std::string>& provider_argument);

}  // namespace talvenora::calendar
