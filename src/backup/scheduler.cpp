/*
 * Backs up the open database from two entrances, a timer pass and an immediate command, which meet
 * in run_and_record. Both first take the run lock without waiting and name the source database;
 * run_and_record then makes the copy and writes its outcome to the settings row. They differ in
 * how they report: a pass emits events and returns only errors from before the start, while the
 * command returns the result as JSON or throws. The timer task re-arms itself after each pass and
 * keeps no decision between passes.
 */
#include "backup/scheduler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

#include "backup/files.hpp"
#include "backup/schedule.hpp"
#include "backup/scheduled_run.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/backup_run_lock.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "patients/local_time.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;
using core::CommandError;
using core::Json;

namespace {

constexpr const char* kEvent = "backup-event";

// Absent optional values are written as JSON null, so those keys are present in every event. The
// two refusal keys differ: they exist only when a refusal is passed.
Json backup_event(const std::string& kind, const std::string& message, const std::string& timestamp,
                  const std::optional<std::string>& filename = std::nullopt,
                  const std::optional<std::uint64_t>& size_bytes = std::nullopt,
                  const std::optional<std::string>& error = std::nullopt, const core::CommandError* refusal = nullptr) {
    Json j = Json::object();
    j["kind"] = kind;
    j["message"] = message;
    j["timestamp"] = timestamp;
    j["filename"] = filename ? Json(*filename) : Json(nullptr);
    j["size_bytes"] = size_bytes ? Json(*size_bytes) : Json(nullptr);
    j["error"] = error ? Json(*error) : Json(nullptr);
    // The failure's code and parts: what the interface chooses its words by.
    if (refusal) {
        j["error_code"] = refusal->code();
        j["error_params"] = refusal->params();
    }
    return j;
}

// The open database's file name for the manifest; throws its error text.
std::string source_name(const core::SharedStates& states) {
    fs::path active;
    try {
        active = db::active_database_path(states);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    auto name = file_name_text(active);
    // The exact name is preferred. A name that has no exact text is written in its lossy form, and
    // a path ending in a separator, which has no file name, gives "unknown.db".
    return name ? *name : (active.has_filename() ? lossy_path_text(active.filename()) : std::string("unknown.db"));
}

// The environment only borrows the event bus and the runtime by pointer, so both must outlive the
// run that uses it.
RunEnvironment environment(core::SharedStates& states, core::EventBus& events) {
    RunEnvironment env;
    env.events = &events;
    env.runtime = &blocking_runtime(states);
    try {
        env.app_data = platform::app_data_dir();
    } catch (const std::exception&) {
        // No application-data folder: no attachment store to carry either.
    }
    return env;
}

// When run_and_record returns, exactly one of `result` and `failure` is set; its callers test
// `result` and then read `failure` without a further check.
struct RunOutcome {
    std::optional<ScheduledBackupResult> result;
    std::optional<BackupRunFailure> failure;
    std::string finished_at;
};

// Runs the backup and records its outcome; a recording failure is dropped.
RunOutcome run_and_record(core::SharedStates& states, core::EventBus& events, db::Pool& pool,
                          const BackupSettings& settings, const std::string& source) {
    RunOutcome out;
    try {
        // A destination nobody picked on this computer (one restored with a
        // backup) is not written into.
        if (!destination_chosen_here_is(settings.destination_path))
            throw BackupRunFailure(core::refusal("BACKUP_FOLDER_NOT_CHOSEN_COMPUTER"), kDestinationUnavailable);
        out.result = run_backup_to_destination(pool, settings.destination_path, source, settings.retention_count,
                                               environment(states, events), kSchemaVersion);
    } catch (const BackupRunFailure& f) {
        // This handler has to come before the CommandError one: BackupRunFailure derives from it,
        // and the base handler would replace the recorded kind with "unknown".
        out.failure = f;
    } catch (const core::CommandError& e) {
        // A plain refusal does not say which step failed, so its kind stays unknown while its code
        // and parts are kept.
        out.failure = BackupRunFailure(e, kUnknownFailure);
    } catch (const std::exception& e) {
        out.failure = BackupRunFailure(db::refusal_or_fault("[backup] the scheduled backup", e), kUnknownFailure);
    }
    // The time is read once, so the settings row and the event sent afterwards carry the same
    // moment.
    out.finished_at = core::rfc3339_now();
    BackupOutcome record;
    record.at = out.finished_at;
    if (out.result) {
        record.success = true;
        record.path = out.result->path;
        record.size_bytes = out.result->size_bytes;
    } else {
        record.result_kind = out.failure->kind;
        record.error = out.failure->what();
    }
    try {
        record_backup_outcome(pool, record);
    } catch (const std::exception&) {
        // The files stay; the next pass decides from what the row says.
    }
    return out;
}

// The task owns itself: the waiting timer handler and the running work each hold a shared pointer
// to it. The runtime, states and event bus are plain references and must live as long as the task
// can run.
struct SchedulerTask : std::enable_shared_from_this<SchedulerTask> {
    SchedulerTask(runtime::Runtime& rt, core::SharedStates& s, core::EventBus& e, SchedulerTiming t)
        : runtime(rt), states(s), events(e), timing(t), timer(rt.io()) {}
    runtime::Runtime& runtime;
    core::SharedStates& states;
    core::EventBus& events;
    SchedulerTiming timing;
    boost::asio::steady_timer timer;

    // Arms the timer for one shot. The handler only passes the work on, and the work arms the
    // timer again. With a pause of 60 s and a pass that takes 90 s, the next pass starts 150 s
    // after the previous one started.
    void schedule(std::chrono::milliseconds pause) {
        timer.expires_after(pause);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // the runtime is stopping
            // The pause counts from the end of the pass, so passes never overlap.
            self->runtime.spawn_work(
                [self] {
                    // The next line is reached only because pass() swallows what a tick throws; an
                    // exception escaping here would end the scheduler without a word.
                    self->pass();
                    self->schedule(self->timing.pause);
                },
                "backup-scheduler");
        });
    }

