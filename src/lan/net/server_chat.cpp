#include "lan/net/server_chat.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/step.hpp"
#include "db/pool.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/log.hpp"
#include "lan/net/server.hpp"

namespace talvenora::lan {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;
using core::in_step;

// How long one offer to a full connection queue waits before the connection
// is looked at again.
constexpr std::chrono::milliseconds kQueueRoomWait{500};

std::shared_ptr<db::Pool> clone_pool(runtime::RwLock<ServerState>& state) {
    auto s = state.read();
    return s->pool;
}

bool server_contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Sends `frame` to `targets`, sealed as every frame of this host is; the
// targets it did not reach (all of them when it cannot be sealed).
std::vector<std::string> send_to(const ChatHost& host, const std::vector<std::string>& targets,
                                 const wire::SyncMessage& frame) {
    if (targets.empty()) return {};
    return send_directed_frame(host.state, host.org_hash, targets, frame);
}

std::optional<std::string> owner_of(db::Pool& pool, const std::string& device_id) {
    try {
        return chat_port().device_owner(pool, device_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The device ids an envelope may be queued for when the organization has no
// device keys: this host, its registered connections and used invitations.
bool admitted_device(const ChatHost& host, db::Pool& pool, const std::string& device_id) {
    if (device_id == host.own_device_id) return true;
    {
        auto s = host.state.read();
        if (s->admitted_devices.count(device_id) || s->connections.count(device_id)) return true;
    }
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT 1 FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 LIMIT 1");
        st.bind(1, device_id);
        return st.step();
    } catch (const std::exception&) {
        return false;
    }
}

// The payload of an envelope frame as JSON text, as the delivery queue keeps it.
std::string envelope_json(const wire::ChatEnvelopePayload& envelope) {
    Json frame = core::parse_strict(wire::sync_message_to_json(wire::SyncMessage(envelope)));
    return core::dump_compact(frame.at("payload"));
}

void queue_envelope(db::Pool& pool, const wire::ChatEnvelopePayload& envelope, const std::string& target) {
    try {
        const std::string json = in_step("serialize envelope", [&] { return envelope_json(envelope); });
        chat_port().queue_chat_envelope(pool, target, json);
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not queue chat envelope " + envelope.message_id + " for " + target + ": " +
                e.what());
    }
}

void queue_room_key(db::Pool& pool, const wire::ChatRoomKeyPayload& key) {
    try {
        chat_port().queue_chat_room_key(pool, key);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not queue a chat room-key frame: ") + e.what());
    }
}

std::shared_ptr<KeyWaitingEnvelopes> key_waiting(const ChatHost& host) {
    auto s = host.state.read();
    return s->key_waiting;
}

// Holds an envelope for this host whose room key is not here and asks the
// other computers for that key (see KeyWaitingEnvelopes).
void server_wait_for_room_key(const ChatHost& host, db::Pool& pool, const wire::ChatEnvelopePayload& envelope) {
    try {
        if (chat_port().room_key_held(pool, envelope.room_id, envelope.key_epoch)) return;
    } catch (const std::exception&) {
        return;
    }
    auto waiting = key_waiting(host);
    if (!waiting || !waiting->hold(envelope)) return;
    relay_frame(host.state, host.org_hash,
                wire::SyncMessage(wire::ChatRoomKeyRequestPayload{envelope.room_id, host.own_device_id}));
}

void apply_on_host(const ChatHost& host, db::Pool& pool, const wire::ChatEnvelopePayload& envelope) {
    const wire::SyncMessage ack(
        wire::ChatAckPayload{envelope.message_id, host.own_device_id, envelope.sender_device_id});
    // A copy of an envelope that waits here for its room's key is not
    // acknowledged: the held copy is, once applied. When the key came by a
    // road that did not hand the waiting envelopes over, they go now.
    if (auto waiting = key_waiting(host); waiting && waiting->holds(envelope)) {
        bool key_here = false;
        try {
            key_here = chat_port().room_key_held(pool, envelope.room_id, envelope.key_epoch);
        } catch (const std::exception&) {
            key_here = false;
        }
        if (!key_here) return server_wait_for_room_key(host, pool, envelope);
        for (const auto& held : waiting->take(envelope.room_id)) apply_on_host(host, pool, held);
        return;
    }
    EnvelopeApplied outcome = EnvelopeApplied::NotTaken;
    try {
        outcome = chat_port().apply_chat_envelope_row(pool, envelope, host.own_device_id);
    } catch (const std::exception& e) {
        log_err("[LocalSync] leader could not apply chat envelope " + envelope.message_id + ": " + e.what());
        return;
    }
    if (outcome == EnvelopeApplied::NotTaken) return server_wait_for_room_key(host, pool, envelope);
    // A copy of one applied before: acknowledged again, nothing announced.
    if (outcome == EnvelopeApplied::AlreadyHeld) {
        send_to(host, {envelope.sender_device_id}, ack);
        return;
    }
    announce_applied_envelope(host.events, pool, host.own_device_id, envelope);
    send_to(host, {envelope.sender_device_id}, ack);
    if (envelope.kind == "member_left" || envelope.kind == "member_removed") {
        std::vector<wire::SyncMessage> rotated;
        try {
            rotated = chat_port().rotate_room_key(pool, envelope.room_id, host.own_device_id);
        } catch (const std::exception& e) {
            log_err("[LocalSync] leader could not rotate the key of room " + envelope.room_id + ": " + e.what());
        }
        for (const auto& frame : rotated)
            if (auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame)) route_room_key_frame(host, *key);
    }
}

// How a room key handed to a connection is noted there; an envelope's mark
// starts with its message id, which never takes this form.
std::string room_key_mark(const std::string& room_id, std::int64_t epoch) {
    return wire::room_key_ack_message_id(room_id, epoch);
}

bool names_connection(const std::string& device_id, const std::string& named, const char* variant, const char* field) {
    if (named == device_id) return true;
    log_err(std::string("[LocalSync] dropping a ") + variant + " from " + device_id + ": " + field + " " + named +
            " does not match");
    return false;
}

}  // namespace

