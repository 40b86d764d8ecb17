// The organization's database on a pool of its own for one sync command,
// closed when the command ends; a pool that cannot open is the command's error.
#pragma once
#include "core/command.hpp"
#include "db/sync_pool.hpp"

namespace talvenora::lan {

struct CommandPool : db::SyncPoolScope {
    explicit CommandPool(core::CommandContext& cx) : db::SyncPoolScope(cx.states()) {}
};

}  // namespace talvenora::lan
