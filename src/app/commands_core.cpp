// Commands of the start-up layer itself: the log folder, the interface's trace
// lines, and whether a sign-in hand-off URL would reach this program.
#include <filesystem>
#include <system_error>

#include "app/command_list.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "db/db_error.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/url_scheme.hpp"

namespace talvenora::app {
namespace {

std::string resolve_log_dir() {
    std::filesystem::path dir;
    try {
        dir = platform::log_dir_location();  // named here, created below
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_RESOLVE_LOG_DIR", e);
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure still answers the path
    std::string text = dir.string();
    if (!core::valid_utf8(text)) throw core::refusal("LOG_DIR_INVALID_UTF8");
    return text;
}

}  // namespace

void register_core_commands(core::CommandRegistry& registry) {
    registry.add_sync("get_log_dir",
                      [](core::CommandContext&, const core::Args&) { return core::Json(resolve_log_dir()); });

    registry.add_sync("open_log_dir", [](core::CommandContext&, const core::Args&) {
        std::string dir = resolve_log_dir();
        try {
            platform::open_with_desktop(dir);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("COULD_NOT_OPEN_LOG_FOLDER", e);
        }
        return core::Json(nullptr);
    });

    registry.add_sync("trace_frontend", [](core::CommandContext&, const core::Args& args) {
        auto event = args.required<std::string>("event");
        auto detail = args.required<std::string>("detail");
        core::trace_event("fe:" + event, detail);
        return core::Json(nullptr);
    });

    // True when a talvenora:// URL opened anywhere on this machine would start
    // this very executable (and so reach this program as a second instance).
    registry.add_sync("sso_handoff_available", [](core::CommandContext&, const core::Args&) {
        auto registered = platform::registered_scheme_command();
        if (!registered) return core::Json(false);
        if (registered->empty()) return core::Json(true);  // present but unreadable counts as available
        // This command never fails: an own path that is unknown, or that no
        // registration could have written, counts as available like an
        // unreadable entry does.
        if (platform::current_executable().empty()) return core::Json(true);
        std::string expected;
        try {
            expected = platform::expected_scheme_command();
        } catch (const std::exception&) {
            return core::Json(true);
        }
        return core::Json(*registered == expected);
    });
}

}  // namespace talvenora::app
