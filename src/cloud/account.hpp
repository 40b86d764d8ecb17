// The cloud account client: registration, token refresh, the current account
// and the desktop sign-in code exchange.
//
// Each call builds its own HTTP client, sends its request(s) to the cloud API
// base, and on success makes the account the signed-in user of `session` and
// runs the access refresh to its end before returning. None stores a token.
// Failures throw core::CommandError with the exact texts the interface
// recognises ("REGISTER_EMAIL_EXISTS", "REFRESH_REJECTED", ...). Trace lines
// carry lengths and status codes, never a token, a code or a reply body.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "core/json.hpp"

namespace talvenora::cloud {

// The cloud account as the service sends it and the interface receives it.
struct DesktopUser {
    std::string id;
    std::string email;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> system_role;
    std::optional<std::string> preferred_language;
    // A linked Google identity; the interface offers Google Calendar by it.
    std::optional<std::string> google_id;
};

// The sign-in reply {user, accessToken, refreshToken}.
struct ExchangeApiData {
    DesktopUser user;
    std::string access_token;
    std::string refresh_token;
};

// Strict readers (throw core::DecodeError) and writers (all keys, in order,
// null for a missing optional value).
DesktopUser read_desktop_user(const core::Json& v);
ExchangeApiData read_exchange_data(const core::Json& v);
core::Json to_json(const DesktopUser& user);
core::Json to_json(const ExchangeApiData& data);

struct RegisterInput {
    std::string email;
    std::string password;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> preferred_language;
};
RegisterInput read_register_input(const core::Json& v);  // throws core::DecodeError
// The registration request body; preferredLanguage only when exactly "en" or "es".
std::string register_request_body(const RegisterInput& input);

// What a sign-in needs besides its arguments: the session to set and the
// access refresh to await afterwards (may be empty while access is absent).
struct SignIn {
    access::SessionState& session;
    std::function<void()> refresh_access;
};

ExchangeApiData register_account(const RegisterInput& input, const SignIn& sign_in);
ExchangeApiData auth_refresh(const std::string& refresh_token, const SignIn& sign_in);
DesktopUser auth_me(const std::string& token, const SignIn& sign_in);
ExchangeApiData exchange_desktop_code(const std::string& code, const SignIn& sign_in);

// Whether the account that just signed in owns the open organization, as far
// as this computer's member mirror tells.
enum class OwnerStatus { Owner, NotOwner, Unknown };

// Work that follows an online sign-in (the account's access token and its
// ownership); set once at start by a later domain, empty until then. It runs
// after the sign-in has succeeded and never changes its outcome.
using AfterOnlineSignIn = std::function<void(const std::string& access_token, OwnerStatus owner)>;
AfterOnlineSignIn& after_online_sign_in();

}  // namespace talvenora::cloud
