// The staff chat's commands on this computer: rooms, messages, reactions,
// read markers, drafts, typing and search.
#pragma once
#include "core/command.hpp"

namespace talvenora::chat {

void register_chat_commands(core::CommandRegistry& registry);

}  // namespace talvenora::chat
