// Sets the sync data layer's functions into the sync connections' data port.
#pragma once

namespace talvenora::core {
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::app {

// Called once at process start, before LAN sync can run; attachments stored
// from another computer are announced on `events`.
void install_lan_data_port(core::EventBus& events);

// Sets staff chat's functions into the sync connections' chat port, once
// per process. The members read this computer's device secret, key store,
// signed-in user and sync configuration from the bound application states.
void install_lan_chat_port();
// The application whose states the chat port reads; unbinding waits for a
// port call in progress and leaves another application's binding alone.
void bind_lan_chat_states(core::SharedStates& states);
void unbind_lan_chat_states(core::SharedStates& states);

// Registers chat's road to the other computers: the coordinator's sends.
void install_lan_chat_link(core::SharedStates& states);

// Every follower link hands what the host sends to an inbound queue that
// applies it in arrival order and replies through the coordinator's link,
// and asks for its first catch-up page from its cursor toward the leader.
void install_lan_inbound(core::SharedStates& states, core::EventBus& events);

}  // namespace talvenora::app
