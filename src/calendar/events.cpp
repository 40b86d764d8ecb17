/*
 * Builds the event bodies and URLs for Microsoft Graph and Google Calendar, sends them through
 * calendar_request, and reduces each reply to an event id and an optional etag. A caller first
 * makes a body from an EventContent, which fails on unreadable dates or times before anything is
 * sent, then passes it to a create or update function. The returned etag can go into the next
 * update to guard against overwriting a change made elsewhere. Deleting an event that is already
 * gone counts as done.
 */
#include "calendar/events.hpp"

#include <chrono>

#include "calendar/provider.hpp"
#include "calendar/settings.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "patients/local_time.hpp"

namespace talvenora::calendar {

using core::Json;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// With an etag, the server refuses the update if the event has changed since that tag was read.
// Without one, no header is sent and the update is unconditional.
Headers if_match(const std::optional<std::string>& etag) {
    Headers h;
    if (etag) h.emplace_back("If-Match", *etag);
    return h;
}

Json time_object(const std::string& date_time, const std::string& zone) {
    Json j = Json::object();
    j["dateTime"] = date_time;
    j["timeZone"] = zone;
    return j;
}

// "HH:MM:SS" of a time of day (below 24 hours).
std::string clock_text(std::chrono::seconds t) {
    const auto s = t.count();
    std::string out;
    // 3905 seconds give 1, 65 % 60 = 5 and 5, so "01:05:05". Each part is written as exactly two
    // digits, which is why the value must stay below 24 hours.
    for (const auto part : {s / 3600, s / 60 % 60, s % 60}) {
        if (!out.empty()) out += ':';
        out += static_cast<char>('0' + part / 10);
        out += static_cast<char>('0' + part % 10);
    }
    return out;
}

// The start flag only picks which refusal is raised, so the user learns which of the two times
// could not be read.
std::chrono::seconds time_of_day(bool start, const std::string& text) {
    auto t = patients::read_time_of_day(text);
    if (!t)
        throw UnreadableEventTime(start ? core::refusal("CALENDAR_APPOINTMENT_START_UNREADABLE", {text})
                                        : core::refusal("CALENDAR_APPOINTMENT_END_UNREADABLE", {text}));
    return *t;
}

CalendarEventRef read_ref(const Json& reply) {
    return event_ref_from_response(reply);
}

std::string graph_event_url(const std::string& event_id) {
    return graph_api_base() + "/me/events/" + encode_path_segment(event_id);
}

std::string google_event_url(const std::optional<std::string>& calendar_id, const std::string& event_id) {
    return google_api_base() + "/calendars/" + google_calendar_path_segment(calendar_id) + "/events/" +
           encode_path_segment(event_id);
}

}  // namespace

// Percent-encodes every byte outside the unreserved set of URLs, so an id containing "/" stays one
// path segment: "a/b" becomes "a%2Fb". Text beyond ASCII is encoded byte by byte.
std::string encode_path_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The byte must be unsigned: as a negative char, c >> 4 would index before the start of hex.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string google_calendar_path_segment(const std::optional<std::string>& calendar_id) {
    // "primary" is Google's own alias for the main calendar of the signed-in account.
    return encode_path_segment(calendar_id ? *calendar_id : std::string("primary"));
}

EventTimes event_times(const EventContent& c) {
    const auto day = patients::read_local_day(c.date);
    if (!day) throw UnreadableEventTime(core::refusal("CALENDAR_APPOINTMENT_DATE_UNREADABLE", {c.date}));
    const auto start = time_of_day(true, c.start_time);
    const auto end = time_of_day(false, c.end_time);
    const std::string start_day = patients::local_day_text(*day);
    // An end that is not after the start belongs to the next day: 23:30 to 00:15 ends on the
    // following date, and equal times span a full 24 hours. Adding the day to the date itself
    // carries over month and year ends.
    const std::string end_day = end > start ? start_day : patients::local_day_text(*day + std::chrono::days(1));
    return {start_day + "T" + clock_text(start), end_day + "T" + clock_text(end)};
}

// The transaction id lets Graph recognise a repeated create request as the same one, so a retry
// does not add a second event.
Json graph_event_body(const EventContent& c, const std::optional<std::string>& transaction_id) {
    Json body = Json::object();
    if (transaction_id) body["transactionId"] = *transaction_id;
    body["subject"] = c.title;
    // The content is sent even when there is no description. A PATCH leaves omitted fields alone,
    // so leaving it out would keep an older text in the calendar.
    body["body"] = Json{{"contentType", "text"}, {"content", c.description.value_or("")}};
    const EventTimes times = event_times(c);
    body["start"] = time_object(times.start, c.time_zone);
    body["end"] = time_object(times.end, c.time_zone);
    body["showAs"] = "busy";
    return body;
}

