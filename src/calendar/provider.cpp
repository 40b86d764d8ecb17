/*
 * Sends a request to a calendar provider's web API and turns the answer into parsed JSON or a
 * thrown CalendarError whose kind tells the caller how to react. calendar_request builds the
 * client and the request, sends it and passes the reply to classify_calendar_response, which sorts
 * it by HTTP status. Listing calendars runs through the same path, then maps the provider's own
 * field names onto one entry type. The time limit is the only changeable state shared between
 * calls; each request makes its own client.
 */
#include "calendar/provider.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>

#include "cloud/http_client.hpp"
#include "core/json.hpp"
#include "core/refusals.hpp"

namespace talvenora::calendar {

using core::Json;

// The wait is kept as a number for code and also written into the refusal text.
CalendarError CalendarError::rate_limited(std::uint64_t seconds, long status) {
    return CalendarError(CalendarErrorKind::RateLimited, status, seconds, {},
                         core::refusal("CALENDAR_RATE_LIMITED_RETRY_AFTER", {std::to_string(seconds)}));
}
CalendarError CalendarError::unauthorized() {
    return CalendarError(CalendarErrorKind::Unauthorized, 401, 0, {}, core::refusal("CALENDAR_UNAUTHORIZED"));
}
CalendarError CalendarError::precondition_failed(long status) {
    return CalendarError(CalendarErrorKind::PreconditionFailed, status, 0, {},
                         core::refusal("CALENDAR_ETAG_PRECONDITION_FAILED"));
}
CalendarError CalendarError::not_found(long status) {
    return CalendarError(CalendarErrorKind::NotFound, status, 0, {}, core::refusal("CALENDAR_EVENT_NOT_FOUND"));
}
CalendarError CalendarError::transient(long status, const std::string& text) {
    return CalendarError(CalendarErrorKind::Transient, status, 0, text,
                         core::refusal("CALENDAR_SERVER_ERROR_TRANSIENT", {text}));
}
// Status 0 marks that no HTTP status was obtained. The refusal code is the same as for other(), so
// only the kind tells the two apart.
CalendarError CalendarError::unanswered(const std::string& text) {
    return CalendarError(CalendarErrorKind::Unanswered, 0, 0, text, core::refusal("CALENDAR_ERROR", {text}));
}
CalendarError CalendarError::other(const std::string& text, long status) {
    return CalendarError(CalendarErrorKind::Other, status, 0, text, core::refusal("CALENDAR_ERROR", {text}));
}

namespace {

// Gives nullptr for a status not in the table; status_text puts a placeholder in its place.
const char* reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

// The body is cut to 300 characters so that a long error page cannot swamp the message. A 503 with
// the body "down" gives "503 Service Unavailable: down".
std::string status_and_excerpt(const cloud::HttpReply& reply) {
    return status_text(reply.status) + ": " + first_chars(reply.text(), 300);
}

// An empty string counts as blank. The unsigned char parameter matters: std::isspace is undefined
// for the negative values that bytes above 0x7F can have as plain char.
bool is_blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// A status without a known phrase still keeps its number: 299 gives "299 <unknown status code>".
std::string status_text(long status) {
    const char* reason = reason_phrase(status);
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

// Counts UTF-8 characters, not bytes, so the cut does not split a character of valid text. With n
// = 2, "aéb" (4 bytes) moves i to 1 and then 3, giving "aé".
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0
        // means 4. A stray continuation byte counts as one character of one byte, so the loop
        // still advances.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off at the end of the text would otherwise carry i past the end.
        i = std::min(text.size(), i + len);
        ++count;
    }
    return std::string(text.substr(0, i));
}

// Accepts only whole seconds: "120" gives 120 and "+5" gives 5. A missing or empty value, a date,
// a negative number, surrounding spaces or an overflow gives 30.
std::uint64_t retry_after_seconds(const std::optional<std::string>& value) {
    constexpr std::uint64_t fallback = 30;
    if (!value) return fallback;
    const std::string& v = *value;
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return fallback;
    std::size_t i = v.size() > 0 && v[0] == '+' ? 1 : 0;
    if (i == v.size()) return fallback;
    std::uint64_t n = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return fallback;
        auto d = static_cast<std::uint64_t>(v[i] - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With n =
        // 1844674407370955161 a digit 5 still fits, being exactly the maximum, while a digit 6 is
        // refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
        n = n * 10 + d;
    }
    return n;
}

// Returns only for 2xx; every other status throws. The statuses with a meaning of their own are
// tested first, and what none of the tests claims ends as Other.
Json classify_calendar_response(const cloud::HttpReply& reply) {
    const long s = reply.status;
    if (s == 401) throw CalendarError::unauthorized();
    if (s == 404 || s == 410) throw CalendarError::not_found(s);
    if (s == 412) throw CalendarError::precondition_failed(s);
    if (s == 429) throw CalendarError::rate_limited(retry_after_seconds(reply.header("retry-after")));
    // A 403 can mean a spent quota as well as a missing permission, so the body decides.
    // "userRateLimitExceeded" matches once lowered; a 403 without either word falls through to the
    // last throw.
    if (s == 403) {
        std::string lowered = reply.text();
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
            // Only ASCII is lowered, so the bytes of multi-byte characters stay unchanged whatever
            // the locale.
            return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
        });
        if (lowered.find("ratelimitexceeded") != std::string::npos ||
            lowered.find("quotaexceeded") != std::string::npos)
            throw CalendarError::rate_limited(30, s);
    }
    if ((s >= 500 && s <= 599) || s == 408) throw CalendarError::transient(s, status_and_excerpt(reply));
    if (s >= 200 && s <= 299) {
        std::string body = reply.text();
        // Success without content, such as 204, becomes JSON null instead of a parse error.
        if (is_blank(body)) return Json(nullptr);
        try {
            return core::parse_strict(body);
        } catch (const std::exception& e) {
            // The error keeps the success status, so a CalendarError may carry 200.
            throw CalendarError::other(std::string("parse: ") + e.what(), s);
        }
    }
    throw CalendarError::other(status_and_excerpt(reply), s);
}

