#include "app/dispatcher.hpp"

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"

namespace talvenora::app {

// Runs figure commands on the runtime's workers, kFigureReads at most at
// once, the rest in the order they came. The two six-month trends and the
// six months' materials usage read the same months' figures, and one asked
// while another of them runs shares its read: it starts at once beside it
// (one such companion of each name for each other one running in a turn),
// and one waiting when another takes its turn starts with it, instead of
// waiting for a turn of its own and then reading every row a second time.
struct Dispatcher::FigureLane : std::enable_shared_from_this<FigureLane> {
    explicit FigureLane(runtime::Runtime& rt) : runtime(rt) {}
    runtime::Runtime& runtime;
    std::mutex mutex;
    std::deque<std::pair<std::function<void()>, std::string>> waiting;  // under mutex
    unsigned running = 0;                                               // under mutex
    // The trends running in a turn of their own, and those running beside one.
    std::multiset<std::string, std::less<>> trends_in_turn;     // under mutex
    std::multiset<std::string, std::less<>> trends_companions;  // under mutex

    static constexpr std::string_view kShared[] = {"get_monthly_trends", "get_financial_trends",
                                                   "get_monthly_material_usage"};
    static bool is_trend(std::string_view name) {
        for (auto n : kShared) {
            if (n == name) return true;
        }
        return false;
    }
    // Under mutex: whether `name` may run now beside the others of its kind
    // running in a turn, one companion of each name for each such other.
    bool may_run_beside(std::string_view name) const {
        if (!is_trend(name)) return false;
        std::size_t others = 0;
        for (auto n : kShared) {
            if (n != name) others += trends_in_turn.count(n);
        }
        return others > trends_companions.count(name);
    }

    using Job = std::pair<std::function<void()>, std::string>;

    // Under mutex: a trend has just taken a turn; the others of its kind
    // waiting in line, the first of each name, leave the line to run beside it.
    std::vector<Job> take_waiting_twins(std::string_view name) {
        std::vector<Job> out;
        if (!is_trend(name)) return out;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second == name || !may_run_beside(it->second)) {
                ++it;
                continue;
            }
            trends_companions.insert(it->second);
            out.push_back(std::move(*it));
            it = waiting.erase(it);
        }
        return out;
    }

    void post(std::function<void()> job, std::string name) {
        bool companion = false;
        std::vector<Job> beside;
        {
            std::lock_guard lock(mutex);
            companion = may_run_beside(name);
            if (companion) {
                trends_companions.insert(name);
            } else if (running >= kFigureReads) {
                waiting.emplace_back(std::move(job), std::move(name));
                return;
            } else {
                ++running;
                if (is_trend(name)) trends_in_turn.insert(name);
                beside = take_waiting_twins(name);
            }
        }
        start(std::move(job), std::move(name), companion);
        for (auto& b : beside) start(std::move(b.first), std::move(b.second), true);
    }

private:
    void start(std::function<void()> job, std::string name, bool companion) {
        runtime.spawn_work(
            [self = shared_from_this(), job = std::move(job), name, companion]() mutable {
                // The turn passes on however the job ends.
                try {
                    job();
                } catch (...) {
                    core::log_error("[command] a figure command's answer could not be delivered");
                }
                self->ended(name, companion);
            },
            // A copy: the order in which the two arguments are made is not
            // fixed, and a move here could empty the name the job captures.
            name);
    }
    // A job ended: a companion only leaves; a turn passes to the next waiting
    // job, or the lane has one fewer running.
    void ended(const std::string& name, bool companion) {
        Job job;
        std::vector<Job> beside;
        {
            std::lock_guard lock(mutex);
            auto& set = companion ? trends_companions : trends_in_turn;
            if (auto it = set.find(name); it != set.end()) set.erase(it);
            if (companion) return;
            if (waiting.empty()) {
                --running;
                return;
            }
            job = std::move(waiting.front());
            waiting.pop_front();
            if (is_trend(job.second)) {
                trends_in_turn.insert(job.second);
                beside = take_waiting_twins(job.second);
            }
        }
        start(std::move(job.first), std::move(job.second), false);
        for (auto& b : beside) start(std::move(b.first), std::move(b.second), true);
    }
};

Dispatcher::Dispatcher(const core::CommandRegistry& registry, core::SharedStates& states, core::EventBus& events,
                       runtime::Runtime& runtime)
    : registry_(registry),
      states_(states),
      events_(events),
      runtime_(runtime),
      figures_(std::make_shared<FigureLane>(runtime)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::touches_no_database(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "get_current_database_info", "get_startup_warning", "get_startup_error", "dismiss_startup_warning",
        "get_my_permissions",        "load_app_logs",       "save_app_logs",     "clear_app_logs",
    };
    for (auto n : kNames) {
        if (n == name) return true;
    }
    return false;
}

