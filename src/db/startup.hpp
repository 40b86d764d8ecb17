// What the start-up database task leaves for the interface: the reason no
// database could be opened, and at most one warning shown once.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json.hpp"

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::db {

struct StartupWarning {
    std::string code;                   // "restore_failed", "restore_imaging_missing", ...
    std::optional<std::string> detail;  // serialized as null when absent
};

// Shared state, registered empty at process start.
class StartupErrorState {
public:
    std::optional<std::string> get() const;
    void set(std::string text);

private:
    // Guards `text_`.
    mutable std::shared_mutex mutex_;
    std::optional<std::string> text_;
};

// Shared state, registered empty at process start. Reading does not clear it.
class StartupWarningState {
public:
    std::optional<StartupWarning> get() const;
    void set(StartupWarning warning);  // replaces any earlier warning
    void clear();

private:
    // Guards `warning_`.
    mutable std::shared_mutex mutex_;
    std::optional<StartupWarning> warning_;
};

// {code, detail} with detail null when absent.
core::Json to_json(const StartupWarning& warning);

// Registers empty start-up states where none is registered yet.
void register_startup_states(core::SharedStates& states);

// Throws core::CommandError NO_DATABASE_OPEN (db::kNoDatabaseOpen) when
// start-up ended without a database (StartupErrorState holds its reason and
// no pool is published): for work that would otherwise open the database file
// itself, behind the back of the open that failed.
void refuse_if_started_without_database(const core::SharedStates& states);

inline constexpr std::chrono::seconds kStartupOpenLimit{60};

// The start-up database task, run to its end by set-up before the interface
// gets any data. In order: reads and deletes the previous launch's crash log;
// applies a pending restore (hook `pending_restore`, filled by the backup
// domain; it records its own warning); opens "personal.db" with a limit of
// 60 seconds. A failure is stored in StartupErrorState ("Failed to initialize
// database: <reason>" or the time-out text), extended with the crash text when
// the previous launch crashed. Never throws.
void startup_database_task(core::SharedStates& states, core::EventBus& events);
// The same with another limit (tests).
void startup_database_task(core::SharedStates& states, core::EventBus& events, std::chrono::milliseconds limit);

// Backup and restore: applies "pending_restore.txt" when present, storing a
// warning in StartupWarningState where the restore asks for one. Set once at
// process start by the backup domain; unset, no restore is attempted.
std::function<void(core::SharedStates&)>& pending_restore_hook();

}  // namespace talvenora::db
