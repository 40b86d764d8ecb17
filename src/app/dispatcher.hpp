// The command road: permission filter, then the exact-name dispatcher.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "runtime/runtime.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::app {

class Dispatcher {
public:
    // The permission filter runs before any command: given the name, it answers
    // its refusal ("PERMISSION_DENIED: <permission>") or nothing to let it pass.
    using PermissionFilter = std::function<std::optional<core::CommandError>(const std::string& name)>;
    using Done = std::function<void(core::Answer)>;

    Dispatcher(const core::CommandRegistry& registry, core::SharedStates& states, core::EventBus& events,
               runtime::Runtime& runtime);
    ~Dispatcher();

    void set_permission_filter(PermissionFilter filter) { filter_ = std::move(filter); }

    // Handles one invocation and calls `done` exactly once: at once for a refusal,
    // an unknown name or a synchronous command, later from a worker for an
    // asynchronous one. Every exception becomes an error answer.
    void invoke(const std::string& name, core::Payload payload, Done done);

    // invoke() and wait for the answer (tests and callers off the worker pool);
    // a result written as text is also given as a tree in `value`.
    core::Answer call(const std::string& name, core::Payload payload);
    core::Answer call(const std::string& name, const core::Json& args);
    // The answer as the bridge receives it: a result written as text stays
    // text, with `value` left empty.
    core::Answer call_as_sent(const std::string& name, const core::Json& args);

    const core::CommandRegistry& registry() const { return registry_; }
    // The runtime the commands run on (the bridge serves on it too).
    runtime::Runtime& runtime() const { return runtime_; }

    // True for the commands that touch no database file (the open database's
    // name, the start-up notices, the interface's own log). They run as the
    // runtime's quick work, so that they are answered at once even while
    // database work holds every worker it may.
    static bool touches_no_database(std::string_view name);

    // True for the commands that count a practice's figures over many rows
    // (the Dashboard's, the Reports' and the ledger's totals). At most
    // kFigureReads of them run at once, the others waiting their turn in
    // order, so that they never hold every worker: a quick read asked beside
    // them runs at once on a worker left free (a six-month trend beside its
    // twin shares the twin's read and takes no turn of its own). They only
    // read; writes keep the order the write path gives them.
    static bool counts_figures(std::string_view name);
    static constexpr unsigned kFigureReads = 2;

private:
    core::Answer wait(const std::string& name, core::Payload payload);
    static core::Answer run(const core::CommandRegistry::Entry& entry, const std::string& name, core::Payload& payload,
                            core::SharedStates& states, core::EventBus& events);

    const core::CommandRegistry& registry_;
    core::SharedStates& states_;
    core::EventBus& events_;
    runtime::Runtime& runtime_;
    PermissionFilter filter_;
    // Synchronous commands run one at a time, whichever thread delivers them.
    runtime::Serialiser sync_commands_{"the synchronous commands"};
    // The figure commands' turns; shared with the tasks it starts, which may
    // end after the dispatcher.
    struct FigureLane;
    std::shared_ptr<FigureLane> figures_;
};

}  // namespace talvenora::app