    void pass() {
        try {
            // The time zone is looked up inside the try block, so a failure to find it is logged
            // like any other and costs one pass only.
            if (auto error = backup_scheduler_tick(states, events, patients::local_zone()))
                core::log_warn("[backup-scheduler] tick error: {}", *error);
        } catch (const std::exception& e) {
            core::log_error("[backup-scheduler] tick panicked, scheduler continuing: {}", e.what());
        } catch (...) {
            core::log_error("[backup-scheduler] tick panicked, scheduler continuing: unknown failure");
        }
    }
};

}  // namespace

std::optional<std::string> backup_scheduler_tick(core::SharedStates& states, core::EventBus& events,
                                                 const date::time_zone* zone) {
    auto pool = db::current_pool(states);
    // No open database is a normal state and not an error; the next pass looks again.
    if (!pool) return std::nullopt;
    BackupSettings settings;
    try {
        settings = load_backup_settings(*pool);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // Whether a backup is due is decided before the lock is tried, so a pass with nothing to do
    // does not get in the way of a manual backup.
    if (!backup_due(settings, core::Clock::now(), zone)) return std::nullopt;

    auto lock = states.try_get<db::BackupRunLock>();
    if (!lock) return std::nullopt;
    // `held` stays alive to the end of the function, so the lock covers the copy, the recording of
    // its outcome and the closing event.
    auto held = lock->try_lock();
    if (!held) return std::nullopt;  // another backup runs; the next pass decides again

    std::string source;
    try {
        source = source_name(states);
    } catch (const std::exception& e) {
        // This return comes before the "started" event, so the interface is not left waiting for
        // an end, and no outcome is recorded.
        return std::string(e.what());
    }
    events.emit(kEvent, backup_event("started", "Backing up to " + settings.destination_path, core::rfc3339_now()));
    RunOutcome outcome = run_and_record(states, events, *pool, settings, source);
    if (outcome.result) {
        const auto& r = *outcome.result;
        events.emit(kEvent,
                    backup_event("success", "Backup complete: " + r.filename + " (" + format_size(r.size_bytes) + ")",
                                 outcome.finished_at, r.filename, r.size_bytes));
    } else {
        const std::string message = outcome.failure->what();
        // The message fills both the sentence and the error field; the failure itself goes along
        // so that its code and parts reach the event.
        events.emit(kEvent, backup_event("failure", "Backup failed: " + message, outcome.finished_at, std::nullopt,
                                         std::nullopt, message, &*outcome.failure));
    }
    return std::nullopt;
}

SchedulerTiming scheduler_timing() {
    SchedulerTiming t;
    if (const char* v = std::getenv("TALVENORA_BACKUP_SCHEDULER_MS"); v && *v) {
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        // The whole text must be a number above zero: "250" sets both pauses to 250 ms, while
        // "250ms", "0" and "-5" leave the defaults.
        if (end && !*end && n > 0) t.first_pause = t.pause = std::chrono::milliseconds(n);
    }
    return t;
}

void spawn_backup_scheduler(runtime::Runtime& runtime, core::SharedStates& states, core::EventBus& events,
                            SchedulerTiming timing) {
    // What a killed backup or restore left in this computer's own backup
    // directory goes at start, whatever its age: only this computer writes
    // there, and nothing of this run had begun before now.
    runtime.spawn_blocking([started = core::Clock::now()] {
        try {
            sweep_temporaries_written_before(backup_dir(), started);
        } catch (const std::exception& e) {
            core::log_warn("[backup] could not sweep the backup directory: {}", e.what());
        }
    });
    // The task must be held by a shared pointer before schedule() runs, since that calls
    // shared_from_this(). After this function returns, the timer handler's copy keeps it alive.
    auto task = std::make_shared<SchedulerTask>(runtime, states, events, timing);
    task->schedule(timing.first_pause);
}

Json run_backup_now(core::CommandContext& cx) {
    core::SharedStates& states = cx.states();
    core::EventBus& events = cx.events();
    // The lock is taken before the settings are read, and it is held until the answer has been
    // built.
    auto held = cx.state<db::BackupRunLock>()->try_lock();
    if (!held) throw core::refusal("BACKUP_ALREADY_RUNNING_WAIT_FINISH");
    auto pool = db::current_pool(cx);
    BackupSettings settings = load_backup_settings(*pool);
    if (!has_visible_text(settings.destination_path)) throw core::refusal("CHOOSE_BACKUP_DESTINATION_FOLDER_FIRST");
    const std::string source = source_name(states);
    RunOutcome outcome = run_and_record(states, events, *pool, settings, source);
    // Only the CommandError part is thrown on. The failure's kind is dropped here, after
    // run_and_record has used it for the settings row.
    if (!outcome.result) throw core::CommandError(*outcome.failure);
    return to_json(*outcome.result);
}

}  // namespace talvenora::backup