namespace {
// In milliseconds; atomic, so it can be changed while other threads start requests.
std::atomic<std::int64_t> request_limit_ms{20'000};
}

std::chrono::milliseconds calendar_request_limit() {
    return std::chrono::milliseconds(request_limit_ms.load());
}

// No value restores the 20 s default. A change affects requests started afterwards, since each one
// reads the limit when it builds its client.
void set_calendar_request_limit(std::optional<std::chrono::milliseconds> limit) {
    request_limit_ms.store(limit ? limit->count() : 20'000);
}

Json calendar_request(const std::string& method, const std::string& url, const std::string& access_token,
                      const std::optional<Json>& body,
                      const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    // The optional lets the client be built inside the try block yet outlive it, so a failure to
    // build is reported apart from a failure to send.
    std::optional<cloud::HttpClient> client;
    try {
        client.emplace(std::chrono::duration_cast<std::chrono::milliseconds>(calendar_request_limit()));
    } catch (const cloud::HttpFailure& e) {
        throw CalendarError::other(std::string("build client: ") + e.what());
    }
    cloud::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    for (const auto& h : extra_headers) request.headers.push_back(h);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = core::dump_compact(*body);
    }
    cloud::HttpReply reply;
    try {
        reply = client->send(request);
    } catch (const cloud::HttpFailure& e) {
        // Without a status there is nothing to classify, hence Unanswered. After a Body failure
        // only the status is carried over, so a 200 ends as JSON null and a 500 as Transient.
        if (e.kind() != cloud::HttpFailureKind::Body)
            throw CalendarError::unanswered(std::string("request: ") + e.what());
        // The head arrived but the body could not be read: classify with an empty body.
        reply.status = e.status();
    }
    return classify_calendar_response(reply);
}

// Lenient by design of its checks: an answer without the expected array gives an empty list, and a
// malformed entry is skipped without losing the others. The provider's order is kept.
std::vector<CalendarListEntry> read_calendar_list(CalendarProvider provider, const Json& answer) {
    std::vector<CalendarListEntry> out;
    const char* list_key = provider == CalendarProvider::Google ? "items" : "value";
    if (!answer.is_object()) return out;
    auto list = answer.find(list_key);
    if (list == answer.end() || !list->is_array()) return out;
    for (const Json& e : *list) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string()) continue;
        CalendarListEntry entry;
        entry.id = id->get<std::string>();
        const char* name_key = provider == CalendarProvider::Google ? "summary" : "name";
        auto name = e.find(name_key);
        // A Google entry without a text name is listed under its id; for the other provider such
        // an entry is dropped.
        if (name != e.end() && name->is_string())
            entry.name = name->get<std::string>();
        else if (provider == CalendarProvider::Google)
            entry.name = entry.id;
        else
            continue;
        const char* default_key = provider == CalendarProvider::Google ? "primary" : "isDefaultCalendar";
        auto is_default = e.find(default_key);
        // Only a JSON true counts; a missing field or the string "true" gives false. The end test
        // must come first, as the iterator may not be dereferenced there.
        entry.is_default = is_default != e.end() && is_default->is_boolean() && is_default->get<bool>();
        out.push_back(std::move(entry));
    }
    return out;
}

// Errors of the request reach the caller as CalendarError, so an empty list means the provider
// answered with success but no usable entry.
std::vector<CalendarListEntry> list_provider_calendars(CalendarProvider provider, const std::string& access_token) {
    std::string url = provider == CalendarProvider::Google ? google_api_base() + "/users/me/calendarList"
                                                           : graph_api_base() + "/me/calendars";
    return read_calendar_list(provider, calendar_request("GET", url, access_token));
}

}  // namespace talvenora::calendar
