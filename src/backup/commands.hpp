// The backup commands: create and export, the backup directory and its
// listing, delete, listing another folder, import, and the integrity and
// verification checks.
//
// Commands that take a path from the page reach only a path the person chose
// in a file or folder dialog of this session, or the saved backup destination
// (platform/file_grants.hpp); export_backup also the folder of a file a save
// dialog returned. Any other path is refused before anything is touched.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace talvenora::backup {

inline constexpr const char* kLocationRefusal =
    "Could not use this location: it was not chosen in a file or folder dialog. Choose it again.";

void register_backup_commands(core::CommandRegistry& registry);

// The saved backup destination of the open database when it is the folder
// picked on this computer (none when blank, unreadable, or not picked here):
// a configured folder of the file grants.
std::vector<std::string> saved_backup_destinations(const core::SharedStates& states);

// saved_backup_destinations as a source for the file grants. It answers
// nothing once `states` is gone, so a source left behind by a closed
// application never reaches freed state.
std::function<std::vector<std::string>()> destination_grant_source(core::SharedStates& states);

}  // namespace talvenora::backup
