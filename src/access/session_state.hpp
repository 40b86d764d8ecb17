// Which cloud account is signed in at this computer right now.
#pragma once
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace talvenora::access {

// Shared state, one per process: the cloud user id of the signed-in account,
// none at start and after sign-out. Never written to disk. Writers hold the
// lock only while the value is replaced; readers copy it out at once.
class SessionState {
public:
    std::optional<std::string> user_id() const {
        std::shared_lock lock(mutex_);
        return user_id_;
    }
    void set_user_id(std::optional<std::string> id) {
        std::unique_lock lock(mutex_);
        user_id_ = std::move(id);
    }

private:
    // Guards `user_id_`.
    mutable std::shared_mutex mutex_;
    std::optional<std::string> user_id_;
};

// A copy of the signed-in user id, or none.
inline std::optional<std::string> session_user_id(const SessionState& session) {
    return session.user_id();
}

}  // namespace talvenora::access
