// The assembled program: shared states, events, the command registry, the
// runtime, the dispatcher and the bridge. Process entry builds one; tests may
// build their own to drive the real command road in-process.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/bridge.hpp"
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
    runtime::Runtime runtime;
    Dispatcher dispatcher;

    Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
};

// Writes "main_entry" with "argc=<n> argv=[...]", each argument redacted and
// quoted as a string literal.
std::string main_entry_details(const std::vector<std::string>& args);

}  // namespace talvenora::app
