// The window capability: the fixed list of framework commands
// ("plugin:<plugin>|<command>") that the interface in window `main` may call,
// and the framework commands the interface uses, implemented here with the
// same handler signature as the program's own commands.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace talvenora::app {

// True when the capability grants `plugin_command` (exact, byte for byte).
bool capability_allows(std::string_view plugin_command);
// Every granted command key, sorted (132 keys of 17 plugins).
const std::vector<std::string_view>& capability_commands();

// Shows a native dialog and blocks until the person answers. `kind` is "open"
// or "save"; `options` is the interface's options object ({title, filters,
// multiple, directory, defaultPath, ...}). Answers the chosen path, a list of
// paths (open with multiple), or null when cancelled.
using DialogProvider = std::function<core::Json(const std::string& kind, const core::Json& options)>;

struct PluginHooks {
    // The window's native dialogs; empty when no window runs. Without it the
    // dialogs answer from the script named by TALVENORA_DIALOG_SCRIPT, or refuse.
    DialogProvider dialog;
    // Ends the program in order with the exit code.
    std::function<void(int code)> exit;
    // Ends the program in order and starts it again (platform::exec_self).
    std::function<void()> restart;
};

// The framework commands are kept apart from the program's commands: a
// registry of their own, keyed by the full "plugin:<plugin>|<command>" name.
using PluginRegistry = core::CommandRegistry;

// Registers the framework commands the interface uses:
//   plugin:dialog|open, plugin:dialog|save, plugin:shell|open,
//   plugin:process|exit, plugin:process|restart, plugin:app|version,
//   plugin:deep-link|get_current.
// Paths the dialogs return are recorded as chosen (platform/file_grants.hpp).
// The program's Application adds plugin:updater|check and
// plugin:updater|download_and_install (register_updater_plugin_commands), which
// stand on the updater module this layer does not link.
void register_plugin_commands(PluginRegistry& plugins, PluginHooks hooks);
// The dialog of `kind` ("open" or "save") asked with the interface's
// `options`: checked member by member before anything is shown (a wrong type
// is refused), answered by the script of TALVENORA_DIALOG_SCRIPT, else by
// `provider`, else refused; the paths answered are recorded as chosen.
core::Json ask_dialog(const DialogProvider& provider, const std::string& kind, const core::Json& options);
void register_updater_plugin_commands(PluginRegistry& plugins);

// One framework call as the bridge receives it: none when the capability does
// not grant the name (the bridge refuses it); otherwise the handler's answer,
// or a refusal when the granted command has no implementation here.
std::optional<core::Answer> call_plugin(const PluginRegistry& plugins, core::SharedStates& states,
                                        core::EventBus& events, const std::string& name, const core::Payload& payload);

// The dialog answer queue of headless end-to-end runs. The file holds a JSON
// array of {"kind": "open"|"save", "result": <path, list of paths or null>};
// each dialog takes (and removes) the first answer. Exposed for tests.
core::Json next_scripted_dialog_answer(const std::string& script_file, const std::string& kind);

}  // namespace talvenora::app