bool is_chat_frame(const wire::SyncMessage& message) {
    return std::holds_alternative<wire::ChatTypingPayload>(message) ||
           std::holds_alternative<wire::ChatRoomKeyPayload>(message) ||
           std::holds_alternative<wire::ChatRoomKeyRequestPayload>(message) ||
           std::holds_alternative<wire::ChatEnvelopePayload>(message) ||
           std::holds_alternative<wire::ChatAckPayload>(message) ||
           std::holds_alternative<wire::ChatHistoryRequestPayload>(message) ||
           std::holds_alternative<wire::ChatHistoryChunkPayload>(message);
}

void handle_chat_frame(const ChatHost& host, const std::string& device_id, const wire::SyncMessage& message) {
    try {
        if (auto* typing = std::get_if<wire::ChatTypingPayload>(&message)) {
            if (host.events)
                host.events->emit("chat://typing", Json{{"roomId", typing->room_id}, {"userId", typing->user_id}});
            relay_frame(host.state, host.org_hash, message);
        } else if (auto* key = std::get_if<wire::ChatRoomKeyPayload>(&message)) {
            if (!names_connection(device_id, key->sender_device_id, "ChatRoomKey", "sender_device_id")) return;
            if (key->for_device_id != host.own_device_id) return route_room_key_frame(host, *key);
            auto pool = clone_pool(host.state);
            if (!pool) return;
            try {
                chat_port().apply_chat_room_key_frame(*pool, message, host.own_device_id, host.events);
            } catch (const std::exception& e) {
                log_err(std::string("[LocalSync] could not apply a chat room-key frame: ") + e.what());
            }
            // Envelopes of that room waiting here are applied now.
            if (auto waiting = key_waiting(host))
                for (const auto& envelope : waiting->take(key->room_id)) apply_on_host(host, *pool, envelope);
        } else if (std::holds_alternative<wire::ChatRoomKeyRequestPayload>(message)) {
            if (auto pool = clone_pool(host.state)) {
                try {
                    if (auto reply =
                            chat_port().apply_chat_room_key_frame(*pool, message, host.own_device_id, host.events))
                        route_room_key_frame(host, *reply);
                } catch (const std::exception& e) {
                    log_err(std::string("[LocalSync] could not apply a chat room-key frame: ") + e.what());
                }
            }
            relay_frame(host.state, host.org_hash, message);
        } else if (auto* envelope = std::get_if<wire::ChatEnvelopePayload>(&message)) {
            if (names_connection(device_id, envelope->sender_device_id, "ChatEnvelope", "sender_device_id"))
                route_chat_envelope(host, *envelope);
        } else if (auto* ack = std::get_if<wire::ChatAckPayload>(&message)) {
            if (names_connection(device_id, ack->by_device_id, "ChatAck", "by_device_id")) handle_chat_ack(host, *ack);
        } else if (auto* request = std::get_if<wire::ChatHistoryRequestPayload>(&message)) {
            if (names_connection(device_id, request->requesting_device_id, "ChatHistoryRequest",
                                 "requesting_device_id"))
                handle_chat_history_request(host, *request);
        } else if (auto* chunk = std::get_if<wire::ChatHistoryChunkPayload>(&message)) {
            if (names_connection(device_id, chunk->responding_device_id, "ChatHistoryChunk", "responding_device_id"))
                forward_chat_history_chunk(host, *chunk);
        }
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not handle a " + std::string(wire::variant_name(message)) + " from " + device_id +
                ": " + e.what());
    }
}

