// The fixed table of the permission each command of the interface needs.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace talvenora::access {

struct CommandPermission {
    std::string_view command;
    const char* permission;  // nullptr: the command needs no permission
};

// All 397 commands of the interface, one entry each, ordered by name.
std::span<const CommandPermission> command_permission_table();

// The entry for `command` (exact, case-sensitive), or nullptr when the table
// does not hold the name. Built into a hash map on first use.
const CommandPermission* find_command_permission(std::string_view command);

}  // namespace talvenora::access
