#include "lan/net/follower_chat.hpp"

#include <algorithm>
#include <exception>

#include "core/events.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {

namespace {

using core::Json;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string> send(const FollowerChat& chat, wire::SyncMessage frame) {
    if (!chat.reply) return std::nullopt;
    return chat.reply(std::move(frame));
}

// The envelope's room key of its epoch is not held here.
bool key_missing(db::Pool& pool, const wire::ChatEnvelopePayload& envelope) {
    try {
        return !chat_port().room_key_held(pool, envelope.room_id, envelope.key_epoch);
    } catch (const std::exception&) {
        return false;
    }
}

// Holds an envelope whose room key is missing here and asks for that key
// (at most once in a while for each room).
void wait_for_room_key(const FollowerChat& chat, const std::string& own, const wire::ChatEnvelopePayload& envelope) {
    if (!chat.waiting->hold(envelope)) return;
    if (auto failed = send(chat, wire::SyncMessage(wire::ChatRoomKeyRequestPayload{envelope.room_id, own})))
        log_err("[LocalSync] could not ask for the key of room " + envelope.room_id + ": " + *failed);
}

void on_envelope(const FollowerChat& chat, const std::string& own, const wire::ChatEnvelopePayload& envelope) {
    if (!contains(envelope.targets, own)) return;
    db::Pool& pool = *chat.pool;
    // A copy of an envelope that already waits here for its room's key is
    // not acknowledged: the held copy lives only in memory until it is
    // applied, and its own acknowledgement then clears the sender's outbox.
    // The copy only reminds this computer to ask for the key, or, when the
    // key came by a road that did not hand the room's waiting envelopes
    // over, has them applied now, the held copy among them.
    if (chat.waiting && chat.waiting->holds(envelope)) {
        if (key_missing(pool, envelope)) return wait_for_room_key(chat, own, envelope);
        for (const auto& held : chat.waiting->take(envelope.room_id)) on_envelope(chat, own, held);
        return;
    }
    EnvelopeApplied outcome = EnvelopeApplied::NotTaken;
    try {
        outcome = chat_port().apply_chat_envelope_row(pool, envelope, own);
    } catch (const std::exception& e) {
        log_err("[SyncBridge] could not apply chat envelope " + envelope.message_id + ": " + e.what());
        return;
    }
    // Not taken: no acknowledgement, so the sender offers it again. When it
    // is the room's key that is missing here, the envelope waits for the key,
    // which is asked for.
    if (outcome == EnvelopeApplied::NotTaken) {
        if (key_missing(pool, envelope) && chat.waiting) wait_for_room_key(chat, own, envelope);
        return;
    }
    // A copy of one applied before changes nothing here; its acknowledgement
    // may have been lost, and the sender keeps offering it until one comes.
    if (outcome == EnvelopeApplied::AlreadyHeld) {
        (void)send(chat, wire::SyncMessage(wire::ChatAckPayload{envelope.message_id, own, envelope.sender_device_id}));
        return;
    }
    announce_applied_envelope(chat.events, pool, own, envelope);
    (void)send(chat, wire::SyncMessage(wire::ChatAckPayload{envelope.message_id, own, envelope.sender_device_id}));
    if (envelope.kind != "member_left" && envelope.kind != "member_removed") return;
    std::vector<wire::SyncMessage> rotated;
    try {
        rotated = chat_port().rotate_room_key(pool, envelope.room_id, own);
    } catch (const std::exception& e) {
        log_err("[SyncBridge] could not deliver a rotated room key: " + std::string(e.what()));
        return;
    }
    for (auto& frame : rotated) {
        auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame);
        if (!key) continue;
        key->sender_device_id = own;
        if (auto failed = send(chat, std::move(frame)))
            log_err("[SyncBridge] could not deliver a rotated room key: " + *failed);
    }
}

void on_ack(const FollowerChat& chat, const std::string& own, const wire::ChatAckPayload& ack) {
    if (ack.for_device_id != own) return;
    try {
        chat_port().clear_chat_outbox_entry(*chat.pool, ack.message_id, ack.by_device_id);
    } catch (const std::exception& e) {
        log_err("[SyncBridge] could not clear outbox for " + ack.message_id + ": " + e.what());
    }
}

void apply_history_chunk(const FollowerChat& chat, const std::string& own, const wire::ChatHistoryChunkPayload& chunk);

