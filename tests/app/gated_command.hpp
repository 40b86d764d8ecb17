// A command that holds its worker until the test opens the gate, counting the
// calls that reached it: how the tests of the bridge and the dispatcher fill
// the worker pool with slow work.
#pragma once
#include <atomic>
#include <future>
#include <string>

#include "core/command.hpp"

namespace talvenora::testing {

struct GatedCommand {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};

    void add_to(core::CommandRegistry& registry, const std::string& name) {
        registry.add(name, [this](core::CommandContext&, const core::Args&) {
            ++started;
            gate.wait();
            return core::Json(true);
        });
    }
    void open() { release.set_value(); }
};

}  // namespace talvenora::testing
