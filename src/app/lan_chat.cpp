// Staff chat bound to LAN sync: the chat port's members call the chat
// functions (the sync connections only route), and chat's road to the other
// computers is the coordinator's sending operations.
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "access/session_state.hpp"
#include "app/lan_data_port.hpp"
#include "chat/delivery.hpp"
#include "chat/devices.hpp"
#include "chat/history.hpp"
#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "chat/outbox.hpp"
#include "chat/queues.hpp"
#include "chat/receive.hpp"
#include "chat/rotate.hpp"
#include "chat/store.hpp"
#include "chat/trust.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "crypto/state.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "lan/data/send_change.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/client.hpp"
#include "lan/net/coordinator.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::app {

namespace {

namespace wire = lan::wire;

// ---- one payload, two spellings -------------------------------------------------

chat::ChatEnvelopePayload to_chat(const wire::ChatEnvelopePayload& e) {
    return chat::ChatEnvelopePayload{e.message_id, e.room_id,         e.key_epoch,        e.room_kind,
                                     e.room_title, e.targets,         e.sender_device_id, e.sealed_row_b64,
                                     e.kind,       e.member_user_ids, e.mentions,         e.author_assertion};
}

wire::ChatEnvelopePayload to_wire(const chat::ChatEnvelopePayload& e) {
    return wire::ChatEnvelopePayload{e.message_id, e.room_id,         e.key_epoch,        e.room_kind,
                                     e.room_title, e.targets,         e.sender_device_id, e.sealed_row_b64,
                                     e.kind,       e.member_user_ids, e.mentions,         e.author_assertion};
}

chat::ChatRoomKeyPayload to_chat(const wire::ChatRoomKeyPayload& k) {
    return chat::ChatRoomKeyPayload{k.room_id, k.epoch, k.sealed_key_b64, k.for_device_id, k.sender_device_id};
}

wire::ChatRoomKeyPayload to_wire(const chat::ChatRoomKeyPayload& k) {
    return wire::ChatRoomKeyPayload{k.room_id, k.epoch, k.sealed_key_b64, k.for_device_id, k.sender_device_id};
}

chat::ChatHistoryRequestPayload to_chat(const wire::ChatHistoryRequestPayload& r) {
    return chat::ChatHistoryRequestPayload{r.requesting_device_id, r.room_ids, r.since_hlc, r.since_hlc_by_room};
}

core::Json json_array(const std::vector<core::Json>& rows) {
    core::Json out = core::Json::array();
    for (const auto& row : rows) out.push_back(row);
    return out;
}

std::vector<core::Json> json_rows(core::Json array) {
    std::vector<core::Json> out;
    if (!array.is_array()) return out;
    for (auto& row : array) out.push_back(std::move(row));
    return out;
}

chat::ChatHistoryChunkPayload to_chat(const wire::ChatHistoryChunkPayload& c) {
    chat::ChatHistoryChunkPayload out;
    out.for_device_id = c.for_device_id;
    out.responding_device_id = c.responding_device_id;
    out.room = chat::ChatHistoryRoom{c.room.id, c.room.kind, c.room.title, c.room.key_epoch};
    out.members = json_array(c.members);
    for (const auto& m : c.messages)
        out.messages.push_back(chat::ChatHistoryMessage{m.id, m.key_epoch, m.sealed_row_b64});
    out.read_state = json_array(c.read_state);
    out.is_last = c.is_last;
    return out;
}

wire::ChatHistoryChunkPayload to_wire(chat::ChatHistoryChunkPayload&& c) {
    wire::ChatHistoryChunkPayload out;
    out.for_device_id = std::move(c.for_device_id);
    out.responding_device_id = std::move(c.responding_device_id);
    out.room = wire::ChatHistoryRoom{c.room.id, c.room.kind, c.room.title, c.room.key_epoch};
    out.members = json_rows(std::move(c.members));
    for (auto& m : c.messages)
        out.messages.push_back(wire::ChatHistoryMessage{std::move(m.id), m.key_epoch, std::move(m.sealed_row_b64)});
    out.read_state = json_rows(std::move(c.read_state));
    out.is_last = c.is_last;
    return out;
}

// ---- this computer as the chat side sees it --------------------------------------

struct SyncIdentity {
    std::optional<std::string> user_id;
    bool database_is_members_org = false;
};

// The signed-in user, and whether an organization's database is open for
// them. Read without the coordinator's locks: a port call runs on a sync
// connection's thread, which stopping sync waits for while it holds them.
SyncIdentity sync_identity(core::SharedStates& states) {
    SyncIdentity out;
    if (auto session = states.try_get<access::SessionState>()) out.user_id = access::session_user_id(*session);
    if (out.user_id) {
        auto open = db::current_database(states);
        out.database_is_members_org = open && open->organization_id.has_value();
    }
    return out;
}

// The node that handles a frame on `pool`. The pool is the caller's and
// outlives the call; the node holds it without owning it.
chat::ChatNode chat_node(core::SharedStates& states, db::Pool& pool, const std::string& own_device_id) {
    std::shared_ptr<db::Pool> borrowed(&pool, [](db::Pool*) {});
    chat::ChatNode node;
    node.env = chat::chat_env(states, borrowed);
    node.device_id = own_device_id;
    if (auto crypto_state = states.try_get<crypto::CryptoState>()) {
        std::shared_lock g(crypto_state->lock);
        node.device_secret = crypto_state->device_secret;
    }
    SyncIdentity identity = sync_identity(states);
    node.user_id = identity.user_id;
    node.database_is_members_org = identity.database_is_members_org;
    if (auto open = db::current_database(states)) node.organization_id = open->organization_id;
    return node;
}

void emit_all(core::EventBus* events, const std::vector<chat::ChatEvent>& list) {
    if (!events) return;
    for (const auto& e : list) events->emit(e.name, e.payload);
}

// A queued frame handed to the device that has just connected.
class ConnectedDevice : public chat::HostConnections {
public:
    explicit ConnectedDevice(const lan::ChatFrameSender& send) : send_(send) {}
    bool is_connected(const std::string&) override { return true; }
    std::vector<std::string> send_directed(const core::Json& frame, const std::vector<std::string>& devices) override {
        bool taken = false;
        try {
            taken = send_(wire::parse_sync_message(core::dump_compact(frame)));
        } catch (const std::exception&) {
            taken = false;
        }
        return taken ? std::vector<std::string>{} : devices;
    }

private:
    const lan::ChatFrameSender& send_;
};

// The application whose states the port's members read: the one running in
// this process. A member runs under the shared lock, so the application's
// end waits for a call in progress; with none bound the members see an
// empty set of states (no device secret, no user, the default key store).
struct BoundStates {
    // Guards `states`: shared while a call uses them, exclusive to bind or unbind.
    std::shared_mutex mutex;
    core::SharedStates* states = nullptr;
};

BoundStates& bound_states() {
    static BoundStates bound;
    return bound;
}

template <class F>
auto with_bound_states(F&& body) {
    static core::SharedStates none;
    BoundStates& bound = bound_states();
    std::shared_lock g(bound.mutex);
    return body(bound.states ? *bound.states : none);
}

// ---- chat's road to the other computers -------------------------------------------

// Every send goes through the coordinator of the process: broadcast by the
// hosting computer's routes, queued for the host while following, refused
// with "Not connected to any sync network" while sync is not running.
class CoordinatorChatLink : public chat::ChatLink {
public:
    explicit CoordinatorChatLink(core::SharedStates& states) : states_(states) {}

