/*
 * Registers the commands through which the interface reads and dismisses the startup warning,
 * reads the startup error, asks which database is current and switches to another organisation's.
 * Each handler fetches its state when it is called, not at registration.
 */
#include "db/commands.hpp"

#include "db/database.hpp"
#include "db/startup.hpp"

namespace talvenora::db {

void register_db_commands(core::CommandRegistry& registry) {
    registry.add("get_startup_warning", [](core::CommandContext& cx, const core::Args&) -> core::Json {
        auto warning = cx.state<StartupWarningState>()->get();
        return warning ? to_json(*warning) : core::Json(nullptr);
    });
    registry.add("get_startup_error", [](core::CommandContext& cx, const core::Args&) -> core::Json {
        auto text = cx.state<StartupErrorState>()->get();
        return text ? core::Json(*text) : core::Json(nullptr);
    });
    registry.add("dismiss_startup_warning", [](core::CommandContext& cx, const core::Args&) -> core::Json {
        cx.state<StartupWarningState>()->clear();
        return nullptr;
    });
    registry.add("get_current_database_info", [](core::CommandContext& cx, const core::Args&) -> core::Json {
        auto current = current_database(cx.states());
        // A null answer means no database is current; an object whose organization_id is null
        // means there is one, but without an organisation.
        if (!current) return nullptr;
        core::Json j = core::Json::object();
        j["organization_id"] = current->organization_id ? core::Json(*current->organization_id) : core::Json(nullptr);
        j["db_path"] = current->path.string();
        return j;
    });
    registry.add("switch_organization_database", [](core::CommandContext& cx, const core::Args& args) -> core::Json {
        // An absent organizationId is passed on as none; it is not refused here.
        auto organization_id = args.optional<std::string>("organizationId");
        return switch_organization_database(organization_id, cx.states(), cx.events());
    });
}

}  // namespace talvenora::db
