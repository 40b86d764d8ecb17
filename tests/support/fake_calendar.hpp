// A stand-in for the two calendar providers (the Microsoft identity platform
// with Microsoft Graph, and Google's accounts, token and Calendar services) on
// one loopback server, for tests and for the interface's end-to-end runs.
// Every provider address of the program points at it.
//
//   GET  /common/oauth2/v2.0/authorize   Microsoft sign-in page
//   GET  /o/oauth2/v2/auth               Google sign-in page
//        ?client_id&response_type=code&redirect_uri&scope&code_challenge
//        &code_challenge_method=S256&state -> 302 to redirect_uri?code=..&state=..
//        (or ?error=<set_authorize_error>&state=..); 400 for a malformed request
//   POST /common/oauth2/v2.0/token       Microsoft token endpoint
//   POST /token                          Google token endpoint
//        grant_type=authorization_code: client_id, redirect_uri and the S256 of
//        code_verifier must match the code's sign-in; codes are single use.
//        grant_type=refresh_token: the refresh token must be live for the
//        client id. Both answer {access_token, token_type, expires_in,
//        refresh_token?, id_token?}; refusals are 400 {"error": "invalid_grant"}
//        or {"error": "invalid_request"}.
//   GET  /v1.0/me/calendars               Bearer -> {value: [{id, name, isDefaultCalendar}]}
//   GET  /calendar/v3/users/me/calendarList Bearer -> {items: [{id, summary, primary}]}
//        401 for an unknown access token.
//
// Events, both APIs (Bearer as above; ids in paths are percent-decoded):
//   POST   /v1.0/me/events, /v1.0/me/calendars/{cal}/events    create (201); a create
//          whose transactionId names a live event answers that event
//   GET|PATCH|DELETE /v1.0/me/events/{id}                       fetch, update, delete (204)
//   POST   /calendar/v3/calendars/{cal}/events                   create (200); an `id` in the
//          body is used, and one that exists or existed answers 409
//   GET|PATCH|DELETE /calendar/v3/calendars/{cal}/events/{id}
// Every write gives the event a new tag ("@odata.etag" W/"n" or `etag` "n");
// an If-Match that is not the current tag answers 412; a deleted event answers
// 404 (Graph) or 410 (Google); a dateTime that is not "YYYY-MM-DDTHH:MM:SS"
// answers 400, and so does a Google event that ends before it starts. Generated Graph ids hold "/", "+" and "=" as real
// ones may.
//
// Control: GET /__fake/events?provider=.. lists the provider's events
// [{id, calendar, deleted, etag, event}] in creation order.
//
// Control requests (stand-alone program): POST /__fake/calendars {provider,
// calendars: [...]} sets a provider's listed calendars (objects as the
// provider writes them); POST /__fake/account {provider, name} the account
// name the id token carries; POST /__fake/authorize-error {error} makes the
// next sign-in answer with that error. Requests, scripts: fake_server.hpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_server.hpp"

namespace talvenora::testing {

class FakeCalendar {
public:
    explicit FakeCalendar(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeCalendar();
    FakeCalendar(const FakeCalendar&) = delete;
    FakeCalendar& operator=(const FakeCalendar&) = delete;

    std::uint16_t port() const;
    std::string url() const;

    FakeServer& server();
    void script(const std::string& method, const std::string& path, FakeReply reply, bool always = false);
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // provider: "microsoft" or "google".
    void set_calendars(const std::string& provider, core::Json calendars);
    void set_account_name(const std::string& provider, const std::string& name);
    // The next sign-in redirects with error=<error> instead of a code.
    void set_authorize_error(const std::string& error);
    // Whether a code exchange or a refresh answers with a new refresh token
    // (code exchanges do by default, refreshes do not).
    void set_grant_refresh_token_on_exchange(bool on);
    void set_rotate_refresh_token(bool on);
    // A live refresh token for the client id, as if signed in before.
    std::string issue_refresh_token(const std::string& provider, const std::string& client_id);
    bool refresh_token_live(const std::string& token) const;
    void revoke_refresh_token(const std::string& token);
    // The refresh tokens handed out so far, in order.
    std::vector<std::string> issued_refresh_tokens() const;

    struct Event {
        std::string provider;
        std::string calendar;  // as the request named it; "" for Graph's default
        std::string id;
        std::string etag;
        bool deleted = false;
        core::Json body;  // the event as last written
    };
    // The provider's events, in creation order (deleted ones included).
    std::vector<Event> events(const std::string& provider) const;
    // Puts an event in place as if made earlier (its tag is returned).
    std::string put_event(const std::string& provider, const std::string& calendar, const std::string& id,
                          core::Json body);
    // Called for every event request before it is answered, outside the
    // fake's lock (a test may hold the request here or act meanwhile); a
    // reply it returns is sent instead of the event store's answer.
    void set_event_hook(std::function<std::optional<FakeReply>(const RecordedRequest&)> hook);

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvenora::testing