    std::string sync_device_id() override {
        auto owner = states_.try_get<lan::LocalSyncCoordinator>();
        return owner ? lan::sync_device_id(*owner) : platform::get_device_id();
    }

    // Only a row the registry lets travel as a plain row (an organization-room
    // row) goes, as a new row; a failure is dropped: catch-up carries it later.
    std::optional<std::string> broadcast_row_change(const std::string& entity_type,
                                                    const std::string& row_id) override {
        try {
            auto pool = db::current_pool(states_);
            auto owner = states_.try_get<lan::LocalSyncCoordinator>();
            if (!pool || !owner) return std::string(chat::kNotConnected);
            const std::string device = lan::sync_device_id(*owner);
            auto message = lan::data::build_change_message(*pool, {entity_type, row_id, "create", "", 0}, device);
            if (!message || !std::holds_alternative<wire::EntitySyncPayload>(*message)) return std::nullopt;
            lan::SharedCoordinator coordinator;
            {
                auto slot = owner->slot.read();
                coordinator = slot->coordinator;
            }
            return lan::send_sync_message(*coordinator, *message);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    std::optional<std::string> broadcast_room_rows(const std::string& room_id,
                                                   const std::vector<std::string>& member_ids) override {
        std::optional<std::string> failure = broadcast_row_change("chat_room", room_id);
        for (const auto& user : member_ids) {
            auto f = broadcast_row_change("chat_room_member", chat::member_row_id(room_id, user));
            if (!failure) failure = f;
        }
        return failure;
    }

    std::optional<std::string> deliver_chat_envelope(const chat::ChatEnvelopePayload& envelope) override {
        auto failure = with_coordinator(
            [&](runtime::RwLock<lan::Coordinator>& c) { return lan::send_chat_envelope(c, to_wire(envelope)); });
        // Without sync running the envelope waits in the outbox, as on a
        // computer that works alone: nothing to report for each message.
        if (failure && *failure != chat::kNotConnected)
            core::log_warn("[LocalSync] could not deliver a chat envelope: {}", *failure);
        return failure;
    }

    std::optional<std::string> send_room_key_frame(const chat::ChatRoomKeyPayload& frame) override {
        return with_coordinator(
            [&](runtime::RwLock<lan::Coordinator>& c) { return lan::send_room_key_frame(c, to_wire(frame)); });
    }

    std::optional<std::string> send_sync_message(const core::Json& frame) override {
        wire::SyncMessage message;
        try {
            message = wire::parse_sync_message(core::dump_compact(frame));
        } catch (const std::exception& e) {
            return std::string("Failed to serialize message: ") + e.what();
        }
        return with_coordinator(
            [&](runtime::RwLock<lan::Coordinator>& c) { return lan::send_sync_message(c, message); });
    }

private:
    template <class F>
    std::optional<std::string> with_coordinator(F&& send) {
        auto owner = states_.try_get<lan::LocalSyncCoordinator>();
        if (!owner) return std::string(chat::kNotConnected);
        // The coordinator is copied out of the slot; the send holds no lock.
        lan::SharedCoordinator coordinator;
        {
            auto slot = owner->slot.read();
            coordinator = slot->coordinator;
        }
        try {
            return send(*coordinator);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    core::SharedStates& states_;
};

}  // namespace

void install_lan_chat_link(core::SharedStates& states) {
    states.manage<chat::ChatLink>(std::make_shared<CoordinatorChatLink>(states));
}

void bind_lan_chat_states(core::SharedStates& states) {
    BoundStates& bound = bound_states();
    std::unique_lock g(bound.mutex);
    bound.states = &states;
}

void unbind_lan_chat_states(core::SharedStates& states) {
    BoundStates& bound = bound_states();
    std::unique_lock g(bound.mutex);
    if (bound.states == &states) bound.states = nullptr;
}

void install_lan_chat_port() {
    lan::ChatPort& port = lan::chat_port();

    // Device keys.
    port.active_device_ids = [](db::Pool& pool) {
        auto conn = pool.acquire();
        return chat::active_device_ids(*conn);
    };
    port.device_owner = [](db::Pool& pool, const std::string& device_id) {
        auto conn = pool.acquire();
        return chat::device_owner(*conn, device_id);
    };
    port.device_identity_verified = [](db::Pool& pool, const std::string& device_id) {
        auto conn = pool.acquire();
        return chat::device_identity_verified(*conn, device_id);
    };
    // After a received device-key write the chat side re-checks every other
    // device's identity assertion.
    port.reverify_device_keys = [](db::Pool& pool, const std::string& org_hash, const std::string& own_device_id) {
        chat::reverify_device_keys(pool, own_device_id, org_hash);
    };

    // Envelopes and their acknowledgements. A refused envelope is not taken:
    // no acknowledgement goes back, so its sender offers it again. A copy of
    // one already applied changes nothing and is acknowledged again.
    port.apply_chat_envelope_row = [](db::Pool& pool, const wire::ChatEnvelopePayload& envelope,
                                      const std::string& own_device_id) {
        return with_bound_states([&](core::SharedStates& states) {
            chat::EnvelopeResult result =
                chat::apply_chat_envelope_row(chat_node(states, pool, own_device_id), to_chat(envelope));
            if (result.applied) return lan::EnvelopeApplied::Applied;
            if (result.already_held) return lan::EnvelopeApplied::AlreadyHeld;
            core::log_warn("[LocalSync] chat envelope {} from {} not applied: {}", envelope.message_id,
                           envelope.sender_device_id, result.refused);
            return lan::EnvelopeApplied::NotTaken;
        });
    };
    port.clear_chat_outbox_entry = [](db::Pool& pool, const std::string& message_id, const std::string& by_device) {
        auto conn = pool.acquire();
        chat::clear_outbox_entry(*conn, message_id, by_device);
    };

    port.resend_chat_outbox = [](db::Pool& pool, const lan::ChatEnvelopeResender& send) {
        auto conn = pool.acquire();
        chat::flush_chat_outbox(*conn, [&](const chat::ChatEnvelopePayload& e) { return send(to_wire(e)); });
    };

    port.room_key_held = [](db::Pool& pool, const std::string& room_id, std::int64_t epoch) {
        return with_bound_states([&](core::SharedStates& states) {
            return chat::load_room_key(*chat_node(states, pool, "").env.keys, room_id, epoch).has_value();
        });
    };

    // Room keys: a key sealed to this device is taken; a request is answered
    // with the key sealed to the requester when this computer may.
    port.apply_chat_room_key_frame = [](db::Pool& pool, const wire::SyncMessage& frame,
                                        const std::string& own_device_id,
                                        core::EventBus* events) -> std::optional<wire::ChatRoomKeyPayload> {
        chat::KeyFrameResult result = with_bound_states([&](core::SharedStates& states) {
            const chat::ChatNode node = chat_node(states, pool, own_device_id);
            if (auto* key = std::get_if<wire::ChatRoomKeyPayload>(&frame)) {
                chat::KeyFrameResult taken = chat::apply_chat_room_key_frame(node, to_chat(*key));
                if (!taken.stored && !taken.refused.empty())
                    core::log_warn("[LocalSync] chat room key for {} not taken: {}", key->room_id, taken.refused);
                return taken;
            }
            if (auto* request = std::get_if<wire::ChatRoomKeyRequestPayload>(&frame))
                return chat::apply_chat_room_key_frame(
                    node, chat::ChatRoomKeyRequest{request->room_id, request->requesting_device_id});
            return chat::KeyFrameResult{};
        });
        emit_all(events, result.events);
        if (result.replies.empty()) return std::nullopt;
        return to_wire(result.replies.front());
    };
    port.rotate_room_key = [](db::Pool& pool, const std::string& room_id, const std::string& own_device_id) {
        return with_bound_states([&](core::SharedStates& states) {
            std::vector<wire::SyncMessage> frames;
            for (const auto& key :
                 chat::rotate_room_key(chat_node(states, pool, own_device_id).env, room_id, own_device_id))
                frames.emplace_back(to_wire(key));
            return frames;
        });
    };

    // History, built for another device of this user and taken from one.
    port.build_chat_history_chunks = [](db::Pool& pool, const std::string& user_id,
                                        const wire::ChatHistoryRequestPayload& request) {
        return with_bound_states([&](core::SharedStates& states) {
            const chat::ChatNode node = chat_node(states, pool, "");
            std::vector<wire::ChatHistoryChunkPayload> chunks;
            chat::build_chat_history_chunks(
                pool, *node.env.keys, user_id, to_chat(request),
                [&](chat::ChatHistoryChunkPayload&& chunk) { chunks.push_back(to_wire(std::move(chunk))); });
            return chunks;
        });
    };
    port.history_room_keys = [](db::Pool& pool, const std::string& user_id, const std::string& own_device_id,
                                const std::string& requesting_device_id,
                                const std::vector<wire::ChatHistoryChunkPayload>& chunks) {
        return with_bound_states([&](core::SharedStates& states) {
            const chat::ChatNode node = chat_node(states, pool, own_device_id);
            std::set<std::pair<std::string, std::int64_t>> epochs;
            for (const auto& chunk : chunks)
                for (const auto& m : chunk.messages) epochs.emplace(chunk.room.id, m.key_epoch);
            std::vector<wire::ChatRoomKeyPayload> frames;
            for (const auto& key :
                 chat::history_room_keys(pool, *node.env.keys, user_id, own_device_id, requesting_device_id, epochs))
                frames.push_back(to_wire(key));
            return frames;
        });
    };
    port.apply_chat_history_chunk = [](db::Pool& pool, const wire::ChatHistoryChunkPayload& chunk,
                                       const std::string& own_device_id, core::EventBus* events) {
        chat::HistoryApplyResult result = with_bound_states([&](core::SharedStates& states) {
            const chat::ChatNode node = chat_node(states, pool, own_device_id);
            if (!node.user_id) return chat::HistoryApplyResult{"nobody is signed in", std::nullopt, 0, 0, 0, 0, {}};
            return chat::apply_chat_history_chunk(pool, *node.env.keys, *node.user_id, to_chat(chunk));
        });
        if (!result.dropped.empty())
            core::log_warn("[SyncBridge] chat history for room {} dropped: {}", chunk.room.id, result.dropped);
        if (result.error)
            core::log_warn("[SyncBridge] chat history for room {} stopped: {}", chunk.room.id, *result.error);
        emit_all(events, result.events);
        return result.messages_without_key > 0;
    };

    // The host's queues for devices that are not connected, and their delivery.
    port.queue_chat_envelope = [](db::Pool& pool, const std::string& device_id, const std::string& envelope_json) {
        chat::queue_delivery_envelope(pool, device_id, chat::parse_chat_envelope(envelope_json).message_id,
                                      envelope_json);
    };
    port.queue_chat_room_key = [](db::Pool& pool, const wire::ChatRoomKeyPayload& key) {
        chat::queue_delivery_room_key(pool, to_chat(key));
    };
    port.clear_chat_delivery = [](db::Pool& pool, const std::string& device_id, const std::string& message_id) {
        chat::clear_delivered_envelope(pool, device_id, message_id);
    };
    port.clear_chat_room_key_delivery = [](db::Pool& pool, const std::string& device_id, const std::string& room_id,
                                           std::int64_t epoch) {
        chat::clear_delivered_room_key(pool, device_id, room_id, epoch);
    };
    port.deliver_chat_queues = [](db::Pool& pool, const std::string& device_id, const lan::ChatFrameSender& send) {
        with_bound_states([&](core::SharedStates& states) {
            ConnectedDevice device(send);
            chat::deliver_chat_queues(chat_node(states, pool, ""), device, device_id);
        });
    };
}

}  // namespace talvenora::app
