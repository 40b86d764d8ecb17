// The calendar sync links: one row of `calendar_sync_links` per appointment
// and provider, the queue between the commands that change appointments and
// the push worker (calendar/worker.hpp).
//
// Link ids are "cal-<appointment id>-<provider>", so two computers queuing
// the same appointment converge on one row; the table is synchronized, and
// every state change here (except dropping a link that never reached the
// calendar) is recorded for the practice's other computers.
//
// `updated_at` is written with milliseconds ("%Y-%m-%d %H:%M:%f", UTC): the
// push worker remembers the value it read and records its outcome only when
// the link has not been queued again meanwhile.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace talvenora::core {
struct CommandError;
}  // namespace talvenora::core

namespace talvenora::db {
class Pool;
class Connection;
}  // namespace talvenora::db

namespace talvenora::calendar {

// A failure of these steps is a fault worded by its step (std::runtime_error
// "<step>: <failure>"), logged by their callers; a refusal with a code of its
// own (a pending restore's) comes through as it stands.

// SQL of the current UTC time with milliseconds, the form of every link `updated_at`.
inline constexpr const char* kLinkNow = "strftime('%Y-%m-%d %H:%M:%f', 'now')";

// "cal-<appointment id>-<provider name>".
std::string calendar_link_id(const std::string& appointment_id, const char* provider);

// Queues the appointment's event for creation or update at the configured
// provider (a new or revived 'pending' link; 'pending_delete' and 'unlinked'
// keep their status). Throws "enqueue calendar upsert: {}",
// "read calendar link: {}" or the stamping texts.
void enqueue_calendar_upsert(db::Pool& pool, const std::string& appointment_id);
// Queues, for the configured provider, every appointment from today (this
// computer's date) on that the calendar should show (not deleted, not
// cancelled) and that has no live link: appointments booked before the
// calendar was connected, while it was disconnected, or for another provider
// or calendar. Called when sync is switched on or reconnected and when the
// provider or calendar changes, so that the calendar has no silent gaps; past
// appointments stay out. One transaction; returns how many were queued.
// Throws "queue appointments for the calendar: {}" or the upsert's texts.
std::int64_t queue_unlinked_appointments(db::Pool& pool);
// Queues the removal of the appointment's events at every provider: a link
// with an event becomes 'pending_delete', a link without one is dropped.
// Throws "enqueue calendar delete: {}", "look up calendar link: {}",
// "drop unsynced calendar link: {}" or the stamping texts.
void enqueue_calendar_delete(db::Pool& pool, const std::string& appointment_id);
// Inside the caller's transaction: records the link's `sync_status` and
// `updated_at` as a change of the row. Throws "read calendar link {} for
// stamping: {}" or "stamp calendar link {}: {}".
void stamp_calendar_link(db::Connection& conn, const std::string& link_id);

// What a push outcome did to its link.
enum class LinkMark {
    Recorded,    // the link still was as the worker read it: its status changed
    Superseded,  // queued again meanwhile: event id and tag stored, still 'pending'
    Gone,        // removed, or no longer 'pending': nothing written
};

// The event is in the calendar. `queued_at` is the `updated_at` the worker read.
// Throws "mark calendar link synced: {}" or "stamp calendar link {}: {}".
LinkMark mark_calendar_link_synced(db::Pool& pool, const std::string& link_id, const std::string& queued_at,
                                   const std::string& event_id, const std::optional<std::string>& calendar_id,
                                   const std::optional<std::string>& etag);
// The event was deleted in the calendar: 'unlinked', without event id or tag.
// Throws "unlink calendar event: {}" or "stamp calendar link {}: {}".
LinkMark mark_calendar_link_unlinked(db::Pool& pool, const std::string& link_id, const std::string& queued_at);
// 'error' with the failure's text cut to 500 characters (`last_error`) and
// beside it its code and parameters (`last_error_code`, `last_error_params`
// as a JSON array), from which the interface words it; only when the link
// was not queued again meanwhile; true when it changed. Failures are ignored
// (false).
bool set_calendar_link_error(db::Pool& pool, const std::string& link_id, const std::string& queued_at,
                             const core::CommandError& failure);
// Removes the link from the queue; the outcome is not checked.
void remove_calendar_link(db::Pool& pool, const std::string& link_id);

}  // namespace talvenora::calendar
