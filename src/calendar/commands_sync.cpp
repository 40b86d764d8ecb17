// The command that drains the calendar queue now, beside the worker's own passes.
#include "calendar/worker.hpp"
#include "core/command.hpp"
#include "db/pool.hpp"

namespace talvenora::calendar {

void register_calendar_sync_commands(core::CommandRegistry& registry) {
    registry.add("calendar_sync_now", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        auto pool = db::current_pool(cx);
        auto state = cx.state<CalendarSyncState>();
        DrainOutcome outcome = drain_calendar_queue(*pool, *state);
        if (outcome.error) throw *outcome.error;
        return to_json(outcome.result.value_or(CalendarSyncResult{}));
    });
}

}  // namespace talvenora::calendar
