#include "lan/net/server_state.hpp"

namespace talvenora::lan {

SharedServerState make_server_state(std::shared_ptr<db::Pool> pool) {
    auto state = std::make_shared<runtime::RwLock<ServerState>>();
    auto s = state->write();
    s->pool = std::move(pool);
    s->relay = std::make_shared<runtime::BroadcastSender<std::string>>(kRelayChannelCapacity);
    s->reconnect = std::make_shared<runtime::BroadcastSender<runtime::Unit>>(1);
    s->self = state;
    return state;
}

std::uint64_t next_connection_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace talvenora::lan
