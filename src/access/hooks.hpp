// Call sites in this domain whose work belongs to LAN sync, which sets them
// once at process start before the first command. An unset hook is skipped.
// Plain function objects, so that access does not depend on the sync layers.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace talvenora::core {
class SharedStates;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::access {

struct AccessHooks {
    // After the member mirror was replaced: rotate the chat room keys the new
    // roster calls for. Its failures are its own; the mirror command's answer
    // does not change.
    std::function<void(core::SharedStates& states, const std::shared_ptr<db::Pool>& pool)>
        rotate_keys_after_roster_change;
    // After a password reset committed: send the changed row of `entity_type`
    // to the practice's other computers at once. A failure is thrown; the
    // caller reports it as a warning line and answers as before.
    std::function<void(core::SharedStates& states, const std::shared_ptr<db::Pool>& pool,
                       const std::string& entity_type, const std::string& id)>
        push_row_change;
    // After an account signed in at this computer (online or from the
    // remembered session): the chat work that waited for this user here.
    // Its failures are its own; the sign-in stands.
    std::function<void(core::SharedStates& states, const std::shared_ptr<db::Pool>& pool, const std::string& user_id)>
        after_sign_in;
};

AccessHooks& access_hooks();

}  // namespace talvenora::access
