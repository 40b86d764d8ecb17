/*
 * Carries out program start-up in a fixed order and keeps the background work alive afterwards.
 * setup_app calls the window and database hooks directly, so both have ended before the first
 * background task starts. Background work goes through TaskSupervisor, whose run hands a task to
 * the runtime and, after a failure, may come back to itself through a timer with a longer pause.
 * The event subscription and the temporary file sweep use the same path, so their failures are
 * counted and reported alike.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "platform/file_calls.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/url_scheme.hpp"

namespace talvenora::app {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{60};
// A run that lasted this long counts as healthy: the next failure pauses briefly again.
constexpr std::chrono::seconds kHealthyRun{60};
constexpr std::chrono::seconds kSweepAge{86400};

void report(const std::string& line) {
    core::log_warn("{}", line);
}

}  // namespace

// The first attempt is not delayed: kFirstPause is only the wait before a second one.
void TaskSupervisor::start(const std::string& name, std::function<void()> task, Restart restart) {
    run(name, std::move(task), restart, kFirstPause);
}

// Locked because tasks add to the count from the runtime's work. A healthy run resets the pause
// but never this count.
int TaskSupervisor::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void TaskSupervisor::run(const std::string& name, std::function<void()> task, Restart restart,
                         std::chrono::seconds pause) {
    // Needs a supervisor already owned by a shared_ptr, otherwise this throws. The work and the
    // timer handler both hold `self`, so the supervisor outlives a task that is running or
    // waiting.
    auto self = shared_from_this();
    runtime_.spawn_work(
        [self, name, task = std::move(task), restart, pause]() mutable {
            auto began = std::chrono::steady_clock::now();
            std::string reason;
            try {
                task();
                // A normal return ends the task for good, even under OnFailure.
                return;
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
                reason = "unknown failure";
            }
            {
                std::lock_guard lock(self->mutex_);
                ++self->failures_;
            }
            if (restart == Restart::Never) {
                report("[tasks] " + name + " failed: " + reason);
                return;
            }
            // Tested before the report and before `next` is worked out, so both use the reset
            // value: a task at a 60 s pause that then ran 90 s waits 1 s, and 2 s if it fails
            // again soon.
            if (std::chrono::steady_clock::now() - began >= kHealthyRun) pause = kFirstPause;
            report("[tasks] " + name + " failed: " + reason + "; starting it again in " +
                   std::to_string(pause.count()) + " s");
            // The handler holds the timer it waits on. Without that share the timer would be
            // destroyed when this work returns, which cancels the wait, and the task would never
            // start again.
            auto timer = std::make_shared<boost::asio::steady_timer>(self->runtime_.io(), pause);
            // Repeated quick failures wait 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is cut to
            // the limit.
            auto next = std::min(pause * 2, kLongestPause);
            timer->async_wait([self, timer, name, task = std::move(task), restart,
                               next](const boost::system::error_code& ec) mutable {
                if (ec) return;  // the runtime is stopping
                self->run(name, std::move(task), restart, next);
            });
        },
        name);
}

bool payload_names_staff(const core::Json& payload) {
    if (!payload.is_object()) return false;
    auto type = payload.find("entityType");
    // Another `entityType` does not settle the answer: the list below is still searched. The type
    // is checked before the text is read, so a number or null simply does not match.
    if (type != payload.end() && type->is_string() && type->get_ref<const std::string&>() == "staff") return true;
    auto types = payload.find("entityTypes");
    if (types == payload.end() || !types->is_array()) return false;
    for (const auto& t : *types)
        if (t.is_string() && t.get_ref<const std::string&>() == "staff") return true;
    return false;
}

void sweep_temp_attachments(const fs::path& folder, core::TimePoint now) {
    platform::FolderEntries dir(folder);
    if (!dir.ok()) return;
    auto since_epoch = now.time_since_epoch();
    // Stops at zero instead of going negative when the clock reads less than a day after the
    // epoch. With now at 100000 s the limit is 13600 s; a file modified exactly then stays,
    // because the comparison below is strict.
    auto limit = since_epoch > kSweepAge ? since_epoch - kSweepAge : decltype(since_epoch)::zero();
    const int dfd = dir.fd();
    while (auto name = dir.next()) {
        if (*name == "." || *name == "..") continue;
        const auto st = platform::entry_status_at(dfd, name->c_str(), false);
        if (!st) continue;
        auto modified = std::chrono::seconds(st->modified_seconds) + std::chrono::nanoseconds(st->modified_nanoseconds);
        if (modified < limit) platform::remove_file_at(dfd, name->c_str());  // a folder is not a file: it stays
    }
}

// A folder that cannot be determined ends the sweep quietly, so it does not show up in failures().
void sweep_temp_attachments() {
    fs::path folder;
    try {
        folder = platform::temp_attachments_dir();
    } catch (const std::exception&) {
        return;
    }
    sweep_temp_attachments(folder, core::Clock::now());
}

std::shared_ptr<TaskSupervisor> setup_app(core::SharedStates& states, core::EventBus& events, runtime::Runtime& runtime,
                                          const SetupHooks& hooks) {
    auto supervisor = std::make_shared<TaskSupervisor>(runtime);
    states.manage(supervisor);

    // 1. Bring the window to the front; a window that cannot take focus is no failure.
    if (hooks.focus_main_window) {
        try {
            hooks.focus_main_window();
        } catch (...) {
            // Focus is a courtesy; the start goes on without it.
        }
    }

    // 2. Open the data before the interface is answered. The task records its
    // own failure for the interface; anything that still escapes is reported.
    if (hooks.startup_database_task) {
        try {
            hooks.startup_database_task(states, events);
        } catch (const std::exception& e) {
            report(std::string("[init] start-up database task failed: ") + e.what());
        } catch (...) {
            report("[init] start-up database task failed");
        }
    }

    // 3. to 7. Background tasks and the access listeners.
    using R = TaskSupervisor::Restart;
    // An empty hook must not be started: calling it would throw, and OnFailure would repeat that
    // without end.
    if (hooks.spawn_backup_scheduler) supervisor->start("backup-scheduler", hooks.spawn_backup_scheduler, R::OnFailure);

    if (hooks.refresh_access_role) {
        auto refresh = hooks.refresh_access_role;
        // The subscription holds the supervisor weakly, so it does not keep it alive; once the
        // supervisor is gone, events are ignored. The hook is copied because `hooks` is only a
        // reference and events arrive after this function has returned.
        std::weak_ptr<TaskSupervisor> weak = supervisor;
        events.subscribe([refresh, weak](const std::string& name, const core::Json& payload) {
            bool ours = false;
            for (const char* n : kAccessEvents) ours = ours || name == n;
            if (!ours || !payload_names_staff(payload)) return;
            if (auto s = weak.lock()) s->start("access-refresh", refresh, R::Never);
        });
    }

    if (hooks.spawn_calendar_sync_worker)
        supervisor->start("calendar-sync", hooks.spawn_calendar_sync_worker, R::OnFailure);
    if (hooks.spawn_key_reconcile_task)
        supervisor->start("crypto-reconcile", hooks.spawn_key_reconcile_task, R::OnFailure);
    supervisor->start(
        "sweep-temp-attachments", [] { sweep_temp_attachments(); }, R::Never);

    // 8. The talvenora:// scheme opens this executable from anywhere on the desktop.
    if (hooks.register_scheme) {
        try {
            fs::path exe = hooks.scheme_executable.empty() ? platform::current_executable() : hooks.scheme_executable;
            platform::register_url_scheme(exe);
        } catch (const std::exception& e) {
            report(std::string("Failed to register deep-link schemes: ") + e.what());
        }
    }
    return supervisor;
}

}  // namespace talvenora::app