void route_chat_envelope(const ChatHost& host, const wire::ChatEnvelopePayload& in) {
    auto pool = clone_pool(host.state);
    if (!pool) return;
    std::set<std::string> keys;
    try {
        keys = chat_port().active_device_ids(*pool);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not read the device keys; queueing only for admitted devices: ") +
                e.what());
    }
    // Without device keys only devices this host has admitted pass: an
    // invented id would otherwise take queue rows from the real devices.
    std::vector<std::string> targets;
    for (const auto& t : in.targets) {
        const bool known = keys.empty() ? admitted_device(host, *pool, t) : keys.count(t) > 0;
        if (known && !server_contains(targets, t)) targets.push_back(t);
    }
    std::size_t dropped = 0;
    for (const auto& t : in.targets)
        if (!server_contains(targets, t)) ++dropped;
    if (dropped > 0)
        log_err("[LocalSync] chat envelope " + in.message_id + " addressed " + std::to_string(dropped) +
                " unknown device id(s), dropped");

    wire::ChatEnvelopePayload envelope = in;
    envelope.targets = targets;
    std::vector<std::string> others;
    for (const auto& t : targets)
        if (t != host.own_device_id) others.push_back(t);
    if (server_contains(targets, host.own_device_id)) apply_on_host(host, *pool, envelope);

    // A device whose queued frames are being handed over gets this one
    // queued behind them; so does one whose connection had no room for it.
    std::vector<std::string> direct;
    std::vector<std::string> queued;
    {
        auto s = host.state.read();
        for (const auto& t : others)
            (s->connections.count(t) && !s->chat_queue_drains.count(t) ? direct : queued).push_back(t);
    }
    for (const auto& missed : send_to(host, direct, wire::SyncMessage(envelope))) queued.push_back(missed);
    for (const auto& t : queued) {
        queue_envelope(*pool, envelope, t);
        hand_over_if_connected(host, t);
    }
}

