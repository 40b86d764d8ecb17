/*
 * Keeps one token under a lock and overwrites the old token's bytes before it is replaced or
 * dropped.
 */
#include "cloud/credential.hpp"

#include <openssl/crypto.h>

namespace talvenora::cloud {

void CloudCredential::remember(const std::string& token) {
    if (token.empty()) return;
    std::lock_guard lock(mutex_);
    if (held_ && held_->token == token) return;  // the same token again is not a newer one
    if (held_) OPENSSL_cleanse(held_->token.data(), held_->token.size());
    held_ = Held{token, ++generation_};
}

void CloudCredential::forget() {
    std::lock_guard lock(mutex_);
    if (held_) OPENSSL_cleanse(held_->token.data(), held_->token.size());
    // The counter generation_ is left alone: if the forgotten token was number 3, the next one
    // gets 4, so newer_than(3) still finds it after a new sign-in.
    held_.reset();
}

std::optional<CloudCredential::Held> CloudCredential::current() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::optional<CloudCredential::Held> CloudCredential::newer_than(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (held_ && held_->generation > generation) return held_;
    return std::nullopt;
}

}  // namespace talvenora::cloud