Json google_event_body(const EventContent& c, const std::optional<std::string>& event_id) {
    Json body = Json::object();
    // Google accepts an id chosen by the client on creation and refuses a second event with the
    // same id, which makes a repeated create detectable.
    if (event_id) body["id"] = *event_id;
    body["summary"] = c.title;
    // Sent as empty text when absent, for the same reason as in graph_event_body.
    body["description"] = c.description.value_or("");
    const EventTimes times = event_times(c);
    body["start"] = time_object(times.start, c.time_zone);
    body["end"] = time_object(times.end, c.time_zone);
    body["transparency"] = "opaque";
    return body;
}

// An id is required, because later updates and deletes address the event by it; a reply without a
// text id is an error.
CalendarEventRef event_ref_from_response(const Json& reply) {
    if (!reply.is_object()) throw CalendarError::other("event response missing id");
    auto id = reply.find("id");
    if (id == reply.end() || !id->is_string()) throw CalendarError::other("event response missing id");
    CalendarEventRef ref;
    ref.id = id->get<std::string>();
    auto tag = reply.find("@odata.etag");
    // Graph names the tag "@odata.etag" and Google "etag", so one reader serves both. A missing
    // tag is no error and leaves ref.etag unset.
    if (tag == reply.end()) tag = reply.find("etag");
    if (tag != reply.end() && tag->is_string()) ref.etag = tag->get<std::string>();
    return ref;
}

std::string google_event_id_for_link(const std::string& link_id) {
    // The hash depends on the link id alone, so retrying the same link yields the same event id
    // without having to store it first.
    return core::sha256_hex(link_id);
}

CalendarEventRef graph_create_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                    const Json& body) {
    // Without a calendar id the event goes to the account's default calendar. Later Graph calls
    // need only the event id, whereas the Google ones need the calendar as well.
    std::string url = calendar_id ? graph_api_base() + "/me/calendars/" + encode_path_segment(*calendar_id) + "/events"
                                  : graph_api_base() + "/me/events";
    return read_ref(calendar_request("POST", url, token, body));
}

CalendarEventRef graph_update_event(const std::string& token, const std::string& event_id,
                                    const std::optional<std::string>& etag, const Json& body) {
    return read_ref(calendar_request("PATCH", graph_event_url(event_id), token, body, if_match(etag)));
}

CalendarEventRef graph_get_event(const std::string& token, const std::string& event_id) {
    return read_ref(calendar_request("GET", graph_event_url(event_id), token));
}

void graph_delete_event(const std::string& token, const std::string& event_id) {
    try {
        calendar_request("DELETE", graph_event_url(event_id), token);
    } catch (const CalendarError& e) {
        // Not found means the wanted end state is already reached, so a delete can be repeated
        // after an uncertain outcome. Other kinds are rethrown unchanged.
        if (e.kind() != CalendarErrorKind::NotFound) throw;
    }
}

CalendarEventRef google_create_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                     const Json& body) {
    std::string url = google_api_base() + "/calendars/" + google_calendar_path_segment(calendar_id) + "/events";
    return read_ref(calendar_request("POST", url, token, body));
}

CalendarEventRef google_update_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                     const std::string& event_id, const std::optional<std::string>& etag,
                                     const Json& body) {
    // The calendar id must be that of the calendar holding the event, because Google looks event
    // ids up within one calendar.
    return read_ref(calendar_request("PATCH", google_event_url(calendar_id, event_id), token, body, if_match(etag)));
}

CalendarEventRef google_get_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                  const std::string& event_id) {
    return read_ref(calendar_request("GET", google_event_url(calendar_id, event_id), token));
}

void google_delete_event(const std::string& token, const std::optional<std::string>& calendar_id,
                         const std::string& event_id) {
    try {
        calendar_request("DELETE", google_event_url(calendar_id, event_id), token);
    } catch (const CalendarError& e) {
        // Same rule as in graph_delete_event: only a missing event is accepted as deleted.
        if (e.kind() != CalendarErrorKind::NotFound) throw;
    }
}

}  // namespace talvenora::calendar
