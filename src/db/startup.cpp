#include "db/startup.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/write_refusal.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::db {

std::optional<std::string> StartupErrorState::get() const {
    std::shared_lock lock(mutex_);
    return text_;
}

void StartupErrorState::set(std::string text) {
    std::unique_lock lock(mutex_);
    text_ = std::move(text);
}

std::optional<StartupWarning> StartupWarningState::get() const {
    std::shared_lock lock(mutex_);
    return warning_;
}

void StartupWarningState::set(StartupWarning warning) {
    std::unique_lock lock(mutex_);
    warning_ = std::move(warning);
}

void StartupWarningState::clear() {
    std::unique_lock lock(mutex_);
    warning_.reset();
}

core::Json to_json(const StartupWarning& warning) {
    core::Json j = core::Json::object();
    j["code"] = warning.code;
    j["detail"] = warning.detail ? core::Json(*warning.detail) : core::Json(nullptr);
    return j;
}

void register_startup_states(core::SharedStates& states) {
    if (!states.try_get<StartupErrorState>()) states.manage(std::make_shared<StartupErrorState>());
    if (!states.try_get<StartupWarningState>()) states.manage(std::make_shared<StartupWarningState>());
}

void refuse_if_started_without_database(const core::SharedStates& states) {
    if (current_pool(states)) return;
    auto failed = states.try_get<StartupErrorState>();
    if (failed && failed->get()) throw core::CommandError("NO_DATABASE_OPEN", kNoDatabaseOpen);
}

std::function<void(core::SharedStates&)>& pending_restore_hook() {
    static std::function<void(core::SharedStates&)> hook;
    return hook;
}

namespace {

// The previous launch's crash text, trimmed; the log is deleted once read.
std::optional<std::string> take_crash_text() {
    const auto path = core::crash_log_path();
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    in.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::string trimmed = core::trim(text.str());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The outcome of an open that may outlive the wait for it.
struct OpenOutcome {
    // Guards `done` and `error`; `done_cv` waits on it.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> error;
    std::atomic<bool> cancelled{false};
};

}  // namespace

void startup_database_task(core::SharedStates& states, core::EventBus& events) {
    startup_database_task(states, events, kStartupOpenLimit);
}

void startup_database_task(core::SharedStates& states, core::EventBus& events, std::chrono::milliseconds limit) {
    register_startup_states(states);
    allow_all_writers();
    const std::optional<std::string> crash_text = take_crash_text();

    if (auto& restore = pending_restore_hook()) {
        try {
            restore(states);
        } catch (const std::exception& e) {
            core::log_error("Failed to check pending restore: {}", e.what());
        }
    }

    // The open runs on its own thread so that the wait can end at the limit;
    // an open still running then is told to stop before it publishes anything.
    // One that has already begun to publish cannot be abandoned: the wait then
    // goes on to its end, so the start-up error and the published database
    // never disagree. An open that was waited for to its end is joined, so it
    // has fully finished (its per-thread library state included) on return.
    auto outcome = std::make_shared<OpenOutcome>();
    std::thread opener([outcome, &states, &events] {
        std::optional<std::string> error;
        try {
            open_database(std::nullopt, states, &events, &outcome->cancelled);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::move(error);
        outcome->done = true;
        outcome->done_cv.notify_all();
    });

    std::optional<std::string> reason;
    bool abandoned = false;
    {
        std::unique_lock lock(outcome->mutex);
        const bool finished = outcome->done_cv.wait_for(lock, limit, [&] { return outcome->done; });
        if (!finished && !outcome->cancelled.exchange(true)) {
            abandoned = true;
            reason =
                "Database initialization timed out after 60 seconds. Check that the app data directory is "
                "reachable.";
        } else {
            if (!finished) outcome->done_cv.wait(lock, [&] { return outcome->done; });
            if (outcome->error) reason = "Failed to initialize database: " + *outcome->error;
        }
    }
    if (abandoned) {
        // Told to stop, it ends at its next check; the application's task
        // group joins it (without one, the process does at its end).
        if (auto rt = states.try_get<runtime::Runtime>())
            rt->tasks().adopt(std::move(opener));
        else
            runtime::TaskGroup::join_at_exit(std::move(opener));
    } else {
        opener.join();
    }

    if (!reason) {
        if (crash_text) {
            core::log_error("[startup] previous launch crashed (recovered; database initialized normally):\n{}",
                            *crash_text);
        }
        return;
    }
    core::log_warn("{}", *reason);
    std::string stored = *reason;
    if (crash_text) stored += "\n\nThe previous launch also crashed before the UI could load:\n" + *crash_text;
    states.try_get<StartupErrorState>()->set(std::move(stored));
}

}  // namespace talvenora::db