bool Dispatcher::counts_figures(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "get_dashboard_stats",    "get_revenue_stats",
        "get_monthly_trends",     "get_financial_trends",
        "get_report_figures",     "get_patient_cost_analysis",
        "get_top_services",       "get_monthly_material_usage",
        "get_top_used_materials", "get_service_capacity_overview",
        "get_invoice_ledger",
    };
    for (auto n : kNames) {
        if (n == name) return true;
    }
    return false;
}

core::Answer Dispatcher::run(const core::CommandRegistry::Entry& entry, const std::string& name, core::Payload& payload,
                             core::SharedStates& states, core::EventBus& events) {
    // A refusal is answered with its own words and code; a database
    // constraint with the refusal it amounts to; anything else is a fault,
    // answered with the fault sentence while its detail goes to the log.
    try {
        core::Args args(name, payload);
        core::CommandContext cx(states, events, name);
        return core::Answer::of(entry.handler(cx, args));
    } catch (const core::CommandError& e) {
        return core::Answer::refused(e);
    } catch (const db::DbError& e) {
        if (auto refusal = db::refusal_of(e)) {
            if (e.code() >= 0) core::log_warn("[command] {} refused by the database: {}", name, e.what());
            return core::Answer::refused(*refusal);
        }
        core::log_error("[command] {} failed: {}", name, e.what());
        return core::Answer::fault();
    } catch (const std::exception& e) {
        core::log_error("[command] {} failed: {}", name, e.what());
        return core::Answer::fault();
    } catch (...) {
        core::log_error("[command] {} failed with an exception that is not a std::exception", name);
        return core::Answer::fault();
    }
}

void Dispatcher::invoke(const std::string& name, core::Payload payload, Done done) {
    // A name that no command bears is answered the same way whatever the
    // member's access: the filter only knows registered commands.
    const auto* entry = registry_.find(name);
    if (!entry) {
        done(core::Answer::refused(core::refusal("COMMAND_NOT_FOUND", {name})));
        return;
    }
    if (filter_) {
        std::optional<core::Answer> refusal;
        try {
            if (auto refused = filter_(name)) refusal = core::Answer::refused(*refused);
        } catch (const core::CommandError& e) {
            refusal = core::Answer::refused(e);
        } catch (const std::exception& e) {
            // The filter could not decide: the call is refused, not let through.
            core::log_error("[command] {} could not be checked against the permissions: {}", name, e.what());
            refusal = core::Answer::fault();
        }
        if (refusal) {
            done(std::move(*refusal));
            return;
        }
    }
    if (entry->kind == core::ExecutionKind::Synchronous) {
        core::Answer answer;
        {
            auto turn = sync_commands_.enter();
            answer = run(*entry, name, payload, states_, events_);
        }
        done(std::move(answer));
        return;
    }
    auto shared_done = std::make_shared<Done>(std::move(done));
    if (touches_no_database(name)) {
        runtime_.spawn_quick(
            [entry, name, payload = std::move(payload), shared_done, &states = states_, &events = events_]() mutable {
                (*shared_done)(run(*entry, name, payload, states, events));
            },
            name);
        return;
    }
    if (counts_figures(name)) {
        figures_->post([entry, name, payload = std::move(payload), shared_done, &states = states_,
                        &events = events_]() mutable { (*shared_done)(run(*entry, name, payload, states, events)); },
                       name);
        return;
    }
    // Commands block (database work, files): they run on the runtime's
    // worker pool, never on the threads that serve its timers and sockets.
    runtime_.spawn_work([entry, name, payload = std::move(payload), shared_done, &states = states_,
                         &events = events_]() mutable { (*shared_done)(run(*entry, name, payload, states, events)); },
                        name);
}

core::Answer Dispatcher::wait(const std::string& name, core::Payload payload) {
    auto promise = std::make_shared<std::promise<core::Answer>>();
    auto future = promise->get_future();
    invoke(name, std::move(payload), [promise](core::Answer a) { promise->set_value(std::move(a)); });
    return future.get();
}

core::Answer Dispatcher::call(const std::string& name, core::Payload payload) {
    core::Answer a = wait(name, std::move(payload));
    a.with_value();
    return a;
}

core::Answer Dispatcher::call_as_sent(const std::string& name, const core::Json& args) {
    core::Payload p;
    p.value = args;
    return wait(name, std::move(p));
}

core::Answer Dispatcher::call(const std::string& name, const core::Json& args) {
    core::Payload p;
    p.value = args;
    return call(name, std::move(p));
}

}  // namespace talvenora::app
