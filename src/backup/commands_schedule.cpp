// The commands of the backup schedule: its settings, read and saved, and a
// backup run at once.
#include <optional>
#include <string>

#include "backup/schedule.hpp"
#include "backup/scheduler.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "platform/file_grants.hpp"

namespace talvenora::backup {

void register_backup_schedule_commands(core::CommandRegistry& registry) {
    registry.add("get_backup_settings", [](core::CommandContext& cx, const core::Args&) -> core::Reply {
        return to_json(load_backup_settings(*db::current_pool(cx)));
    });
    registry.add("set_backup_settings", [](core::CommandContext& cx, const core::Args& args) -> core::Reply {
        auto input = args.record<BackupSettingsInput>("input", decode_backup_settings_input);
        auto pool = db::current_pool(cx);
        if (auto refusal = backup_settings_refusal(input)) throw *refusal;
        // The page may name only a folder the person picked in a folder
        // dialog; the folder saved before stays usable as it is.
        if (has_visible_text(input.destination_path)) {
            const auto saved = load_backup_settings(*pool).destination_path;
            if (input.destination_path != saved && !platform::path_chosen_in_dialog(input.destination_path))
                throw core::refusal("CHOOSE_BACKUP_FOLDER_FOLDER_PICKER");
        }
        // The folder is recorded as chosen here before the settings name it:
        // the other way round, a scheduler pass between the two writes found
        // an enabled schedule whose folder this computer had not recorded
        // yet, and recorded and announced a failed backup for a folder just
        // picked. Should the save fail, the folder chosen before is recorded
        // again, so the saved schedule keeps its destination.
        const bool chosen =
            has_visible_text(input.destination_path) && platform::path_chosen_in_dialog(input.destination_path);
        const auto chosen_before = chosen ? destination_chosen_here() : std::nullopt;
        if (chosen) {
            try {
                remember_destination_chosen_here(input.destination_path);
            } catch (const std::exception& e) {
                throw core::refusal("BACKUP_SETTINGS_FOLDER_NOT_REMEMBERED", {e.what()});
            }
        }
        try {
            return to_json(save_backup_settings(*pool, input));
        } catch (...) {
            if (chosen_before && *chosen_before != input.destination_path) {
                try {
                    remember_destination_chosen_here(*chosen_before);
                } catch (const std::exception& e) {
                    core::log_warn("[backup] the backup folder chosen before could not be recorded again: {}",
                                   e.what());
                }
            }
            throw;
        }
    });
    registry.add("run_backup_now",
                 [](core::CommandContext& cx, const core::Args&) -> core::Reply { return run_backup_now(cx); });
}

}  // namespace talvenora::backup
