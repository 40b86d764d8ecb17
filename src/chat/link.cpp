/*
 * Supplies the default chat link's device id and the room key store backed by the platform
 * keyring, registers both as shared states, and assembles the environment the key functions work
 * with.
 */
#include "chat/link.hpp"

#include "chat/rotate.hpp"
#include "core/state.hpp"
#include "platform/keyring.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::chat {

std::string NullChatLink::sync_device_id() {
    return platform::get_device_id();
}

core::Bytes CredentialRoomKeyStore::read(const std::string& account) {
    return platform::keyring_get_secret(service_, account);
}

void CredentialRoomKeyStore::write(const std::string& account, const core::Bytes& value) {
    platform::keyring_set_secret(service_, account, value);
}

void register_chat_states(core::SharedStates& states) {
    states.manage<ChatLink>(std::make_shared<NullChatLink>());
    states.manage<RoomKeyStore>(std::make_shared<CredentialRoomKeyStore>());
    install_chat_roster_hook();
}

ChatEnv chat_env(const core::SharedStates& states, std::shared_ptr<db::Pool> pool) {
    ChatEnv env{std::move(pool), states.try_get<RoomKeyStore>(), states.try_get<ChatLink>()};
    // A state that was not registered comes back empty; the defaults let callers such as
    // ensure_initial_room_key dereference keys and link without a check.
    if (!env.keys) env.keys = std::make_shared<CredentialRoomKeyStore>();
    if (!env.link) env.link = std::make_shared<NullChatLink>();
    return env;
}

}  // namespace talvenora::chat
