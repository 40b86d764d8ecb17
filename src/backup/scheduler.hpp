// Scheduled backups and "Back up now".
//
// The scheduler wakes 5 s after start and then 60 s after each pass ended (so
// passes never overlap), reads the backup settings and, when the latest
// scheduled slot has not been backed up, runs run_backup_to_destination,
// records the outcome in the settings row and tells the interface with
// "backup-event" {kind, message, timestamp, filename, size_bytes, error}.
// It keeps no state between passes: everything comes from the settings row,
// so a restart loses nothing and a missed slot is caught up once.
//
// A pass, "run_backup_now" and database optimisation exclude each other
// through db::BackupRunLock, which nobody waits for.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace talvenora::runtime {
class Runtime;
}

namespace talvenora::backup {

inline constexpr const char* kBackupRunning =
    "A backup is already running. Wait for it to finish before starting another.";
inline constexpr const char* kNoDestination = "Choose a backup destination folder first.";
inline constexpr const char* kPickDestination = "Choose the backup folder with the folder picker.";
inline constexpr const char* kDestinationNotChosenHere =
    "This backup folder was not chosen on this computer. Choose it again with the folder picker before backing up.";

struct SchedulerTiming {
    std::chrono::milliseconds first_pause{5'000};
    std::chrono::milliseconds pause{60'000};
};

// One scheduler pass at core::Clock::now() in `zone`. Returns the error text
// that ends a pass before a backup starts (the settings cannot be read, the
// database's file cannot be named); a backup's own failure is recorded and
// announced, not returned. Does nothing while another backup holds the lock.
std::optional<std::string> backup_scheduler_tick(core::SharedStates& states, core::EventBus& events,
                                                 const date::time_zone* zone);

// Starts the scheduler's timer on `runtime` and returns at once. Each pass
// runs as a task of its own; an error it returns is written as
// "[backup-scheduler] tick error: ...", anything that escapes it as
// "[backup-scheduler] tick panicked, scheduler continuing: ...", and the
// scheduler goes on either way until the runtime stops.
void spawn_backup_scheduler(runtime::Runtime& runtime, core::SharedStates& states, core::EventBus& events,
                            SchedulerTiming timing = {});

// The timing of the process's scheduler: 5 s and 60 s, or both set to
// TALVENORA_BACKUP_SCHEDULER_MS milliseconds when that is a positive number
// (end-to-end runs).
SchedulerTiming scheduler_timing();

// "run_backup_now": the same backup at once, into the saved destination,
// whether or not scheduling is on. Answers the run's result; refuses with
// kBackupRunning while a backup runs and kNoDestination without a
// destination (recording nothing); a failed run is recorded and its message
// thrown.
core::Json run_backup_now(core::CommandContext& cx);

// "get_backup_settings", "set_backup_settings" and "run_backup_now".
void register_backup_schedule_commands(core::CommandRegistry& registry);

}  // namespace talvenora::backup
