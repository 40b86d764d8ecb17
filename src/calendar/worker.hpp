// The calendar push: a background worker that drains the link queue once at
// start and then every 60 s, and "calendar_sync_now", which drains it on
// demand. One drain runs one pass for the configured provider: it re-queues
// links whose appointment changed or went away since the push, takes the 25
// oldest queued links, removes the events of deleted or cancelled
// appointments, creates or updates the others, records each outcome on its
// link and returns six counts. Only one drain runs at a time
// (CalendarSyncState::drain_running); a second one returns at once.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace talvenora::db {
class Pool;
}
namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::calendar {

// Registered once at process start; shared by the worker and "calendar_sync_now".
struct CalendarSyncState {
    std::atomic<bool> drain_running{false};
};

struct CalendarSyncResult {
    std::uint32_t created = 0;
    std::uint32_t updated = 0;
    std::uint32_t deleted = 0;
    std::uint32_t errors = 0;
    std::uint32_t deferred = 0;
    std::uint32_t unlinked = 0;
};
core::Json to_json(const CalendarSyncResult& r);

inline constexpr std::size_t kQueueBatch = 25;
inline constexpr const char* kReconnectRequired =
    "CALENDAR_RECONNECT_REQUIRED: the calendar provider rejected the access token.";

// What a drain came to: nothing to do (sync off, not connected, another
// drain running), the pass's counts, or the pass's refusal with its code (a
// failure that was no refusal is kept as the fault's sentence under the
// fault's code, its own words logged).
struct DrainOutcome {
    std::optional<CalendarSyncResult> result;
    std::optional<core::CommandError> error;
    bool nothing_to_do() const { return !result && !error; }
};
DrainOutcome drain_calendar_queue(db::Pool& pool, CalendarSyncState& state);

// One queued link with its appointment and patient.
struct CalendarQueueRow {
    std::string id;
    std::string sync_status;
    std::string updated_at;  // as read: the outcome is recorded only while it still holds
    std::optional<std::string> external_event_id;
    std::optional<std::string> external_calendar_id;
    std::optional<std::string> etag;
    std::optional<std::string> date;
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
    std::optional<std::string> appointment_type;
    std::optional<std::string> notes;
    std::optional<std::int64_t> appt_deleted;
    std::optional<std::string> appt_status;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;

    bool is_removal() const {
        return (appt_deleted && *appt_deleted != 0) || !date ||
               appt_status == std::optional<std::string>("cancelled") || sync_status == "pending_delete";
    }
};

// The 25 queued links ('pending', 'pending_delete') of the provider with the
// oldest `updated_at`; throws CommandError "read calendar queue: {}".
std::vector<CalendarQueueRow> read_calendar_queue(db::Pool& pool, const char* provider);

// One pass for one provider; throws the refusal that ended it (a
// core::CommandError with its code) or, for a fault, the failure as it came.
CalendarSyncResult push_graph_pass(db::Pool& pool, const std::string& client_id, const std::string& refresh_token);
CalendarSyncResult push_google_pass(db::Pool& pool, const std::string& client_id, const std::string& refresh_token);

// The worker's period: 60 s, or TALVENORA_CALENDAR_SYNC_MS milliseconds when
// that is a positive number (end-to-end runs).
std::chrono::milliseconds calendar_worker_period();

// Starts the worker's ticker on `runtime` and returns at once: the first
// drain runs after the period or 5 s, whichever is shorter (so it never
// stands in the way of the program's start), each later one a period after
// the previous tick (a late
// tick moves the next one instead of bunching ticks up). Each tick looks up
// the open database and the sync state, skips when either is missing, and
// writes a drain error as "[calendar-sync] drain failed: {}".
void spawn_calendar_sync_worker(runtime::Runtime& runtime, core::SharedStates& states,
                                std::chrono::milliseconds period = calendar_worker_period());

// "calendar_sync_now".
void register_calendar_sync_commands(core::CommandRegistry& registry);

}  // namespace talvenora::calendar
