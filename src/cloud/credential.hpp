// The cloud credential this device carries: the newest access token that
// passed through the core (sign-in, registration, token refresh, the account
// read and device identity provisioning), kept in memory only and forgotten
// at sign-out.
//
// The core never refreshes the token itself: the interface keeps the refresh
// token in memory, and a refresh here would spend it. A caller that needs a
// fresher credential waits for a newer one to arrive (`newer_than`).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace talvenora::cloud {

class CloudCredential {
public:
    struct Held {
        std::string token;
        std::uint64_t generation = 0;  // rises with every token remembered
    };

    // An empty token is not a credential and is ignored.
    void remember(const std::string& token);
    void forget();
    std::optional<Held> current() const;
    // The held token when it arrived after `generation`, else none.
    std::optional<Held> newer_than(std::uint64_t generation) const;

private:
    // Guards `held_` and `generation_`.
    mutable std::mutex mutex_;
    std::optional<Held> held_;
    std::uint64_t generation_ = 0;
};

}  // namespace talvenora::cloud
