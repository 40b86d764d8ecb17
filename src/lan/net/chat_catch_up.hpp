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
#include "runtime/rw_lock.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

struct FollowerLinkState;
using FollowerLink = std::shared_ptr<runtime::RwLock<FollowerLinkState>>;

// When each room key (by room id) and the history ("__history__") was last
// asked for; shared by the catch-up tasks of one coordination loop.
struct KeyRequestLog {
    // Guards `last` and `history_link`.
    std::mutex mutex;
    std::map<std::string, core::TimePoint> last;
    // The follower link the last history request was handed to. A link that
    // ends before it connects, or before an answer comes back, takes its
    // request with it: the next link asks again however recent that was.
    FollowerLink history_link;
};

inline constexpr const char* kHistoryRequestKey = "__history__";
// A request is skipped while its last one is at most this many whole seconds old.
inline constexpr long long kKeyRequestQuietSeconds = 89;
// Entries older than this many whole seconds are forgotten.
inline constexpr long long kKeyRequestForgetSeconds = 719;

// Sends one frame through the current link (`reply_room_key`); the failure,
// NoDeviceReceived when no device was there to take it (the request is then
// not counted as asked).
using ChatRequestSender = std::function<std::optional<SendFailure>(const wire::SyncMessage& frame)>;
// Sends one envelope (`send_chat_envelope`); an error text.
using ChatEnvelopeSender = std::function<std::optional<std::string>(wire::ChatEnvelopePayload envelope)>;

void request_missing_room_keys(const std::optional<std::string>& user_id, const std::string& device_id, db::Pool& pool,
                               KeyRequestLog& log, const ChatRequestSender& send);
// True when a request was sent. `link` is the follower link `send` hands it
// to (none while hosting): a request recent in the log that went to another
// link which brought no answer back does not hold this one.
bool request_chat_history(const std::optional<std::string>& user_id, const std::string& device_id, db::Pool& pool,
                          KeyRequestLog& log, const ChatRequestSender& send, const FollowerLink& link = nullptr);
// One pass of staff chat's outbox (through the chat port): rows past the
// attempt limit go, the others count one attempt more, then each message is
// sent once to all its outbox targets. A failure is logged.
void resend_chat_outbox(db::Pool& pool, const ChatEnvelopeSender& send);

// What a catch-up task works with: this device, its signed-in user, the
// organization, the loop's request log, the coordinator it sends through and
// a pool on the organization's database.
struct CatchUpContext {
    std::string device_id;
    std::optional<std::string> user_id;
    std::string org_hash;
    std::shared_ptr<KeyRequestLog> log;
    std::shared_ptr<runtime::RwLock<Coordinator>> coordinator;
    std::shared_ptr<db::Pool> pool;
};

// After this computer starts following, one after the other: re-checks the
// other devices' keys, asks for the missing room keys, asks for the chat
// history. The outbox pass runs as a task of its own (`chat_outbox_pass`).
void follower_catch_up_task(const CatchUpContext& context);
// After this computer starts hosting: the same three steps, then one outbox pass.
void leader_catch_up_task(const CatchUpContext& context);
// One outbox pass sending through the coordinator.
void chat_outbox_pass(const CatchUpContext& context);

}  // namespace talvenora::lan
