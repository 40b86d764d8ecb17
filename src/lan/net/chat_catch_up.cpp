/*
 * Asks the other computers for room keys and chat history that the signed-in user may lack, and
 * offers waiting outbox envelopes again. Each request is stamped in the shared log under its mutex
 * before it is sent, so that overlapping tasks do not ask twice; the stamp is withdrawn if no
 * device received the request. Sending happens outside the mutex, because withdrawing a stamp
 * locks it again. A failed database read or port call is caught inside its own step, so the later
 * steps still run.
 */
#include "lan/net/chat_catch_up.hpp"

#include <algorithm>
#include <vector>

#include "db/pool.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/client.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {

namespace {

// Whole seconds since `then`; none when `then` lies in the future.
std::optional<long long> age_seconds(core::TimePoint now, core::TimePoint then) {
    // A stamp can be later than `now`, since callers read the clock before they wait for the log's
    // mutex. Such an entry counts as recent and is not forgotten.
    if (then > now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The caller holds log.mutex, and keeps it until its own stamp is written.
bool recently_asked(const KeyRequestLog& log, const std::string& key, core::TimePoint now) {
    auto it = log.last.find(key);
    if (it == log.last.end()) return false;
    auto age = age_seconds(now, it->second);
    // Fractions are cut off, so 89.9 s counts as 89 and is still quiet; from 90 s on the key may
    // be asked again.
    return !age || *age <= kKeyRequestQuietSeconds;
}

// A request that reached no device (this computer hosted nobody yet, or had
// no link) was not asked: the next catch-up, on the link that comes, asks it.
// An entry a later request wrote meanwhile is kept.
void forget_unreached(KeyRequestLog& log, const std::string& key, core::TimePoint asked_at) {
    // Locks the mutex itself, so it must not be called with the log already locked.
    std::lock_guard g(log.mutex);
    auto it = log.last.find(key);
    if (it != log.last.end() && it->second == asked_at) log.last.erase(it);
}

// Shared tail of both history queries: it supplies the alias `m` and takes the user id as its
// single parameter.
constexpr const char* kUserRoomsFilter =
    "           FROM chat_messages m\n"
    "           JOIN chat_room_members me ON me.room_id = m.room_id\n"
    "          WHERE me.user_id = ? AND me.left_at IS NULL AND me.is_deleted = 0\n"
    "            AND m.room_id IN (SELECT id FROM chat_rooms WHERE kind IN ('direct', 'group'))";

}  // namespace

void request_missing_room_keys(const std::optional<std::string>& user_id, const std::string& device_id, db::Pool& pool,
                               KeyRequestLog& log, const ChatRequestSender& send) {
    if (!user_id) return;
    std::vector<std::string> rooms;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT r.id\n"
            "           FROM chat_rooms r\n"
            "           JOIN chat_room_members m ON m.room_id = r.id\n"
            "          WHERE r.kind IN ('direct', 'group')\n"
            "            AND r.is_deleted = 0\n"
            "            AND m.user_id = ?\n"
            "            AND m.left_at IS NULL\n"
            "            AND m.is_deleted = 0");
        st.bind(1, *user_id);
        while (st.step()) rooms.push_back(st.text(0));
    } catch (const std::exception&) {
        // A read that fails halfway drops the rooms already collected. None is stamped, so the
        // next catch-up starts over with all of them.
        rooms.clear();
    }
    // One time for the whole batch; it also identifies this call's stamps when they have to be
    // withdrawn.
    const auto now = core::Clock::now();
    std::vector<std::string> kept;
    {
        // Checking and stamping under one lock lets just one of two simultaneous tasks keep a
        // room.
        std::lock_guard g(log.mutex);
        // Keeps the log from growing: an entry goes once it is 720 s old, long after it stopped
        // holding back a request.
        std::erase_if(log.last, [&](const auto& entry) {
            auto age = age_seconds(now, entry.second);
            return age && *age > kKeyRequestForgetSeconds;
        });
        for (const auto& room : rooms) {
            if (recently_asked(log, room, now)) continue;
            log.last[room] = now;
            kept.push_back(room);
        }
    }
    for (const auto& room : kept) {
        auto error = send(wire::SyncMessage(wire::ChatRoomKeyRequestPayload{room, device_id}));
        if (error && error->kind == SendFailureKind::NoDeviceReceived) {
            forget_unreached(log, room, now);
        } else if (error) {
            // The stamp stays after other failures, so this room waits out the quiet time before
            // it is asked again.
            log_err("[LocalSync] chat room-key reply send failed: " + error->text);
        }
    }
}

