// The set-up step: runs once, after the shared states are registered and the
// window (if any) exists, before the interface is answered. It focuses the
// window, opens the data (the start-up database task) before any command is
// handled, starts the background tasks under one supervisor, wires the access
// refresh to the sync data events, sweeps stale temporary attachments and
// registers the talvenora:// scheme with the desktop.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::app {

// Runs background tasks on the runtime. A task that throws is reported on
// standard error ("[tasks] <name> failed: ...") and never takes the process or
// another task with it; a long-running task is started again after a pause
// that grows from 1 s to 60 s while it keeps failing.
class TaskSupervisor : public std::enable_shared_from_this<TaskSupervisor> {
public:
    enum class Restart { Never, OnFailure };

    explicit TaskSupervisor(runtime::Runtime& runtime) : runtime_(runtime) {}

    void start(const std::string& name, std::function<void()> task, Restart restart = Restart::Never);

    // Tasks that ended by an exception so far (each restart that fails again counts).
    int failures() const;

private:
    void run(const std::string& name, std::function<void()> task, Restart restart, std::chrono::seconds pause);

    runtime::Runtime& runtime_;
    // Guards `failures_`.
    mutable std::mutex mutex_;
    int failures_ = 0;
};

// What other parts of the program contribute to the set-up step. Every member
// may be left empty while the part it stands for does not exist yet.
struct SetupHooks {
    // Asks window `main` to take the keyboard focus; failures are the hook's own.
    std::function<void()> focus_main_window;
    // The start-up database task (db::startup_database_task): read and delete the
    // last crash log, apply a pending restore, open the database. It records its
    // own failure in the start-up error state; set-up waits for it to end.
    std::function<void(core::SharedStates&, core::EventBus&)> startup_database_task;
    // Long-running background tasks, started in this order.
    std::function<void()> spawn_backup_scheduler;
    std::function<void()> spawn_calendar_sync_worker;
    std::function<void()> spawn_key_reconcile_task;
    // One refresh of the signed-in member's access; started as a new task each
    // time a sync data event names the staff table.
    std::function<void()> refresh_access_role;
    // Register the talvenora:// scheme with the desktop (off in tests that do not want it).
    bool register_scheme = true;
    // The executable the scheme opens; empty: this program's own.
    std::filesystem::path scheme_executable;
};

// The set-up step. Never fails: every failure is reported on standard error
// and set-up goes on. The returned supervisor owns the background tasks; it is
// also registered in `states`.
std::shared_ptr<TaskSupervisor> setup_app(core::SharedStates& states, core::EventBus& events, runtime::Runtime& runtime,
                                          const SetupHooks& hooks);

// Whether a sync data event's payload names the staff table: an object whose
// `entityType` is the text "staff", or whose `entityTypes` list holds it.
bool payload_names_staff(const core::Json& payload);

// The three sync data events that can change a member's access.
inline constexpr const char* kAccessEvents[] = {"sync://data-updated", "sync://field-updated", "sync://batch-complete"};

// Removes the files (not folders) of `folder` last modified more than 24 hours
// before `now`. A folder that cannot be listed, an entry that cannot be read or
// removed: skipped silently.
void sweep_temp_attachments(const std::filesystem::path& folder, core::TimePoint now);
// The same on the temporary attachments folder, now by the clock.
void sweep_temp_attachments();

}  // namespace talvenora::app