void route_room_key_frame(const ChatHost& host, const wire::ChatRoomKeyPayload& key) {
    auto pool = clone_pool(host.state);
    if (!pool) return;
    std::set<std::string> keys;
    try {
        keys = chat_port().active_device_ids(*pool);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not read the device keys; queueing only for admitted devices: ") +
                e.what());
    }
    const bool known =
        keys.empty() ? admitted_device(host, *pool, key.for_device_id) : keys.count(key.for_device_id) > 0;
    if (!known) {
        log_err("[LocalSync] chat room-key frame for an unknown device id, dropped");
        return;
    }
    // Queued even for a connected device, and kept until the device says it
    // holds the key: a connection that ends before the device applied it
    // loses nothing. A connected device with no hand-over running gets it at
    // once, noted on its connection so that a later pass does not hand it again.
    queue_room_key(*pool, key);
    const std::string mark = room_key_mark(key.room_id, key.epoch);
    std::shared_ptr<runtime::QueueSender<std::string>> noted_on;
    {
        auto s = host.state.write();
        auto c = s->connections.find(key.for_device_id);
        if (c != s->connections.end() && !s->chat_queue_drains.count(key.for_device_id)) {
            c->second.handed_frames.insert(mark);
            noted_on = c->second.frame_queue;
        }
    }
    if (noted_on && send_to(host, {key.for_device_id}, wire::SyncMessage(key)).empty()) return;
    if (noted_on) {
        auto s = host.state.write();
        auto c = s->connections.find(key.for_device_id);
        if (c != s->connections.end() && c->second.frame_queue == noted_on) c->second.handed_frames.erase(mark);
    }
    hand_over_if_connected(host, key.for_device_id);
}

void handle_chat_ack(const ChatHost& host, const wire::ChatAckPayload& ack) {
    // A device holds a room key this host queued for it: the queued key goes.
    // It concerns this host alone and is passed to nobody.
    if (auto held = wire::parse_room_key_ack_message_id(ack.message_id)) {
        auto pool = clone_pool(host.state);
        if (!pool) return;
        try {
            chat_port().clear_chat_room_key_delivery(*pool, ack.by_device_id, held->room_id, held->epoch);
        } catch (const std::exception& e) {
            log_err("[LocalSync] could not clear the queued key of room " + held->room_id + " for " + ack.by_device_id +
                    ": " + e.what());
        }
        return;
    }
    if (ack.for_device_id != host.own_device_id) send_to(host, {ack.for_device_id}, wire::SyncMessage(ack));
    auto pool = clone_pool(host.state);
    if (!pool) return;
    // What this host queued of the message for the acknowledging device has
    // reached it now (the caller checked that the ack comes from that device).
    try {
        chat_port().clear_chat_delivery(*pool, ack.by_device_id, ack.message_id);
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not clear the queued copies of " + ack.message_id + " for " + ack.by_device_id +
                ": " + e.what());
    }
    if (ack.for_device_id != host.own_device_id) return;
    try {
        chat_port().clear_chat_outbox_entry(*pool, ack.message_id, ack.by_device_id);
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not clear outbox for " + ack.message_id + ": " + e.what());
    }
}