bool request_chat_history(const std::optional<std::string>& user_id, const std::string& device_id, db::Pool& pool,
                          KeyRequestLog& log, const ChatRequestSender& send, const FollowerLink& link) {
    if (!user_id) return false;
    const auto now = core::Clock::now();
    {
        std::lock_guard g(log.mutex);
        // The link locks only to read or set a field, never while taking the log's.
        const bool lost_with_its_link =
            link && log.history_link && log.history_link != link && !log.history_link->read()->history_answered;
        // Example: history was asked 10 s ago on link A, which was replaced by link B. If A
        // brought no answer, B asks now; if A was answered, B waits until the 90 s are over.
        if (recently_asked(log, kHistoryRequestKey, now) && !lost_with_its_link) return false;
        log.last[kHistoryRequestKey] = now;
        // Holding the pointer keeps the old link's state alive, so a new link cannot get the same
        // address and pass for it.
        if (link) log.history_link = link;
    }
    wire::ChatHistoryRequestPayload request;
    request.requesting_device_id = device_id;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT MAX(m.sent_at)\n") + kUserRoomsFilter);
        st.bind(1, *user_id);
        // MAX over no messages still yields one row, holding NULL; since_hlc then stays unset.
        if (st.step() && !st.is_null(0)) request.since_hlc = st.text(0);
    } catch (const std::exception&) {
        request.since_hlc.reset();
    }
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT m.room_id, MAX(m.sent_at)\n") + kUserRoomsFilter +
                                "\n          GROUP BY m.room_id");
        st.bind(1, *user_id);
        while (st.step()) request.since_hlc_by_room[st.text(0)] = st.text(1);
    } catch (const std::exception&) {
        // A partly filled map would look complete, so it is emptied; the request still goes out
        // with since_hlc, if that was read.
        request.since_hlc_by_room.clear();
    }
    auto error = send(wire::SyncMessage(std::move(request)));
    if (error && error->kind == SendFailureKind::NoDeviceReceived) {
        // history_link may stay as it is: without a stamp the next request is not held back.
        forget_unreached(log, kHistoryRequestKey, now);
        return false;
    }
    if (error) log_err("[LocalSync] chat room-key reply send failed: " + error->text);
    return !error;
}

void resend_chat_outbox(db::Pool& pool, const ChatEnvelopeSender& send) {
    try {
        chat_port().resend_chat_outbox(pool, send);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not resend the chat outbox: ") + e.what());
    }
}

namespace {

void reverify_other_devices(const CatchUpContext& c) {
    try {
        chat_port().reverify_device_keys(*c.pool, c.org_hash, c.device_id);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not re-check the other devices' keys: ") + e.what());
    }
}

// Captures the coordinator's shared pointer by value, so the sender keeps it alive and does not
// depend on the context.
ChatRequestSender catch_up_through(const CatchUpContext& c) {
    return [coordinator = c.coordinator](const wire::SyncMessage& frame) {
        return reply_room_key(*coordinator, frame, true);
    };
}

}  // namespace

void follower_catch_up_task(const CatchUpContext& c) {
    if (!c.pool || !c.coordinator || !c.log) return;
    reverify_other_devices(c);
    request_missing_room_keys(c.user_id, c.device_id, *c.pool, *c.log, catch_up_through(c));
    // A follower hands its history request to the link the coordinator
    // holds now, which the log notes beside the time.
    std::shared_ptr<LeaderClient> follower = std::dynamic_pointer_cast<LeaderClient>(c.coordinator->read()->client);
    // No client, or one of another type, means there is no follower link to note. The
    // coordinator's read lock ended with the statement above, so it is not held while sending.
    if (!follower) {
        request_chat_history(c.user_id, c.device_id, *c.pool, *c.log, catch_up_through(c));
        return;
    }
    request_chat_history(
        c.user_id, c.device_id, *c.pool, *c.log,
        [follower](const wire::SyncMessage& frame) { return follower->offer(frame); }, follower->link());
}

// The outbox pass does not need the request log, so it runs even when a missing log ends the first
// part early.
void leader_catch_up_task(const CatchUpContext& c) {
    follower_catch_up_task(c);
    chat_outbox_pass(c);
}

void chat_outbox_pass(const CatchUpContext& c) {
    if (!c.pool || !c.coordinator) return;
    resend_chat_outbox(*c.pool, [coordinator = c.coordinator](wire::ChatEnvelopePayload envelope) {
        return send_chat_envelope(*coordinator, std::move(envelope));
    });
}

}  // namespace talvenora::lan
