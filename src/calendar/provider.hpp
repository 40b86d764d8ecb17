// The calendar subsystem's contact with the two calendar services: one
// classification of every provider reply into JSON or a CalendarError, the
// HTTP client every provider request uses, and the calendar-list request.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/settings.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace talvenora::cloud {
struct HttpReply;
}

namespace talvenora::calendar {

// Unanswered: the request went out and no reply came (refused, timed out,
// cut off); Other is any other failure, with or without a reply.
enum class CalendarErrorKind { RateLimited, Unauthorized, PreconditionFailed, NotFound, Transient, Unanswered, Other };

// One failed provider request, a refusal with the code of its kind where the
// catalogue has one. what() is its display text:
//   RateLimited        "calendar rate limited, retry after {}s"
//   Unauthorized       "calendar unauthorized"
//   PreconditionFailed "calendar etag precondition failed"
//   NotFound           "calendar event not found"
//   Transient          "calendar server error (transient): {}"
//   Unanswered, Other  "calendar error: {}"
// Callers decide by kind() and status(), never by the text.
class CalendarError : public core::CommandError {
public:
    static CalendarError rate_limited(std::uint64_t seconds, long status = 429);
    static CalendarError unauthorized();
    static CalendarError precondition_failed(long status = 412);
    static CalendarError not_found(long status = 404);
    static CalendarError transient(long status, const std::string& text);
    static CalendarError unanswered(const std::string& text);
    // `status`: the reply's, or 0 when the failure came before any reply.
    static CalendarError other(const std::string& text, long status = 0);

    CalendarErrorKind kind() const { return kind_; }
    // The HTTP status of the reply this failure was read from; 0 when no
    // reply was read (Unanswered, a client that could not be built, an
    // event answer without its id).
    long status() const { return status_; }
    std::uint64_t retry_after() const { return retry_after_; }
    // The text carried by Transient, Unanswered and Other (empty for the rest).
    const std::string& text() const { return text_; }

private:
    CalendarError(CalendarErrorKind kind, long status, std::uint64_t seconds, std::string text,
                  core::CommandError shown)
        : core::CommandError(std::move(shown)),
          kind_(kind),
          status_(status),
          retry_after_(seconds),
          text_(std::move(text)) {}
    CalendarErrorKind kind_;
    long status_ = 0;
    std::uint64_t retry_after_ = 0;
    std::string text_;
};

// "404 Not Found", "503 Service Unavailable"; "<code> <unknown status code>"
// for a code without a standard reason phrase.
std::string status_text(long status);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);
// Retry-After as whole seconds: visible ASCII, an optional "+" and decimal
// digits that fit 64 bits; 30 for anything else or no value.
std::uint64_t retry_after_seconds(const std::optional<std::string>& value);

// The reply as JSON (null for an empty or blank 2xx body), or throws
// CalendarError: 401 Unauthorized; 404/410 NotFound; 412 PreconditionFailed;
// 429 RateLimited (Retry-After); 403 naming a rate or quota limit RateLimited
// 30; 408 and 5xx Transient "<status>: <first 300 characters of the body>";
// a 2xx that is not JSON Other "parse: <reason>"; any other status Other
// "<status>: <body excerpt>".
core::Json classify_calendar_response(const cloud::HttpReply& reply);

// Sends one provider request with a 20-second limit and the access token as
// bearer; a JSON body is sent as application/json. Throws CalendarError
// Other "build client: {}" when it cannot send, Unanswered "request: {}" when
// no reply arrives; any reply
// goes through classify_calendar_response.
core::Json calendar_request(const std::string& method, const std::string& url, const std::string& access_token,
                            const std::optional<core::Json>& body = std::nullopt,
                            const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

// The overall limit of one provider request (20 s); tests shorten it.
std::chrono::milliseconds calendar_request_limit();
void set_calendar_request_limit(std::optional<std::chrono::milliseconds> limit);

struct CalendarListEntry {
    std::string id;
    std::string name;
    bool is_default = false;
};

// The connected account's calendars, first page only, in the provider's order
// (GET {graph}/me/calendars or {google}/users/me/calendarList). Read
// leniently: entries without the needed texts are skipped, an answer without
// the list is empty.
std::vector<CalendarListEntry> list_provider_calendars(CalendarProvider provider, const std::string& access_token);
// The list read from a provider's answer (the rules above).
std::vector<CalendarListEntry> read_calendar_list(CalendarProvider provider, const core::Json& answer);

}  // namespace talvenora::calendar
