// Chat's part of a catch-up task: asking for the room keys of this user's
// private rooms and for the chat history it may have missed (each at most
// once in 90 s), and resending the sealed envelopes still in the outbox.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "lan/net/state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

// When each room key (by room id) and the history ("__history__") was last
// asked for; shared by the catch-up tasks of one coordination loop.
struct KeyRequestLog {
    std::mutex mutex;
    std::map<std::string, core::TimePoint> last;
};

inline constexpr const char* kHistoryRequestKey = "__history__";
// A request is skipped while its last one is at most this many whole seconds old.
inline constexpr long long kKeyRequestQuietSeconds = 89;
// Entries older than this many whole seconds are forgotten.
inline constexpr long long kKeyRequestForgetSeconds = 719;
// Outbox rows past this many attempts are deleted.
inline constexpr long long kOutboxMaxAttempts = 50;

// Sends one frame through the current link (`reply_room_key`); an error text.
using ChatRequestSender = std::function<std::optional<std::string>(const wire::SyncMessage& frame)>;
// Sends one envelope (`send_chat_envelope`); an error text.
using ChatEnvelopeSender = std::function<std::optional<std::string>(wire::ChatEnvelopePayload envelope)>;

void request_missing_room_keys(const std::optional<std::string>& user_id, const std::string& device_id,
                               db::Pool& pool, KeyRequestLog& log, const ChatRequestSender& send);
void request_chat_history(const std::optional<std::string>& user_id, const std::string& device_id, db::Pool& pool,
                          KeyRequestLog& log, const ChatRequestSender& send);
// One pass: rows past the attempt limit go, the others count one attempt
// more, then each message is sent once to all its outbox targets.
void resend_chat_outbox(db::Pool& pool, const ChatEnvelopeSender& send);

// A catch-up task of the coordination loop that owns `log`, run once when
// this computer starts hosting or following: on a thread of its own, the
// room-key and history requests through the coordinator's current link, and
// the outbox pass through its envelope send. Without a configuration or an
// open organization database nothing runs; failures are logged.
void spawn_chat_catch_up(const std::shared_ptr<runtime::RwLock<Coordinator>>& coordinator,
                         std::shared_ptr<KeyRequestLog> log);

}  // namespace talvenora::lan
