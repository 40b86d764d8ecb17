/*
 * Keeps chat envelopes in arrival order together with the time each room's key was last asked for,
 * both under one mutex. hold adds an envelope and tells the caller whether to ask for the key;
 * take hands a room's envelopes back. Both drop what is too old first, while holds and size only
 * look and may still count such entries.
 */
#include "lan/net/key_wait.hpp"

#include <algorithm>

namespace talvenora::lan {

// Call with `mutex_` already held: it is not recursive, so locking it here would deadlock.
void KeyWaitingEnvelopes::forget_old(Clock::time_point now) {
    std::erase_if(entries_, [&](const Entry& e) { return now - e.at > kKeyWaitingAge; });
    std::erase_if(asked_, [&](const auto& a) { return now - a.second > kKeyWaitingAge; });
}

namespace {

// The same envelope: the same row of the same kind, sealed alike. Its
// targets may differ (the host narrows them for the device it hands it to).
bool same_envelope(const wire::ChatEnvelopePayload& a, const wire::ChatEnvelopePayload& b) {
    return a.message_id == b.message_id && a.kind == b.kind && a.room_id == b.room_id && a.key_epoch == b.key_epoch &&
           a.sender_device_id == b.sender_device_id && a.sealed_row_b64 == b.sealed_row_b64;
}

}  // namespace

bool KeyWaitingEnvelopes::holds(const wire::ChatEnvelopePayload& envelope) const {
    std::lock_guard g(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return same_envelope(e.envelope, envelope); });
}

bool KeyWaitingEnvelopes::hold(const wire::ChatEnvelopePayload& envelope, Clock::time_point now) {
    std::lock_guard g(mutex_);
    forget_old(now);
    // A repeat keeps the first arrival time, so offering an envelope again does not prolong its
    // stay.
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return same_envelope(e.envelope, envelope); });
    if (same == entries_.end()) {
        // The front is the oldest entry of any room, not just this one.
        if (entries_.size() >= kMaxKeyWaitingEnvelopes) entries_.pop_front();
        entries_.push_back({envelope, now});
    }
    auto asked = asked_.find(envelope.room_id);
    // Asked at 0 s, a room gets false at 9 s and true at 10 s. The time is stored only when the
    // answer is true, so refused calls do not push the next request back.
    if (asked != asked_.end() && now - asked->second < kKeyAskInterval) return false;
    asked_[envelope.room_id] = now;
    return true;
}

std::vector<wire::ChatEnvelopePayload> KeyWaitingEnvelopes::take(const std::string& room_id, Clock::time_point now) {
    std::lock_guard g(mutex_);
    forget_old(now);
    std::vector<wire::ChatEnvelopePayload> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->envelope.room_id == room_id) {
            out.push_back(std::move(it->envelope));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::size_t KeyWaitingEnvelopes::size() const {
    std::lock_guard g(mutex_);
    return entries_.size();
}

}  // namespace talvenora::lan
