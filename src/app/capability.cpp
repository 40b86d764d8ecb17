/*
 * Decides which framework calls the interface may make, runs the admitted ones and turns their
 * outcome into an answer. call_plugin tests the name against a sorted key list built once from
 * grant_table, then looks for a handler in the registry it is given, so a command needs both a
 * grant and an implementation. Dialogs take another path: the options are checked, the answer
 * comes from the script file or the native provider, and its paths are recorded as chosen only
 * once its shape has been accepted.
 */
#include "app/capability.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/error.hpp"
#include "core/log.hpp"
#include "db/db_error.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::app {

namespace {

struct PluginGrant {
    const char* plugin;
    std::vector<const char*> commands;
};

// Granted to window `main` for the application's own content. The framework's
// default sets are taken whole, so more is granted than the interface calls.
const std::vector<PluginGrant>& grant_table() {
    // Listing a command here only admits it: without an entry in the registry too, call_plugin
    // refuses it with PLUGIN_COMMAND_NOT_AVAILABLE. Each pair is joined into one key, so shell
    // with open becomes plugin:shell|open.
    static const std::vector<PluginGrant> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"deep-link", {"get_current"}},
        {"dialog", {"message", "open", "save"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "write_text_file"}},
        {"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
          "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
          "register_listener", "remove_active", "request_permission", "show"}},
        {"process", {"exit", "restart"}},
        {"shell", {"open"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    return table;
}

// Each scripted answer is read, taken off the file's list and written back
// one at a time, so two dialogs never take the same answer.
runtime::Serialiser& script_turns() {
    static runtime::Serialiser s("the scripted dialog answers");
    return s;
}

// The paths a dialog answered, recorded as chosen by the person.
void grant_answer(const core::Json& answer, platform::GrantKind kind) {
    auto grant = [&](const core::Json& p) {
        if (p.is_string()) platform::grant_path(p.get<std::string>(), kind);
    };
    if (answer.is_array())
        for (const auto& p : answer) grant(p);
    else
        grant(answer);
}

// Null means cancelled, a string is one path, and a list must hold strings throughout: ["a", "b"]
// and [] pass, ["a", 3] does not. It must run before grant_answer, which would skip the 3 silently
// and still grant "a".
bool valid_answer(const core::Json& a) {
    if (a.is_null() || a.is_string()) return true;
    if (!a.is_array()) return false;
    return std::all_of(a.begin(), a.end(), [](const core::Json& p) { return p.is_string(); });
}

// The dialog options the window reads, each of the type it expects; a member
// sent as null counts as not given. A wrong type is refused here, before any
// dialog is shown, so no page can make the window process fail on it.
core::Json checked_options(const std::string& kind, const core::Json& options) {
    auto refuse = [&](const std::string& key, core::RefusalCodeName code, std::vector<std::string> more = {}) {
        std::vector<std::string> params{kind, key};
        params.insert(params.end(), more.begin(), more.end());
        return core::refusal(code, std::move(params));
    };
    core::Json out = core::Json::object();
    for (const auto& [key, value] : options.items()) {
        if (value.is_null()) continue;
        if ((key == "title" || key == "defaultPath") && !value.is_string())
            throw refuse(key, "DIALOG_OPTION_MUST_BE_TEXT");
        if ((key == "directory" || key == "multiple") && !value.is_boolean())
            throw refuse(key, "DIALOG_OPTION_MUST_BE_BOOLEAN");
        if (key == "filters") {
            bool ok = value.is_array();
            for (const auto& f : value.is_array() ? value : core::Json::array()) {
                ok = ok && f.is_object();
                if (!ok) break;
                auto name = f.find("name");
                // Both members may be absent, but a null one is refused, unlike a null option at
                // the top level: {"extensions": ["pdf"]} passes, {"name": null} does not.
                auto exts = f.find("extensions");
                ok = (name == f.end() || name->is_string()) && (exts == f.end() || exts->is_array());
                if (ok && exts != f.end())
                    ok = std::all_of(exts->begin(), exts->end(), [](const core::Json& e) { return e.is_string(); });
            }
            if (!ok) throw refuse(key, "DIALOG_OPTION_MUST_BE_FILTERS", {"{name, extensions}"});
        }
        // Keys not named above are copied unchecked, so a provider that starts to read another
        // option needs a check for it here first.
        out[key] = value;
    }
    return out;
}

}  // namespace

