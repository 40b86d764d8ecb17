// The framework commands the interface uses: the native dialogs, the
// desktop notifications, opening with the desktop, ending or restarting the
// program, its version and the deep link it was started by.
#include <cstdint>
#include <string>

#include "app/capability.hpp"
#include "core/error.hpp"
#include "db/db_error.hpp"
#include "platform/deep_link.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_notify.hpp"

#ifndef TALVENORA_VERSION
// Used only when the build defines no version. commands_updater.cpp holds the same fallback and
// the two must agree: this one answers plugin:app|version, the other is the current version given
// to the update check.
#define TALVENORA_VERSION "1.0.22"
#endif

namespace talvenora::app {

namespace {

// Missing options, or options that are not an object, become {}, so ask_dialog is handed an object
// in every case.
core::Json options_of(const core::Args& args) {
    auto options = args.optional_json("options");
    return options && options->is_object() ? *options : core::Json::object();
}

}  // namespace

// The handlers run after this function has returned, so each captures its own copy of the hook it
// needs.
void register_plugin_commands(PluginRegistry& plugins, PluginHooks hooks) {
    auto dialog = hooks.dialog;
    plugins.add("plugin:dialog|open", [dialog](core::CommandContext&, const core::Args& args) {
        return ask_dialog(dialog, "open", options_of(args));
    });
    plugins.add("plugin:dialog|save", [dialog](core::CommandContext&, const core::Args& args) {
        return ask_dialog(dialog, "save", options_of(args));
    });

    // Operating-system notifications over the desktop notification service:
    // without one they are simply not granted, never an error.
    plugins.add("plugin:notification|is_permission_granted", [](core::CommandContext&, const core::Args&) {
        return core::Json(platform::desktop_notifications_available());
    });
    plugins.add("plugin:notification|request_permission", [](core::CommandContext&, const core::Args&) {
        // Asks the user nothing: it repeats the availability test above, answered as a word
        // instead of a boolean.
        return core::Json(platform::desktop_notifications_available() ? "granted" : "denied");
    });
    plugins.add("plugin:notification|notify", [](core::CommandContext&, const core::Args& args) {
        auto options = args.optional_json("options").value_or(core::Json::object());
        // A missing or non-string field gives empty text, so a title of 5 is shown as "". The
        // is_object test comes first because find is meant for objects only.
        auto text = [&](const char* key) {
            auto it = options.is_object() ? options.find(key) : options.end();
            return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        (void)platform::show_desktop_notification(text("title"), text("body"));
        // The answer is null whether or not the notification could be shown.
        return core::Json(nullptr);
    });

    plugins.add("plugin:shell|open", [](core::CommandContext&, const core::Args& args) {
        auto target = args.required<std::string>("path");
        // Tested before the try block, so this refusal keeps its own code and is not turned into
        // COULD_NOT_OPEN_IT.
        if (!platform::shell_open_allowed(target)) throw core::refusal("SHELL_OPEN_NOT_ALLOWED");
        try {
            platform::open_with_desktop(target);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("COULD_NOT_OPEN_IT", e);
        }
        return core::Json(nullptr);
    });

    auto exit = hooks.exit;
    plugins.add_sync("plugin:process|exit", [exit](core::CommandContext&, const core::Args& args) {
        int code = static_cast<int>(args.optional<std::int64_t>("code").value_or(0));
        // The hook is tested at the call, not at registration: without one the command still
        // exists and answers with a refusal. The same holds for restart below.
        if (!exit) throw core::refusal("PROCESS_EXIT_NOT_AVAILABLE");
        exit(code);
        return core::Json(nullptr);
    });
    auto restart = hooks.restart;
    plugins.add_sync("plugin:process|restart", [restart](core::CommandContext&, const core::Args&) {
        if (!restart) throw core::refusal("PROCESS_RESTART_NOT_AVAILABLE");
        restart();
        return core::Json(nullptr);
    });

    plugins.add_sync("plugin:app|version",
                     [](core::CommandContext&, const core::Args&) { return core::Json(TALVENORA_VERSION); });

    plugins.add_sync("plugin:deep-link|get_current", [](core::CommandContext&, const core::Args&) {
        auto links = platform::current_deep_links();
        // No links answers null; otherwise the links themselves are the answer.
        if (!links) return core::Json(nullptr);
        return core::Json(*links);
    });
}

}  // namespace talvenora::app
