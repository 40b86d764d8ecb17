// The assembled program: shared states, events, the command registry, the
// runtime, the permission filter and dispatcher, and the framework commands.
// Process entry builds one; tests build their own to drive the real command
// road in-process.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/capability.hpp"
#include "app/dispatcher.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/state.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::app {

struct Application {
    core::SharedStates states;
    core::EventBus events;
    core::CommandRegistry registry;
    PluginRegistry plugins;
    runtime::Runtime runtime;
    Dispatcher dispatcher;

    // Registers every command and the shared states of process start, in
    // their order, and puts the permission filter in front of the dispatcher.
    Application();
    // Stops LAN sync first (see stop_sync): its tasks wait on the runtime,
    // which goes before the states.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers the framework commands with what only process entry knows
    // (the window's dialogs, how to exit and restart).
    void install_plugins(PluginHooks hooks);
    // A framework call ("plugin:<plugin>|<command>") as the bridge receives it.
    std::optional<core::Answer> call_plugin(const std::string& name, const core::Payload& payload);
    // A write answered just before the stop still leaves: the pusher sends
    // what it gathered (a second at most), then sync ends, its links first
    // writing what was queued. The LAN's sockets are on the runtime's
    // io_context, so this runs before the runtime stops; again it does
    // nothing.
    void stop_sync();
};

// The "main_entry" trace details: "argc=<n> argv=[...]", each argument
// redacted and quoted as a string literal.
std::string main_entry_details(const std::vector<std::string>& args);

}  // namespace talvenora::app
