// Which cloud account is signed in at this computer right now.
//
// One instance per process, registered as a shared state at start. The
// sign-in commands and the remembered-session commands write it; the access
// refresh, LAN sync and staff chat read it through session_user_id(). It is
// never written to disk.
#pragma once
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace talvenora::access {

class SessionState {
public:
    // A copy of the signed-in cloud user id, or none. Never fails.
    std::optional<std::string> user_id() const {
        std::shared_lock lock(mutex_);
        return user_id_;
    }
    // Replaces the value. The lock is held only for the replacement, so a
    // caller never holds it across a request, a file access or the access refresh.
    void set_user_id(std::optional<std::string> id) {
        std::unique_lock lock(mutex_);
        user_id_ = std::move(id);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> user_id_;
};

inline std::optional<std::string> session_user_id(const SessionState& session) { return session.user_id(); }

}  // namespace talvenora::access