void handle_chat_history_request(const ChatHost& host, const wire::ChatHistoryRequestPayload& request) {
    const std::string& requester = request.requesting_device_id;
    std::string user;
    std::vector<std::string> others;
    std::shared_ptr<db::Pool> pool;
    // A device admitted by its invitation had no verified key row here then;
    // the row that arrived since names its user.
    std::optional<std::string> arrived;
    {
        std::shared_ptr<db::Pool> held;
        {
            auto s = host.state.read();
            auto c = s->connections.find(requester);
            if (c != s->connections.end() && !c->second.user_id) held = s->pool;
        }
        if (held) {
            try {
                arrived = verified_owner(*held, requester);
            } catch (const std::exception&) {
                // Not verified: the requester stays without a user and is refused below.
            }
        }
    }
    {
        auto s = host.state.write();
        auto c = s->connections.find(requester);
        if (c != s->connections.end() && !c->second.user_id && arrived) c->second.user_id = arrived;
        if (c == s->connections.end()) {
            log_err("[LocalSync] ChatHistoryRequest from " + requester + " has no connection here; dropping");
            return;
        }
        if (!c->second.user_id) {
            log_err("[LocalSync] ChatHistoryRequest from " + requester +
                    " has no verified user on its connection yet; held until its device key row arrives");
            s->held_history_requests[requester] = {request, Clock::now()};
            return;
        }
        s->held_history_requests.erase(requester);
        user = *c->second.user_id;
        for (const auto& [id, client] : s->connections)
            if (id != requester && client.user_id && *client.user_id == user) others.push_back(id);
        pool = s->pool;
        // Each device the request goes to may answer it for a while.
        const auto now = Clock::now();
        std::erase_if(s->forwarded_history_requests,
                      [&](const auto& entry) { return now - entry.second.at > kHistoryAnswerWindow; });
        for (const auto& id : others) s->forwarded_history_requests[{requester, id}] = {now, request};
    }
    send_to(host, others, wire::SyncMessage(request));
    if (!pool) return;
    auto own_user = owner_of(*pool, host.own_device_id);
    if (!own_user || *own_user != user) {
        // No device of the user is here to answer: the request waits for one
        // (the roster's round passes it on once one is connected).
        if (others.empty()) {
            auto s = host.state.write();
            s->held_history_requests.try_emplace(requester, ServerState::HeldHistoryRequest{request, Clock::now()});
        }
        return;
    }
    std::vector<wire::ChatHistoryChunkPayload> chunks;
    try {
        chunks = chat_port().build_chat_history_chunks(*pool, user, request);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] leader could not build history chunks: ") + e.what());
        return;
    }
    // The keys first: the asking device may never have held them.
    std::vector<wire::ChatRoomKeyPayload> keys;
    try {
        keys = chat_port().history_room_keys(*pool, user, host.own_device_id, requester, chunks);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] leader could not seal the room keys of a history answer: ") + e.what());
    }
    for (const auto& key : keys) route_room_key_frame(host, key);
    for (auto& chunk : chunks) {
        chunk.responding_device_id = host.own_device_id;
        send_to(host, {requester}, wire::SyncMessage(std::move(chunk)));
    }
}

void answer_held_history_request(const ChatHost& host, const std::string& device_id) {
    std::optional<wire::ChatHistoryRequestPayload> held;
    {
        auto s = host.state.write();
        auto it = s->held_history_requests.find(device_id);
        if (it == s->held_history_requests.end()) return;
        held = std::move(it->second.request);
        s->held_history_requests.erase(it);
    }
    handle_chat_history_request(host, *held);
}

void hold_unanswered_history_requests(runtime::RwLock<ServerState>& state, const std::string& responder) {
    auto s = state.write();
    const auto now = Clock::now();
    for (const auto& [route, forwarded] : s->forwarded_history_requests) {
        if (route.second != responder || forwarded.answered || now - forwarded.at > kHistoryAnswerWindow) continue;
        if (s->held_history_requests.try_emplace(route.first, ServerState::HeldHistoryRequest{forwarded.request, now})
                .second)
            log_err("[LocalSync] " + responder + " left before answering the history request of " + route.first +
                    "; it is passed on again");
    }
}

void answer_held_history_request_later(const SharedServerState& state, const ChatHost& host,
                                       const std::string& device_id) {
    {
        auto s = state->read();
        if (!s->held_history_requests.count(device_id)) return;
    }
    // Building an answer reads the database: not on the connection's thread.
    (void)start_server_task(
        *state, "lan-chat-history",
        [state, own = host.own_device_id, org_hash = host.org_hash, events = host.events, device_id] {
            answer_held_history_request(ChatHost{*state, own, org_hash, events}, device_id);
        });
}

