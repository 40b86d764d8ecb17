// The notification commands, the notification scans and the reminder
// worklist.
//
// A person's notifications are theirs alone: while someone is signed in, a
// command given another user's id is refused with "These notifications belong
// to another user." and reads or writes nothing, and the commands that take a
// notification id reach only the signed-in person's rows. With nobody signed
// in the lists are empty, the counts zero, the scans find nothing and the
// marks change nothing. "create_notification" may address anyone, and
// "cleanup_old_notifications" tidies every user's old rows.
#pragma once
#include "core/command.hpp"

namespace talvenora::notifications {

void register_notification_commands(core::CommandRegistry& registry);

}  // namespace talvenora::notifications
