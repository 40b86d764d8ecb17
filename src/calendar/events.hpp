// The event requests of both calendar services: create, update with an
// entity-tag precondition, fetch and delete, the JSON bodies they carry and
// what is read back.
//
// Every id that goes into a request path (event ids and calendar ids of both
// services) is percent-encoded as one path segment: provider ids may hold
// "/", "+", "=" and other characters that would otherwise address another
// resource.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace talvenora::calendar {

// What a create, update or fetch returns.
struct CalendarEventRef {
    std::string id;
    std::optional<std::string> etag;
};

// The appointment as an event; date and times are the stored texts.
struct EventContent {
    std::string title;
    std::optional<std::string> description;
    std::string date;        // "%Y-%m-%d"
    std::string start_time;  // "HH:MM" or "HH:MM:SS"
    std::string end_time;
    std::string time_zone;
};

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string encode_path_segment(std::string_view text);
// The calendar id, or "primary" when none is given, encoded as a segment.
std::string google_calendar_path_segment(const std::optional<std::string>& calendar_id);
// The event's start and end as the services take them: "YYYY-MM-DDTHH:MM:SS",
// without offset (the zone goes beside them as `timeZone`).
struct EventTimes {
    std::string start;
    std::string end;
};
// The stored date read as "%Y-%m-%d" and the times as "%H:%M" or "%H:%M:%S"
// (patients::read_local_day, read_time_of_day), written out in full. An end
// not after the start is the end of an appointment that runs past midnight:
// it falls on the next day.
//
// A date or time that reads as neither throws UnreadableEventTime naming it
// (its own refusal code for the date, the start and the end): the services
// would refuse such an event, so it is never sent.
struct UnreadableEventTime : core::CommandError {
    explicit UnreadableEventTime(core::CommandError refusal) : core::CommandError(std::move(refusal)) {}
};
EventTimes event_times(const EventContent& content);

// Both bodies take their times from event_times (and throw as it does).
// `transaction_id` (creates only): Graph returns the event already created
// under the same transaction id instead of making a second one.
core::Json graph_event_body(const EventContent& content,
                            const std::optional<std::string>& transaction_id = std::nullopt);
// `event_id`: a client-chosen id to create the event under (see below).
core::Json google_event_body(const EventContent& content, const std::optional<std::string>& event_id = std::nullopt);

// The id and tag of a create, update or fetch reply; throws CalendarError
// Other "event response missing id" when the reply has no text `id`. The tag
// is "@odata.etag" when that member exists (no tag unless it is a text),
// else `etag`.
CalendarEventRef event_ref_from_response(const core::Json& reply);

// The id under which a link's event is created at Google: derived from the
// link id alone (64 lowercase hexadecimal digits, within Google's id
// alphabet), so that two computers pushing the same link address one event.
std::string google_event_id_for_link(const std::string& link_id);

// Microsoft Graph ({graph}/v1.0). A create carries the link id as
// `transactionId`, so a second create of the same link returns the first event.
CalendarEventRef graph_create_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                    const core::Json& body);
CalendarEventRef graph_update_event(const std::string& token, const std::string& event_id,
                                    const std::optional<std::string>& etag, const core::Json& body);
CalendarEventRef graph_get_event(const std::string& token, const std::string& event_id);
// Success also when the event is already gone.
void graph_delete_event(const std::string& token, const std::string& event_id);

// Google Calendar ({google}/calendar/v3).
CalendarEventRef google_create_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                     const core::Json& body);
CalendarEventRef google_update_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                     const std::string& event_id, const std::optional<std::string>& etag,
                                     const core::Json& body);
CalendarEventRef google_get_event(const std::string& token, const std::optional<std::string>& calendar_id,
                                  const std::string& event_id);
void google_delete_event(const std::string& token, const std::optional<std::string>& calendar_id,
                         const std::string& event_id);

}  // namespace talvenora::calendar