void on_room_key(const FollowerChat& chat, const std::string& own, const wire::SyncMessage& frame) {
    std::optional<wire::ChatRoomKeyPayload> answer;
    try {
        answer = chat_port().apply_chat_room_key_frame(*chat.pool, frame, own, chat.events);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not apply a chat room-key frame: ") + e.what());
        return;
    }
    if (answer) {
        if (auto failed = send(chat, wire::SyncMessage(std::move(*answer))))
            log_err("[LocalSync] chat room-key reply send failed: " + *failed);
    }
    auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame);
    if (!key || key->for_device_id != own) return;
    // A key held here now, taken or held before, is acknowledged, so that the
    // host stops handing it over; one refused stays queued there.
    bool held = false;
    try {
        held = chat_port().room_key_held(*chat.pool, key->room_id, key->epoch);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not read a room key: ") + e.what());
    }
    if (held) {
        if (auto failed =
                send(chat, wire::SyncMessage(wire::ChatAckPayload{
                               wire::room_key_ack_message_id(key->room_id, key->epoch), own, key->sender_device_id})))
            log_err("[SyncBridge] could not acknowledge the key of room " + key->room_id + ": " + *failed);
    }
    // A key of a room whose history chunks wait here: they are applied now.
    if (held && chat.waiting_chunks)
        for (const auto& chunk : chat.waiting_chunks->take(key->room_id)) apply_history_chunk(chat, own, chunk);
    // A key of a room whose envelopes wait here: they are applied now.
    if (!chat.waiting) return;
    for (const auto& envelope : chat.waiting->take(key->room_id)) on_envelope(chat, own, envelope);
}

// The asking device's key row is here and its identity verified.
bool asker_verified(const FollowerChat& chat, const std::string& device_id) {
    return chat_port().device_owner(*chat.pool, device_id).has_value() &&
           chat_port().device_identity_verified(*chat.pool, device_id);
}

void answer_history_request(const FollowerChat& chat, const std::string& own, const std::string& user,
                            const wire::ChatHistoryRequestPayload& request) {
    std::vector<wire::ChatHistoryChunkPayload> chunks;
    try {
        chunks = chat_port().build_chat_history_chunks(*chat.pool, user, request);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not build history chunks: ") + e.what());
        return;
    }
    // The keys first: the asking device may never have held them.
    std::vector<wire::ChatRoomKeyPayload> keys;
    try {
        keys = chat_port().history_room_keys(*chat.pool, user, own, request.requesting_device_id, chunks);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not seal the room keys of a history answer: ") + e.what());
    }
    for (auto& key : keys) {
        if (auto failed = send(chat, wire::SyncMessage(std::move(key))))
            log_err("[LocalSync] chat room-key reply send failed: " + *failed);
    }
    for (auto& chunk : chunks) {
        chunk.responding_device_id = own;
        if (auto failed = send(chat, wire::SyncMessage(std::move(chunk))))
            log_err("[LocalSync] chat room-key reply send failed: " + *failed);
    }
}

void hold_history_request(const FollowerChat& chat, const std::string& user,
                          const wire::ChatHistoryRequestPayload& request) {
    if (!chat.held) return;
    {
        std::lock_guard g(chat.held->mutex);
        auto& entries = chat.held->entries;
        std::erase_if(entries, [&](const HeldHistoryRequests::Entry& e) {
            return e.request.requesting_device_id == request.requesting_device_id;
        });
        if (entries.size() >= kMaxHeldHistoryRequests) entries.erase(entries.begin());
        entries.push_back({request, user, std::chrono::steady_clock::now()});
    }
    log_err("[SyncBridge] history request from " + request.requesting_device_id +
            " held until its device key is here and verified");
}

void on_history_request(const FollowerChat& chat, const std::string& own,
                        const wire::ChatHistoryRequestPayload& request) {
    const std::optional<std::string> user = chat.user_id ? chat.user_id() : std::nullopt;
    if (!user) return;
    bool verified = false;
    try {
        verified = asker_verified(chat, request.requesting_device_id);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not read the asking device's key: ") + e.what());
        return;
    }
    if (!verified) {
        hold_history_request(chat, *user, request);
        // The key may have been verified since it was read, by a thread that
        // found nothing held yet: look once more now that it is held.
        answer_held_history_requests(chat);
        return;
    }
    answer_history_request(chat, own, *user, request);
}