void forward_chat_history_chunk(const ChatHost& host, const wire::ChatHistoryChunkPayload& chunk) {
    const std::string& responder = chunk.responding_device_id;
    const std::string& target = chunk.for_device_id;
    bool asked = false;
    bool kept = false;
    {
        auto s = host.state.write();
        auto from = s->connections.find(responder);
        auto to = s->connections.find(target);
        auto request = s->forwarded_history_requests.find({target, responder});
        const bool passed = from != s->connections.end() && from->second.user_id &&
                            request != s->forwarded_history_requests.end() &&
                            Clock::now() - request->second.at <= kHistoryAnswerWindow;
        asked =
            passed && to != s->connections.end() && to->second.user_id && *from->second.user_id == *to->second.user_id;
        // The asker went away (or is back without its user known yet) while
        // the answer was on its way, and asks no more for a while: its
        // request is passed on again once it is back.
        if (passed && (to == s->connections.end() || !to->second.user_id))
            kept = s->held_history_requests
                       .try_emplace(target, ServerState::HeldHistoryRequest{request->second.request, Clock::now()})
                       .second;
    }
    if (kept)
        log_err("[LocalSync] a ChatHistoryChunk from " + responder + " found " + target +
                " away; its history request is passed on again once it is back");
    if (!asked && !kept) {
        log_err("[LocalSync] dropping a ChatHistoryChunk from " + responder + " for " + target +
                ": this host passed it no history request of that device");
        return;
    }
    if (asked && chunk.is_last) {
        auto s = host.state.write();
        auto request = s->forwarded_history_requests.find({target, responder});
        if (request != s->forwarded_history_requests.end()) request->second.answered = true;
    }
    send_to(host, {target}, wire::SyncMessage(chunk));
}

bool send_waiting(runtime::RwLock<ServerState>& state, const std::string& device_id, const std::string& text,
                  std::optional<std::chrono::milliseconds> patience) {
    std::shared_ptr<runtime::QueueSender<std::string>> queue;
    {
        auto s = state.read();
        auto c = s->connections.find(device_id);
        if (c == s->connections.end() || !c->second.frame_queue) return false;
        queue = c->second.frame_queue;
    }
    const auto started = Clock::now();
    for (;;) {
        const auto sent = queue->send_for(text, kQueueRoomWait);
        if (sent == runtime::SendResult::Sent) return true;
        if (sent == runtime::SendResult::Closed) return false;
        if (patience && Clock::now() - started >= *patience) return false;
        auto s = state.read();
        auto c = s->connections.find(device_id);
        if (c == s->connections.end() || c->second.frame_queue != queue) return false;
    }
}

