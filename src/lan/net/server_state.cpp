/*
 * Builds the state the server's connections share and runs its longer tasks: they start in the
 * state's current group, and stopping swaps that group out before waiting for it.
 */
#include "lan/net/server_state.hpp"

namespace talvenora::lan {

SharedServerState make_server_state(std::shared_ptr<db::Pool> pool) {
    auto state = std::make_shared<runtime::RwLock<ServerState>>();
    auto s = state->write();
    s->pool = std::move(pool);
    s->relay = std::make_shared<runtime::BroadcastSender<ServerState::RelayedFrame>>(kRelayChannelCapacity);
    s->reconnect = std::make_shared<runtime::BroadcastSender<runtime::Unit>>(1);
    // Stored weakly, so the state does not keep itself alive.
    s->self = state;
    return state;
}

bool start_server_task(runtime::RwLock<ServerState>& state, std::string name, std::function<void()> task) {
    std::shared_ptr<runtime::TaskGroup> tasks = state.read()->tasks;
    return tasks->start(std::move(name), std::move(task));
}

void finish_server_tasks(runtime::RwLock<ServerState>& state) {
    auto fresh = std::make_shared<runtime::TaskGroup>();
    std::shared_ptr<runtime::TaskGroup> old;
    {
        auto s = state.write();
        old = std::exchange(s->tasks, std::move(fresh));
    }
    // Closed with the lock released, since a task still running may need it to finish.
    old->close();
}

std::uint64_t next_connection_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace talvenora::lan