// Applies the chunk; one whose entries wait for a room key not held here is
// held, and that room's key asked for, so that it is applied again when the
// key comes.
void apply_history_chunk(const FollowerChat& chat, const std::string& own, const wire::ChatHistoryChunkPayload& chunk) {
    bool wants_key = false;
    try {
        wants_key = chat_port().apply_chat_history_chunk(*chat.pool, chunk, own, chat.events);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not apply a chat history chunk: ") + e.what());
        return;
    }
    if (!wants_key || !chat.waiting_chunks) return;
    if (!chat.waiting_chunks->hold(chunk)) return;
    log_err("[SyncBridge] chat history for room " + chunk.room.id + " waits for the room's key, which is asked for");
    if (auto failed = send(chat, wire::SyncMessage(wire::ChatRoomKeyRequestPayload{chunk.room.id, own})))
        log_err("[LocalSync] could not ask for the key of room " + chunk.room.id + ": " + *failed);
}

void on_history_chunk(const FollowerChat& chat, const std::string& own, const wire::ChatHistoryChunkPayload& chunk) {
    if (chunk.for_device_id != own) return;
    if (!chat.user_id || !chat.user_id()) return;
    apply_history_chunk(chat, own, chunk);
}

}  // namespace

bool KeyWaitingChunks::hold(wire::ChatHistoryChunkPayload chunk, Clock::time_point now) {
    std::lock_guard g(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return now - e.at > kKeyWaitingAge; });
    std::erase_if(asked_, [&](const auto& a) { return now - a.second > kKeyWaitingAge; });
    const std::string room = chunk.room.id;
    if (entries_.size() >= kMaxKeyWaitingChunks) entries_.pop_front();
    entries_.push_back({std::move(chunk), now});
    auto asked = asked_.find(room);
    if (asked != asked_.end() && now - asked->second < kKeyAskInterval) return false;
    asked_[room] = now;
    return true;
}

std::vector<wire::ChatHistoryChunkPayload> KeyWaitingChunks::take(const std::string& room_id, Clock::time_point now) {
    std::vector<wire::ChatHistoryChunkPayload> out;
    std::lock_guard g(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->chunk.room.id != room_id) {
            ++it;
            continue;
        }
        if (now - it->at <= kKeyWaitingAge) out.push_back(std::move(it->chunk));
        it = entries_.erase(it);
    }
    asked_.erase(room_id);
    return out;
}

void handle_follower_chat_frame(const FollowerChat& chat, const wire::SyncMessage& frame) {
    if (!chat.pool) return;
    try {
        const std::string own = chat.own_device_id ? chat.own_device_id() : std::string();
        if (auto* envelope = std::get_if<wire::ChatEnvelopePayload>(&frame)) {
            on_envelope(chat, own, *envelope);
        } else if (auto* ack = std::get_if<wire::ChatAckPayload>(&frame)) {
            on_ack(chat, own, *ack);
        } else if (std::holds_alternative<wire::ChatRoomKeyPayload>(frame) ||
                   std::holds_alternative<wire::ChatRoomKeyRequestPayload>(frame)) {
            on_room_key(chat, own, frame);
        } else if (auto* request = std::get_if<wire::ChatHistoryRequestPayload>(&frame)) {
            on_history_request(chat, own, *request);
        } else if (auto* chunk = std::get_if<wire::ChatHistoryChunkPayload>(&frame)) {
            on_history_chunk(chat, own, *chunk);
        }
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] Failed to process message: ") + e.what());
    }
}

void answer_held_history_requests(const FollowerChat& chat, std::chrono::steady_clock::time_point now) {
    if (!chat.pool || !chat.held) return;
    try {
        std::vector<HeldHistoryRequests::Entry> ready;
        {
            std::lock_guard g(chat.held->mutex);
            auto& entries = chat.held->entries;
            std::erase_if(
                entries, [&](const HeldHistoryRequests::Entry& e) { return now - e.held_at > kHeldHistoryRequestAge; });
            for (auto it = entries.begin(); it != entries.end();) {
                if (asker_verified(chat, it->request.requesting_device_id)) {
                    ready.push_back(std::move(*it));
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (ready.empty()) return;
        const std::optional<std::string> user = chat.user_id ? chat.user_id() : std::nullopt;
        const std::string own = chat.own_device_id ? chat.own_device_id() : std::string();
        for (const auto& e : ready)
            if (user && *user == e.user_id) answer_history_request(chat, own, e.user_id, e.request);
    } catch (const std::exception& e) {
        log_err(std::string("[SyncBridge] could not answer held history requests: ") + e.what());
    }
}

}  // namespace talvenora::lan
