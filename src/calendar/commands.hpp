// The calendar sync commands of the settings screen: sign-in, client ids,
// target calendar, detail level and time zone, the calendar list,
// disconnecting, and the status in one answer.
//
// A connection, its tokens and the calendar settings belong to this computer.
// Sending patient details ("full" detail) to the outside calendar is a
// practice decision: switching to it needs an active owner or administrator
// of the open organization (or the personal database); "busy" stays open to
// whoever may manage settings.
#pragma once
#include "core/command.hpp"

namespace talvenora::calendar {

void register_calendar_commands(core::CommandRegistry& registry);

// The refusal when someone else switches events to full detail.
inline constexpr const char* kFullDetailRefusal =
    "Only an owner or administrator can send patient details to the calendar.";

}  // namespace talvenora::calendar