core::Json ask_dialog(const DialogProvider& provider, const std::string& kind, const core::Json& given) {
    // Runs for scripted answers too, so a wrong option is refused before the script loses an
    // answer.
    core::Json options = checked_options(kind, given);
    core::Json answer;
    const char* script = std::getenv("TALVENORA_DIALOG_SCRIPT");
    if (script && *script) {
        answer = next_scripted_dialog_answer(script, kind);
    } else if (provider) {
        answer = provider(kind, options);
    } else {
        throw core::refusal("FILE_DIALOGS_NOT_AVAILABLE");
    }
    // By now a scripted answer is already off the file, so one refused here is not offered again.
    if (!valid_answer(answer)) throw core::refusal("DIALOG_ANSWER_NOT_A_PATH", {kind});
    // Only an open dialog with directory true grants a folder; a save dialog sent the same option
    // still grants a file. value() cannot meet a wrong type, because checked_options lets this key
    // through only as a boolean.
    bool folder = kind == "open" && options.is_object() && options.value("directory", false) == true;
    grant_answer(answer, folder ? platform::GrantKind::Folder : platform::GrantKind::File);
    return answer;
}

const std::vector<std::string_view>& capability_commands() {
    static const std::vector<std::string_view> keys = [] {
        // The views returned point into these strings, which are therefore static too and must
        // stay unchanged once the views exist.
        static std::vector<std::string> owned;
        for (const auto& g : grant_table())
            for (const char* c : g.commands) owned.push_back(std::string("plugin:") + g.plugin + "|" + c);
        // Sorted before the views are taken, since sorting moves the strings' contents about
        // underneath them; capability_allows also depends on this order for its binary search.
        std::sort(owned.begin(), owned.end());
        return std::vector<std::string_view>(owned.begin(), owned.end());
    }();
    return keys;
}

bool capability_allows(std::string_view plugin_command) {
    const auto& keys = capability_commands();
    return std::binary_search(keys.begin(), keys.end(), plugin_command);
}

core::Json next_scripted_dialog_answer(const std::string& script_file, const std::string& kind) {
    auto turn = script_turns().enter();
    std::ifstream in(script_file, std::ios::binary);
    if (!in) throw core::refusal("DIALOG_SCRIPT_UNREADABLE", {script_file});
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    core::Json queue;
    try {
        queue = core::parse_strict(text);
    } catch (const std::exception& e) {
        throw core::refusal("DIALOG_SCRIPT_NOT_JSON", {script_file, e.what()});
    }
    if (!queue.is_array()) throw core::refusal("DIALOG_SCRIPT_NOT_A_LIST", {script_file});
    if (queue.empty()) throw core::refusal("DIALOG_SCRIPT_EMPTY", {kind});
    const core::Json& next = queue.front();
    // Only the presence of result is tested, so a null result is accepted and stands for a
    // cancelled dialog.
    if (!next.is_object() || !next.contains("kind") || !next.contains("result"))
        throw core::refusal("DIALOG_SCRIPT_ANSWER_INCOMPLETE");
    // A mismatch leaves the file as it was, with the same answer still first. The kind found is
    // dumped as JSON because it need not be a string; a string therefore appears with its quotes,
    // as in "save".
    if (next["kind"] != kind) throw core::refusal("DIALOG_SCRIPT_OTHER_KIND", {next["kind"].dump(), kind});
    // Copied out before the erase, because next refers to the element about to go.
    core::Json result = next["result"];
    queue.erase(queue.begin());
    try {
        // Written before the answer is handed out: if the write fails the dialog is refused, so no
        // answer is used whose removal was not stored. Mode 0600 gives only the file's owner read
        // and write.
        platform::write_file_replace(script_file, core::dump_compact(queue), 0600);
    } catch (const std::exception& e) {
        throw core::refusal("DIALOG_SCRIPT_NOT_UPDATED", {script_file, e.what()});
    }
    return result;
}

std::optional<core::Answer> call_plugin(const PluginRegistry& plugins, core::SharedStates& states,
                                        core::EventBus& events, const std::string& name, const core::Payload& payload) {
    // Tested before the registry, so a handler registered under a name the table lacks never runs
    // through here. This is the only return without an answer; the ones below all carry one.
    if (!capability_allows(name)) return std::nullopt;
    const auto* entry = plugins.find(name);
    if (!entry) return core::Answer::refused(core::refusal("PLUGIN_COMMAND_NOT_AVAILABLE", {name}));
    try {
        core::Args args(name, payload);
        core::CommandContext cx(states, events, name);
        return core::Answer::success(entry->handler(cx, args));
    } catch (const core::CommandError& e) {
        return core::Answer::refused(e);
    } catch (const std::exception& e) {
        // Database errors that map to a coded refusal reach the interface as that refusal. For the
        // rest the text goes to the log and the interface gets a bare fault.
        if (auto refusal = db::coded_refusal_of(e)) return core::Answer::refused(*refusal);
        core::log_error("[plugin] {} failed: {}", name, e.what());
        return core::Answer::fault();
    } catch (...) {
        return core::Answer::refused(core::refusal("PLUGIN_COMMAND_FAILED", {name}));
    }
}

}  // namespace talvenora::app
