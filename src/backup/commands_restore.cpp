// The commands of a restore: prepare one from a backup or a chosen file, read
// the one applied at start, and put the safety copy back.
#include <string>

#include "backup/restore.hpp"
#include "core/command.hpp"
#include "core/json.hpp"

namespace talvenora::backup {

void register_restore_commands(core::CommandRegistry& registry) {
    registry.add("get_applied_restore", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        auto restored = cx.states().try_get<AppliedRestore>();
        return restored ? to_json(*restored) : core::Json(nullptr);
    });
    registry.add("put_back_safety_copy", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        return to_json(put_back_safety_copy(cx.states(), &cx.events()));
    });
    registry.add("restore_backup", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        auto filename = args.required<std::string>("filename");
        bool acknowledged = args.optional<bool>("acknowledgeUnverified").value_or(false);
        return to_json(prepare_restore(cx.states(), &cx.events(), filename, acknowledged));
    });
    registry.add("restore_backup_from_path", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        auto path = args.required<std::string>("path");
        bool acknowledged = args.optional<bool>("acknowledgeUnverified").value_or(false);
        return to_json(restore_backup_from_path(cx.states(), &cx.events(), path, acknowledged));
    });
}

}  // namespace talvenora::backup
