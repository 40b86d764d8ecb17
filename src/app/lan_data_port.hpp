// Sets the sync data layer's functions into the sync connections' data port.
#pragma once

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::app {

// Called once at process start, before LAN sync can run.
void install_lan_data_port();

// Sets staff chat's functions into the sync connections' chat port; part of
// install_lan_data_port.
void install_lan_chat_port();

// Every follower link hands what the host sends to an inbound queue that
// applies it in arrival order and replies through the coordinator's link,
// and asks for its first catch-up page from its cursor toward the leader.
void install_lan_inbound(core::SharedStates& states, core::EventBus& events);

}  // namespace talvenora::app
