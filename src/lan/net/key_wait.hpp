// Envelopes that came before the room key that opens them. A computer holds
// such an envelope for a while, asks for the room's key (at most once per
// kKeyAskInterval for each room) and applies the envelope again once a key
// of that room has arrived. A room key can miss a computer (the sender saw
// its device key unverified for a moment, or the connection it went on
// ended), and without this the message would wait in its sender's outbox
// for a role change that may never come. The sender keeps its copy until it
// is acknowledged, so an envelope dropped here (too many held, held too
// long) is still offered again.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::lan {

inline constexpr std::size_t kMaxKeyWaitingEnvelopes = 200;
inline constexpr std::chrono::minutes kKeyWaitingAge{10};
inline constexpr std::chrono::seconds kKeyAskInterval{10};

class KeyWaitingEnvelopes {
public:
    using Clock = std::chrono::steady_clock;

    // Holds `envelope` (one copy of each: a repeat of one held is not held
    // twice, while another envelope of the same message id, an edit after its
    // message say, is held beside it; the oldest goes past
    // kMaxKeyWaitingEnvelopes). True when its room's key should be asked for now.
    bool hold(const wire::ChatEnvelopePayload& envelope, Clock::time_point now = Clock::now());
    // True when a copy of `envelope` is held.
    bool holds(const wire::ChatEnvelopePayload& envelope) const;
    // Takes out the envelopes held for `room_id`, oldest first; those held
    // longer than kKeyWaitingAge are dropped instead.
    std::vector<wire::ChatEnvelopePayload> take(const std::string& room_id, Clock::time_point now = Clock::now());
    std::size_t size() const;

private:
    struct Entry {
        wire::ChatEnvelopePayload envelope;
        Clock::time_point at;
    };
    void forget_old(Clock::time_point now);

    // Guards `entries_` and `asked_`.
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::map<std::string, Clock::time_point> asked_;  // by room id
};

}  // namespace talvenora::lan