namespace {

bool handed_on_connection(runtime::RwLock<ServerState>& state, const std::string& device_id, const std::string& mark) {
    auto s = state.read();
    auto c = s->connections.find(device_id);
    return c != s->connections.end() && c->second.handed_frames.count(mark) > 0;
}

void note_handed_on_connection(runtime::RwLock<ServerState>& state, const std::string& device_id,
                               const std::string& mark) {
    auto s = state.write();
    auto c = s->connections.find(device_id);
    if (c != s->connections.end()) c->second.handed_frames.insert(mark);
}

// One pass over the device's queues: its room keys, its envelopes, and, when
// it has just connected, this host's own envelopes it has not acknowledged.
// Each frame waits for room in the connection's queue for as long as the
// connection lasts; a frame that did not go stays queued for the next pass.
void hand_over_once(const SharedServerState& state, const std::string& device_id, const std::string& org_hash,
                    bool offer_outbox) {
    auto pool = clone_pool(*state);
    if (!pool) return;
    auto deliver = [&](const wire::SyncMessage& frame) {
        std::string text;
        try {
            text = prepare_outgoing_frame(frame, org_hash);
        } catch (const std::exception& e) {
            log_err("[LocalSync] not handing a queued chat frame to " + device_id + ": " + e.what());
            return false;
        }
        return send_waiting(*state, device_id, text, std::nullopt);
    };
    std::set<std::string> handed;  // message ids of the queued envelopes handed over
    try {
        chat_port().deliver_chat_queues(*pool, device_id, [&](const wire::SyncMessage& frame) {
            // Queued keys and envelopes stay queued until acknowledged: one
            // already handed to this connection is not handed to it again.
            auto* envelope = std::get_if<wire::ChatEnvelopePayload>(&frame);
            auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame);
            if (!envelope && !key) return deliver(frame);
            const std::string mark = key ? room_key_mark(key->room_id, key->epoch)
                                         : envelope->message_id + "|" + envelope->kind + "|" +
                                               std::to_string(std::hash<std::string>{}(envelope->sealed_row_b64));
            if (!handed_on_connection(*state, device_id, mark)) {
                if (!deliver(frame)) return false;
                note_handed_on_connection(*state, device_id, mark);
            }
            if (envelope) handed.insert(envelope->message_id);
            return true;
        });
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not deliver the queued chat frames of " + device_id + ": " + e.what());
    }
    if (!offer_outbox) return;
    // This host's own envelopes that the device has not acknowledged go
    // to it again: one handed to a connection of it that then ended was
    // lost with that connection, and nothing else would offer it again
    // while this computer keeps hosting.
    try {
        chat_port().resend_chat_outbox(*pool, [&](wire::ChatEnvelopePayload envelope) -> std::optional<std::string> {
            if (!server_contains(envelope.targets, device_id) || handed.count(envelope.message_id)) return std::nullopt;
            envelope.targets = {device_id};
            if (!deliver(wire::SyncMessage(envelope))) return "the device's connection did not take it";
            return std::nullopt;
        });
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not offer this host's chat outbox to " + device_id + ": " + e.what());
    }
}

// The device's hand-over task: passes until nothing more was queued for it
// while it ran.
void hand_over(const SharedServerState& state, const std::string& device_id, const std::string& org_hash) {
    for (;;) {
        bool offer_outbox = false;
        {
            auto s = state->write();
            auto& drain = s->chat_queue_drains[device_id];
            offer_outbox = drain.offer_outbox;
            drain.again = false;
            drain.offer_outbox = false;
        }
        hand_over_once(state, device_id, org_hash, offer_outbox);
        auto s = state->write();
        auto it = s->chat_queue_drains.find(device_id);
        if (it == s->chat_queue_drains.end()) return;
        if (it->second.again || it->second.offer_outbox) continue;
        s->chat_queue_drains.erase(it);
        return;
    }
}

// Starts the device's hand-over task, or tells the running one to pass again.
void start_hand_over(runtime::RwLock<ServerState>& state, const std::string& device_id, const std::string& org_hash,
                     bool offer_outbox) {
    SharedServerState shared;
    {
        auto s = state.write();
        auto drain = s->chat_queue_drains.try_emplace(device_id).first;
        drain->second.again = true;
        drain->second.offer_outbox = drain->second.offer_outbox || offer_outbox;
        if (drain->second.running) return;
        shared = s->self.lock();
        if (!shared) {
            s->chat_queue_drains.erase(drain);
            return;
        }
        drain->second.running = true;
    }
    if (start_server_task(state, "lan-chat-hand-over",
                          [shared, device_id, org_hash] { hand_over(shared, device_id, org_hash); }))
        return;
    // The server is stopping: no task runs, and a later server starts its own.
    state.write()->chat_queue_drains.erase(device_id);
}

}  // namespace

void hand_over_if_connected(const ChatHost& host, const std::string& device_id) {
    {
        auto s = host.state.read();
        if (!s->connections.count(device_id)) return;
    }
    start_hand_over(host.state, device_id, host.org_hash, false);
}

void start_chat_queue_delivery(const SharedServerState& state, const std::string& device_id,
                               const std::string& org_hash) {
    start_hand_over(*state, device_id, org_hash, true);
}

void note_chat_queue_delivery_due(ServerState& state, const std::string& device_id) {
    auto& drain = state.chat_queue_drains[device_id];
    drain.again = true;
    drain.offer_outbox = true;
}

}  // namespace talvenora::lan
