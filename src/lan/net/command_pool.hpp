// The organization's database on a pool of its own for one sync command,
// closed when the command ends; a pool that cannot open is the command's error.
#pragma once
#include <memory>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "db/sync_pool.hpp"

namespace talvenora::lan {

struct CommandPool {
    std::shared_ptr<db::Pool> pool;
    explicit CommandPool(core::CommandContext& cx) {
        try {
            pool = db::open_sync_pool(cx.states());
        } catch (const std::exception& e) {
            throw core::CommandError(e.what());
        }
    }
    ~CommandPool() { pool->close(); }
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;
};

}  // namespace talvenora::lan
